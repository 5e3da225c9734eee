#include "window/Unit1.h"

// TForm1's file, font and clipboard commands and the preview's dragging.

#include "Unit1_settings.h"

#include "desktop/clipboard.h"
#include "desktop/dialogs.h"
#include "codec/errors.h"
#include "desktop/file_names.h"
#include "codec/image_file.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFrame>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

#include <memory>
#include <string>

namespace {

bool isDragButton(Qt::MouseButton button)
{
    return button == Qt::LeftButton || button == Qt::RightButton || button == Qt::MiddleButton;
}

[[noreturn]] void throwEmptyPicture(const char *action)
{
    throw platform::Error(platform::Error::Kind::Other,
                          std::string("预览图片为空，无法") + action);
}

// The one local file, not a folder, that a drag carries; "" otherwise.
QString droppedFile(const QMimeData *data)
{
    if (!data || !data->hasUrls() || data->urls().size() != 1)
        return {};
    const QUrl url = data->urls().constFirst();
    if (!url.isLocalFile())
        return {};
    const QString path = url.toLocalFile();
    if (path.isEmpty() || QFileInfo(path).isDir())
        return {};
    return path;
}

} // namespace

void TForm1::Button1Click()
{
    if (!OpenDialog1.execute(*dialogs_, this))
        return;
    Edit1->setText(OpenDialog1.fileName);
    rememberOpenFolder(OpenDialog1.fileName);
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (droppedFile(drag->mimeData()).isEmpty())
            break;
        drag->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        if (droppedFile(drop->mimeData()).isEmpty())
            break;
        dropEvent(drop);
        return true;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::dragEnterEvent(QDragEnterEvent *event)
{
    if (!droppedFile(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent *event)
{
    const QString path = droppedFile(event->mimeData());
    if (path.isEmpty())
        return;
    // The dropped file is taken as the open dialog would take it, and offered
    // by the dialog next time.
    OpenDialog1.fileName = path;
    Edit1->setText(path);
    rememberOpenFolder(path);
    event->acceptProposedAction();
}

void TForm1::Button4Click()
{
    if (FontDialog1.execute(*dialogs_, this))
        Edit6->setText(FontDialog1.font.family());
}

QString TForm1::savedFileName(const QString &chosen, platform::ImageFileFormat format)
{
    const QLatin1String extension(format == platform::ImageFileFormat::Png ? ".png" : ".bmp");
    if (chosen.endsWith(extension, Qt::CaseInsensitive))
        return chosen;
    return chosen + extension;
}

void TForm1::Button3Click()
{
    // Held (shared, not duplicated) while the dialogs below run event loops,
    // in which a draw may replace the card.
    const std::shared_ptr<const platform::Picture> picture = card_;
    if (!picture || picture->isNull())
        throwEmptyPicture("保存");
    if (!SaveDialog1.execute(*dialogs_, this))
        return;
    {
        const auto settings = windowSettings();
        SaveDialog1.initialDir = QFileInfo(SaveDialog1.fileName).absolutePath();
        settings->setValue(kSaveFolderKey, SaveDialog1.initialDir);
        settings->setValue(kSaveFilterKey, SaveDialog1.filterIndex == kSaveAsPng ? QStringLiteral("png")
                                                                                 : QStringLiteral("bmp"));
    }
    const platform::ImageFileFormat format = SaveDialog1.filterIndex == kSaveAsPng
                                                 ? platform::ImageFileFormat::Png
                                                 : platform::ImageFileFormat::Bmp;
    const QString path = savedFileName(SaveDialog1.fileName, format);
    // The dialog gives the name as text; the file is written by its bytes.
    const std::string file = platform::fileNameBytes(path);
    if (!platform::mayWriteOver(*dialogs_, this, file, path))
        return;
    platform::writeImageFile(file, *picture, format);
}

void TForm1::Button5Click()
{
    if (!card_ || card_->isNull())
        throwEmptyPicture("复制到剪切板");
    platform::copyImageToClipboard(card_);
}

void TForm1::Image1MouseDown(Qt::MouseButton button, int x, int y)
{
    if (!isDragButton(button))
        return;
    Dragging = true;
    DragStartX = x;
    DragStartY = y;
}

void TForm1::Image1MouseMove(int x, int y)
{
    if (!Dragging)
        return;
    // The press point stays fixed in the image's own coordinates, so moving
    // the image by the pointer's offset from it keeps the same spot under the
    // pointer.
    QRect moved = Image1->geometry();
    moved.moveTo(moved.x() + x - DragStartX, moved.y() + y - DragStartY);
    Image1->move(keepWithinReach(moved, Panel1->contentsRect()));
}

void TForm1::Image1MouseUp(Qt::MouseButton, int, int) { endDrag(); }

void TForm1::endDrag() { Dragging = false; }

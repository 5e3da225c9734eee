#include "window/Unit1.h"

#include "Unit1_settings.h"

#include "engine/CardDefaults.h"
#include "engine/CardFields.h"
#include "engine/DrawPicMessage.h"
#include "codec/errors.h"
#include "codec/picture_reader.h"
#include "desktop/application.h"
#include "desktop/file_names.h"
#include "desktop/picture_image.h"
#include "desktop/qt_fonts.h"
#include "desktop/window_placement.h"
#include "graphics/fonts.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QKeySequence>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QStyle>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

TForm1 *Form1 = nullptr;

namespace {

constexpr int kClientWidth = 689;
constexpr int kClientHeight = 378;
constexpr int kWindowFontPixels = 12;

std::string utf8(const QString &text) { return text.toStdString(); }

} // namespace

// ---------------------------------------------------------------------------
// Free helpers

QString programVersion() { return QStringLiteral(VELLORA_VERSION); }

namespace {

// The window's keys besides Tab, Enter and Space: what they do, as the help
// lists it, and the keys themselves.
struct WindowKey {
    const char *keys;  // in QKeySequence's portable text, ", " between two keys
    const char *what;
};
constexpr WindowKey kWindowKeys[] = {
    {"Ctrl+S", "保存图片（BMP 或 PNG）"},
    {"Ctrl+O", "打开头像图片"},
    {"Ctrl+Shift+C", "复制到剪切板"},
    {"Ctrl+D, F5", "绘制"},
    {"Ctrl+Q, Ctrl+W", "关闭窗口"},
    {"F1", "显示按键和版本"},
};

// Every key the help lists: the window's own, then the toolkit's.
std::vector<WindowKey> helpKeys()
{
    std::vector<WindowKey> keys(std::begin(kWindowKeys), std::end(kWindowKeys));
    keys.push_back({"Tab, Shift+Tab", "在控件之间移动"});
    keys.push_back({"Enter, Space", "按下有焦点的按钮"});
    return keys;
}

// The help box's text: the version and a table of the keys, whose columns
// line up in any font.
QString helpBoxText()
{
    QString rows;
    for (const WindowKey &key : helpKeys())
        rows += QStringLiteral("<tr><td style=\"padding-right: 16px\">%1</td><td>%2</td></tr>")
                    .arg(QString::fromLatin1(key.keys).toHtmlEscaped(),
                         QString::fromUtf8(key.what).toHtmlEscaped());
    return QStringLiteral("<p><b>Vellora %1</b></p><p>按键：</p>"
                          "<table cellspacing=\"0\" cellpadding=\"2\">%2</table>")
        .arg(programVersion().toHtmlEscaped(), rows);
}

} // namespace

QString windowKeysText()
{
    QString text;
    for (const WindowKey &key : helpKeys())
        text += QStringLiteral("  ") + QString::fromLatin1(key.keys).leftJustified(18) +
                QString::fromUtf8(key.what) + QLatin1Char('\n');
    return text;
}

QString cardDescription(const TPicMSG &msg)
{
    QString text = QStringLiteral("签名卡片：头像，昵称“%1”，签名“%2”，日期和时间")
                       .arg(QString::fromStdString(msg.NickName), QString::fromStdString(msg.Signature));
    QString content = QString::fromStdString(msg.Content).trimmed();
    content.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    content.replace(QLatin1Char('\r'), QLatin1Char(' '));
    content.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (!content.isEmpty())
        text += QStringLiteral("，文本内容“%1”").arg(content);
    return text + QStringLiteral("。");
}

namespace {

platform::FileFilter bmpFilter() { return {QStringLiteral("BMP 图片"), {QStringLiteral("*.BMP")}}; }
platform::FileFilter pngFilter() { return {QStringLiteral("PNG 图片"), {QStringLiteral("*.PNG")}}; }

// Every picture the avatar may be: what the picture reader takes.
platform::FileFilter readableFilter()
{
    QStringList patterns;
    for (const std::string &pattern : platform::readablePicturePatterns())
        patterns.append(QString::fromStdString(pattern));
    return {QStringLiteral("所有图片"), patterns};
}

// The face the default name stands for, so that confirming the font dialog
// unchanged gives the field a name that draws the same card.
QFont defaultFaceFont()
{
    const std::vector<std::string> families = platform::fontFamiliesForFace(platform::kDefaultFace);
    QFont font(QString::fromStdString(families.empty() ? std::string(platform::kDefaultFace)
                                                       : families.front()));
    font.setPixelSize(11);
    return font;
}

} // namespace

// ---------------------------------------------------------------------------
// TForm1

TForm1::TForm1(Services services, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      OpenDialog1(platform::FileDialog::Mode::Open, {bmpFilter(), readableFilter()}),
      SaveDialog1(platform::FileDialog::Mode::Save, {bmpFilter(), pngFilter()}),
      FontDialog1(defaultFaceFont()),
      programFolder_(std::move(services.programFolder)),
      dialogs_(std::move(services.dialogs)),
      clock_(std::move(services.clock))
{
    if (programFolder_.isEmpty())
        programFolder_ = QCoreApplication::applicationDirPath();
    if (!dialogs_)
        dialogs_ = platform::makeStandardDialogs();
    if (!clock_)
        clock_ = platform::localNow;

    setWindowTitle(QStringLiteral("Vellora By QENTO"));
    setFont(platform::qtScreenFontForFace(CardDefaults::kFontName, kWindowFontPixels));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setFixedSize(kClientWidth, kClientHeight);
    platform::centreOnScreen(this);

    createControls();
    nameForAccessibility();
    connectHandlers();
    restoreSettings();
    setAcceptDrops(true);
    // The text fields take dropped text themselves; a dropped file is the
    // window's wherever it lands.
    for (QWidget *field : {static_cast<QWidget *>(Edit2), static_cast<QWidget *>(Edit3),
                           static_cast<QWidget *>(Edit4), static_cast<QWidget *>(Edit5),
                           Memo1->viewport()})
        field->installEventFilter(this);

    // The creation event is a handler like any other: its error is reported
    // and the window is made all the same.
    platform::reported([this] { FormCreate(); })();
}

TForm1::~TForm1() = default;

void TForm1::createControls()
{
    auto label = [this](const char *text, int x, int y, int w) {
        auto *l = new QLabel(QString::fromUtf8(text), this);
        l->setGeometry(x, y, w, 12);
        return l;
    };
    auto edit = [this](int x, int y) {
        auto *e = new QLineEdit(this);
        e->setGeometry(x, y, 161, 20);
        return e;
    };
    auto button = [this](const char *text, int x, int y, int w) {
        auto *b = new QPushButton(QString::fromUtf8(text), this);
        b->setGeometry(x, y, w, 25);
        // Enter and keypad Enter click the focused button, as Space does.
        b->setAutoDefault(true);
        return b;
    };

    Label1 = label("头像图片：", 7, 13, 60);
    Label2 = label("图像宽度：", 8, 42, 60);
    Label6 = label("图像高度：", 8, 66, 60);
    Label3 = label("昵称：", 18, 91, 36);
    Label4 = label("签名：", 18, 115, 36);
    Label5 = label("文本内容：", 8, 160, 60);

    Panel1 = new QFrame(this);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(1);
    Panel1->setGeometry(234, 40, 448, 329);
    Panel1->setFocusPolicy(Qt::NoFocus);

    Edit1 = edit(66, 11);
    Edit1->setEnabled(false);
    Edit2 = edit(66, 40);
    Edit5 = edit(66, 64);
    Edit3 = edit(66, 88);
    Edit4 = edit(66, 112);
    Button4 = button("字体", 8, 133, 53);
    Edit6 = edit(66, 136);
    Edit6->setEnabled(false);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setGeometry(8, 176, 219, 193);
    Memo1->setTabChangesFocus(true);

    Button1 = button("打开头像图片", 234, 8, 89);
    Button2 = button("绘制", 330, 8, 75);
    CheckBox1 = new QCheckBox(QStringLiteral("宽高自适应"), this);
    CheckBox1->setGeometry(408, 12, 81, 17);
    CheckBox1->setChecked(CardDefaults::kAutoFit);
    Button3 = button("保存图片", 490, 8, 75);
    Button5 = button("复制到剪切板", 568, 8, 89);

    Image1 = new PreviewImage(Panel1);
    Image1->setGeometry(8, 8, 369, 313);

    const struct {
        QWidget *widget;
        const char *name;
    } names[] = {
        {Label1, "Label1"}, {Label2, "Label2"}, {Label3, "Label3"}, {Label4, "Label4"},
        {Label5, "Label5"}, {Label6, "Label6"}, {Panel1, "Panel1"}, {Edit1, "Edit1"},
        {Edit2, "Edit2"},   {Edit3, "Edit3"},   {Edit4, "Edit4"},   {Edit5, "Edit5"},
        {Edit6, "Edit6"},   {Memo1, "Memo1"},   {Button1, "Button1"}, {Button2, "Button2"},
        {Button3, "Button3"}, {Button4, "Button4"}, {Button5, "Button5"},
        {CheckBox1, "CheckBox1"}, {Image1, "Image1"},
    };
    for (const auto &[widget, name] : names)
        widget->setObjectName(QLatin1String(name));
    setObjectName(QStringLiteral("Form1"));

    QWidget *const tabOrder[] = {Edit1,   Edit2,   Edit5,   Edit3,     Edit4,   Button4, Edit6,
                                 Memo1,   Button1, Button2, CheckBox1, Button3, Button5};
    for (std::size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
}

QString TForm1::settingsFile() { return windowSettings()->fileName(); }

void TForm1::restoreSettings()
{
    const auto settings = windowSettings();
    const auto folderOr = [&](const QString &key, const QString &otherwise) {
        const QString folder = settings->value(key).toString();
        return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : otherwise;
    };
    OpenDialog1.initialDir = folderOr(kOpenFolderKey, programFolder_);
    SaveDialog1.initialDir = folderOr(kSaveFolderKey, QString());
    const QString filter = settings->value(kSaveFilterKey).toString();
    SaveDialog1.filterIndex =
        filter.compare(QLatin1String("png"), Qt::CaseInsensitive) == 0 ? kSaveAsPng : kSaveAsBmp;
}

void TForm1::rememberOpenFolder(const QString &file)
{
    OpenDialog1.initialDir = QFileInfo(file).absolutePath();
    windowSettings()->setValue(kOpenFolderKey, OpenDialog1.initialDir);
}

// Each field is named by its label, which is its buddy as well; the font
// field is named by the button beside it. The preview says what it shows.
void TForm1::nameForAccessibility()
{
    const struct {
        QLabel *label;
        QWidget *field;
    } labelled[] = {{Label1, Edit1}, {Label2, Edit2}, {Label6, Edit5},
                    {Label3, Edit3}, {Label4, Edit4}, {Label5, Memo1}};
    for (const auto &[label, field] : labelled) {
        label->setBuddy(field);
        QString name = label->text();
        name.remove(QChar(0xFF1A));  // the full-width colon ends every caption
        field->setAccessibleName(name);
    }
    Edit6->setAccessibleName(Button4->text());
    Image1->setAccessibleName(QStringLiteral("卡片预览"));
    Image1->setAccessibleDescription(QStringLiteral("尚未绘制卡片。"));
}

void TForm1::connectHandlers()
{
    using platform::reported;
    connect(Button1, &QPushButton::clicked, this, reported([this] { Button1Click(); }));
    connect(Button2, &QPushButton::clicked, this, reported([this] { Button2Click(); }));
    connect(Button3, &QPushButton::clicked, this, reported([this] { Button3Click(); }));
    connect(Button4, &QPushButton::clicked, this, reported([this] { Button4Click(); }));
    connect(Button5, &QPushButton::clicked, this, reported([this] { Button5Click(); }));
    connect(Image1, &PreviewImage::devicePixelRatioChanged, this,
            [this](qreal ratio) { showPreviewAt(ratio); });
    connect(Image1, &PreviewImage::mousePressed, this,
            reported([this](Qt::MouseButton b, QPoint p) { Image1MouseDown(b, p.x(), p.y()); }));
    connect(Image1, &PreviewImage::mouseMoved, this,
            reported([this](QPoint p) { Image1MouseMove(p.x(), p.y()); }));
    connect(Image1, &PreviewImage::mouseReleased, this,
            reported([this](Qt::MouseButton b, QPoint p) { Image1MouseUp(b, p.x(), p.y()); }));

    // The keys click the buttons, so that a key does what its button does
    // and nothing while the button is disabled. In the order of kWindowKeys.
    const std::function<void()> actions[] = {
        [this] { Button3->click(); }, [this] { Button1->click(); }, [this] { Button5->click(); },
        [this] { Button2->click(); }, [this] { close(); },           reported([this] { ShowHelp(); }),
    };
    static_assert(std::size(actions) == std::size(kWindowKeys));
    for (std::size_t i = 0; i < std::size(kWindowKeys); ++i) {
        const QStringList keys = QString::fromLatin1(kWindowKeys[i].keys).split(QStringLiteral(", "));
        for (const QString &key : keys) {
            auto *shortcut = new QShortcut(QKeySequence(key, QKeySequence::PortableText), this);
            connect(shortcut, &QShortcut::activated, this, actions[i]);
        }
    }
}

void TForm1::ShowHelp()
{
    platform::useChineseToolkitTexts();
    QMessageBox box(QMessageBox::Information, platform::applicationTitle(), helpBoxText(),
                    QMessageBox::Ok, this);
    box.setTextFormat(Qt::RichText);
    box.exec();
}

bool TForm1::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::WindowBlocked:
        // A modal box (an error report) takes the pointer away; the release
        // of the dragging button will not reach the preview.
        endDrag();
        break;
    case QEvent::ApplicationPaletteChange: {
        QPalette pal = QGuiApplication::palette();
        pal.setColor(QPalette::Window, pal.color(QPalette::Button));
        setPalette(pal);
        break;
    }
    default:
        break;
    }
    return QWidget::event(event);
}

void TForm1::FormCreate()
{
    QString folder = programFolder_;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    // The folder keeps its trailing separator and the name brings its own, so
    // the path holds "//" before the name; the file system reads it as one.
    Edit1->setText(folder + QLatin1Char('/') + QLatin1String(CardDefaults::kAvatarFileName));
    Edit2->setText(QLatin1String(CardDefaults::kWidth));
    Edit5->setText(QLatin1String(CardDefaults::kHeight));
    Edit3->setText(QString::fromUtf8(CardDefaults::kNickName));
    Edit4->setText(QString::fromUtf8(CardDefaults::kSignature));
    Edit6->setText(QString::fromUtf8(CardDefaults::kFontName));
    // Setting a text leaves the cursor at its end, which scrolls a long
    // signature to its last characters; the fields show their beginnings.
    // The avatar path keeps its end, the file name, in view.
    for (QLineEdit *edit : {Edit2, Edit5, Edit3, Edit4, Edit6})
        edit->setCursorPosition(0);
    Memo1->setPlainText(QString::fromUtf8(CardDefaults::kContentLine1) + QLatin1Char('\n') +
                        QString::fromUtf8(CardDefaults::kContentLine2) + QLatin1Char('\n'));
    Button2Click();
}

void TForm1::Button2Click()
{
    CardFields fields;
    // The field shows the name as text; the file is opened by its bytes.
    fields.headFile = platform::fileNameBytes(Edit1->text());
    // Both sizes are converted, the height first, even when auto-fit ignores
    // them: a bad height is the error reported.
    fields.width = utf8(Edit2->text());
    fields.height = utf8(Edit5->text());
    fields.nickName = utf8(Edit3->text());
    fields.signature = utf8(Edit4->text());
    fields.content = utf8(Memo1->toPlainText());
    fields.fontName = utf8(Edit6->text());
    TPicMSG msg = describeCard(fields);
    // One time for the card and every preview of it, so that a save shows
    // the date and time the preview shows.
    const platform::LocalTime now = clock_();
    const bool autoFit = CheckBox1->isChecked();
    // The engine's pixels are kept as they are: the preview shows them, Save
    // writes them and Copy offers them, none through a copy of its own.
    auto card = std::make_shared<const platform::Picture>(BuildPicMessage(msg, autoFit, now).takePicture());
    Image1->setAccessibleDescription(cardDescription(msg));
    drawn_ = Drawn{std::move(msg), autoFit, now};
    cardImage_ = platform::imageOf(card);
    card_ = std::move(card);
    previewRatio_ = 0;
    showPreviewAt(Image1->devicePixelRatioF());
}

const platform::Picture &TForm1::card() const
{
    static const platform::Picture none;
    return card_ ? *card_ : none;
}

// Shows the card as sharp as the screen: drawn again at the device pixel
// ratio (1 to 4), which the toolkit then paints pixel for pixel.
void TForm1::showPreviewAt(qreal ratio)
{
    if (ratio == previewRatio_)
        return;
    previewRatio_ = ratio;
    const double scale = std::clamp<double>(ratio, 1, 4);
    if (scale == 1 || cardImage_.isNull() || !drawn_) {
        showCard(cardImage_);
        return;
    }
    try {
        QImage sharp = platform::imageOf(std::make_shared<const platform::Picture>(
            BuildPicMessage(drawn_->msg, drawn_->autoFit, drawn_->time, scale).takePicture()));
        sharp.setDevicePixelRatio(scale);
        showCard(sharp);
    } catch (const platform::Error &) {
        // A card too big to be drawn again at this scale (or whose avatar has
        // gone since) is shown as drawn, magnified by the toolkit: the draw
        // itself succeeded.
        showCard(cardImage_);
    }
}

void TForm1::showCard(const QImage &picture)
{
    Image1->setPicture(picture);
    // The position survives the draw, but a smaller card must not end up
    // wholly outside the panel where no drag can reach it.
    Image1->move(keepWithinReach(Image1->geometry(), Panel1->contentsRect()));
}

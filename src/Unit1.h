#pragma once

// The main window: the card's fields, the command buttons and the preview.
// The window gathers the fields into a TPicMSG and hands it to the card
// engine; it never draws on a card itself.

#include "DrawPicMessage.h"
#include "desktop/dialogs.h"
#include "codec/image_file.h"

#include <QDateTime>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The preview control: paints its picture unscaled from its top left corner
// and takes the picture's size in logical pixels (its pixels over its device
// pixel ratio, rounded) whenever a picture with both sides greater than 0 is
// set, keeping its position; an empty picture leaves its size alone and
// paints nothing. A picture made for the screen's device pixel ratio is
// painted one pixel to one pixel of the screen. Mouse presses, moves and
// releases of any button are passed on as signals in the control's own
// (logical) coordinates.
class PreviewImage : public QWidget {
    Q_OBJECT

public:
    explicit PreviewImage(QWidget *parent = nullptr);

    const QImage &picture() const { return picture_; }
    void setPicture(const QImage &picture);

signals:
    // The control is about to be painted at a device pixel ratio other than
    // the one it was last painted at (as when its window moves to a screen
    // with another ratio); sent once per change, from the event loop.
    void devicePixelRatioChanged(qreal ratio);
    void mousePressed(Qt::MouseButton button, QPoint position);
    void mouseMoved(QPoint position);
    void mouseReleased(Qt::MouseButton button, QPoint position);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QImage picture_;
    qreal paintedRatio_ = 0;
};

// Where an image of `image`'s size may lie so that at least a strip of it
// stays inside `visible` (both in the same coordinates): 16 pixels of it
// each way, or all of it where it is smaller. Returns `image`'s top left
// moved as little as needed; a position already within reach is returned as
// it is.
QPoint keepWithinReach(const QRect &image, const QRect &visible);

// The card's body text as the card engine takes it: the memo's lines joined
// by CR LF, a trailing line break kept.
QString memoTextToContent(const QString &plainText);

class TForm1 : public QWidget {
    Q_OBJECT

public:
    // What the window uses of its surroundings; tests replace them.
    struct Services {
        // The folder holding the program, where "Face.bmp" is looked for and
        // the open dialog starts; the executable's folder when empty.
        QString programFolder;
        // The dialogs shown by the commands; the toolkit's own when null.
        std::shared_ptr<platform::Dialogs> dialogs;
        // The local date and time a draw shows; the current one when empty.
        std::function<QDateTime()> clock;
    };

    // Builds the window and runs FormCreate; an error there is shown by the
    // default error report and the window is still made, with an empty
    // preview.
    explicit TForm1(Services services = {}, QWidget *parent = nullptr);
    ~TForm1() override;

    QLabel *Label1;
    QLabel *Label2;
    QLabel *Label3;
    QLabel *Label4;
    QLabel *Label5;
    QLabel *Label6;
    QFrame *Panel1;
    QLineEdit *Edit1;
    QLineEdit *Edit2;
    QLineEdit *Edit3;
    QLineEdit *Edit4;
    QLineEdit *Edit5;
    QLineEdit *Edit6;
    QPlainTextEdit *Memo1;
    QPushButton *Button1;
    QPushButton *Button2;
    QPushButton *Button3;
    QPushButton *Button4;
    QPushButton *Button5;
    QCheckBox *CheckBox1;
    PreviewImage *Image1;

    platform::FileDialog OpenDialog1;
    platform::FileDialog SaveDialog1;
    platform::FontDialog FontDialog1;

    // The preview's drag: whether one is in progress and where in Image1 it
    // began.
    bool Dragging = false;
    int DragStartX = 0;
    int DragStartY = 0;

    // The event handlers. Each throws platform::Error on failure; the
    // connections made by the window report it.
    void FormCreate();
    void Button1Click();  // choose the avatar file
    void Button2Click();  // draw the card from the fields
    void Button3Click();  // save the card as a BMP or PNG file
    void Button4Click();  // choose the font face
    void Button5Click();  // copy the preview to the clipboard
    void Image1MouseDown(Qt::MouseButton button, int x, int y);
    void Image1MouseMove(int x, int y);
    void Image1MouseUp(Qt::MouseButton button, int x, int y);

    // The name a save writes: `chosen` with ".bmp" (or ".png") appended
    // unless it already ends in it in any letter case.
    static QString savedFileName(const QString &chosen, platform::ImageFileFormat format);

    // The card as drawn: what Save writes and Copy copies, whatever the
    // screen; null before the first draw and for an empty card.
    const QImage &card() const { return card_; }

protected:
    bool event(QEvent *event) override;
    // A single local file dropped on the window becomes the avatar path,
    // as if chosen in the open dialog; anything else is refused.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createControls();
    void connectHandlers();
    void showCard(const QImage &picture);
    void showPreviewAt(qreal ratio);
    void endDrag();

    // What the last draw drew, kept to draw the preview again for a screen
    // with another device pixel ratio: the same card at the same time.
    struct Drawn {
        TPicMSG msg;
        bool autoFit = false;
        QDateTime time;
    };
    std::optional<Drawn> drawn_;
    QImage card_;
    // The device pixel ratio the preview was last made for.
    qreal previewRatio_ = 1;

    QString programFolder_;
    std::shared_ptr<platform::Dialogs> dialogs_;
    std::function<QDateTime()> clock_;
};

// The program's main window, made by the main routine.
extern TForm1 *Form1;

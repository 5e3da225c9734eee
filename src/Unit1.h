#pragma once

// The main window: the card's fields, the command buttons and the preview.
// The window gathers the fields into a TPicMSG and hands it to the card
// engine; it never draws on a card itself.

#include "dialogs.h"

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

#include <memory>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The preview control: paints its picture unscaled from its top left corner
// and takes the picture's size whenever a picture with both sides greater
// than 0 is set, keeping its position; an empty picture leaves its size
// alone and paints nothing. Mouse presses, moves and releases of any button
// are passed on as signals in the control's own coordinates.
class PreviewImage : public QWidget {
    Q_OBJECT

public:
    explicit PreviewImage(QWidget *parent = nullptr);

    const QImage &picture() const { return picture_; }
    void setPicture(const QImage &picture);

signals:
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
    // What the window uses of its surroundings; tests replace both.
    struct Services {
        // The folder holding the program, where "Face.bmp" is looked for and
        // the open dialog starts; the executable's folder when empty.
        QString programFolder;
        // The dialogs shown by the commands; the toolkit's own when null.
        std::shared_ptr<platform::Dialogs> dialogs;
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
    void Button3Click();  // save the preview as a BMP file
    void Button4Click();  // choose the font face
    void Button5Click();  // copy the preview to the clipboard
    void Image1MouseDown(Qt::MouseButton button, int x, int y);
    void Image1MouseMove(int x, int y);
    void Image1MouseUp(Qt::MouseButton button, int x, int y);

    // The name a save writes: `chosen` with ".bmp" appended unless it already
    // ends in ".bmp" in any letter case.
    static QString bmpFileName(const QString &chosen);

protected:
    bool event(QEvent *event) override;
    // A single local file dropped on the window becomes the avatar path,
    // as if chosen in the open dialog; anything else is refused.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void createControls();
    void connectHandlers();
    void showCard(const QImage &card);
    void endDrag();
    const QImage &previewPicture() const;

    QString programFolder_;
    std::shared_ptr<platform::Dialogs> dialogs_;
};

// The program's main window, made by the main routine.
extern TForm1 *Form1;

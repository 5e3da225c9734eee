#pragma once

// The main window: the card's fields, the command buttons and the preview.
// The window gathers the fields into a TPicMSG and hands it to the card
// engine; it never draws on a card itself.

#include "engine/DrawPicMessage.h"
#include "window/PreviewImage.h"
#include "desktop/dialogs.h"
#include "codec/image_file.h"
#include "codec/picture.h"

#include "graphics/datetime.h"
#include <QImage>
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

// The program's version, as the build names it ("0.1.0").
QString programVersion();

// The window's keys, one a line ("Ctrl+S  保存图片..."), each line ending in a
// line break; what F1 shows and "vellora --help" prints.
QString windowKeysText();

// The accessible description of a card that shows `msg`'s texts: what a
// screen reader says of the preview.
QString cardDescription(const TPicMSG &msg);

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
        std::function<platform::LocalTime()> clock;
    };

    // Where the window keeps what it remembers between runs (the folders of
    // its open and save dialogs and the save dialog's filter): the user's
    // settings file "vellora/vellora.conf" in the XDG config folder
    // ($XDG_CONFIG_HOME, or ~/.config). The fields are not remembered.
    static QString settingsFile();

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
    void ShowHelp();  // F1: the keys and the version

    // The name a save writes: `chosen` with ".bmp" (or ".png") appended
    // unless it already ends in it in any letter case.
    static QString savedFileName(const QString &chosen, platform::ImageFileFormat format);

    // The card as drawn, the engine's own picture: what Save writes and Copy
    // copies, whatever the screen; null before the first draw and for an
    // empty card.
    const platform::Picture &card() const;

protected:
    bool event(QEvent *event) override;
    // A single local file dropped on the window becomes the avatar path,
    // as if chosen in the open dialog; anything else is refused.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createControls();
    void nameForAccessibility();
    void connectHandlers();
    void restoreSettings();
    void rememberOpenFolder(const QString &file);
    void showCard(const QImage &picture);
    void showPreviewAt(qreal ratio);
    void endDrag();

    // What the last draw drew, kept to draw the preview again for a screen
    // with another device pixel ratio: the same card at the same time.
    struct Drawn {
        TPicMSG msg;
        bool autoFit = false;
        platform::LocalTime time;
    };
    std::optional<Drawn> drawn_;
    // The card's pixels, shared with the preview's image over them and with
    // the clipboard; never changed once drawn. Null before the first draw.
    std::shared_ptr<const platform::Picture> card_;
    // The image over card_'s pixels that the preview shows at ratio 1.
    QImage cardImage_;
    // The device pixel ratio the preview was last made for.
    qreal previewRatio_ = 1;

    QString programFolder_;
    std::shared_ptr<platform::Dialogs> dialogs_;
    std::function<platform::LocalTime()> clock_;
};

// The program's main window, made by the main routine.
extern TForm1 *Form1;

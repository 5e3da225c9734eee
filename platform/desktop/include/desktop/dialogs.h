#pragma once

// The common dialogs: choosing a file to open or a name to save under,
// choosing a font, and a yes/no question. The form keeps a FileDialog or
// FontDialog per use, which remembers its last answer; the dialogs
// themselves are shown through a Dialogs object so that tests can answer
// them instead of a person.

#include <QFont>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <utility>

class QWidget;

namespace platform {

// One entry of a file dialog's filter list.
struct FileFilter {
    QString name;          // as the user sees it, e.g. "BMP 图片"
    QStringList patterns;  // e.g. {"*.BMP"}, each matched in any letter case

    friend bool operator==(const FileFilter &, const FileFilter &) = default;
};

// What a file dialog is asked to show.
struct FileDialogRequest {
    QString folder;             // where the dialog starts; "" for the current folder
    QString fileName;           // the name offered, usually the last one confirmed
    QList<FileFilter> filters;  // in the order listed
    qsizetype filterIndex = 0;  // the filter selected at first; the first when out of range
};

// What the user confirmed in a file dialog.
struct FileDialogAnswer {
    FileDialogAnswer(QString chosenPath, qsizetype chosenFilter = 0)
        : path(std::move(chosenPath)), filterIndex(chosenFilter)
    {
    }

    QString path;               // the full path
    qsizetype filterIndex = 0;  // the filter selected when confirming, as in the request
};

// Shows dialogs and returns what the user answered.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    // The confirmed full path with the filter then selected, or nothing
    // when the user cancels. Neither checks that the file exists nor asks
    // before replacing one.
    virtual std::optional<FileDialogAnswer> openFileName(QWidget *parent,
                                                         const FileDialogRequest &request) = 0;
    virtual std::optional<FileDialogAnswer> saveFileName(QWidget *parent,
                                                         const FileDialogRequest &request) = 0;

    // The confirmed font, or nothing when the user cancels; starts at `current`.
    virtual std::optional<QFont> font(QWidget *parent, const QFont &current) = 0;

    // True when the user answers yes to `question`; the default answer is no.
    virtual bool confirm(QWidget *parent, const QString &question) = 0;
};

// The toolkit's own dialogs, modal over `parent`.
std::unique_ptr<Dialogs> makeStandardDialogs();

// Whether a save may go on and write `file` (the name's bytes; `shown` is the
// name as the user reads it). Where nothing is there, or a folder (which the
// write itself then refuses with its own error), yes without asking; where
// anything else is, the user's answer to "文件“<shown>”已存在，要替换它吗？".
bool mayWriteOver(Dialogs &dialogs, QWidget *parent, const std::string &file, const QString &shown);

// The place in `filters` of the filter a file dialog reports as selected,
// `reported`: the filter's name followed by its patterns in parentheses, as
// the dialog lists them, or its name alone, as the toolkit reports it when
// the patterns are hidden; blanks around either are ignored. -1 when no
// filter has that name.
qsizetype filterIndexOf(const QList<FileFilter> &filters, const QString &reported);

// Every letter-case spelling of `pattern`, so that a case-sensitive file
// system lists "face.bmp" and "Face.Bmp" for "*.BMP". A pattern with more
// than 8 letters is given in its own case and in upper and lower case only.
QStringList caseVariants(const QString &pattern);

// A file dialog that remembers the last confirmed name and offers it again.
class FileDialog {
public:
    enum class Mode { Open, Save };

    FileDialog(Mode mode, QList<FileFilter> filters) : mode_(mode), filters_(std::move(filters)) {}

    QString initialDir;         // where the dialog starts when no name is remembered
    QString fileName;           // the last confirmed full path; "" at first
    qsizetype filterIndex = 0;  // the filter selected at the last confirmation; selected again

    const QList<FileFilter> &filters() const { return filters_; }

    // Shows the dialog. On confirmation stores the path in fileName and the
    // filter then selected in filterIndex, and returns true; on cancel
    // changes nothing and returns false.
    bool execute(Dialogs &dialogs, QWidget *parent);

private:
    Mode mode_;
    QList<FileFilter> filters_;
};

// A font dialog that starts from its own current font, which becomes the
// last confirmed choice.
class FontDialog {
public:
    explicit FontDialog(QFont initial) : font(std::move(initial)) {}

    QFont font;

    // Shows the dialog. On confirmation stores the choice in font and returns
    // true; on cancel changes nothing and returns false.
    bool execute(Dialogs &dialogs, QWidget *parent);
};

} // namespace platform

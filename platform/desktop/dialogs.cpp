#include "desktop/dialogs.h"

#include "desktop/application.h"

#include <QFileDialog>
#include <QFontDatabase>
#include <QFontDialog>
#include <QMessageBox>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <sys/stat.h>

namespace platform {

namespace {

// `font` with the name of the face's own style that it asks for. The font
// dialog selects a style by its name; a font that names none (as the
// window's do: normal weight, upright) would be shown in whichever style
// comes first in the dialog's list, "Oblique" for a face whose upright style
// is called "Book". The upright style of that weight is named instead.
QFont withStyleNamed(QFont font)
{
    if (!font.styleName().isEmpty())
        return font;
    const QString family = font.family();
    // The plain member of the family: of the styles with the font's slant,
    // the nearest in weight; among those, one of the usual names of a
    // plain style, else the shortest name ("Book" before "Condensed").
    static const QStringList kPlainNames{QStringLiteral("Regular"), QStringLiteral("Book"),
                                         QStringLiteral("Normal"), QStringLiteral("Roman"),
                                         QStringLiteral("Medium")};
    QString best;
    long bestScore = 0;
    for (const QString &style : QFontDatabase::styles(family)) {
        if (QFontDatabase::font(family, style, 12).style() != font.style())
            continue;
        const long score =
            long(std::abs(QFontDatabase::weight(family, style) - int(font.weight()))) * 1000 +
            (kPlainNames.contains(style, Qt::CaseInsensitive) ? 0 : 500) + style.size();
        if (best.isEmpty() || score < bestScore) {
            best = style;
            bestScore = score;
        }
    }
    if (!best.isEmpty())
        font.setStyleName(best);
    return font;
}

// Gives one string for each filter in the same order, so an index into the request's filters also
// fits this list. A filter with "*.BMP" ends in " (*.bmp *.Bmp *.bMp ...)" with all 8 spellings.
QStringList qtFilters(const FileDialogRequest &request)
{
    QStringList filters;
    for (const FileFilter &filter : request.filters) {
        QStringList variants;
        for (const QString &pattern : filter.patterns)
            variants += caseVariants(pattern);
        filters.append(filter.name + QStringLiteral(" (") + variants.join(QLatin1Char(' ')) +
                       QLatin1Char(')'));
    }
    return filters;
}

std::optional<FileDialogAnswer> runFileDialog(QWidget *parent, const FileDialogRequest &request,
                                              QFileDialog::AcceptMode acceptMode)
{
    useChineseToolkitTexts();
    QFileDialog dialog(parent, QString(), request.folder);
    dialog.setAcceptMode(acceptMode);
    // A typed name of a file that does not exist is taken as it is.
    dialog.setFileMode(QFileDialog::AnyFile);
    // The filter is shown by its name alone; the form asks before replacing a
    // file itself, so the dialog must not ask as well. Set before the
    // filters: a change of these options fills the filter list anew and
    // would lose the selection.
    dialog.setOptions(QFileDialog::HideNameFilterDetails | QFileDialog::DontConfirmOverwrite);
    const QStringList filters = qtFilters(request);
    dialog.setNameFilters(filters);
    // Index 0 needs no call, since the first filter is selected once the list is set; an index out
    // of range falls back to it too.
    if (request.filterIndex > 0 && request.filterIndex < filters.size())
        dialog.selectNameFilter(filters[request.filterIndex]);
    if (!request.fileName.isEmpty())
        dialog.selectFile(request.fileName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    // filterIndexOf gives -1 for a filter it does not know, which becomes 0, the first one.
    return FileDialogAnswer(dialog.selectedFiles().constFirst(),
                            std::max<qsizetype>(filterIndexOf(request.filters, dialog.selectedNameFilter()), 0));
}

class StandardDialogs final : public Dialogs {
public:
    std::optional<FileDialogAnswer> openFileName(QWidget *parent,
                                                 const FileDialogRequest &request) override
    {
        return runFileDialog(parent, request, QFileDialog::AcceptOpen);
    }

    std::optional<FileDialogAnswer> saveFileName(QWidget *parent,
                                                 const FileDialogRequest &request) override
    {
        return runFileDialog(parent, request, QFileDialog::AcceptSave);
    }

    std::optional<QFont> font(QWidget *parent, const QFont &current) override
    {
        useChineseToolkitTexts();
        bool ok = false;
        QFont chosen = QFontDialog::getFont(&ok, withStyleNamed(current), parent);
        if (!ok)
            return std::nullopt;
        return chosen;
    }

    bool confirm(QWidget *parent, const QString &question) override
    {
        useChineseToolkitTexts();
        // No is the default button, so pressing Enter at once does not agree, and any result other
        // than Yes counts as no.
        return QMessageBox::question(parent, applicationTitle(), question,
                                     QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    }
};

} // namespace

std::unique_ptr<Dialogs> makeStandardDialogs() { return std::make_unique<StandardDialogs>(); }

bool mayWriteOver(Dialogs &dialogs, QWidget *parent, const std::string &file, const QString &shown)
{
    struct stat target {};
    // Any failure of stat counts as nothing there, which leaves the error to the write. stat
    // follows symbolic links, so a link to a folder is treated as a folder.
    if (::stat(file.c_str(), &target) != 0 || S_ISDIR(target.st_mode))
        return true;
    return dialogs.confirm(parent, QStringLiteral("文件“%1”已存在，要替换它吗？").arg(shown));
}

qsizetype filterIndexOf(const QList<FileFilter> &filters, const QString &reported)
{
    QString name = reported.trimmed();
    // The patterns, where the dialog gives them, are the last parenthesis.
    if (name.endsWith(QLatin1Char(')'))) {
        const qsizetype open = name.lastIndexOf(QStringLiteral(" ("));
        if (open >= 0)
            name = name.left(open).trimmed();
    }
    // Both sides are trimmed, and the first match wins when two filters share a name.
    for (qsizetype i = 0; i < filters.size(); ++i) {
        if (filters[i].name.trimmed() == name)
            return i;
    }
    return -1;
}

QStringList caseVariants(const QString &pattern)
{
    QList<qsizetype> letters;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        // A letter here is a character whose two cases differ, so "*", ".", digits and Chinese
        // characters are not counted.
        if (pattern[i].toLower() != pattern[i].toUpper())
            letters.append(i);
    }
    // Each letter doubles the list, so 8 letters already give 256 spellings. Above that, a pattern
    // already in upper case yields two entries, as the duplicate is removed.
    if (letters.size() > 8) {
        QStringList few{pattern, pattern.toLower(), pattern.toUpper()};
        few.removeDuplicates();
        return few;
    }
    QStringList variants;
    const unsigned count = 1u << letters.size();
    for (unsigned bits = 0; bits < count; ++bits) {
        QString variant = pattern;
        for (qsizetype k = 0; k < letters.size(); ++k) {
            const QChar c = pattern[letters[k]];
            // Bit k decides the case of letter k: for "*.BMP", bits 0 gives "*.bmp" and bits 5
            // (binary 101) gives "*.BmP". Without letters the loop runs once and returns the
            // pattern itself.
            variant[letters[k]] = (bits >> k) & 1u ? c.toUpper() : c.toLower();
        }
        variants.append(variant);
    }
    return variants;
}

bool FileDialog::execute(Dialogs &dialogs, QWidget *parent)
{
    // The values are matched to the fields of FileDialogRequest by position, so their order must
    // follow that struct.
    const FileDialogRequest request{initialDir, fileName, filters_, filterIndex};
    const std::optional<FileDialogAnswer> chosen = mode_ == Mode::Open
                                                       ? dialogs.openFileName(parent, request)
                                                       : dialogs.saveFileName(parent, request);
    if (!chosen)
        return false;
    fileName = chosen->path;
    // The answer may come from any Dialogs implementation, so an index outside the filters is
    // reset to 0 and never remembered.
    filterIndex = chosen->filterIndex >= 0 && chosen->filterIndex < filters_.size()
                      ? chosen->filterIndex
                      : 0;
    return true;
}

bool FontDialog::execute(Dialogs &dialogs, QWidget *parent)
{
    std::optional<QFont> chosen = dialogs.font(parent, font);
    if (!chosen)
        return false;
    font = *chosen;
    return true;
}

} // namespace platform

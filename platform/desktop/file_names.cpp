/*
 * Rebuilds a displayed name's bytes from left to right, one slash-separated part at a time. A part
 * holding U+FFFD is looked up in the folder spelled by the bytes already recovered, so earlier
 * parts must be resolved first.
 */
#include "desktop/file_names.h"

#include <QFile>

#include <dirent.h>

namespace platform {

namespace {

constexpr QChar kReplacement(0xFFFD);

// The entry of `folder` that `part` shows, as described for fileNameBytes.
std::string entryShownAs(const std::string &folder, const QString &part)
{
    // Empty for the first part of a relative name; for "/a" it is already "/".
    DIR *dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr)
        return part.toStdString();
    std::string exact;
    std::string begins;
    qsizetype beginsLength = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string bytes = entry->d_name;
        const QString shown = QFile::decodeName(bytes.c_str());
        if (shown == part) {
            exact = bytes;
            break;
        }
        // The remainder is appended as UTF-8, so a U+FFFD left in it would stand for a byte still
        // lost.
        if (shown.size() > beginsLength && part.startsWith(shown) &&
            !part.sliced(shown.size()).contains(kReplacement)) {
            begins = bytes + part.sliced(shown.size()).toStdString();
            beginsLength = shown.size();
        }
    }
    ::closedir(dir);
    if (!exact.empty())
        return exact;
    return begins.empty() ? part.toStdString() : begins;
}

} // namespace

std::string fileNameBytes(const QString &name)
{
    if (!name.contains(kReplacement))
        return name.toStdString();
    std::string bytes;
    qsizetype start = 0;
    for (;;) {
        const qsizetype slash = name.indexOf(QLatin1Char('/'), start);
        // For "a/b", start 0 and slash 1 give "a", then start 2 without a slash gives "b".
        const QString part = name.sliced(start, (slash < 0 ? name.size() : slash) - start);
        bytes += part.contains(kReplacement) ? entryShownAs(bytes, part) : part.toStdString();
        if (slash < 0)
            return bytes;
        bytes += '/';
        start = slash + 1;
    }
}

} // namespace platform

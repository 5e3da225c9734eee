#include "batch_outputs.h"

#include <QDir>
#include <QString>

#include <cstdlib>

#include <unistd.h>

namespace {

// The current folder, as bytes.
std::string currentFolder()
{
    // With a null buffer getcwd allocates the string itself, so it is freed here; on failure the
    // pointer is null, "." is used instead and free does nothing.
    char *folder = ::getcwd(nullptr, 0);
    std::string path = folder ? folder : ".";
    std::free(folder);
    return path;
}

// The key two outputs share when they name the same file, relative names
// taken from `folder`. Names are bytes; Latin-1 carries each byte through
// the path clean-up unchanged.
std::string outputKey(const std::string &output, const std::string &folder)
{
    // With the folder /home/x, "out/../a.png" and "a.png" both become "/home/x/a.png". The
    // clean-up works on the text alone and follows no links; those are left to the identity
    // checks.
    const std::string absolute = output.starts_with('/') ? output : folder + '/' + output;
    const QString latin1 = QString::fromLatin1(absolute.data(), qsizetype(absolute.size()));
    return QDir::cleanPath(latin1).toLatin1().toStdString();
}

} // namespace

BatchOutputs::BatchOutputs() : workingFolder_(currentFolder()) {}

std::optional<long long> BatchOutputs::claim(const std::string &output, long long line)
{
    const auto [earlier, added] = claimed_.try_emplace(outputKey(output, workingFolder_), line);
    if (!added)
        return earlier->second;
    return std::nullopt;
}

#pragma once

// File names between the toolkit, which holds them as text, and the file
// system, which holds bytes that need not be UTF-8.

#include <QString>

#include <string>

namespace platform {

// The bytes of the file name `name`, as the file system holds them. The
// toolkit shows each byte of a name that is not UTF-8 as U+FFFD, which loses
// it; a part of `name` holding U+FFFD is therefore matched against the
// entries of the folder before it, read the way the toolkit reads them:
// the entry that reads the same, or else the longest one that begins it
// (a name with an extension added, "caf\xE9" + ".bmp"). Every other part,
// and a part that matches nothing, is UTF-8. Where two entries read the
// same, the first one listed is taken.
std::string fileNameBytes(const QString &name);

} // namespace platform

#pragma once

// The files vellora-card reads and writes besides the avatar.

#include <QImage>
#include <QString>

#include <string>
#include <string_view>

// Largest body text file read, in bytes; a larger one (or an endless
// stream) is refused rather than read into memory.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{16} << 20;

// The body text as the window's text box gives it: every line end (LF, CR
// or CR LF) becomes CR LF, a final line end included, and a UTF-8 byte-order
// mark at the very start is dropped. Other bytes pass unchanged.
std::string memoText(std::string_view text);

// The bytes of the file at `path` (UTF-8 file name), or of standard input
// for "-". Throws platform::Error "Cannot open file "<path>". <reason>" when
// it cannot be opened, "Stream read error" when reading fails, and an error
// naming the file when it holds more than kMaxTextFileBytes bytes.
std::string readTextFile(const QString &path);

// True when `path` ends in ".png" in any case.
bool isPngPath(const QString &path);

// Writes the card to `path`: as PNG when isPngPath(path), otherwise as our
// 32-bit BMP (platform::writeBmpFile). Either way the target is replaced
// only once the new file is complete, and is untouched on failure. Throws
// platform::Error "Cannot create file "<path>". <reason>" when the file
// cannot be created, "Stream write error" when writing fails part way.
void writeCardFile(const QString &path, const QImage &card);

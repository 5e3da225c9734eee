#pragma once

// The files vellora-card reads and writes besides the avatar.

#include "codec/image_file.h"

#include <string>
#include <string_view>

// `message` made one line for standard error: the line breaks in it (from a
// text or file name the user gave) shown escaped as \n and \r.
std::string oneLine(std::string_view message);

// Largest body text file read, in bytes; a larger one (or an endless
// stream) is refused rather than read into memory.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{16} << 20;

// The bytes of the file at `path` (bytes as the file system holds them), or
// of standard input for "-". Throws platform::Error "Cannot open file
// "<path>". <reason>" when it cannot be opened, "Stream read error" when
// reading fails, and an error naming the file when it holds more than
// kMaxTextFileBytes bytes.
std::string readTextFile(const std::string &path);

// Largest avatar picture read from standard input, in bytes.
inline constexpr std::size_t kMaxAvatarInputBytes = std::size_t{256} << 20;

// How messages name an avatar read from standard input.
inline constexpr std::string_view kAvatarFromStandardInput = "from standard input";

// Standard input read whole, for an avatar given as "-": the engine decodes
// the bytes as it would a file of them, with all the picture reader's
// checks. Throws platform::Error "Stream read error" when reading fails, an
// error saying so when standard input holds more than kMaxAvatarInputBytes,
// and std::bad_alloc when there is no room for them.
std::string avatarFromStandardInput();

// True when `path` ends in ".png" in any case.
bool isPngPath(std::string_view path);

// The format a card written to `path` gets when none is asked for: PNG when
// isPngPath(path), otherwise BMP (also for "-", standard output).
platform::ImageFileFormat formatForPath(std::string_view path);

// Writes a card's file `content` (see imageFileContent) to `path`, or to
// standard output for "-". A file is written with platform::writeFileSafely
// (see safe_write.h): an existing one is replaced only once the new one is
// complete, and is untouched on failure; devices and pipes are written
// into. Throws platform::Error "Cannot create file "<path>". <reason>" when
// the file cannot be created, "Stream write error" when writing fails part
// way.
void writeCardFile(const std::string &path, const platform::FileContent &content);

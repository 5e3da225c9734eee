#pragma once

// What the system's fonts (fontconfig) hold and choose, for telling the user
// about a face name: which families are installed, and which one fontconfig
// matches for a name that is none of them.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Every family name of the installed fonts, sorted bytewise, each once (a
// font may give its family in several languages; each name counts).
std::vector<std::string> installedFamilies();

// The family fontconfig matches for `face` after its substitution rules (a
// face that is not installed gets the face it stands in for, or the
// default one); empty when no font is installed at all.
std::string matchedFamily(std::string_view face);

// Loads the system's font configuration and its folders' caches now, and
// keeps fontconfig from looking at the folders again while the program
// runs. A program calls it once at its start, while it has the room and the
// descriptors it started with: fontconfig takes a cache it cannot map or
// open (for want of memory or descriptors later on) for a missing one,
// reads the folder afresh, and writes what little it then finds over the
// cache, for every program of the user (of the system, for root). Throws
// "Out of system resources" when the configuration cannot be loaded.
void loadFontConfiguration();

} // namespace platform

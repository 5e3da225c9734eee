#pragma once

// The options answered before the rest of the command line is read: help,
// the version and the list of faces win over every other fault of the
// line, as a user asking for them is usually in the middle of getting the
// line right. The first of them before "--" is answered. The program's
// small start (vellora-card.cpp) answers the version with this alone,
// without the card machinery.

#include <string>
#include <vector>

enum class EarlyAnswer { None, Help, Version, ListFonts };

EarlyAnswer earlyAnswer(const std::vector<std::string> &args);

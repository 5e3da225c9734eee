#pragma once

// The command line of vellora-card: what it asks for, and the help text.

#include <QDateTime>
#include <QString>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A command line that cannot be understood. The message is a short English
// sentence without the program's name; the caller adds the name and the hint
// to --help.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CardOptions {
    bool help = false;
    // Avatar BMP file; none means "Face.bmp" in the program's folder. An
    // empty name given is kept and fails as the window's empty field would.
    std::optional<QString> avatar;
    // The size texts, converted later exactly as the window converts its
    // fields, so that a bad number is an error of the card, not of usage.
    std::string width;
    std::string height;
    bool autoFit = true;
    std::string nickName;
    std::string signature;
    // The body text as given by --text, or the file to read it from
    // (--text-file, "-" for standard input) when textFile is set.
    std::string text;
    std::optional<QString> textFile;
    std::string fontName;
    // The date and time the card shows; empty means the time of drawing.
    std::optional<QDateTime> shownTime;
    // Where the card goes, exactly as given.
    QString output;
};

// Parses the arguments after the program's name (UTF-8). Options may come
// before or after OUTPUT, as "--name VALUE" or "--name=VALUE"; a later
// option overrides an earlier one of the same name; "--" ends the options.
// Fields not given keep the window's defaults. "--help" (or "-h") anywhere
// gives help = true and nothing else is checked.
// Throws UsageError for an unknown option, an option without its value, a
// value given to a switch, --text together with --text-file, a --time that
// is not an existing local "YYYY-MM-DD HH:MM:SS", no OUTPUT or more than one.
CardOptions parseCardOptions(const std::vector<std::string> &args);

// The text --help prints, ending in a line break.
std::string cardHelpText();

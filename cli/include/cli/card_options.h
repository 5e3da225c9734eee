#pragma once

// The options of vellora-card: what a command line or a batch line asks
// for, and the help text.

#include "codec/image_file.h"
#include "cli/batch_format.h"

#include "graphics/datetime.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A command line or batch line that cannot be understood. The message is a
// short English sentence without the program's name; the caller adds the
// name and the hint to --help, or the line number.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one card is made of. Fields not given keep the window's defaults.
struct CardOptions {
    // Avatar BMP file, as bytes (file names need not be UTF-8); none means
    // "Face.bmp" in the program's folder. An empty name given is kept and
    // fails as the window's empty field would.
    std::optional<std::string> avatar;
    // How messages name the avatar when not by its file name ("from
    // standard input"); a new avatar given clears it.
    std::optional<std::string> avatarShown;
    // The avatar picture's bytes when they were read rather than named
    // (standard input): decoded in place of a file, `avatar` then empty; a
    // new avatar given clears them.
    std::shared_ptr<const std::string> avatarBytes;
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
    std::optional<std::string> textFile;
    std::string fontName;
    // A font file (FILE or FILE#N, as bytes) whose face is drawn in place of
    // fontName's; none when not given.
    std::optional<std::string> fontFile;
    // The date and time the card shows; empty means the time of drawing.
    std::optional<platform::LocalTime> shownTime;
    // How many times its size the card is drawn, 1 to 4 (see BuildPicMessage).
    int scale = 1;
    // Where the card goes, exactly as given (bytes); "-" is standard output;
    // empty when not given.
    std::string output;
    // The file format asked for by --format; none means by the output's
    // name (see formatForPath in card_io.h).
    std::optional<platform::ImageFileFormat> format;
};

// The window's defaults: its size texts, texts and font; no avatar, text
// file, time or output.
CardOptions defaultCardOptions();

// How an option is given: with a value ("width") or as a switch ("fit").
enum class OptionArgument { Value, Switch };

// Where an option may be given.
enum class OptionPlace { Everywhere, CommandLineOnly, BatchLineOnly };

enum class CardOption {
    Avatar, Width, Height, Fit, NoFit, Nick, Signature, Text, TextFile, Font, FontFile, Time, Format,
    Scale, Output,
};

struct CardOptionInfo {
    std::string_view name;  // long name without dashes: "text-file"
    CardOption option;
    OptionArgument argument;
    OptionPlace place;
};

// The card option long-named `name` (without dashes), or nullptr when there
// is none. "output" is one (a batch line's key; on the command line it is
// the OUTPUT argument).
const CardOptionInfo *findCardOption(std::string_view name);

// Card options given one after another by one source, a command line or one
// batch line, over defaults. This is the one place that turns an option's
// name and value into CardOptions, so that a card means the same whichever
// way it was asked for.
class CardOptionsBuilder {
public:
    // How messages name an option: as typed on the command line ("--time")
    // or as a key of a batch line ("\"time\"").
    enum class Naming { CommandLine, BatchLine };

    // Starts from `defaults`. Relative file names given (avatar, text file,
    // output) are taken from `folder` when it is not empty, and are kept as
    // they are when it is.
    explicit CardOptionsBuilder(CardOptions defaults = defaultCardOptions(),
                                Naming naming = Naming::CommandLine, std::string folder = {});

    // Sets the value option `info` to `value` (UTF-8 for texts, any bytes
    // for file names). A later value wins. Throws UsageError for a --time
    // that is not an existing local "YYYY-MM-DD HH:MM:SS", a --format other
    // than "bmp" or "png", a --scale that is not a whole number from 1 to 4
    // in decimal digits, for a file name holding a NUL character, and
    // for "-" as the text file or output of a batch line (standard input is
    // the batch's or the command line's; a batch's cards go to files).
    void setValue(const CardOptionInfo &info, const std::string &value);

    // Sets the switch `info` on or off: "fit" on fits the card to its texts,
    // off uses the width and height; "no-fit" is the reverse.
    void setSwitch(const CardOptionInfo &info, bool on);

    // The options given. Throws UsageError when --text and --text-file were
    // both given by this source (either given alone replaces the other's
    // default), and, for a batch line, when a width or height it gives is
    // not an integer (the height first): "\"width\": 'abc' is not a valid
    // integer value".
    CardOptions finish() const;

private:
    std::string shownName(const CardOptionInfo &info) const;
    std::string fileName(const CardOptionInfo &info, const std::string &value) const;

    CardOptions options_;
    Naming naming_;
    std::string folder_;  // bytes
    bool textGiven_ = false;
    bool textFileGiven_ = false;
    bool widthGiven_ = false;
    bool heightGiven_ = false;
};

// How messages name `option` with `naming`: "--width" or "\"width\"".
std::string optionName(CardOption option, CardOptionsBuilder::Naming naming);

// `message` about the thing named `name` (an option, a key, a file), as
// every message that names what it is about reads: "NAME: MESSAGE".
std::string namedMessage(std::string_view name, std::string_view message);

// Largest number of worker threads -j takes.
inline constexpr int kMaxJobs = 256;

// --serve [ADDRESS:]PORT: the card server's settings (see card_server.h).
struct ServeOptions {
    // Where to listen, as given: "PORT", "ADDRESS:PORT" or "[IPv6]:PORT".
    std::string listen;
    // --avatars DIR: the one folder avatar=NAME reads from (bytes).
    std::optional<std::string> avatars;
    // --fonts DIR: the one folder font-file=NAME reads from (bytes).
    std::optional<std::string> fonts;
    // --max-pixels N: the largest card drawn, in pixels (width x height).
    std::uint64_t maxPixels = std::uint64_t{4} << 20;
    // --max-body BYTES: the largest avatar picture a POST may carry.
    std::uint64_t maxBody = std::uint64_t{8} << 20;
    // --max-connections N: connections open at once; more wait unaccepted.
    std::uint64_t maxConnections = 4096;
    // --max-queue N: cards waiting for a worker; more are refused (503).
    std::uint64_t maxQueue = 1024;
    // --timeout SECONDS: a connection silent this long, or whose request's
    // head takes longer than this to arrive, is closed.
    std::uint64_t timeout = 10;
    // --max-body-memory BYTES: what the bodies being received may hold in
    // all; a body that would pass it is refused (503) before it is read.
    std::uint64_t maxBodyMemory = std::uint64_t{256} << 20;
    // --min-body-rate BYTES: a body arriving slower than this a second,
    // from its second second on, is dropped.
    std::uint64_t minBodyRate = 4096;
    // --cors ORIGIN: the origin whose pages may read the answers (or "*").
    std::optional<std::string> cors;
    // --trust-proxy ADDRESS[,ADDRESS...]: proxies whose X-Forwarded-For
    // names the client in the access log.
    std::vector<std::string> trustProxy;
};

// The whole command line.
struct CommandLine {
    bool help = false;
    bool version = false;
    // --list-fonts: print the installed font families and exit.
    bool listFonts = false;
    // The card, or with --batch the defaults of every batch line (no output).
    CardOptions card;
    // --batch FILE: the JSON Lines file of cards, "-" for standard input.
    std::optional<std::string> batch;  // bytes
    // --batch-format csv|jsonl: how the batch holds its cards; none means
    // by the file's name (see batchFormatFor).
    std::optional<BatchFormat> batchFormat;
    // -j N / --jobs N: worker threads of a batch or server, 1 to kMaxJobs.
    std::optional<int> jobs;
    // --report FILE: where a batch writes one JSON line for each of its
    // lines; bytes.
    std::optional<std::string> report;
    // --serve: cards served over HTTP, the card options their defaults.
    std::optional<ServeOptions> serve;
};

// Parses the arguments after the program's name (texts UTF-8, file names
// any bytes). Options may come
// before or after OUTPUT, as "--name VALUE" or "--name=VALUE" ("-jN" too);
// a later option overrides an earlier one of the same name; "--" ends the
// options. "--help" (or "-h") anywhere before "--" gives help = true, and
// "--version" version = true, whichever comes first, and nothing else is
// checked.
// Throws UsageError for an unknown option, an option without its value, a
// value given to a switch, --text together with --text-file, a --time that
// is not an existing local "YYYY-MM-DD HH:MM:SS", no OUTPUT or more than one
// (with --batch: any OUTPUT), -j without --batch or not a whole number from
// 1 to kMaxJobs, --report without --batch or with an empty name,
// --batch-format without --batch or other than "csv" or "jsonl", and two
// of --batch -, --text-file - and --avatar - together.
CommandLine parseCommandLine(const std::vector<std::string> &args);

// The text --help prints, ending in a line break.
std::string cardHelpText();

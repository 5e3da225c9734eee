/*
 * Turns a command line into checked card options, together with the batch or server settings that
 * go with them. After a first look for a help request, parseCommandLine walks the arguments, finds
 * card options in kCardOptions and hands their values to a CardOptionsBuilder, which starts from
 * defaults and overwrites them one by one. The builder also serves batch lines, where names are
 * shown as JSON keys and relative files can be taken from a given folder. Conflicts between
 * options are settled after the walk, because options may come in any order. Faults in what the
 * user wrote are thrown as UsageError.
 */
#include "card_options.h"

#include "CardDefaults.h"
#include "codec/errors.h"

#include <QDir>
#include <QFile>

#include <functional>
#include <string_view>
#include <utility>

namespace {

constexpr char kTimeFormat[] = "yyyy-MM-dd HH:mm:ss";

// Names stand here without dashes, so that one table serves both the command line and the batch
// keys. The third column says whether an option goes to setValue or setSwitch, and the fourth
// where it may be used. A new row also needs its case in the matching switch statement of
// CardOptionsBuilder, and its line in cardHelpText.
constexpr CardOptionInfo kCardOptions[] = {
    {"avatar", CardOption::Avatar, OptionArgument::Value, OptionPlace::Everywhere},
    {"width", CardOption::Width, OptionArgument::Value, OptionPlace::Everywhere},
    {"height", CardOption::Height, OptionArgument::Value, OptionPlace::Everywhere},
    {"fit", CardOption::Fit, OptionArgument::Switch, OptionPlace::Everywhere},
    // A batch line says "fit": false; one key for one setting.
    {"no-fit", CardOption::NoFit, OptionArgument::Switch, OptionPlace::CommandLineOnly},
    {"nick", CardOption::Nick, OptionArgument::Value, OptionPlace::Everywhere},
    {"signature", CardOption::Signature, OptionArgument::Value, OptionPlace::Everywhere},
    {"text", CardOption::Text, OptionArgument::Value, OptionPlace::Everywhere},
    {"text-file", CardOption::TextFile, OptionArgument::Value, OptionPlace::Everywhere},
    {"font", CardOption::Font, OptionArgument::Value, OptionPlace::Everywhere},
    {"font-file", CardOption::FontFile, OptionArgument::Value, OptionPlace::Everywhere},
    {"time", CardOption::Time, OptionArgument::Value, OptionPlace::Everywhere},
    {"format", CardOption::Format, OptionArgument::Value, OptionPlace::Everywhere},
    {"scale", CardOption::Scale, OptionArgument::Value, OptionPlace::Everywhere},
    // On the command line the OUTPUT argument.
    {"output", CardOption::Output, OptionArgument::Value, OptionPlace::BatchLineOnly},
};

QString fromUtf8(const std::string &s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A local date and time written exactly as "YYYY-MM-DD HH:MM:SS". Writing
// the parsed time back must give the same text: that refuses what the
// parser would otherwise bend (a missing leading zero, a time skipped by a
// daylight-saving change).
std::optional<QDateTime> parseShownTime(const std::string &value)
{
    const QString text = fromUtf8(value);
    const QDateTime when = QDateTime::fromString(text, QString::fromLatin1(kTimeFormat));
    // Validity is tested first, then the round trip: "2024-02-30 10:00:00" names no day and fails
    // the first test, while a text the parser accepts in another spelling fails the second.
    if (!when.isValid() || when.toString(QString::fromLatin1(kTimeFormat)) != text)
        return std::nullopt;
    return when;
}

// A scale of 1, 2, 3 or 4 in decimal digits only; 0 for anything else.
int parseScale(const std::string &value)
{
    // Leading zeros are allowed, so "003" gives first = 2, one digit left and a scale of 3. "12"
    // leaves two digits and is refused. An empty text or "0" has no digit other than zero, which
    // must be tested before value[first] is read.
    const std::size_t first = value.find_first_not_of('0');
    if (value.find_first_not_of("0123456789") != std::string::npos || first == std::string::npos ||
        value.size() - first != 1 || value[first] > '4')
        return 0;
    return value[first] - '0';
}

bool isHelp(const std::string &arg) { return arg == "--help" || arg == "-h"; }

// The number of worker threads -j asks for: decimal digits only, 1 to
// kMaxJobs.
int parseJobs(const std::string &value)
{
    int jobs = 0;
    // Four digits at most keep std::stoi within int, so it cannot throw here. A text that fails
    // this test leaves jobs at 0 and so gets the same error as a number out of range.
    const bool digits = !value.empty() && value.size() <= 4 &&
                        value.find_first_not_of("0123456789") == std::string::npos;
    if (digits)
        jobs = std::stoi(value);
    if (jobs < 1 || jobs > kMaxJobs)
        throw UsageError("-j wants a whole number of workers from 1 to " +
                         std::to_string(kMaxJobs) + ", not \"" + value + "\"");
    return jobs;
}

// A server setting's whole number: decimal digits only, from `least` to
// `most`.
std::uint64_t parseSetting(const std::string &name, const std::string &value, std::uint64_t least,
                           std::uint64_t most)
{
    std::uint64_t number = 0;
    // Nineteen digits reach at most 9999999999999999999, which is below 2 to the power 64, so
    // std::stoull cannot overflow. Signs and spaces, which std::stoull would accept, are refused
    // by the digit test.
    bool ok = !value.empty() && value.size() <= 19 &&
              value.find_first_not_of("0123456789") == std::string::npos;
    if (ok) {
        number = std::stoull(value);
        ok = number >= least && number <= most;
    }
    if (!ok)
        throw UsageError(name + " wants a whole number from " + std::to_string(least) + " to " +
                         std::to_string(most) + ", not \"" + value + "\"");
    return number;
}

// Applies the server option `name` (with its value) to `serve`; false when
// `name` is not one.
bool setServeOption(std::optional<ServeOptions> &serve, const std::string &name,
                    const std::function<std::string()> &value)
{
    constexpr std::uint64_t kMaxSetting = std::uint64_t{1} << 40;
    // The name is checked before value() is called, since fetching the value may consume the next
    // argument. Calling it for a name that is not a server option would swallow an argument that
    // belongs to something else.
    if (name != "--serve" && name != "--avatars" && name != "--max-pixels" &&
        name != "--max-body" && name != "--max-connections" && name != "--max-queue" &&
        name != "--timeout")
        return false;
    const std::string given = value();
    // Any server option creates the settings, and later ones add to them, so --timeout may come
    // before --serve. parseCommandLine relies on this: it takes the presence of the settings as
    // the choice of server mode and then insists on an address to listen on.
    ServeOptions &options = serve ? *serve : serve.emplace();
    if (name == "--serve")
        options.listen = given;
    else if (name == "--avatars")
        options.avatars = given;
    else if (name == "--max-pixels")
        options.maxPixels = parseSetting(name, given, 1, std::uint64_t{1} << 28);
    else if (name == "--max-body")
        options.maxBody = parseSetting(name, given, 1, std::uint64_t{1} << 30);
    else if (name == "--max-connections")
        options.maxConnections = parseSetting(name, given, 1, 65536);
    else if (name == "--max-queue")
        options.maxQueue = parseSetting(name, given, 1, 65536);
    else
        options.timeout = parseSetting(name, given, 1, kMaxSetting);
    return true;
}

} // namespace

// Width and height stay texts here and in the builder; a bad number in them is therefore not a
// command line error but one found when the card is drawn.
CardOptions defaultCardOptions()
{
    CardOptions options;
    options.width = CardDefaults::kWidth;
    options.height = CardDefaults::kHeight;
    options.autoFit = CardDefaults::kAutoFit;
    options.nickName = CardDefaults::kNickName;
    options.signature = CardDefaults::kSignature;
    options.text = CardDefaults::kContent;
    options.fontName = CardDefaults::kFontName;
    return options;
}

// The match is exact, case included. The result points into a constant table, so it stays valid
// and must not be freed; it is null for an unknown name. The option's place is not looked at, so
// each caller has to check that the option is allowed where it was found.
const CardOptionInfo *findCardOption(std::string_view name)
{
    for (const CardOptionInfo &info : kCardOptions)
        if (info.name == name)
            return &info;
    return nullptr;
}

CardOptionsBuilder::CardOptionsBuilder(CardOptions defaults, Naming naming, std::string folder)
    : options_(std::move(defaults)), naming_(naming), folder_(std::move(folder))
{
}

// Gives the name as the user wrote it, for error messages: --width on the command line, "width"
// with its quotes on a batch line.
std::string CardOptionsBuilder::shownName(const CardOptionInfo &info) const
{
    // Appended, not joined with operator+, over which g++ 12 warns falsely
    // of overlapping copies in optimised builds.
    std::string name;
    if (naming_ == Naming::CommandLine)
        return name.append("--").append(info.name);
    return name.append(1, '"').append(info.name).append(1, '"');
}

// Places a relative name in folder_: with folder "/data/cards", the value "a.bmp" becomes
// "/data/cards/a.bmp". Absolute names pass unchanged, and so do all names when no folder was
// given. An empty value also stays empty, as joining it would turn it into the name of the folder
// itself.
std::string CardOptionsBuilder::fileName(const CardOptionInfo &info, const std::string &value) const
{
    // The system would see the name cut at the NUL: another file.
    if (value.find('\0') != std::string::npos)
        throw UsageError(shownName(info) + " holds a NUL character");
    // Kept as bytes: a name that is not UTF-8 must reach the file system
    // unchanged.
    if (folder_.empty() || value.empty() || value.starts_with('/'))
        return value;
    std::string folder = folder_;
    if (!folder.ends_with('/'))
        folder += '/';
    return folder + value;
}

// Each call overwrites what the defaults or an earlier call had set, which is how a later option
// wins. A value that is refused throws; for a time or scale the field has been overwritten by
// then, so a builder that has thrown should be dropped, not finished.
void CardOptionsBuilder::setValue(const CardOptionInfo &info, const std::string &value)
{
    switch (info.option) {
    case CardOption::Avatar: options_.avatar = fileName(info, value); break;
    case CardOption::Width: options_.width = value; break;
    case CardOption::Height: options_.height = value; break;
    case CardOption::Nick: options_.nickName = value; break;
    case CardOption::Signature: options_.signature = value; break;
    case CardOption::Text:
        options_.text = value;
        // Drops a text file that came with the defaults, so that a batch line's own text replaces
        // the file named on the command line. Giving both to the same builder is still caught in
        // finish through the two flags.
        options_.textFile.reset();
        textGiven_ = true;
        break;
    case CardOption::TextFile:
        if (naming_ == Naming::BatchLine && value == "-")
            throw UsageError(shownName(info) +
                             " cannot be \"-\": standard input is not read for a batch line");
        // "-" is kept as it is, because passing it through fileName could turn standard input into
        // a file called "-" inside the folder. The test above has already refused it for batch
        // lines.
        options_.textFile = value == "-" ? std::string("-") : fileName(info, value);
        textFileGiven_ = true;
        break;
    case CardOption::Font: options_.fontName = value; break;
    case CardOption::FontFile: options_.fontFile = fileName(info, value); break;
    case CardOption::Time:
        options_.shownTime = parseShownTime(value);
        if (!options_.shownTime)
            throw UsageError(shownName(info) +
                             " wants an existing local time as \"YYYY-MM-DD HH:MM:SS\", not \"" +
                             value + "\"");
        break;
    case CardOption::Format:
        // The comparison is exact, so "PNG" is refused here, although a file name ending in ".PNG"
        // is a different matter and is accepted as an output.
        if (value == "bmp")
            options_.format = platform::ImageFileFormat::Bmp;
        else if (value == "png")
            options_.format = platform::ImageFileFormat::Png;
        else
            throw UsageError(shownName(info) + " wants \"bmp\" or \"png\", not \"" + value + "\"");
        break;
    case CardOption::Scale:
        options_.scale = parseScale(value);
        if (options_.scale == 0)
            throw UsageError(shownName(info) + " wants a whole number from 1 to 4, not \"" + value +
                             "\"");
        break;
    case CardOption::Output:
        if (naming_ == Naming::BatchLine && value == "-")
            throw UsageError(shownName(info) +
                             " cannot be \"-\": the cards of a batch go to files");
        options_.output = fileName(info, value);
        break;
    // The switches are listed by name instead of under a default label, so that a compiler warning
    // can point out a new CardOption that has no case here.
    case CardOption::Fit:
    case CardOption::NoFit:
        throw UsageError(shownName(info) + " takes no value");
    }
}

// Both switches write the one autoFit field, NoFit with the sense turned round, so the last one
// given decides: --fit followed by --no-fit leaves it false. Options that need a value end in an
// error here, as the switches do in setValue.
void CardOptionsBuilder::setSwitch(const CardOptionInfo &info, bool on)
{
    switch (info.option) {
    case CardOption::Fit: options_.autoFit = on; break;
    case CardOption::NoFit: options_.autoFit = !on; break;
    default: throw UsageError(shownName(info) + " needs a value");
    }
}

// Changes nothing and returns a copy, so it may be called again after more values are set;
// parseCommandLine calls it first for its check alone. The flags record only what was given to
// this builder, not what the defaults held. A batch line may therefore give "text" over a default
// text file, but not "text" and "text-file" together, whichever comes first.
CardOptions CardOptionsBuilder::finish() const
{
    if (textGiven_ && textFileGiven_)
        throw UsageError(naming_ == Naming::CommandLine
                             ? "--text and --text-file cannot be used together"
                             : "\"text\" and \"text-file\" cannot be used together");
    return options_;
}

// Works in three steps: look for help, read the arguments from left to right, then check that the
// options found fit the chosen mode. Server mode is tested first, then batch, and a single card is
// what remains. Throws UsageError at the first fault, so nothing half filled is returned.
CommandLine parseCommandLine(const std::vector<std::string> &args)
{
    CommandLine line;
    // Help wins over every other fault of the line, as a user asking for it
    // is usually in the middle of getting the line right.
    for (const std::string &arg : args) {
        // After "--" an argument is an output name even if it reads "-h". Before it, values are
        // not told apart from options: --nick -h asks for help, while --nick=-h sets the nickname.
        if (arg == "--")
            break;
        if (isHelp(arg)) {
            line.help = true;
            return line;
        }
    }

    CardOptionsBuilder builder;
    std::vector<std::string> outputs;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A lone "-" counts as an output, not as an option. Outputs are only collected here and
        // counted after the loop, because a --batch or --serve that forbids them may still follow.
        if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
            outputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Returns the part of the argument from valueAt, or the whole next argument when valueAt
        // is npos. In the second case i moves on, so that the loop does not read the value again
        // as an option. The next argument is taken whatever it looks like: --nick --fit sets the
        // nickname to "--fit". An empty value after "=", as in --nick=, is a value and not a
        // missing one.
        const auto takeValue = [&](const std::string &name, std::size_t valueAt) {
            if (valueAt != std::string::npos)
                return arg.substr(valueAt);
            if (i + 1 < args.size())
                return args[++i];
            throw UsageError("option \"" + name + "\" needs a value");
        };
        if (arg.starts_with("-j") && !arg.starts_with("--")) {
            // "-j8" has its value at index 2, giving "8"; a bare "-j" takes the next argument.
            // "-j=8" yields "=8", which parseJobs refuses.
            line.jobs = parseJobs(takeValue("-j", arg.size() > 2 ? 2 : std::string::npos));
            continue;
        }
        // Only the first "=" separates name and value, so --nick=a=b sets the nickname to "a=b".
        // When there is none, npos has to be kept as it is: adding 1 would wrap it to 0 and make
        // the whole argument the value.
        const std::size_t equals = arg.find('=');
        const std::size_t valueAt = equals == std::string::npos ? equals : equals + 1;
        const std::string name = arg.substr(0, equals);
        if (name == "--jobs") {
            line.jobs = parseJobs(takeValue(name, valueAt));
            continue;
        }
        if (name == "--batch") {
            line.batch = takeValue(name, valueAt);
            continue;
        }
        if (name == "--report") {
            line.report = takeValue(name, valueAt);
            if (line.report->empty())
                throw UsageError("--report needs a file name");
            continue;
        }
        // The value is passed as a function, so that the next argument is consumed only if the
        // name turns out to be a server option.
        if (setServeOption(line.serve, name, [&] { return takeValue(name, valueAt); }))
            continue;
        // A name with a single dash, such as "-width", is never looked up and ends as an unknown
        // option. So does --output, which the table keeps for batch lines.
        const CardOptionInfo *option =
            name.starts_with("--") ? findCardOption(std::string_view(name).substr(2)) : nullptr;
        if (option == nullptr || option->place == OptionPlace::BatchLineOnly)
            throw UsageError("unknown option \"" + name + "\"");
        if (option->argument == OptionArgument::Value) {
            builder.setValue(*option, takeValue(name, valueAt));
        } else if (equals != std::string::npos) {
            // Refuses --fit=false instead of ignoring the value, which would switch the setting on
            // against the user's wish.
            throw UsageError("option \"" + name + "\" takes no value");
        } else {
            builder.setSwitch(*option, true);
        }
    }

    // Called for its check only, so that --text together with --text-file is reported ahead of the
    // mode faults below, in every mode.
    builder.finish();
    if (line.serve) {
        if (line.serve->listen.empty())
            throw UsageError("--serve [ADDRESS:]PORT is needed by the server's options");
        if (line.batch)
            throw UsageError("--serve and --batch cannot be used together");
        if (line.report)
            throw UsageError("--report is for --batch only");
        if (!outputs.empty())
            throw UsageError("--serve takes no OUTPUT, each request gets its card; have \"" +
                             platform::shownFileName(outputs[0]) + "\"");
    } else if (line.batch) {
        if (!outputs.empty())
            throw UsageError("--batch takes no OUTPUT, each line names its own; have \"" +
                             platform::shownFileName(outputs[0]) + "\"");
        // Standard input can be read to its end only once, so it cannot supply both the batch
        // lines and the body text.
        if (*line.batch == "-" && builder.finish().textFile == "-")
            throw UsageError("--batch - and --text-file - cannot both read standard input");
    } else {
        if (line.jobs)
            throw UsageError("-j is for --batch and --serve only");
        if (line.report)
            throw UsageError("--report is for --batch only");
        if (outputs.empty())
            throw UsageError("no OUTPUT file given");
        if (outputs.size() > 1)
            throw UsageError("one OUTPUT file only, have \"" +
                             platform::shownFileName(outputs[0]) + "\" and \"" +
                             platform::shownFileName(outputs[1]) + "\"");
        // The output goes through setValue and so gets the same check for NUL characters as other
        // file names. The lookup is not tested for null: it relies on the "output" row staying in
        // kCardOptions. That row's place is no obstacle, as setValue does not look at it.
        builder.setValue(*findCardOption("output"), outputs[0]);
    }
    // Must come after the output has been set, since finish returns a copy of the options as they
    // are at that moment. For a batch this card holds the defaults that its lines start from.
    line.card = builder.finish();
    return line;
}

// Only the default width, height, nickname and font are taken from CardDefaults and follow changes
// there. The other limits, defaults and lists of keys are plain text: the scale range of 1 to 4,
// for example, repeats what parseScale accepts, and has to be changed by hand along with it.
std::string cardHelpText()
{
    // The first piece is made a std::string so that the following + signs append to it; two bare
    // string literals cannot be added. Literals with no + between them are joined by the compiler
    // beforehand.
    return std::string(
               "Usage: vellora-card [options] OUTPUT\n"
               "   or: vellora-card [options] --batch FILE [-j N] [--report LOG]\n"
               "   or: vellora-card [options] --serve [ADDRESS:]PORT [-j N] [--avatars DIR]\n"
               "\n"
               "Draws a signature card without a window, with the same engine as the\n"
               "Vellora window, and writes it to OUTPUT: a PNG file when OUTPUT ends in\n"
               "\".png\" (in any case), otherwise a 32-bit BMP file at exactly that path;\n"
               "\"-\" writes it to standard output. An existing file is replaced only once\n"
               "the new one is complete; a link is followed, and a device or pipe is\n"
               "written into.\n"
               "\n"
               "Options (\"--name VALUE\" or \"--name=VALUE\"; a later one wins):\n"
               "  --avatar FILE      avatar picture: BMP, PNG, JPEG, GIF, WebP, TIFF, ICO,\n"
               "                     HEIC, AVIF or JPEG XL (default: Face.bmp in the\n"
               "                     program's folder)\n"
               "  --width TEXT       card width in pixels, used with --no-fit (default ")
           + CardDefaults::kWidth + ")\n"
           + "  --height TEXT      card height in pixels, used with --no-fit (default "
           + CardDefaults::kHeight + ")\n"
           + "                     Both are always converted, the height first, as the\n"
             "                     window converts its fields: leading spaces, an optional\n"
             "                     sign, decimal digits or hexadecimal after \"$\", \"x\", \"X\",\n"
             "                     \"0x\" or \"0X\"; 32-bit range; nothing after the number.\n"
             "  --fit              size the card to its texts (the default)\n"
             "  --no-fit           use --width and --height; texts that do not fit are cut\n"
             "  --nick TEXT        nickname, the first header line (default \""
           + CardDefaults::kNickName + "\")\n"
           + "  --signature TEXT   signature, the second header line\n"
             "  --text TEXT        body text; line breaks (LF, CR or CR LF) end lines\n"
             "  --text-file FILE   body text from a UTF-8 file, \"-\" for standard input\n"
             "  --font FACE        font face of every text (default \""
           + CardDefaults::kFontName + "\")\n"
           + "  --font-file FILE   draw every text in the face of font file FILE, or of its\n"
             "                     N-th face (from 0) for FILE#N, in place of --font's; a\n"
             "                     file that is not a font fails the card\n"
             "  --time \"YYYY-MM-DD HH:MM:SS\"\n"
             "                     local date and time shown on the card (default: now)\n"
             "  --format FORMAT    \"bmp\" or \"png\", whatever OUTPUT's name (default: by\n"
             "                     the name; BMP for standard output)\n"
             "  --scale N          draw the card N times its size, for screens of N pixels\n"
             "                     a pixel: 1 to 4 (default 1); its texts break as at 1\n"
             "  -h, --help         show this help and exit\n"
             "  --version          show the version and exit (the first argument only)\n"
             "  --                 end of options; the next argument is OUTPUT\n"
             "\n"
             "An empty card (--no-fit with a width or height of 0) is refused.\n"
             "\n"
             "Many cards in one run:\n"
             "  --batch FILE       one card for each line of FILE (\"-\": standard input)\n"
             "  -j, --jobs N       draw N cards at a time (default: one per processor but\n"
             "                     one, from four processors on)\n"
             "  --report LOG       write to LOG one JSON object a line for each card line\n"
             "\n"
             "Each line of a batch is a JSON object whose keys are the long options\n"
             "without their dashes: avatar, width, height, fit, nick, signature, text,\n"
             "text-file, font, font-file, time, format, scale and output. \"output\" is\n"
             "needed; the others default to the options on the command line. Values are\n"
             "JSON strings; a number stands for its decimal text (\"width\": 400 is\n"
             "--width 400) and \"fit\" is true or false. Relative file names are taken from\n"
             "FILE's folder (from the current folder for \"-\"). Blank lines are\n"
             "skipped; a later key of the same name wins. For example:\n"
             "  {\"nick\": \"Mei\", \"avatar\": \"faces/mei.bmp\", \"output\": \"cards/mei.png\"}\n"
             "A card is written exactly as the same options on their own would write\n"
             "it; cards without a time show the time the run started. A line that gives\n"
             "no card (not a JSON object, an unknown key, a bad value, an avatar that\n"
             "cannot be read, an output that cannot be written or that an earlier line\n"
             "names) is reported as \"line N: reason\" and the others go on; reports come\n"
             "in the order of the lines, then \"N cards written, M failed\". On a\n"
             "terminal a progress bar shows. Ctrl+C stops the run: the cards being\n"
             "drawn are finished, no others are started; a second Ctrl+C ends at once,\n"
             "and a card it cuts short keeps the file that was there before.\n"
             "No card replaces a file the batch reads: an output that is FILE, LOG, or\n"
             "the avatar or text file of any line (under any name or link) is refused\n"
             "before anything is written; from \"-\", a line may not read what an\n"
             "earlier line writes.\n"
             "With --report, LOG gets a line for every line that is not blank, in their\n"
             "order: {\"line\": N, \"output\": \"cards/mei.png\", \"status\": \"written\",\n"
             "\"start\": SECONDS, \"seconds\": SECONDS}, with \"status\": \"failed\" and\n"
             "\"error\": \"reason\" for a card not written (\"output\" is null when the\n"
             "line names none); start is in seconds since 1970, seconds is how long the\n"
             "card took.\n"
             "\n"
             "Cards by URL:\n"
             "  --serve [ADDRESS:]PORT\n"
             "                     serve cards over HTTP on PORT of ADDRESS (default\n"
             "                     127.0.0.1; \"[::1]:PORT\" for IPv6) until SIGTERM or\n"
             "                     SIGINT; -j N draws N cards at a time (default: one per\n"
             "                     processor)\n"
             "  --avatars DIR      the one folder avatar=NAME may read from: a plain name\n"
             "                     in it, no link leading out (default: no such avatars)\n"
             "  --max-pixels N     largest card drawn, width x height once scaled\n"
             "                     (default 4194304)\n"
             "  --max-body BYTES   largest avatar picture a POST carries (default 8388608)\n"
             "  --max-connections N  connections open at once (default 4096)\n"
             "  --max-queue N      cards waiting to be drawn; more get 503 (default 1024)\n"
             "  --timeout SECONDS  drop a client whose request takes longer to come, or\n"
             "                     that is silent this long (default 10)\n"
             "\n"
             "GET /card.png or /card.bmp draws a card whose options are the query's\n"
             "parameters, the batch keys avatar, width, height, fit (true or false),\n"
             "nick, signature, text, font, time and scale, over the command line's\n"
             "options, for example /card.png?nick=Mei&scale=2; POST /card.png (or\n"
             "/card.bmp) carries the avatar picture as its body. Without \"time\" a card\n"
             "shows the time of the request. Every card has an ETag; a refused request\n"
             "gets its reason as one line of text: 400 for a bad or unknown parameter,\n"
             "413 for a body over --max-body, 422 for a card over --max-pixels, 503\n"
             "when memory runs out or --max-queue cards are waiting. GET /healthz\n"
             "answers \"ok\", GET /metrics gives the server's figures in Prometheus's\n"
             "text format. Each request is logged as one line on standard error.\n"
             "SIGTERM stops accepting, lets running requests finish and exits with\n"
             "status 0.\n"
             "\n"
             "Exit status: 0 when the card is written (with --batch: every card); 1 when\n"
             "it cannot be drawn or written (the reason on standard error, nothing\n"
             "written; with --batch: any card); 130 or 143 for a batch stopped by SIGINT\n"
             "or SIGTERM; 2 for a command line that cannot be understood.\n";
}

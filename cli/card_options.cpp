/*
 * Turns the program's arguments into a CommandLine and keeps the table of card options that the
 * command line shares with batch lines. parseCommandLine asks earlyAnswer first, then walks the
 * arguments: server options go to setServeOption, card options are looked up with findCardOption
 * and stored by a CardOptionsBuilder, and the remaining words are collected as outputs. Checks
 * that concern several options run after that walk, so the order of the arguments does not matter
 * to them. The builder starts from defaults, takes settings through setValue and setSwitch, and
 * hands out a checked copy from finish. Faults in what the user wrote are thrown as UsageError.
 */
#include "cli/card_options.h"
#include "cli/early_answer.h"

#include "engine/CardDefaults.h"
#include "codec/convert.h"
#include "codec/errors.h"

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace {

// Read in both directions: findCardOption goes from name to row, optionName from option back to
// name. An option without a row would show in messages as bare dashes or empty quotes. The
// "output" row is also used for the command line's OUTPUT argument, although "--output" itself is
// refused there.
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

// A scale of 1, 2, 3 or 4 in decimal digits only; 0 for anything else.
int parseScale(const std::string &value)
{
    // Leading zeros are skipped and exactly one digit must remain: for "003" first is 2 and the
    // result is 3. "10" leaves two digits and gives 0; "" and "000" have no other digit than zero
    // and give 0 too.
    const std::size_t first = value.find_first_not_of('0');
    if (value.find_first_not_of("0123456789") != std::string::npos || first == std::string::npos ||
        value.size() - first != 1 || value[first] > '4')
        return 0;
    return value[first] - '0';
}

// The number of worker threads -j asks for: decimal digits only, 1 to
// kMaxJobs.
int parseJobs(const std::string &value)
{
    int jobs = 0;
    // Four characters at most keep std::stoi from overflowing. Leading zeros count towards them,
    // so "00008" is refused. A value that fails here leaves jobs at 0, which the range test below
    // turns into the error.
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
    // Nineteen digits fit into 64 bits (the largest such number is just under 10^19, the type's
    // limit about 1.8 * 10^19), so std::stoull cannot throw its own exception for a number out of
    // range.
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

// --cors ORIGIN: "*" or scheme://host[:port], nothing that could end a
// header line.
std::string checkedOrigin(const std::string &origin)
{
    const bool ok = origin == "*" ||
                    ((origin.starts_with("http://") || origin.starts_with("https://")) &&
                     origin.find_first_of(" \t\r\n/,", origin.find("//") + 2) == std::string::npos &&
                     origin.size() > origin.find("//") + 2);
    if (!ok)
        throw UsageError("--cors wants \"*\" or an origin such as https://example.com, not \"" +
                         origin + "\"");
    return origin;
}

// --trust-proxy A,B: numeric IPv4 or IPv6 addresses.
std::vector<std::string> checkedAddresses(const std::string &list)
{
    std::vector<std::string> addresses;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = list.find(',', from);
        // For the last address comma is npos; the length is then still larger than what remains,
        // and substr stops at the end of the list. An empty item, from an empty list or a trailing
        // comma, becomes "" and is refused by both conversions.
        const std::string address = list.substr(from, comma - from);
        // Room for an IPv6 address, the larger of the two. The converted bytes are dropped: the
        // address is kept as it was written.
        unsigned char bytes[16];
        if (::inet_pton(AF_INET, address.c_str(), bytes) != 1 &&
            ::inet_pton(AF_INET6, address.c_str(), bytes) != 1)
            throw UsageError("--trust-proxy wants numeric addresses separated by commas, not \"" +
                             address + "\"");
        addresses.push_back(address);
        if (comma == std::string::npos)
            return addresses;
        from = comma + 1;
    }
}

// Applies the server option `name` (with its value) to `serve`; false when
// `name` is not one.
bool setServeOption(std::optional<ServeOptions> &serve, const std::string &name,
                    const std::function<std::string()> &value)
{
    // 2^40 has 13 digits, within the 19 that parseSetting reads.
    constexpr std::uint64_t kMaxSetting = std::uint64_t{1} << 40;
    // This list and the chain below must agree. The chain's last branch stands for "--timeout", so
    // a name added here without a branch of its own would be stored as the timeout.
    if (name != "--serve" && name != "--avatars" && name != "--fonts" && name != "--max-pixels" &&
        name != "--max-body" && name != "--max-connections" && name != "--max-queue" &&
        name != "--timeout" && name != "--max-body-memory" && name != "--min-body-rate" &&
        name != "--cors" && name != "--trust-proxy")
        return false;
    // Fetched once the name is known to be a server option. In parseCommandLine this call may step
    // on to the next argument, which must not happen for a name that is handed back as false.
    const std::string given = value();
    // The first server option, whichever it is, creates the settings. That serve is set therefore
    // does not mean "--serve" was given; parseCommandLine looks at listen for that.
    ServeOptions &options = serve ? *serve : serve.emplace();
    if (name == "--serve")
        options.listen = given;
    else if (name == "--avatars")
        options.avatars = given;
    else if (name == "--fonts")
        options.fonts = given;
    else if (name == "--max-pixels")
        options.maxPixels = parseSetting(name, given, 1, std::uint64_t{1} << 28);
    else if (name == "--max-body")
        options.maxBody = parseSetting(name, given, 1, std::uint64_t{1} << 30);
    else if (name == "--max-connections")
        options.maxConnections = parseSetting(name, given, 1, 65536);
    else if (name == "--max-queue")
        options.maxQueue = parseSetting(name, given, 1, 65536);
    else if (name == "--max-body-memory")
        options.maxBodyMemory = parseSetting(name, given, 1, kMaxSetting);
    else if (name == "--min-body-rate")
        options.minBodyRate = parseSetting(name, given, 0, kMaxSetting);
    else if (name == "--cors")
        options.cors = checkedOrigin(given);
    else if (name == "--trust-proxy")
        options.trustProxy = checkedAddresses(given);
    else
        options.timeout = parseSetting(name, given, 1, kMaxSetting);
    return true;
}

} // namespace

CardOptions defaultCardOptions()
{
    // The avatar is not filled in here: where none is given, cardFields takes defaultAvatarFile().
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

// The name comes without dashes and must match exactly, case included. The result points into the
// constant table, so it stays valid for the whole run; it is null for an unknown name.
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

// Names an option the way the user wrote it: --width on the command line, "width" in quotes as the
// key of a batch line.
std::string optionName(CardOption option, CardOptionsBuilder::Naming naming)
{
    std::string_view long_name;
    for (const CardOptionInfo &info : kCardOptions)
        if (info.option == option)
            long_name = info.name;
    // Appended, not joined with operator+, over which g++ 12 warns falsely
    // of overlapping copies in optimised builds.
    std::string name;
    if (naming == CardOptionsBuilder::Naming::CommandLine)
        return name.append("--").append(long_name);
    return name.append(1, '"').append(long_name).append(1, '"');
}

std::string namedMessage(std::string_view name, std::string_view message)
{
    std::string text;
    return text.append(name).append(": ").append(message);
}

std::string CardOptionsBuilder::shownName(const CardOptionInfo &info) const
{
    return optionName(info.option, naming_);
}

// Resolves a relative name against the builder's folder: "a.png" with the folder "cards" becomes
// "cards/a.png". Absolute names pass unchanged, as do empty ones, which would otherwise turn into
// the folder itself.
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

// Stores one value, replacing an earlier one for the same option, so the last one wins. Width,
// height, text and text file also leave a mark that finish reads, to tell what was given here from
// what came with the defaults.
void CardOptionsBuilder::setValue(const CardOptionInfo &info, const std::string &value)
{
    switch (info.option) {
    case CardOption::Avatar:
        if (naming_ == Naming::BatchLine && value == "-")
            throw UsageError(shownName(info) +
                             " cannot be \"-\": standard input is not read for a batch line");
        // "-" goes around fileName, which would make it a file of that name in the folder.
        options_.avatar = value == "-" ? std::string("-") : fileName(info, value);
        // The shown name and the bytes belong to the avatar being replaced. Bytes left here would
        // still be handed to the drawing along with the new file name.
        options_.avatarShown.reset();
        options_.avatarBytes.reset();
        break;
    case CardOption::Width:
        options_.width = value;
        widthGiven_ = true;
        break;
    case CardOption::Height:
        options_.height = value;
        heightGiven_ = true;
        break;
    case CardOption::Nick: options_.nickName = value; break;
    case CardOption::Signature: options_.signature = value; break;
    case CardOption::Text:
        options_.text = value;
        // cardFields prefers a text file to the text, so one that came with the defaults would
        // hide the text given here. The reverse needs no such step.
        options_.textFile.reset();
        textGiven_ = true;
        break;
    case CardOption::TextFile:
        if (naming_ == Naming::BatchLine && value == "-")
            throw UsageError(shownName(info) +
                             " cannot be \"-\": standard input is not read for a batch line");
        options_.textFile = value == "-" ? std::string("-") : fileName(info, value);
        textFileGiven_ = true;
        break;
    case CardOption::Font: options_.fontName = value; break;
    case CardOption::FontFile: options_.fontFile = fileName(info, value); break;
    case CardOption::Time:
        options_.shownTime = platform::parseLocalTime(value);
        if (!options_.shownTime)
            throw UsageError(shownName(info) +
                             " wants an existing local time as \"YYYY-MM-DD HH:MM:SS\", not \"" +
                             value + "\"");
        break;
    case CardOption::Format:
        if (value == "bmp")
            options_.format = platform::ImageFileFormat::Bmp;
        else if (value == "png")
            options_.format = platform::ImageFileFormat::Png;
        else
            throw UsageError(shownName(info) + " wants \"bmp\" or \"png\", not \"" + value + "\"");
        break;
    case CardOption::Scale:
        // parseScale answers 0 for whatever it does not accept, and 0 is no valid scale, so it can
        // serve as the sign of failure.
        options_.scale = parseScale(value);
        if (options_.scale == 0)
            throw UsageError(shownName(info) + " wants a whole number from 1 to 4, not \"" + value +
                             "\"");
        break;
    case CardOption::Output:
        if (naming_ == Naming::BatchLine && value == "-")
            throw UsageError(shownName(info) +
                             " cannot be \"-\": the cards of a batch go to files");
        // There is no way around fileName for "-" here: it keeps its meaning of standard output as
        // long as the builder's folder is empty.
        options_.output = fileName(info, value);
        break;
    case CardOption::Fit:
    case CardOption::NoFit:
        throw UsageError(shownName(info) + " takes no value");
    }
}

// Both switches write the same field, so the later one wins: "--fit --no-fit" ends with autoFit
// false. A batch line's "fit": false arrives as Fit with on false.
void CardOptionsBuilder::setSwitch(const CardOptionInfo &info, bool on)
{
    switch (info.option) {
    case CardOption::Fit: options_.autoFit = on; break;
    case CardOption::NoFit: options_.autoFit = !on; break;
    default: throw UsageError(shownName(info) + " needs a value");
    }
}

// Changes nothing in the builder and returns a copy, so it can be called in between;
// parseCommandLine does so for its checks before OUTPUT is set. Each call repeats the checks and
// may throw.
CardOptions CardOptionsBuilder::finish() const
{
    // The marks count what was set through this builder. A text from the defaults does not clash
    // with a text file given here.
    if (textGiven_ && textFileGiven_)
        throw UsageError(naming_ == Naming::CommandLine
                             ? "--text and --text-file cannot be used together"
                             : "\"text\" and \"text-file\" cannot be used together");
    // A batch line's or a request's size that is not a number is refused
    // with its key, in the order the window converts them. The command
    // line's sizes are converted with the card, as the window's fields are
    // (an error of the card, not of usage), and named there.
    if (naming_ == Naming::BatchLine) {
        for (const auto &[given, option] :
             {std::pair{heightGiven_, CardOption::Height}, std::pair{widthGiven_, CardOption::Width}}) {
            // A size taken from the defaults was not written under this line's key, so no error is
            // raised in that key's name.
            if (!given)
                continue;
            try {
                // Called for its exception alone; the size stays text in the options and is
                // converted again when the card is described.
                platform::strToInt(option == CardOption::Height ? options_.height : options_.width);
            } catch (const platform::Error &e) {
                throw UsageError(namedMessage(optionName(option, naming_), e.what()));
            }
        }
    }
    return options_;
}

CommandLine parseCommandLine(const std::vector<std::string> &args)
{
    CommandLine line;
    // Help, the version and the list of faces win over every other fault
    // of the line (early_answer.h).
    switch (earlyAnswer(args)) {
    case EarlyAnswer::Help:
        line.help = true;
        return line;
    case EarlyAnswer::Version:
        line.version = true;
        return line;
    case EarlyAnswer::ListFonts:
        line.listFonts = true;
        return line;
    case EarlyAnswer::None:
        break;
    }

    CardOptionsBuilder builder;
    std::vector<std::string> outputs;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A lone "-" is an OUTPUT, not an option. After "--" every argument is one, so "--
        // -card.png" names a file that begins with a dash.
        if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
            outputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Gives the option's value: the rest of this argument from valueAt, or the whole next
        // argument. For "--width=300" valueAt is 8; for "--width 300" the index moves on, so that
        // "300" is not taken for an OUTPUT afterwards. The next argument is taken even if it
        // begins with a dash, and "--nick=" gives an empty value. Because it may move the index,
        // it must run at most once for an option.
        const auto takeValue = [&](const std::string &name, std::size_t valueAt) {
            if (valueAt != std::string::npos)
                return arg.substr(valueAt);
            if (i + 1 < args.size())
                return args[++i];
            throw UsageError("option \"" + name + "\" needs a value");
        };
        // Handled before the split at "=": "-j8" has its value at 2, "-j 8" in the next argument,
        // and "-j=8" is refused because its value would be "=8".
        if (arg.starts_with("-j") && !arg.starts_with("--")) {
            line.jobs = parseJobs(takeValue("-j", arg.size() > 2 ? 2 : std::string::npos));
            continue;
        }
        const std::size_t equals = arg.find('=');
        // npos must stay npos: adding 1 would wrap it to 0, and takeValue would return the whole
        // argument as the value.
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
        if (name == "--batch-format") {
            const std::string format = takeValue(name, valueAt);
            if (format == "csv")
                line.batchFormat = BatchFormat::Csv;
            else if (format == "jsonl")
                line.batchFormat = BatchFormat::JsonLines;
            else
                throw UsageError("--batch-format wants \"csv\" or \"jsonl\", not \"" + format + "\"");
            continue;
        }
        if (name == "--report") {
            line.report = takeValue(name, valueAt);
            if (line.report->empty())
                throw UsageError("--report needs a file name");
            continue;
        }
        // The value is passed as a function, so it is fetched only if the name proves to be a
        // server option.
        if (setServeOption(line.serve, name, [&] { return takeValue(name, valueAt); }))
            continue;
        // Without the test for two dashes, substr(2) would cut a letter off a name such as
        // "-width" before the lookup.
        const CardOptionInfo *option =
            name.starts_with("--") ? findCardOption(std::string_view(name).substr(2)) : nullptr;
        if (option == nullptr || option->place == OptionPlace::BatchLineOnly)
            throw UsageError("unknown option \"" + name + "\"");
        if (option->argument == OptionArgument::Value) {
            builder.setValue(*option, takeValue(name, valueAt));
        } else if (equals != std::string::npos) {
            // A switch takes no text, so "--fit=1" stops here instead of being read as "--fit".
            throw UsageError("option \"" + name + "\" takes no value");
        } else {
            builder.setSwitch(*option, true);
        }
    }

    // Standard input can be read to its end by one reader; a second would find nothing. These
    // calls of finish also report "--text" together with "--text-file", before the checks of each
    // mode below.
    if (builder.finish().avatar == "-" && builder.finish().textFile == "-")
        throw UsageError("--avatar - and --text-file - cannot both read standard input");
    if (line.serve) {
        // Reached when some other server option created the settings and "--serve" itself is
        // absent or has an empty value.
        if (line.serve->listen.empty())
            throw UsageError("--serve [ADDRESS:]PORT is needed by the server's options");
        if (line.batch)
            throw UsageError("--serve and --batch cannot be used together");
        if (line.report)
            throw UsageError("--report is for --batch only");
        if (line.batchFormat)
            throw UsageError("--batch-format is for --batch only");
        if (!outputs.empty())
            throw UsageError("--serve takes no OUTPUT, each request gets its card; have \"" +
                             platform::shownFileName(outputs[0]) + "\"");
    } else if (line.batch) {
        if (!outputs.empty())
            throw UsageError("--batch takes no OUTPUT, each line names its own; have \"" +
                             platform::shownFileName(outputs[0]) + "\"");
        // With "--batch -" the list of cards comes from standard input, so neither the text nor
        // the avatar may be read from it as well.
        if (*line.batch == "-" && builder.finish().textFile == "-")
            throw UsageError("--batch - and --text-file - cannot both read standard input");
        if (*line.batch == "-" && builder.finish().avatar == "-")
            throw UsageError("--batch - and --avatar - cannot both read standard input");
    } else {
        // What belongs to the other modes is refused rather than ignored when a single card is
        // drawn.
        if (line.jobs)
            throw UsageError("-j is for --batch and --serve only");
        if (line.report)
            throw UsageError("--report is for --batch only");
        if (line.batchFormat)
            throw UsageError("--batch-format is for --batch only");
        if (outputs.empty())
            throw UsageError("no OUTPUT file given");
        if (outputs.size() > 1)
            throw UsageError("one OUTPUT file only, have \"" +
                             platform::shownFileName(outputs[0]) + "\" and \"" +
                             platform::shownFileName(outputs[1]) + "\"");
        // OUTPUT goes through setValue like an option and so gets fileName's check for a NUL
        // character. The lookup is not tested for null because the table has an "output" row; that
        // row must stay.
        builder.setValue(*findCardOption("output"), outputs[0]);
    }
    // Taken last, since the copies made for the checks above do not hold the OUTPUT name yet.
    line.card = builder.finish();
    return line;
}

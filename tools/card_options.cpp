#include "card_options.h"

#include "CardDefaults.h"

#include <string_view>

namespace {

constexpr char kTimeFormat[] = "yyyy-MM-dd HH:mm:ss";

enum class Option {
    Avatar, Width, Height, Fit, NoFit, Nick, Signature, Text, TextFile, Font, Time, Help,
};

struct OptionName {
    std::string_view name;
    Option option;
    bool takesValue;
};

constexpr OptionName kOptions[] = {
    {"--avatar", Option::Avatar, true},
    {"--width", Option::Width, true},
    {"--height", Option::Height, true},
    {"--fit", Option::Fit, false},
    {"--no-fit", Option::NoFit, false},
    {"--nick", Option::Nick, true},
    {"--signature", Option::Signature, true},
    {"--text", Option::Text, true},
    {"--text-file", Option::TextFile, true},
    {"--font", Option::Font, true},
    {"--time", Option::Time, true},
    {"--help", Option::Help, false},
    {"-h", Option::Help, false},
};

const OptionName *findOption(std::string_view name)
{
    for (const OptionName &o : kOptions)
        if (o.name == name)
            return &o;
    return nullptr;
}

QString fromUtf8(const std::string &s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A local date and time written exactly as "YYYY-MM-DD HH:MM:SS". Writing
// the parsed time back must give the same text: that refuses what the
// parser would otherwise bend (a missing leading zero, a time skipped by a
// daylight-saving change).
QDateTime parseShownTime(const std::string &value)
{
    const QString text = fromUtf8(value);
    const QDateTime when = QDateTime::fromString(text, QString::fromLatin1(kTimeFormat));
    if (!when.isValid() || when.toString(QString::fromLatin1(kTimeFormat)) != text)
        throw UsageError("--time wants an existing local time as \"YYYY-MM-DD HH:MM:SS\", not \"" +
                         value + "\"");
    return when;
}

void apply(CardOptions &options, Option option, const std::string &value, bool &textGiven)
{
    switch (option) {
    case Option::Avatar: options.avatar = fromUtf8(value); break;
    case Option::Width: options.width = value; break;
    case Option::Height: options.height = value; break;
    case Option::Fit: options.autoFit = true; break;
    case Option::NoFit: options.autoFit = false; break;
    case Option::Nick: options.nickName = value; break;
    case Option::Signature: options.signature = value; break;
    case Option::Text:
        options.text = value;
        textGiven = true;
        break;
    case Option::TextFile: options.textFile = fromUtf8(value); break;
    case Option::Font: options.fontName = value; break;
    case Option::Time: options.shownTime = parseShownTime(value); break;
    case Option::Help: options.help = true; break;
    }
}

bool isHelp(const std::string &arg) { return arg == "--help" || arg == "-h"; }

} // namespace

CardOptions parseCardOptions(const std::vector<std::string> &args)
{
    CardOptions options;
    options.width = CardDefaults::kWidth;
    options.height = CardDefaults::kHeight;
    options.autoFit = CardDefaults::kAutoFit;
    options.nickName = CardDefaults::kNickName;
    options.signature = CardDefaults::kSignature;
    options.text = CardDefaults::kContent;
    options.fontName = CardDefaults::kFontName;

    // Help wins over every other fault of the line, as a user asking for it
    // is usually in the middle of getting the line right.
    for (const std::string &arg : args) {
        if (arg == "--")
            break;
        if (isHelp(arg)) {
            options.help = true;
            return options;
        }
    }

    std::vector<std::string> outputs;
    bool textGiven = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
            outputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionName *option = findOption(name);
        if (option == nullptr)
            throw UsageError("unknown option \"" + name + "\"");
        std::string value;
        if (option->takesValue) {
            if (equals != std::string::npos)
                value = arg.substr(equals + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            else
                throw UsageError("option \"" + name + "\" needs a value");
        } else if (equals != std::string::npos) {
            throw UsageError("option \"" + name + "\" takes no value");
        }
        apply(options, option->option, value, textGiven);
    }

    if (textGiven && options.textFile)
        throw UsageError("--text and --text-file cannot be used together");
    if (outputs.empty())
        throw UsageError("no OUTPUT file given");
    if (outputs.size() > 1)
        throw UsageError("one OUTPUT file only, have \"" + outputs[0] + "\" and \"" + outputs[1] +
                         "\"");
    options.output = fromUtf8(outputs[0]);
    return options;
}

std::string cardHelpText()
{
    return std::string(
               "Usage: vellora-card [options] OUTPUT\n"
               "\n"
               "Draws a signature card without a window, with the same engine as the\n"
               "Vellora window, and writes it to OUTPUT: a PNG file when OUTPUT ends in\n"
               "\".png\" (in any case), otherwise a 32-bit BMP file at exactly that path.\n"
               "An existing file is replaced only once the new one is complete.\n"
               "\n"
               "Options (\"--name VALUE\" or \"--name=VALUE\"; a later one wins):\n"
               "  --avatar FILE      avatar BMP file (default: Face.bmp in the program's folder)\n"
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
           + "  --time \"YYYY-MM-DD HH:MM:SS\"\n"
             "                     local date and time shown on the card (default: now)\n"
             "  -h, --help         show this help and exit\n"
             "  --                 end of options; the next argument is OUTPUT\n"
             "\n"
             "An empty card (--no-fit with a width or height of 0) is refused.\n"
             "\n"
             "Exit status: 0 when the card is written; 1 when it cannot be drawn or\n"
             "written (the reason on standard error, nothing written); 2 for a command\n"
             "line that cannot be understood.\n";
}

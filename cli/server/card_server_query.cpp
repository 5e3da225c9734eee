/*
 * Turns the query of a card request into card options, or throws a RequestError with status 400
 * and a reason. splitQuery() cuts the raw text into pairs without decoding, and parseCardQuery()
 * then decodes and checks each pair and hands it to an options builder that starts from the
 * server's defaults. Splitting has to come before decoding, so that an encoded & or = inside a
 * value does not divide it. Avatar and font file names bypass the builder and are returned beside
 * the options.
 */
#include "server/card_server_query.h"

#include "codec/utf8.h"


#include <array>
#include <utility>

namespace {

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit, which percentDecode() relies
// on to spot a broken escape.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A key as a reason shows it (the server makes reasons one line): decoded when it decodes to UTF-8, else raw.
std::string shownKey(std::string_view raw)
{
    const std::optional<std::string> key = percentDecode(raw);
    return key && platform::isUtf8(*key) && key->find('\0') == std::string::npos ? *key
                                                                       : std::string(raw);
}

// Without a slash, and being neither "." nor "..", the name is a single path component, so it
// cannot lead out of the folder it is looked up in.
bool isPlainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void checkAvatarName(const std::string &name)
{
    if (!isPlainName(name))
        throw RequestError(400, "\"avatar\" wants the plain name of a file in the avatars "
                                "folder, not \"" + name + "\"");
}

// NAME or NAME#N, NAME a plain name in the fonts folder.
void checkFontFileName(const std::string &value)
{
    const std::size_t hash = value.rfind('#');
    // An index is one to five digits after the last '#': in "a.ttc#12" the size 8 less the
    // position 5 is 3, within the limit of 6. Otherwise the '#' counts as part of the file name,
    // as in "a#b.ttf".
    const bool indexed = hash != std::string::npos && hash + 1 < value.size() &&
                         value.size() - hash <= 6 &&
                         value.find_first_not_of("0123456789", hash + 1) == std::string::npos;
    if (!isPlainName(indexed ? value.substr(0, hash) : value))
        throw RequestError(400, "\"font-file\" wants the plain name of a file in the fonts "
                                "folder, not \"" + value + "\"");
}

} // namespace

// For "a=1&&b&c=" this gives a with "1", b with no value and c with an empty one. The pieces are
// views into the query, whose text must outlive them.
std::vector<QueryParameter> splitQuery(std::string_view query)
{
    std::vector<QueryParameter> parameters;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // Without the test for npos, amp + 1 would wrap to 0 and the loop would read the same
        // query for ever.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty())
            continue;
        // Only the first '=' divides, so "a=b=c" has the value "b=c".
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos)
            parameters.push_back({piece, std::nullopt});
        else
            parameters.push_back({piece.substr(0, equals), piece.substr(equals + 1)});
    }
    return parameters;
}

// Gives nothing if any '%' lacks two hexadecimal digits. The result may hold any bytes, NUL
// included, so callers check it themselves.
std::optional<std::string> percentDecode(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // The bounds are tested before each read, so a '%' near the end yields -1. For "%41"
            // the digits 4 and 1 make 65, the letter A.
            const int high = i + 1 < raw.size() ? hexValue(raw[i + 1]) : -1;
            const int low = i + 2 < raw.size() ? hexValue(raw[i + 2]) : -1;
            if (high < 0 || low < 0)
                return std::nullopt;
            out += char(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool isCardQueryKey(std::string_view key)
{
    static constexpr std::array<std::string_view, 11> kKeys = {
        "avatar", "width",     "height", "fit",  "nick", "signature",
        "text",   "font",      "font-file", "time", "scale"};
    for (std::string_view known : kKeys)
        if (known == key)
            return true;
    return false;
}

CardQuery parseCardQuery(const std::vector<QueryParameter> &parameters,
                         const CardOptions &defaults)
{
    CardQuery query;
    CardOptionsBuilder builder(defaults, CardOptionsBuilder::Naming::BatchLine);
    for (const QueryParameter &parameter : parameters) {
        const std::optional<std::string> key = percentDecode(parameter.key);
        // The key must pass the list before findCardOption() is asked, so an option that is not on
        // it is refused as unknown even if the lookup knows it.
        const CardOptionInfo *info = key && isCardQueryKey(*key) ? findCardOption(*key) : nullptr;
        if (info == nullptr)
            throw RequestError(400, "unknown parameter \"" + shownKey(parameter.key) + "\"");
        const std::string quoted = "\"" + *key + "\"";
        if (!parameter.value && info->argument == OptionArgument::Value)
            throw RequestError(400, quoted + " needs a value");
        // A bare key such as "fit" means true; keys that need a value were refused just above.
        const std::optional<std::string> value =
            parameter.value ? percentDecode(*parameter.value) : std::optional<std::string>("true");
        if (!value)
            throw RequestError(400, quoted + " holds a \"%\" not followed by two hexadecimal "
                                    "digits");
        if (value->find('\0') != std::string::npos)
            throw RequestError(400, quoted + " holds a NUL character");
        if (!platform::isUtf8(*value))
            throw RequestError(400, quoted + " is not UTF-8");
        // An empty time, avatar or font file is one not given, as a form's
        // empty field sends it: the request's time, the default avatar, the
        // font face.
        if (value->empty() && (info->option == CardOption::Time || info->option == CardOption::Avatar ||
                               info->option == CardOption::FontFile)) {
            // An empty value also undoes an earlier one: "avatar=a.png&avatar=" ends with no
            // avatar name.
            if (info->option == CardOption::Avatar)
                query.avatarName.reset();
            if (info->option == CardOption::FontFile)
                query.fontFileName.reset();
            continue;
        }
        // The builder reports a bad value as a UsageError, which is turned into a 400 because the
        // client sent it.
        try {
            if (info->option == CardOption::Avatar) {
                checkAvatarName(*value);
                query.avatarName = *value;
            } else if (info->option == CardOption::FontFile) {
                checkFontFileName(*value);
                query.fontFileName = *value;
            } else if (info->argument == OptionArgument::Switch) {
                if (*value != "true" && *value != "false")
                    throw RequestError(400, quoted + " wants true or false, not \"" +
                                                *value + "\"");
                builder.setSwitch(*info, *value == "true");
            } else {
                builder.setValue(*info, *value);
            }
        } catch (const UsageError &e) {
            throw RequestError(400, e.what());
        }
    }
    // Runs once all parameters are in, and its errors become a 400 in the same way.
    try {
        query.options = builder.finish();
    } catch (const UsageError &e) {
        throw RequestError(400, e.what());
    }
    return query;
}

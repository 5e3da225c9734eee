// libFuzzer target for the card server's query parsing: any input is the
// raw query of a GET /card.png, split, percent-decoded and checked as the
// server does it. Every input must give card options or a RequestError
// with status 400, never another exception or a crash; the options given
// hold only UTF-8 texts without NUL and an avatar name that stays in its
// folder. Decoding is checked against its own inverse.
#include "server/card_server_query.h"

#include "codec/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void requireText(const std::string &text)
{
    require(platform::isUtf8(text) && text.find('\0') == std::string::npos);
}

// Every byte as "%HH": decodes back to the bytes.
std::string escapeAll(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        out += '%';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view query(reinterpret_cast<const char *>(data), size);
    const CardOptions defaults = defaultCardOptions();
    try {
        const CardQuery parsed = parseCardQuery(splitQuery(query), defaults);
        requireText(parsed.options.nickName);
        requireText(parsed.options.signature);
        requireText(parsed.options.text);
        requireText(parsed.options.fontName);
        require(!parsed.options.textFile && parsed.options.output.empty() &&
                !parsed.options.format && !parsed.options.avatar);
        require(parsed.options.scale >= 1 && parsed.options.scale <= 4);
        if (parsed.avatarName) {
            const std::string &name = *parsed.avatarName;
            requireText(name);
            require(!name.empty() && name != "." && name != ".." &&
                    name.find('/') == std::string::npos);
        }
    } catch (const RequestError &e) {
        require(e.status() == 400 && e.what()[0] != '\0');
    }
    if (const auto decoded = percentDecode(query))
        require(percentDecode(escapeAll(*decoded)) == decoded);
    return 0;
}

/*
 * Turns a card's fields into the message the drawing code takes: sizes are parsed from text, and
 * the content's line ends become CR LF, with a leading byte order mark dropped first when it came
 * from a file.
 */
#include "engine/CardFields.h"

#include "codec/convert.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

} // namespace

std::string typedContent(std::string_view typed)
{
    std::string out;
    out.reserve(typed.size() + typed.size() / 16);
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const char c = typed[i];
        // An existing pair is taken whole, or its LF would gain a second CR below. A lone CR
        // passes unchanged: "a\r\nb\nc\rd" becomes "a\r\nb\r\nc\rd".
        if (c == '\r' && i + 1 < typed.size() && typed[i + 1] == '\n') {
            out += "\r\n";
            ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string fileContent(std::string_view bytes)
{
    if (bytes.starts_with(kByteOrderMark))
        bytes.remove_prefix(kByteOrderMark.size());
    return typedContent(bytes);
}

TPicMSG describeCard(const CardFields &fields)
{
    TPicMSG msg;
    msg.HeadFile = fields.headFile;
    msg.ImageHeight = platform::strToInt(fields.height);
    msg.ImageWidth = platform::strToInt(fields.width);
    msg.NickName = fields.nickName;
    msg.Signature = fields.signature;
    msg.Content = fields.contentSource == ContentSource::File ? fileContent(fields.content)
                                                              : typedContent(fields.content);
    msg.FontName = fields.fontName;
    return msg;
}

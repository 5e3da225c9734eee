// The clipboard keeper's input: what the window program writes to the keeper
// and the keeper reads back, and what the keeper refuses.

#include "desktop/clipboard_keeper.h"
#include "codec/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::ClipboardFormat;

// Byte i holds i * 37 + 11 cut to eight bits. Since 37 is odd, any 256 bytes in a row take each
// value once, so `size` must be at least 256 for full coverage; the calls below pass 1000 and
// 70000.
QByteArray binary(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 37 + 11); // every byte value, '\n' and '\0' included
    return bytes;
}

TEST(KeeperInput, FormatsSurviveTheTrip)
{
    // The first case puts two formats in one input, so the reader has to find where the first
    // one's bytes stop. The text case carries "a 12\nb", whose content looks like a type, a count
    // and a line end: bytes must be taken by count, not by searching for the next line.
    const std::vector<std::vector<ClipboardFormat>> cases = {
        {{"image/png", binary(1000)}, {"image/bmp", binary(70000)}},
        {{"image/png", QByteArray()}},  // an empty format stays one
        {{"text/plain;charset=utf-8", QByteArray("a 12\nb")}},
    };
    for (const auto &formats : cases) {
        const std::vector<ClipboardFormat> have = platform::decodeKeeperInput(platform::encodeKeeperInput(formats));
        // Stops the test on a wrong count, because the loop below runs over `have` and would index
        // past the end of `formats`.
        ASSERT_EQ(have.size(), formats.size());
        for (std::size_t i = 0; i < have.size(); ++i) {
            EXPECT_EQ(have[i].mimeType, formats[i].mimeType);
            EXPECT_EQ(have[i].bytes, formats[i].bytes) << "format " << formats[i].mimeType.toStdString();
        }
    }
}

TEST(KeeperInput, MalformedInputIsRefused)
{
    const QByteArray good = platform::encodeKeeperInput({{"image/png", "abc"}});
    // Some counts here would pass a lenient number parser: "+3" matches the three bytes that
    // follow, and the twenty-digit count overflows 64 bits.
    const struct {
        const char *why;
        QByteArray input;
    } cases[] = {
        {"empty", QByteArray()},
        {"header alone: no format", QByteArray("vellora-clipboard 1\n")},
        {"another version", QByteArray("vellora-clipboard 2\nimage/png 3\nabc")},
        {"count beyond the end", QByteArray("vellora-clipboard 1\nimage/png 4\nabc")},
        {"huge count", QByteArray("vellora-clipboard 1\nimage/png 99999999999999999999\nabc")},
        {"negative count", QByteArray("vellora-clipboard 1\nimage/png -1\nabc")},
        {"signed count", QByteArray("vellora-clipboard 1\nimage/png +3\nabc")},
        {"no count", QByteArray("vellora-clipboard 1\nimage/png\nabc")},
        {"no line end", QByteArray("vellora-clipboard 1\nimage/png 3")},
        {"empty type", QByteArray("vellora-clipboard 1\n 3\nabc")},
        {"blank in type", QByteArray("vellora-clipboard 1\nimage png 3\nabc")},
        {"truncated", good.left(good.size() - 1)},
    };
    for (const auto &c : cases) {
        try {
            platform::decodeKeeperInput(c.input);
            // Records the failure without leaving the loop, so one accepted input does not hide
            // the cases after it.
            ADD_FAILURE() << c.why << ": have success, want \"Invalid clipboard keeper input\"";
        } catch (const platform::Error &e) {
            EXPECT_STREQ(e.what(), "Invalid clipboard keeper input") << c.why;
        }
    }
}

TEST(KeeperInput, OnlyPlainMimeTypesAreWritten)
{
    // A blank or a line end inside the type would be mistaken for the separators around the count
    // when read back, so the writer has to refuse it.
    for (const QByteArray &type : {QByteArray(), QByteArray("image png"), QByteArray("image/png\n1"),
                                   QByteArray(256, 'a')}) {
        try {
            platform::encodeKeeperInput({{type, "x"}});
            ADD_FAILURE() << "type \"" << type.toStdString() << "\": have success";
        } catch (const platform::Error &e) {
            EXPECT_STREQ(e.what(), "Invalid clipboard format");
        }
    }
}

TEST(KeeperStart, AMissingKeeperIsNoHandOver)
{
    // The path names no program. The call has to answer false by itself, as an exception would
    // fail the test too.
    EXPECT_FALSE(platform::startClipboardKeeper(QStringLiteral("/nonexistent/vellora-clipboard-keeper"),
                                                {QByteArray(":0"), 0}, {{"image/png", "x"}},
                                                std::chrono::milliseconds(500)));
}

} // namespace

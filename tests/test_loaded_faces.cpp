// Faces that cannot be loaded: under a real address-space limit a large
// face's file cannot be mapped, and text that needs it is an error, never
// drawn in another face or as boxes; once memory is back the face is loaded.
// With room to spare, no face is taken for failed.

#include "address_space.h"
#include "codec/errors.h"
#include "graphics/graphics.h"
#include "graphics/loaded_faces.h"
#include "graphics/text.h"

#include <QFontDatabase>
#include <QStringList>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

namespace {

using platform::Bitmap;
using platform::Rect;

// A text drawn, or the error that kept it from being drawn.
struct Drawn {
    std::string error;
    platform::Picture image;
};

Drawn draw(const std::string &face, const std::string &text)
{
    Bitmap bitmap;
    bitmap.setHeight(40);
    bitmap.setWidth(300);
    platform::Font font;
    font.setName(face);
    font.setSize(12);
    bitmap.canvas().font() = font;
    Rect rect{0, 0, 300, 40};
    try {
        platform::DrawTextA(bitmap.canvas(), text, rect, platform::DT_WORDBREAK);
    } catch (const std::exception &e) {
        return {e.what(), {}};
    }
    return {{}, bitmap.takePicture()};
}

// `work` on a thread of its own, whose fonts have loaded nothing yet (the
// toolkit keeps each thread's faces apart).
template <typename Work>
void onFreshThread(Work &&work)
{
    std::thread(std::forward<Work>(work)).join();
}

std::string outcome(const Drawn &drawn, const Drawn &reference)
{
    if (!drawn.error.empty())
        return drawn.error;
    return drawn.image == reference.image ? "exact" : "another picture";
}

const std::string kOutOfResources = platform::outOfResources().what();

TEST(LoadedFaces, AFaceThatCannotBeMappedIsAnErrorAndIsLoadedAgainLater)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator ends the process when a mapping is refused";
#endif
    // One malloc arena: else each fresh thread's first allocation reserves
    // 64 MiB of the limit, or fails to and shares one, by turns.
    ::mallopt(M_ARENA_MAX, 1);
    struct Case {
        const char *name;
        const char *face;
        const char *text;
    };
    // BabelStone Han's file is about 51 MB: with less room than that beside
    // what is mapped, it cannot be mapped, while the 32 MiB asked for before
    // a text is laid out are there. Before faces were checked, the first
    // case was drawn in the Song face behind it; the second drew U+30000 as
    // the Song face's empty box, as the face loaded for BabelStone Han's
    // place was another (AR PL SungtiL GB); both kept being drawn so once
    // memory was back.
    const std::vector<Case> cases = {
        {"a named face", "BabelStone Han", "签名 text"},
        {"a face behind the Song face", "宋体", "签名 \U00030000 text"},
    };
    for (const Case &c : cases) {
        if (!QFontDatabase::hasFamily(QStringLiteral("BabelStone Han")))
            GTEST_SKIP() << "BabelStone Han is not installed";
        Drawn reference;
        onFreshThread([&] { reference = draw(c.face, c.text); });
        ASSERT_EQ(reference.error, "") << c.name;

        int failed = 0;
        for (int mib = 24; mib <= 100; mib += 4) {
            const std::string at = std::string(c.name) + ", " + std::to_string(mib) + " MiB free: ";
            onFreshThread([&] {
                Drawn limited;
                {
                    const AddressSpaceLimit limit(std::size_t(mib) << 20);
                    limited = draw(c.face, c.text);
                }
                const std::string got = outcome(limited, reference);
                EXPECT_TRUE(got == "exact" || got == kOutOfResources) << at << got;
                if (got != kOutOfResources)
                    return;
                ++failed;
                // Memory is back (the limit stays, as a process's does):
                // the text is drawn as it should be, at once after the
                // thread's faces are dropped (as a card that ran out of
                // memory does), else after at most one more error, which
                // drops them.
                const AddressSpaceLimit roomy(std::size_t{1} << 30);
                if (mib % 8 == 0) {
                    platform::forgetLoadedFaces();
                    EXPECT_EQ(outcome(draw(c.face, c.text), reference), "exact") << at << "then";
                } else {
                    std::string again = outcome(draw(c.face, c.text), reference);
                    if (again == kOutOfResources)
                        again = outcome(draw(c.face, c.text), reference);
                    EXPECT_EQ(again, "exact") << at << "then";
                }
            });
        }
        EXPECT_GT(failed, 0) << c.name << ": no limit kept the face from loading";
    }
}

// With room to spare under a limit (where faces are checked), every
// installed family named as a card's face, and texts that reach far behind
// the Song face, are drawn: no face of theirs is taken for one that failed
// to load.
TEST(LoadedFaces, NoFaceFailsWithRoomToSpare)
{
    const AddressSpaceLimit roomy(std::size_t{2} << 30);
    const std::string scripts =
        "签名 Aa Ωω Жж かな 한글 สวัสดี नमस्ते សួស្តី مرحبا שלום 😀👍🏽 \U00020003 \U00030000 "
        "\U00017000 e\u0301 ⚡︎";
    // Names that are no family of their own: the default, aliases, a
    // family's other name, a face that is not installed.
    for (const char *face : {"", "宋体", "MS Sans Serif", "Sans", "serif", "monospace", "花園明朝A",
                             "No Such Face", "Noto Sans Devanagari", "BabelStone Han"}) {
        EXPECT_EQ(draw(face, scripts).error, "") << "face \"" << face << "\"";
    }
    // Every installed family (some with their foundry in brackets), with
    // Chinese, Latin, an emoji and Devanagari behind it.
    for (const QString &family : QFontDatabase::families()) {
        const std::string face = family.toStdString();
        EXPECT_EQ(draw(face, "签名 Aa \U0001F600 नमस्ते").error, "") << "face \"" << face << "\"";
    }
}

} // namespace

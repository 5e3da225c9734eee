// Paragraph analysis on real texts: direction, visual order, line breaks,
// grapheme clusters and script runs, each against what a reader of the
// script checks (and, for breaks in Thai, Lao, Khmer and Myanmar, against
// the boundaries ICU's own break-iterator test data documents).

#include "text_analysis.h"
#include "utf8_text.h"

#include <hb.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace platform::textanalysis;

using testsupport::utf8;

// `marked` without its '|' marks, and the offsets where they stood, with
// the text's end.
std::pair<std::u16string, std::vector<std::size_t>> unmarked(std::u16string_view marked)
{
    std::u16string text;
    std::vector<std::size_t> marks;
    for (const char16_t c : marked) {
        if (c == u'|')
            marks.push_back(text.size());
        else
            text += c;
    }
    marks.push_back(text.size());
    return {text, marks};
}

// The pieces of `text` cut at `cuts` (offsets, the last the end), for
// messages a reader of the script can check.
std::vector<std::string> pieces(const std::u16string &text, const std::vector<std::size_t> &cuts)
{
    std::vector<std::string> out;
    std::size_t from = 0;
    for (const std::size_t to : cuts) {
        out.push_back(utf8(std::u16string_view(text).substr(from, to - from)));
        from = to;
    }
    return out;
}

std::vector<std::size_t> breakOffsets(const Paragraph &paragraph)
{
    std::vector<std::size_t> offsets;
    for (const LineBreak &b : paragraph.lineBreaks())
        offsets.push_back(b.offset);
    return offsets;
}

// A run as a reader sees it: its text and its level or script.
struct Piece {
    std::string text;
    unsigned value;
    friend bool operator==(const Piece &, const Piece &) = default;
    friend std::ostream &operator<<(std::ostream &out, const Piece &p)
    {
        return out << '"' << p.text << "\":" << p.value;
    }
};

std::vector<Piece> visual(const Paragraph &paragraph, std::size_t start, std::size_t end)
{
    std::vector<Piece> out;
    for (const VisualRun &run : paragraph.visualRuns(start, end))
        out.push_back({utf8(std::u16string_view(paragraph.text()).substr(run.start, run.end - run.start)),
                       run.level});
    return out;
}

std::string tagName(ScriptTag tag)
{
    return {char(tag >> 24), char(tag >> 16), char(tag >> 8), char(tag)};
}

std::vector<std::pair<std::string, std::string>> scripts(const Paragraph &paragraph)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const ScriptRun &run : paragraph.scriptRuns())
        out.emplace_back(utf8(std::u16string_view(paragraph.text()).substr(run.start, run.end - run.start)),
                         tagName(run.script));
    return out;
}

const std::u16string kHebrewPrice = u"שלום! המחיר 120 ₪ עבור 3 פריטים (Model X-200).";

// ---------------------------------------------------------------------------
// Base direction: the first strong character, isolates skipped.

TEST(TextAnalysis, BaseDirectionIsTheFirstStrongCharacters)
{
    const struct {
        std::u16string text;
        Direction want;
        const char *why;
    } cases[] = {
        {kHebrewPrice, Direction::RightToLeft, "Hebrew first, Latin later"},
        {u"مرحبا بالعالم", Direction::RightToLeft, "Arabic"},
        {u"یہ میری کتاب ہے", Direction::RightToLeft, "Urdu"},
        {u"Hello שלום", Direction::LeftToRight, "Latin first"},
        {u"120 ₪ שלום", Direction::RightToLeft, "digits and the shekel sign are weak"},
        {u"(Model X) שלום", Direction::LeftToRight, "a Latin word inside brackets is strong"},
        {u"\u2067שלום\u2069 abc", Direction::LeftToRight, "Hebrew inside an isolate is skipped"},
        {u"\u2068abc\u2069 שלום", Direction::RightToLeft, "Latin inside a first-strong isolate is skipped"},
        {u"\u202Eabc", Direction::LeftToRight, "an override is not a strong character"},
        {u"123 !?", Direction::LeftToRight, "no strong character"},
        {u"", Direction::LeftToRight, "empty"},
        {u"abc\u2029שלום", Direction::LeftToRight, "a paragraph separator does not start another paragraph"},
    };
    for (const auto &c : cases) {
        const Paragraph paragraph(c.text);
        EXPECT_EQ(paragraph.baseDirection(), c.want) << c.why << ": " << utf8(c.text);
        EXPECT_EQ(paragraph.baseLevel(), c.want == Direction::RightToLeft ? 1 : 0) << utf8(c.text);
        EXPECT_EQ(paragraph.levels().size(), c.text.size()) << utf8(c.text);
    }
}

TEST(TextAnalysis, LevelsAreOnePerCodeUnitAndSharedByASurrogatePair)
{
    const Paragraph paragraph(u"שלום 𠀋 abc");
    const std::vector<std::uint8_t> &levels = paragraph.levels();
    ASSERT_EQ(levels.size(), paragraph.text().size());
    EXPECT_EQ(levels[0], 1);           // ש
    EXPECT_EQ(levels[5], levels[6]);   // the two halves of U+2000B
    EXPECT_EQ(levels[8], 2);           // a: left to right inside a right-to-left paragraph
    EXPECT_FALSE(paragraph.isLeftToRightOnly());
    EXPECT_TRUE(Paragraph(u"Latin 中文 123").isLeftToRightOnly());
}

// ---------------------------------------------------------------------------
// Visual runs, left to right as shown.

TEST(TextAnalysis, VisualRunsOfWholeLines)
{
    const struct {
        std::u16string text;
        std::vector<Piece> want;  // left to right, each in logical order
    } cases[] = {
        // Each run's text is in logical order. Read from the right: "שלום! המחיר" then 120, "₪ עבור", 3, "פריטים (",
        // the Latin model name, and the closing bracket and full stop at the
        // far left. The bracket pair takes the paragraph's direction (the
        // text before it is Hebrew) and so mirrors.
        {kHebrewPrice,
         {{").", 1}, {"Model X-200", 2}, {" פריטים (", 1}, {"3", 2}, {" ₪ עבור ", 1}, {"120", 2},
          {"שלום! המחיר ", 1}}},
        {u"Hello שלום עולם world",
         {{"Hello ", 0}, {"שלום עולם", 1}, {" world", 0}}},
        {u"Price: 120 ₪ (מחיר סופי) today",
         {{"Price: 120 ₪ (", 0}, {"מחיר סופי", 1}, {") today", 0}}},
        // Arabic with a Latin word and European digits: the digits follow the
        // Latin word, so they read left to right with it, at the left.
        {u"مرحبا، world 123", {{"world 123", 2}, {"مرحبا، ", 1}}},
        // Arabic-Indic digits inside Arabic are a left-to-right run of their
        // own. (A run's text is given in logical order.)
        {u"العدد ١٢٣ هنا", {{" هنا", 1}, {"١٢٣", 2}, {"العدد ", 1}}},
        {u"یہ اردو ہے", {{"یہ اردو ہے", 1}}},
        {u"Latin only", {{"Latin only", 0}}},
    };
    for (const auto &c : cases) {
        // Neighbouring runs of one level may or may not be one run.
        const auto merged = [](const std::vector<Piece> &runs) {
            std::vector<Piece> out;
            for (const Piece &p : runs) {
                if (!out.empty() && out.back().value == p.value)
                    out.back().text += p.text;
                else
                    out.push_back(p);
            }
            return out;
        };
        const Paragraph paragraph(c.text);
        EXPECT_EQ(merged(visual(paragraph, 0, c.text.size())), merged(c.want)) << utf8(c.text);
    }
}

TEST(TextAnalysis, VisualRunsOfOneLineGiveItsTrailingBlanksTheBaseLevel)
{
    // The first line of "abc שלום עולם" wrapped after "שלום ": inside the
    // paragraph the blank after שלום sits between two Hebrew words (level
    // 1), but at the line's end it takes the paragraph's level, so it is at
    // the right and not between "abc " and שלום.
    const Paragraph ltr(u"abc שלום עולם");
    EXPECT_EQ(ltr.levels()[8], 1);
    EXPECT_EQ(visual(ltr, 0, 9), (std::vector<Piece>{{"abc ", 0}, {"שלום", 1}, {" ", 0}}));
    EXPECT_EQ(visual(ltr, 9, 13), (std::vector<Piece>{{"עולם", 1}}));

    // A right-to-left paragraph's second line, "(Model X-200).": the Latin
    // name still reads left to right inside it, the brackets around it.
    const Paragraph rtl(kHebrewPrice);
    const std::size_t second = kHebrewPrice.find(u'(');
    EXPECT_EQ(visual(rtl, second, kHebrewPrice.size()),
              (std::vector<Piece>{{").", 1}, {"Model X-200", 2}, {"(", 1}}));
    // The first line ends in a blank, which goes to the line's left end.
    const std::size_t first = kHebrewPrice.find(u"המחיר");
    EXPECT_EQ(visual(rtl, 0, first), (std::vector<Piece>{{"שלום! ", 1}}));
}

TEST(TextAnalysis, VisualRunsOfEmptyAndOutOfRangeLines)
{
    const Paragraph paragraph(u"abc שלום");
    EXPECT_TRUE(paragraph.visualRuns(3, 3).empty());
    EXPECT_TRUE(paragraph.visualRuns(5, 2).empty());
    EXPECT_TRUE(paragraph.visualRuns(100, 200).empty());
    EXPECT_EQ(visual(paragraph, 4, 1000), (std::vector<Piece>{{"שלום", 1}}));
    EXPECT_TRUE(Paragraph(u"").visualRuns(0, 10).empty());
}

// ---------------------------------------------------------------------------
// Line breaks: '|' marks where a line may end.

TEST(TextAnalysis, LineBreaksOfWordsWithoutBlanks)
{
    // Thai, Lao and Myanmar from ICU's line-break test data, Khmer from its
    // word-break data (line breaks in Khmer are its word breaks).
    const std::u16string cases[] = {
        u"เล่น|ผ่าน|ทาง|บลูทูธ|บน|อุปกรณ์",                 // play via Bluetooth on the device
        u"ไป|ที่|ซานฟรานซิสโก",                             // go to San Francisco
        u"ເຈົ້າ|ເວົ້າ|ພາສາ|ອັງກິດ|ໄດ້|ບໍ່",                      // do you speak English?
        u"ກະລຸນາ|ເວົ້າ|ຊ້າ|ໆ",                                // please speak slowly
        u"តើ|លោក|មក|ពី|ប្រទេស|ណា",                         // which country are you from?
        u"មិន|អាច|ឲ្យ|យើង|ធ្វើ|កសិកម្ម|បាន|ឡើយ",              // we cannot farm at all
        u"လူ|တိုင်း|သည် |တူညီ |လွတ်လပ်|သော ",                  // all people ... equal, free
    };
    for (const std::u16string &marked : cases) {
        const auto [text, want] = unmarked(marked);
        const Paragraph paragraph(text);
        EXPECT_EQ(pieces(text, breakOffsets(paragraph)), pieces(text, want));
    }
}

TEST(TextAnalysis, LineBreaksOfSpacedAndChineseText)
{
    const std::u16string cases[] = {
        u"Hello! |how |are |you?",
        u"Multi-|Level |example",
        // Chinese: between ideographs, never before closing punctuation
        // (ICU's data for its bug 4068133).
        u"零|一。|二、|三。、|四、。、|五,|六.|七.、,。|八",
        u"你|好，|世|界！|（中|文）",
        u"שלום! |המחיר |120 |₪ |עבור |3 |פריטים |(Model |X-200).",
        u"یہ |میری |کتاب |ہے",
        // An emoji ZWJ sequence and a flag are never broken inside.
        u"👨‍👩‍👧‍👦|🇨🇳|ok",
    };
    for (const std::u16string &marked : cases) {
        const auto [text, want] = unmarked(marked);
        const Paragraph paragraph(text);
        EXPECT_EQ(pieces(text, breakOffsets(paragraph)), pieces(text, want));
    }
}

TEST(TextAnalysis, HardBreaksAreMarked)
{
    const Paragraph paragraph(u"one two\u2028three\u000Cfour");
    const std::vector<LineBreak> want{{4, false}, {8, true}, {14, true}, {18, false}};
    EXPECT_EQ(paragraph.lineBreaks(), want);
    EXPECT_EQ(Paragraph(u"end\u2028").lineBreaks(), (std::vector<LineBreak>{{4, true}}));
    EXPECT_TRUE(Paragraph(u"").lineBreaks().empty());
}

// ---------------------------------------------------------------------------
// Grapheme clusters: '|' marks each cluster's end.

TEST(TextAnalysis, GraphemeClusters)
{
    const std::u16string cases[] = {
        u"👨‍👩‍👧‍👦|🏳️‍🌈|👍🏽|🇨🇳|🇫🇷|1️⃣|🏴󠁧󠁢󠁳󠁣󠁴󠁿",   // ZWJ, modifier, flags, keycap, tags
        u"ह्न|क्षि|न|म|स्ते",                 // Devanagari conjuncts whole
        u"t|ừ|N|g|ư|ờ|i",                   // precomposed Vietnamese
        u"t|u\u031B\u0300|o\u0302\u0301",  // the same marks decomposed
        u"ᄀ\u1161\u11A8|가|a",               // Hangul jamo
        u"ก|ร|ะ|ท่|อ|ม|กำ",                  // Thai: spacing vowels stand alone, but for SARA AM
        u"مُ|حَ|مَّ|د",                        // Arabic harakat on their letters
        u"\r\n|a",
    };
    for (const std::u16string &marked : cases) {
        const auto [text, want] = unmarked(marked);
        std::vector<std::size_t> ends(want.begin(), want.end());
        const Paragraph paragraph(text);
        const std::vector<std::size_t> &boundaries = paragraph.graphemeBoundaries();
        ASSERT_FALSE(boundaries.empty());
        EXPECT_EQ(boundaries.front(), 0u);
        EXPECT_EQ(pieces(text, std::vector<std::size_t>(boundaries.begin() + 1, boundaries.end())),
                  pieces(text, ends));
    }
}

TEST(TextAnalysis, GraphemeBoundariesOfOddText)
{
    EXPECT_EQ(Paragraph(u"").graphemeBoundaries(), (std::vector<std::size_t>{0}));
    // An unpaired surrogate is a character of its own, wherever it stands.
    const std::u16string lone{u'a', char16_t(0xD800), u'b', char16_t(0xDC00), char16_t(0xDC00)};
    const Paragraph paragraph(lone);
    EXPECT_EQ(paragraph.graphemeBoundaries(), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(paragraph.isGraphemeBoundary(2));
    EXPECT_FALSE(Paragraph(u"𠀋").isGraphemeBoundary(1));
    EXPECT_EQ(paragraph.lineBreaks().back().offset, lone.size());
    EXPECT_EQ(paragraph.scriptRuns().size(), 1u);
}

// ---------------------------------------------------------------------------
// Script runs.

TEST(TextAnalysis, ScriptRunsGiveCommonCharactersTheirNeighboursScript)
{
    using Runs = std::vector<std::pair<std::string, std::string>>;
    const struct {
        std::u16string text;
        Runs want;
    } cases[] = {
        {u"Hello, мир!", {{"Hello, ", "Latn"}, {"мир!", "Cyrl"}}},
        {u"123 abc", {{"123 abc", "Latn"}}},
        {u"Ελληνικά и русский", {{"Ελληνικά ", "Grek"}, {"и русский", "Cyrl"}}},
        {u"\u0301abc", {{"\u0301abc", "Latn"}}},
        // A mark stays with its base, whatever script comes before.
        {u"aб\u0301", {{"a", "Latn"}, {"б\u0301", "Cyrl"}}},
        {u"Người từ đời", {{"Người từ đời", "Latn"}}},
        // Punctuation shared by several scripts joins the one it is used in.
        {u"你好、世界。日本語のテキスト",
         {{"你好、世界。日本語", "Hani"}, {"の", "Hira"}, {"テキスト", "Kana"}}},
        {u"नमस्ते। Hello", {{"नमस्ते। ", "Deva"}, {"Hello", "Latn"}}},
        {u"مرحبا، world", {{"مرحبا، ", "Arab"}, {"world", "Latn"}}},
        {u"یہ اردو ہے", {{"یہ اردو ہے", "Arab"}}},
        {kHebrewPrice, {{"שלום! המחיר 120 ₪ עבור 3 פריטים (", "Hebr"}, {"Model X-200", "Latn"}, {").", "Hebr"}}},
        {u"abc 👍 def", {{"abc 👍 def", "Latn"}}},
        {u"!!! 123", {{"!!! 123", "Zyyy"}}},
        {u"ภาษาไทย ภาษาລາວ", {{"ภาษาไทย ภาษา", "Thai"}, {"ລາວ", "Laoo"}}},
        {u"ខ្មែរ និង မြန်မာ", {{"ខ្មែរ និង ", "Khmr"}, {"မြန်မာ", "Mymr"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(scripts(Paragraph(c.text)), c.want) << utf8(c.text);
    EXPECT_TRUE(Paragraph(u"").scriptRuns().empty());
}

TEST(TextAnalysis, ClosingBracketsTakeTheirOpeningsScript)
{
    using Runs = std::vector<std::pair<std::string, std::string>>;
    const struct {
        std::u16string text;
        Runs want;
    } cases[] = {
        {u"abc (שלום) def", {{"abc (", "Latn"}, {"שלום", "Hebr"}, {") def", "Latn"}}},
        {u"שלום (abc) עולם", {{"שלום (", "Hebr"}, {"abc", "Latn"}, {") עולם", "Hebr"}}},
        {u"Ελλάδα [Россия (USA)] Ελλάδα",
         {{"Ελλάδα [", "Grek"}, {"Россия (", "Cyrl"}, {"USA", "Latn"}, {")", "Cyrl"}, {"] Ελλάδα", "Grek"}}},
        // Brackets opened before any script go with the first one.
        {u"((Привет) мир)", {{"((Привет) мир)", "Cyrl"}}},
        // A closing bracket without its opening is plain punctuation.
        {u"abc) мир", {{"abc) ", "Latn"}, {"мир", "Cyrl"}}},
        {u"中文「English」中文", {{"中文「", "Hani"}, {"English", "Latn"}, {"」中文", "Hani"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(scripts(Paragraph(c.text)), c.want) << utf8(c.text);
}

TEST(TextAnalysis, ScriptTagsAreHarfBuzzScripts)
{
    const struct {
        std::u16string text;
        hb_script_t want;
    } cases[] = {
        {u"abc", HB_SCRIPT_LATIN},      {u"中文", HB_SCRIPT_HAN},
        {u"ภาษาไทย", HB_SCRIPT_THAI},   {u"ພາສາລາວ", HB_SCRIPT_LAO},
        {u"ខ្មែរ", HB_SCRIPT_KHMER},     {u"မြန်မာ", HB_SCRIPT_MYANMAR},
        {u"עברית", HB_SCRIPT_HEBREW},   {u"عربي", HB_SCRIPT_ARABIC},
        {u"हिन्दी", HB_SCRIPT_DEVANAGARI}, {u"བོད་", HB_SCRIPT_TIBETAN},
        {u"한국어", HB_SCRIPT_HANGUL},  {u"!?", HB_SCRIPT_COMMON},
    };
    for (const auto &c : cases) {
        const Paragraph paragraph(c.text);
        ASSERT_EQ(paragraph.scriptRuns().size(), 1u) << utf8(c.text);
        EXPECT_EQ(hb_script_t(paragraph.scriptRuns().front().script), c.want) << utf8(c.text);
    }
}

// ---------------------------------------------------------------------------
// Many threads at once: each has its own iterators, so all agree with one.

TEST(TextAnalysis, ThreadsAnalyseAtOnceWithTheSameResults)
{
    const std::u16string texts[] = {kHebrewPrice, u"เล่นผ่านทางบลูทูธบนอุปกรณ์", u"តើលោកមកពីប្រទេសណា",
                                    u"你好，世界。", u"👨‍👩‍👧‍👦 ह्न"};
    std::vector<std::vector<LineBreak>> want;
    for (const std::u16string &text : texts)
        want.push_back(Paragraph(text).lineBreaks());
    std::vector<int> failures(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                for (std::size_t i = 0; i < std::size(texts); ++i) {
                    const Paragraph paragraph(texts[(i + t) % std::size(texts)]);
                    if (paragraph.lineBreaks() != want[(i + t) % std::size(texts)])
                        ++failures[t];
                    (void)paragraph.visualRuns(0, paragraph.text().size());
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (std::size_t t = 0; t < failures.size(); ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

} // namespace

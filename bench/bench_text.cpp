// Text drawing and measuring on their own, next to the time to fill the
// same bitmap once (the memory-bandwidth floor of a draw).

#include "graphics/graphics.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <string>

namespace {

using platform::Bitmap;
using platform::Rect;

// A body of `lines` lines of mixed Chinese and Latin text, some of them long
// enough to wrap in a card 400 pixels wide.
std::string body(int lines)
{
    std::string text;
    for (int i = 0; i < lines; ++i) {
        if (i > 0)
            text += "\r\n";
        text.append("第").append(std::to_string(i)).append("行：今天天气很好，我们去公园散步。");
        if (i % 3 == 0)
            text += " The quick brown fox jumps over the lazy dog, twice over, 再来一次！";
    }
    return text;
}

Bitmap bitmapOf(int width, int height)
{
    Bitmap bitmap;
    bitmap.setHeight(height);
    bitmap.setWidth(width);
    bitmap.canvas().font().setName("宋体");
    bitmap.canvas().font().setSize(10);
    bitmap.canvas().brush().style = platform::bsClear;
    return bitmap;
}

// Auto-fit measuring of a body, range(0) times the default length of 50
// lines. The time per line should stay flat as the body grows.
void BM_MeasureBody(benchmark::State &state)
{
    const std::string text = body(50 * int(state.range(0)));
    Bitmap bitmap = bitmapOf(1, 1);
    for (auto _ : state) {
        Rect rect{10, 62, 400, 0};
        benchmark::DoNotOptimize(platform::DrawTextA(bitmap.canvas(), text, rect,
                                                     platform::DT_CALCRECT | platform::DT_WORDBREAK));
    }
    state.SetItemsProcessed(state.iterations() * 50 * state.range(0));
}
BENCHMARK(BM_MeasureBody)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// A body of 50 lines in the scripts people write today (accented Latin,
// Greek, Cyrillic, kana, Hangul, Thai, Devanagari, Khmer, Arabic, Hebrew and
// emoji) among Chinese, so that most lines reach faces behind the Song
// faces: the time per line next to BM_MeasureBody's shows what the wider
// fallback costs.
void BM_MeasureScriptsBody(benchmark::State &state)
{
    static const char *const samples[] = {
        "Crème brûlée à la carte", "Καλημέρα κόσμε", "Привет, мир", "こんにちは、カタカナ",
        "안녕하세요 세계", "สวัสดีชาวโลก", "नमस्ते दुनिया", "សួស្តីពិភពលោក",
        "مرحبا بالعالم", "שלום עולם", "😀👍🏽👨‍👩‍👧🇨🇳",
    };
    std::string text;
    for (int i = 0; i < 50; ++i) {
        if (i > 0)
            text += "\r\n";
        text.append("第").append(std::to_string(i)).append("行：今天天气很好，")
            .append(samples[std::size_t(i) % std::size(samples)]);
    }
    Bitmap bitmap = bitmapOf(1, 1);
    for (auto _ : state) {
        Rect rect{10, 62, 400, 0};
        benchmark::DoNotOptimize(platform::DrawTextA(bitmap.canvas(), text, rect,
                                                     platform::DT_CALCRECT | platform::DT_WORDBREAK));
    }
    state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_MeasureScriptsBody)->Unit(benchmark::kMillisecond);

// The same body as one paragraph without line breaks: wrapping a single long
// paragraph must not grow faster than its length either.
void BM_MeasureOneParagraph(benchmark::State &state)
{
    const std::string lines = body(50 * int(state.range(0)));
    std::string text;
    text.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines.compare(i, 2, "\r\n") == 0) {
            text.push_back(' ');
            ++i;
        } else {
            text.push_back(lines[i]);
        }
    }
    Bitmap bitmap = bitmapOf(1, 1);
    for (auto _ : state) {
        Rect rect{10, 62, 400, 0};
        benchmark::DoNotOptimize(platform::DrawTextA(bitmap.canvas(), text, rect,
                                                     platform::DT_CALCRECT | platform::DT_WORDBREAK));
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}
BENCHMARK(BM_MeasureOneParagraph)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// A 5,000-line body drawn on a 4000 x 3000 card: only the lines in the box
// are painted, but every line is laid out for the returned height.
void BM_DrawLongBody(benchmark::State &state)
{
    const std::string text = body(5000);
    Bitmap bitmap = bitmapOf(4000, 3000);
    for (auto _ : state) {
        Rect rect{10, 62, 3990, 3000};
        benchmark::DoNotOptimize(
            platform::DrawTextA(bitmap.canvas(), text, rect, platform::DT_WORDBREAK));
    }
}
BENCHMARK(BM_DrawLongBody)->Unit(benchmark::kMillisecond);

// A nickname cut with an ellipsis, as on every card.
void BM_DrawEllipsizedLine(benchmark::State &state)
{
    const std::string text = "一个很长很长的昵称，长到放不下 with some Latin words in it";
    Bitmap bitmap = bitmapOf(400, 60);
    for (auto _ : state) {
        Rect rect{57, 5, 200, 60};
        benchmark::DoNotOptimize(
            platform::DrawTextA(bitmap.canvas(), text, rect, platform::DT_WORD_ELLIPSIS));
    }
}
BENCHMARK(BM_DrawEllipsizedLine)->Unit(benchmark::kMicrosecond);

// A signature of ten emoji as keyboards send them (with U+FE0F, skin tones,
// ZWJ sequences, a flag and a keycap) drawn on a line: the emoji runs'
// segmentation and the colour face's glyphs, whose widths the toolkit takes
// from their pictures.
void BM_DrawEmojiLine(benchmark::State &state)
{
    const std::string text = "签名😀❤️👍🏽👩‍❤️‍👨🏳️‍🌈🇨🇳1️⃣☺️🚀✨ end";
    Bitmap bitmap = bitmapOf(400, 60);
    for (auto _ : state) {
        Rect rect{57, 5, 400, 60};
        benchmark::DoNotOptimize(platform::DrawTextA(bitmap.canvas(), text, rect, 0));
    }
}
BENCHMARK(BM_DrawEmojiLine)->Unit(benchmark::kMicrosecond);

// The floor: filling the 4000 x 3000 bitmap once.
void BM_FillBitmap(benchmark::State &state)
{
    Bitmap bitmap = bitmapOf(4000, 3000);
    bitmap.canvas().brush().style = platform::bsSolid;
    for (auto _ : state) {
        bitmap.canvas().fillRect(Rect{0, 0, 4000, 3000});
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FillBitmap)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#include "graphics/text.h"

#include "text_engine.h"

#include "codec/errors.h"
#include "codec/memory.h"
#include "graphics/graphics.h"
#include "graphics/loaded_faces.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <utility>

namespace platform {

namespace {

// What laying out and drawing takes for one UTF-16 unit of a paragraph
// (its analysis, shaped glyphs and lines), with room to spare.
constexpr std::size_t kBytesPerUnit = 160;

int saturated(long long value) { return int(std::clamp<long long>(value, INT_MIN, INT_MAX)); }

// UTF-8 as UTF-16, invalid sequences as U+FFFD.
std::u16string toUtf16(std::string_view text)
{
    std::u16string out(text.size(), u'\0');
    int32_t length = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar *>(out.data()), int32_t(out.size()), &length,
                         text.data(), int32_t(text.size()), 0xFFFD, nullptr, &error);
    if (U_FAILURE(error))
        throw outOfResources();
    out.resize(std::size_t(length));
    return out;
}

std::string toUtf8(std::u16string_view text)
{
    std::string out(text.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), int32_t(out.size()), &length,
                       reinterpret_cast<const UChar *>(text.data()), int32_t(text.size()), 0xFFFD,
                       nullptr, &error);
    out.resize(U_SUCCESS(error) ? std::size_t(length) : 0);
    return out;
}

// Every character but CR and LF that would end a line elsewhere, and a
// tab, as a plain blank, one for one: positions stay those of the text.
void withBlanks(std::u16string &text)
{
    for (char16_t &c : text) {
        switch (c) {
        case u'\t':
        case u'\v':
        case u'\f':
        case 0x0085:
        case 0x2028:
        case 0x2029:
            c = u' ';
            break;
        default:
            break;
        }
    }
}

// Calls `visit(paragraph, original)` for each line of `text` as CR LF, a
// lone CR or a lone LF cut it, with its other separators as blanks
// (withBlanks) and as they are; a break at the very end starts no new line.
template <typename Visit>
void forEachParagraph(const std::u16string &text, Visit &&visit)
{
    std::size_t start = 0;
    const std::size_t size = text.size();
    while (start < size) {
        std::size_t end = start;
        while (end < size && text[end] != u'\r' && text[end] != u'\n')
            ++end;
        const std::u16string original = text.substr(start, end - start);
        std::u16string paragraph = original;
        withBlanks(paragraph);
        if (!visit(std::as_const(paragraph), original))
            return;
        if (end < size && text[end] == u'\r' && end + 1 < size && text[end + 1] == u'\n')
            ++end;
        start = end + 1;
    }
}

engine::Layout layoutFor(const Font &font, int boxWidth, unsigned format)
{
    // Before the layout finds its faces: fontconfig's first configuration
    // and match may happen here, on any thread's first text.
    requireHeadroom();
    const bool wrap = (format & DT_WORDBREAK) != 0;
    return engine::Layout(font.name(), std::max(1, pointsToPixels(font.size())), boxWidth, wrap,
                          (format & DT_WORD_ELLIPSIS) != 0);
}

// Room in memory for a paragraph of `units` before it is laid out.
void requireRoomFor(std::size_t units)
{
    if (units > 32768)
        requireHeadroom(kToolkitHeadroom + units * kBytesPerUnit);
}

// Runs `work`, a text's layout or drawing, with memory that runs out, or a
// face that fails to load, an error of the text ("Out of system
// resources"), after which the thread loads its faces afresh.
template <typename Work>
auto guarded(Work &&work)
{
    try {
        return work();
    } catch (const std::bad_alloc &) {
        engine::forgetThreadCaches();
        throw outOfResources();
    } catch (const Error &) {
        engine::forgetThreadCaches();
        throw;
    }
}

} // namespace

std::vector<DrawnGlyph> drawnGlyphs(const Font &font, std::string_view text)
{
    return guarded([&] {
        const engine::Layout layout = layoutFor(font, 0, 0);
        std::vector<DrawnGlyph> glyphs;
        std::u16string paragraph = toUtf16(text);
        withBlanks(paragraph);
        requireRoomFor(paragraph.size());
        for (const engine::Line &line : layout.paragraph(paragraph)) {
            for (const engine::Glyph &glyph : line.glyphs)
                glyphs.push_back({glyph.face->ref.family, glyph.index, engine::Layout::inked(glyph),
                                  glyph.face->ref.file, glyph.face->ref.index});
        }
        return glyphs;
    });
}

int lineHeight(const Font &font)
{
    return guarded([&] { return layoutFor(font, 0, 0).lineHeight(); });
}

std::vector<std::string> layoutLines(const Font &font, std::string_view text, int boxWidth,
                                     unsigned format)
{
    return guarded([&] {
        const engine::Layout layout = layoutFor(font, boxWidth, format);
        std::vector<std::string> lines;
        forEachParagraph(toUtf16(text), [&](const std::u16string &paragraph, const std::u16string &original) {
            if (paragraph.empty()) {
                lines.emplace_back();
                return true;
            }
            requireRoomFor(paragraph.size());
            for (const engine::Line &line : layout.paragraph(paragraph))
                lines.push_back(toUtf8(original.substr(line.start, line.end - line.start) + line.ellipsis));
            return true;
        });
        return lines;
    });
}

int DrawTextA(Canvas &canvas, std::string_view text, Rect &rect, unsigned format)
{
    if (text.empty()) {
        if (format & DT_CALCRECT) {
            rect.Right = rect.Left;
            rect.Bottom = rect.Top;
        }
        return 0;
    }
    return guarded([&] {
        // A scaled font lays the text out at its own size in the box as it
        // is at scale 1, and magnifies what it measures and draws.
        const double scale = canvas.font().scale();
        const long long boxWidth = 0LL + rect.Right - rect.Left;
        const engine::Layout layout = layoutFor(
            canvas.font(), saturated(scale == 1 ? boxWidth : std::llround(double(boxWidth) / scale)),
            format);
        const std::u16string string = toUtf16(text);
        const auto magnified = [scale](double length) {
            return std::ceil(scale == 1 ? length : length * scale);
        };

        if (format & DT_CALCRECT) {
            std::int64_t widest = 0;
            long long height = 0;
            forEachParagraph(string, [&](const std::u16string &paragraph, const std::u16string &) {
                requireRoomFor(paragraph.size());
                for (const engine::Line &line : layout.paragraph(paragraph)) {
                    widest = std::max<std::int64_t>(widest, line.width64);
                    height += line.height;
                }
                return true;
            });
            const int total = saturated(static_cast<long long>(magnified(double(height))));
            rect.Right = saturated(rect.Left + static_cast<long long>(magnified(double(widest) / 64.0)));
            rect.Bottom = saturated(0LL + rect.Top + total);
            return total;
        }

        Picture *image = canvas.pixels();
        engine::PixelView view;
        int clip[4] = {0, 0, 0, 0};
        if (image) {
            view.pixels = image->data();
            view.width = image->width();
            view.height = image->height();
            view.stride = image->stride();
            clip[0] = std::max(rect.Left, 0);
            clip[1] = std::max(rect.Top, 0);
            clip[2] = std::min(rect.Right, view.width);
            clip[3] = std::min(rect.Bottom, view.height);
        }
        const bool drawing = view.pixels && clip[0] < clip[2] && clip[1] < clip[3];
        const bool opaque = canvas.brush().style != bsClear;
        const std::uint32_t background = canvas.brush().color.resolve();
        const std::uint32_t colour = canvas.font().color().resolve();

        long long offset = 0;  // from the box's top, at scale 1
        forEachParagraph(string, [&](const std::u16string &paragraph, const std::u16string &) {
            requireRoomFor(paragraph.size());
            for (const engine::Line &line : layout.paragraph(paragraph)) {
                const double top = rect.Top + scale * double(offset);
                offset += line.height;
                if (!drawing || paragraph.empty())
                    continue;
                if (top >= clip[3] || top + scale * line.height <= clip[1])
                    continue;
                if (opaque) {
                    const double width = std::ceil(line.width64 / 64.0);
                    const double left = line.rightToLeft
                        ? rect.Left + scale * (layout.boxWidth() - width)
                        : rect.Left;
                    const int x0 = std::max(clip[0], int(std::floor(left)));
                    const int x1 = std::min(clip[2], int(std::ceil(left + scale * width)));
                    const int y0 = std::max(clip[1], int(std::floor(top)));
                    const int y1 = std::min(clip[3], int(std::ceil(top + scale * line.height)));
                    for (int y = y0; y < y1; ++y)
                        std::fill(view.pixels + std::ptrdiff_t(y) * view.stride + x0,
                                  view.pixels + std::ptrdiff_t(y) * view.stride + std::max(x0, x1),
                                  background);
                }
                layout.draw(line, view, rect.Left, top, scale, colour, clip);
            }
            return true;
        });
        return saturated(static_cast<long long>(magnified(double(offset))));
    });
}

} // namespace platform

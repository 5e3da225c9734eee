#include "text.h"

#include "fonts.h"
#include "graphics.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QString>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <vector>

namespace platform {

namespace {

constexpr QChar kEllipsis(0x2026);

// Shorter starts tried before giving up on a cut line (see elided()).
constexpr int kMaxCutAttempts = 16;

int saturated(long long value)
{
    return int(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// How one DrawTextA call lays out its text: the font, the line height, the
// box width and the mode.
class TextSetup {
public:
    TextSetup(const Font &font, int boxWidth, unsigned format)
        : font_(makeQFont(font)),
          boxWidth_(std::max(0, boxWidth)),
          wrap_((format & DT_WORDBREAK) != 0),
          ellipsis_(!wrap_ && (format & DT_WORD_ELLIPSIS) != 0)
    {
        const QFontMetricsF metrics(font_);
        ascent_ = metrics.ascent();
        lineHeight_ = int(std::ceil(metrics.ascent() + metrics.descent()));
        option_.setWrapMode(wrap_ ? QTextOption::WordWrap : QTextOption::NoWrap);
        option_.setTextDirection(Qt::LeftToRight);
        // An unwrapped line is as wide as all its characters, blanks at its
        // end included; wrapped lines hang their closing blanks past the box.
        if (!wrap_)
            option_.setFlags(QTextOption::IncludeTrailingSpaces);
    }

    qreal ascent() const { return ascent_; }
    int lineHeight() const { return lineHeight_; }
    int boxWidth() const { return boxWidth_; }
    bool ellipsis() const { return ellipsis_; }

    // Lays out `paragraph` (a text without line breaks) in `layout` and
    // returns the number of lines it makes (at least one).
    int layOut(QTextLayout &layout, const QString &paragraph) const
    {
        layout.setText(paragraph);
        layout.setFont(font_);
        layout.setTextOption(option_);
        layout.beginLayout();
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            // Without wrapping the width plays no part: the line takes all.
            line.setLineWidth(wrap_ ? boxWidth_ : 0);
        }
        layout.endLayout();
        return std::max(1, layout.lineCount());
    }

private:
    QFont font_;
    QTextOption option_;
    qreal ascent_ = 0;
    int lineHeight_ = 0;
    int boxWidth_ = 0;
    bool wrap_ = false;
    bool ellipsis_ = false;
};

// Calls `visit(paragraph)` for each line of `text` as its line breaks cut it:
// CR LF, a lone CR or a lone LF. A break at the very end of the text ends the
// last line and starts no new one; an empty text has no lines.
template <typename Visit>
void forEachParagraph(const QString &text, Visit &&visit)
{
    qsizetype start = 0;
    const qsizetype size = text.size();
    while (start < size) {
        qsizetype end = start;
        while (end < size && text[end] != u'\r' && text[end] != u'\n')
            ++end;
        if (!visit(text.sliced(start, end - start)))
            return;
        if (end < size && text[end] == u'\r' && end + 1 < size && text[end + 1] == u'\n')
            ++end;
        start = end + 1;
    }
}

qreal naturalWidth(const QString &text, const TextSetup &setup)
{
    QTextLayout layout;
    setup.layOut(layout, text);
    return layout.lineCount() > 0 ? layout.lineAt(0).naturalTextWidth() : 0;
}

// `paragraph`, laid out in `layout` on one line too wide for the box, cut at a
// character boundary and ended with an ellipsis so that it fits: the longest
// start that fits with the ellipsis, without the blanks it would end with.
// When not even one character fits, the ellipsis alone.
QString elided(const QString &paragraph, const QTextLayout &layout, const TextSetup &setup)
{
    const QTextLine line = layout.lineAt(0);
    const qreal room = setup.boxWidth() - naturalWidth(QString(kEllipsis), setup);

    // The ends of the paragraph's starts that stop at a character boundary.
    std::vector<int> boundaries;
    for (int pos = 0; pos < paragraph.size();) {
        const int next = layout.nextCursorPosition(pos);
        if (next <= pos)
            break;
        boundaries.push_back(next);
        pos = next;
    }
    // Left-to-right text grows to the right with every character, so the
    // ends of its starts can be searched by halving.
    auto fits = std::partition_point(boundaries.begin(), boundaries.end(), [&](int pos) {
        return line.cursorToX(pos) <= room;
    });
    int attempts = 0;
    for (auto it = fits; it != boundaries.begin() && attempts < kMaxCutAttempts; ++attempts) {
        --it;
        QString candidate = paragraph.first(*it);
        while (!candidate.isEmpty() && candidate.back().isSpace())
            candidate.chop(1);
        if (candidate.isEmpty())
            break;
        candidate += kEllipsis;
        // Shaping the shorter text anew can move it a little (kerning, joined
        // glyphs); check it whole, and step back a character when it grew.
        if (naturalWidth(candidate, setup) <= setup.boxWidth())
            return candidate;
    }
    return QString(kEllipsis);
}

} // namespace

int lineHeight(const Font &font)
{
    return TextSetup(font, 0, 0).lineHeight();
}

std::vector<std::string> layoutLines(const Font &font, std::string_view text, int boxWidth,
                                     unsigned format)
{
    const TextSetup setup(font, boxWidth, format);
    std::vector<std::string> lines;
    QTextLayout layout;
    forEachParagraph(QString::fromUtf8(text.data(), qsizetype(text.size())),
                     [&](const QString &paragraph) {
                         setup.layOut(layout, paragraph);
                         if (paragraph.isEmpty()) {
                             lines.emplace_back();
                         } else if (setup.ellipsis()
                                    && layout.lineAt(0).naturalTextWidth() > setup.boxWidth()) {
                             lines.push_back(elided(paragraph, layout, setup).toStdString());
                         } else {
                             for (int i = 0; i < layout.lineCount(); ++i) {
                                 const QTextLine line = layout.lineAt(i);
                                 lines.push_back(
                                     paragraph.sliced(line.textStart(), line.textLength())
                                         .toStdString());
                             }
                         }
                         return true;
                     });
    return lines;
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

    // A scaled font lays the text out at its own size in the box as it is at
    // scale 1, and magnifies what it measures and draws.
    const double scale = canvas.font().scale();
    const long long boxWidth = 0LL + rect.Right - rect.Left;
    const TextSetup setup(canvas.font(),
                          saturated(scale == 1 ? boxWidth : std::llround(double(boxWidth) / scale)),
                          format);
    const QString string = QString::fromUtf8(text.data(), qsizetype(text.size()));
    const int lineHeight = setup.lineHeight();
    const auto magnified = [scale](double length) {
        return std::ceil(scale == 1 ? length : length * scale);
    };
    QTextLayout layout;

    if (format & DT_CALCRECT) {
        qreal widest = 0;
        long long lines = 0;
        forEachParagraph(string, [&](const QString &paragraph) {
            lines += setup.layOut(layout, paragraph);
            for (int i = 0; i < layout.lineCount(); ++i)
                widest = std::max(widest, layout.lineAt(i).naturalTextWidth());
            return true;
        });
        const int height = saturated(static_cast<long long>(magnified(double(lines * lineHeight))));
        rect.Right = saturated(rect.Left + static_cast<long long>(magnified(widest)));
        rect.Bottom = saturated(0LL + rect.Top + height);
        return height;
    }

    QImage *image = canvas.pixels();
    // The box within the picture; empty when they do not meet.
    QRect clip;
    if (image) {
        const int left = std::max(rect.Left, 0);
        const int top = std::max(rect.Top, 0);
        const int right = std::min(rect.Right, image->width());
        const int bottom = std::min(rect.Bottom, image->height());
        if (left < right && top < bottom)
            clip = QRect(left, top, right - left, bottom - top);
    }

    std::optional<QPainter> painter;
    // Where lines are placed: the box's top left at scale 1, else the origin
    // of the painter's magnified coordinates, which starts there.
    qreal originX = rect.Left;
    qreal originY = rect.Top;
    if (!clip.isEmpty()) {
        painter.emplace(image);
        painter->setClipRect(clip);
        painter->setPen(QColor::fromRgb(canvas.font().color().resolve()));
        if (scale != 1) {
            painter->translate(rect.Left, rect.Top);
            painter->scale(scale, scale);
            originX = 0;
            originY = 0;
        }
    }
    const bool opaque = canvas.brush().style != bsClear;
    const QColor background = QColor::fromRgb(canvas.brush().color.resolve());

    // Draws one line whose top is at `top`, `width` pixels wide.
    const auto drawLine = [&](const QTextLine &line, qreal width, qreal top) {
        if (opaque) {
            painter->fillRect(QRectF(originX, top, std::ceil(width), lineHeight), background);
        }
        line.draw(&*painter, QPointF(originX, top + setup.ascent() - line.ascent()));
    };

    long long lines = 0;
    forEachParagraph(string, [&](const QString &paragraph) {
        const int count = setup.layOut(layout, paragraph);
        for (int i = 0; i < count && painter && !paragraph.isEmpty(); ++i) {
            const long long offset = (lines + i) * lineHeight;
            const double top = rect.Top + (scale == 1 ? double(offset) : scale * double(offset));
            if (top >= clip.top() + clip.height())
                break;
            if (top + (scale == 1 ? lineHeight : scale * lineHeight) <= clip.top())
                continue;
            const QTextLine line = layout.lineAt(i);
            if (setup.ellipsis() && line.naturalTextWidth() > setup.boxWidth()) {
                QTextLayout cut;
                setup.layOut(cut, elided(paragraph, layout, setup));
                drawLine(cut.lineAt(0), cut.lineAt(0).naturalTextWidth(), originY + qreal(offset));
            } else {
                drawLine(line, line.naturalTextWidth(), originY + qreal(offset));
            }
        }
        lines += count;
        return true;
    });
    return saturated(static_cast<long long>(magnified(double(lines * lineHeight))));
}

} // namespace platform

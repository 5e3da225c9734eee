#include "marks.h"

#include <QGlyphRun>
#include <QHash>
#include <QRawFont>


namespace platform {

namespace {

bool isCombiningMark(char32_t c)
{
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF)
        || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF)
        || (c >= 0xFE20 && c <= 0xFE2F);
}

// Faces behind the chosen ones that place Latin, Greek and Cyrillic marks
// on their bases.
const QStringList &markFaces()
{
    static const QStringList faces{QStringLiteral("DejaVu Sans"), QStringLiteral("DejaVu Serif"),
                                   QStringLiteral("Noto Sans"), QStringLiteral("Noto Serif")};
    return faces;
}

// One installed face, as far as marks go. Kept per thread: a raw font
// belongs to the thread that made it.
struct Face {
    QRawFont raw;  // invalid when the face is not installed
    QFont font;    // the face alone, without fallback
    QHash<QString, bool> places;  // clusters tried: whether it places their marks
};

Face &faceNamed(const QString &family)
{
    thread_local QHash<QString, Face> faces;
    auto it = faces.find(family);
    if (it == faces.end()) {
        QFont font;
        font.setFamilies({family});
        font.setPixelSize(32);
        font.setStyleStrategy(QFont::NoFontMerging);
        Face face;
        QRawFont raw = QRawFont::fromFont(font);
        if (raw.isValid() && raw.familyName().compare(family, Qt::CaseInsensitive) == 0) {
            face.raw = raw;
            face.font = font;
        }
        it = faces.insert(family, face);
    }
    return *it;
}

bool hasAll(const Face &face, QStringView cluster)
{
    if (!face.raw.isValid())
        return false;
    for (qsizetype i = 0; i < cluster.size();) {
        char32_t c = cluster[i].unicode();
        qsizetype length = 1;
        if (cluster[i].isHighSurrogate() && i + 1 < cluster.size() && cluster[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(cluster[i], cluster[i + 1]);
            length = 2;
        }
        if (!face.raw.supportsCharacter(c))
            return false;
        i += length;
    }
    return true;
}

// Whether `font` (one face, no fallback) places the marks of `cluster` on
// its base: shaped, each mark's ink is centred over the base's advance.
// A face without positioning for them (or with it for other scripts only)
// sets a mark after its base, or after the mark before it.
bool shapesOntoBase(const QFont &font, const QString &cluster)
{
    QTextLayout layout(cluster, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    if (!line.isValid())
        return false;
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.size() != 1 || runs.front().glyphIndexes().size() < 2)
        return runs.size() == 1;  // one glyph: the face has the cluster precomposed
    const QGlyphRun &run = runs.front();
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    const QRawFont raw = run.rawFont();
    const qreal left = positions.front().x();
    const qreal right = left + raw.advancesForGlyphIndexes({glyphs.front()}).value(0).x();
    const qreal slack = 0.1 * (right - left);
    for (qsizetype i = 1; i < glyphs.size(); ++i) {
        const QRectF ink = raw.boundingRect(glyphs[i]);
        if (ink.isEmpty())
            continue;
        const qreal centre = positions[i].x() + ink.center().x();
        if (centre < left - slack || centre > right + slack)
            return false;
    }
    return true;
}

bool placesMarks(Face &face, QStringView cluster)
{
    const QString key = cluster.toString();
    auto it = face.places.constFind(key);
    if (it == face.places.constEnd())
        it = face.places.insert(key, shapesOntoBase(face.font, key));
    return *it;
}

// The face for `cluster` (a base and its marks) among `families`, then the
// mark faces; empty when the first face that has the base does well.
QString faceFor(QStringView cluster, const QStringList &families)
{
    const QStringView base = cluster.first(cluster[0].isHighSurrogate() && cluster.size() > 1 ? 2 : 1);
    for (const QString &family : families) {
        Face &face = faceNamed(family);
        if (!hasAll(face, base))
            continue;
        if (hasAll(face, cluster) && placesMarks(face, cluster))
            return QString();
        break;
    }
    for (const QStringList *list : {&families, &markFaces()}) {
        for (const QString &family : *list) {
            Face &face = faceNamed(family);
            if (hasAll(face, cluster) && placesMarks(face, cluster))
                return family;
        }
    }
    return QString();
}

} // namespace

bool mayHaveCombiningMarks(QStringView text)
{
    for (const QChar c : text) {
        if (isCombiningMark(c.unicode()))
            return true;
    }
    return false;
}

QList<QTextLayout::FormatRange> markClusterFormats(QStringView text, const QFont &font)
{
    QList<QTextLayout::FormatRange> formats;
    const QStringList families = font.families();
    qsizetype i = 0;
    while (i < text.size()) {
        // A base: any character but a mark, with the marks after it.
        const qsizetype start = i;
        i += text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? 2 : 1;
        if (i >= text.size() || !isCombiningMark(text[i].unicode()))
            continue;
        while (i < text.size() && isCombiningMark(text[i].unicode()))
            ++i;
        if (isCombiningMark(text[start].unicode()))
            continue;  // marks with no base
        const QString face = faceFor(text.sliced(start, i - start), families);
        if (face.isEmpty())
            continue;
        if (!formats.isEmpty() && formats.back().start + formats.back().length == start
            && formats.back().format.fontFamilies().toStringList().value(0) == face) {
            formats.back().length = int(i - formats.back().start);
            continue;
        }
        QTextLayout::FormatRange range;
        range.start = int(start);
        range.length = int(i - start);
        QFont clusterFont = font;
        QStringList clusterFamilies = families;
        clusterFamilies.removeAll(face);
        clusterFamilies.prepend(face);
        clusterFont.setFamilies(clusterFamilies);
        range.format.setFont(clusterFont);
        formats.append(range);
    }
    return formats;
}

} // namespace platform

#include "desktop/qt_fonts.h"

#include "graphics/fonts.h"
#include "graphics/graphics.h"

#include <QFont>
#include <QHash>
#include <QString>
#include <QStringList>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace {

QString fromUtf8(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The desktop's fontconfig files may turn anti-aliasing off or force the
// auto-hinter on for every face, and Qt takes both from them whatever a QFont
// asks for. A rule of the program's own, applied after the desktop's, sets
// both back, so that a text looks the same on every desktop. Texts drawn
// without anti-aliasing on purpose (qtScreenFontForFace) are not affected:
// Qt does not consult fontconfig for them.
void pinRenderingSettings()
{
    static std::once_flag once;
    std::call_once(once, [] {
        static const char rules[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <match target="font">
    <edit name="antialias" mode="assign"><bool>true</bool></edit>
    <edit name="autohint" mode="assign"><bool>false</bool></edit>
  </match>
</fontconfig>
)";
        FcConfigParseAndLoadFromMemory(FcConfigGetCurrent(),
                                       reinterpret_cast<const FcChar8 *>(rules), FcFalse);
    });
}

// The families of `face` as Qt takes them, found once for each face name.
QStringList familiesOf(std::string_view face)
{
    static std::mutex mutex;
    static QHash<QString, QStringList> cache;
    const QString key = fromUtf8(face);
    std::lock_guard lock(mutex);
    auto it = cache.constFind(key);
    if (it == cache.constEnd()) {
        QStringList families;
        for (const std::string &family : fontFamiliesForFace(face))
            families << fromUtf8(family);
        it = cache.insert(key, families);
    }
    return *it;
}

} // namespace

QFont qtFontForFace(std::string_view face, int pixelHeight)
{
    pinRenderingSettings();
    // Qt finds a font's engines once for each QFont made, under one lock
    // for every thread of the program; a font made anew for each line of
    // text pays that search each time. So each thread keeps the fonts it
    // has made (a few faces and sizes; dropped all at once should a session
    // use very many).
    constexpr qsizetype kMaxKept = 64;
    thread_local QHash<std::pair<QString, int>, QFont> made;
    const std::pair<QString, int> key{fromUtf8(face), std::max(1, pixelHeight)};
    if (const auto it = made.constFind(key); it != made.constEnd())
        return *it;
    if (made.size() >= kMaxKept)
        made.clear();

    QFont font;
    font.setFamilies(familiesOf(face));
    font.setPixelSize(std::max(1, pixelHeight));
    font.setWeight(QFont::Normal);
    font.setStyle(QFont::StyleNormal);
    font.setUnderline(false);
    font.setStrikeOut(false);
    // Fully hinted outlines: at 12 to 15 pixels the Song face's thin strokes,
    // left unhinted, straddle two pixels and never reach their colour.
    // Naming the hinting and grey anti-aliasing here, rather than taking the
    // desktop's fontconfig choices, keeps texts the same on every desktop;
    // colour fringes from sub-pixel anti-aliasing would also be wrong on a
    // picture that is shown on any screen.
    font.setHintingPreference(QFont::PreferFullHinting);
    font.setStyleStrategy(QFont::NoSubpixelAntialias);
    made.insert(key, font);
    return font;
}

QFont qtScreenFontForFace(std::string_view face, int pixelHeight)
{
    QFont font = qtFontForFace(face, pixelHeight);
    font.setStyleStrategy(QFont::StyleStrategy(QFont::NoAntialias | QFont::NoSubpixelAntialias));
    return font;
}

QFont emojiFontFor(const QFont &font)
{
    const std::string face = colourEmojiFace();
    if (face.empty())
        return font;
    QFont emoji = font;
    emoji.setFamilies({fromUtf8(face)});
    return emoji;
}

QFont textPresentationFontFor(const QFont &font)
{
    QFont text = font;
    QStringList families = font.families();
    const std::string face = colourEmojiFace();
    if (!face.empty())
        families.removeAll(fromUtf8(face));
    text.setFamilies(families);
    return text;
}

QFont makeQFont(const Font &font)
{
    return qtFontForFace(font.name(), pointsToPixels(font.size()));
}

} // namespace platform

#include "graphics/fonts.h"

#include "faces.h"

#include "graphics/graphics.h"
#include "codec/errors.h"
#include "codec/memory.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QHash>
#include <QRawFont>
#include <QString>

#include <fontconfig/fontconfig.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Installed Song/Ming faces, best first; "宋体" and its kin stand for them.
const QStringList &songFaces()
{
    static const QStringList faces{QStringLiteral("Noto Serif CJK SC"),
                                   QStringLiteral("AR PL UMing CN")};
    return faces;
}

// Faces put behind every font for the characters it lacks. Chinese Windows
// links the Song face to every font in the same way; "AR PL SungtiL GB" covers
// the few GB2312 symbols the others miss (U+FFE3 FULLWIDTH MACRON). The colour
// emoji face comes next so that an emoji is drawn in colour rather than by a
// text face that happens to hold a black-and-white copy of it. Behind these,
// Qt asks fontconfig for any installed face that has the character.
const QStringList &fallbackFaces()
{
    static const QStringList faces = songFaces()
        + QStringList{QStringLiteral("AR PL SungtiL GB"), QStringLiteral("Noto Color Emoji")};
    return faces;
}

// The face "MS Sans Serif" stands for: the face fontconfig long chose for
// "sans-serif" here, named so that a newly installed face fontconfig prefers
// does not change every card in the default face.
const QString &defaultSansFace()
{
    static const QString face = QStringLiteral("DejaVu Sans");
    return face;
}

// Whether `face`, a real family name (not an alias such as "serif"), is
// among the `installed` families. QFontDatabase::hasFamily would first run the
// name through fontconfig's substitution rules, about a quarter of a
// millisecond a call, only to look it up in the same list.
bool isInstalled(const QStringList &installed, const QString &face)
{
    return installed.contains(face, Qt::CaseInsensitive);
}

bool isSongAlias(const QString &face)
{
    static const std::array<QString, 4> aliases{QStringLiteral("宋体"), QStringLiteral("SimSun"),
                                                QStringLiteral("新宋体"), QStringLiteral("NSimSun")};
    return std::any_of(aliases.begin(), aliases.end(), [&](const QString &alias) {
        return face.compare(alias, Qt::CaseInsensitive) == 0;
    });
}

// The installed family fontconfig picks for `face`.
QString resolvedFamily(const QString &face)
{
    if (QFontDatabase::hasFamily(face))
        return face;
    QFont font(face);
    return QFontInfo(font).family();
}

QStringList computeFamilies(const QString &face)
{
    const QStringList installed = QFontDatabase::families();
    QStringList families;
    if (isSongAlias(face)) {
        for (const QString &song : songFaces()) {
            if (isInstalled(installed, song))
                families << song;
        }
    }
    if (families.isEmpty()) {
        const bool isDefault = face.isEmpty()
            || face.compare(QLatin1StringView(kDefaultFace.data(), qsizetype(kDefaultFace.size())),
                            Qt::CaseInsensitive) == 0;
        if (isDefault && isInstalled(installed, defaultSansFace()))
            families << defaultSansFace();
        else
            families << resolvedFamily(isDefault ? QStringLiteral("sans-serif") : face);
    }
    for (const QString &fallback : fallbackFaces()) {
        if (isInstalled(installed, fallback) && !families.contains(fallback, Qt::CaseInsensitive))
            families << fallback;
    }
    return families;
}

// Converts single characters to code page 936; one per thread, as iconv
// descriptors keep state.
class CodePage936 {
public:
    CodePage936() : cd_(iconv_open("CP936", "UTF-8")) {}
    ~CodePage936()
    {
        if (cd_ != invalid())
            iconv_close(cd_);
    }
    CodePage936(const CodePage936 &) = delete;
    CodePage936 &operator=(const CodePage936 &) = delete;

    // Bytes that the UTF-8 character `utf8` takes in code page 936, or 4 (its
    // GB18030 form) when it has none there.
    std::size_t bytesFor(const QByteArray &utf8)
    {
        if (utf8.size() == 1)
            return 1;
        if (cd_ == invalid())
            return 4;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        QByteArray in = utf8;
        char *inPtr = in.data();
        std::size_t inLeft = std::size_t(in.size());
        std::array<char, 8> out{};
        char *outPtr = out.data();
        std::size_t outLeft = out.size();
        if (iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft) == std::size_t(-1) || inLeft != 0)
            return 4;
        return out.size() - outLeft;
    }

private:
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }

    iconv_t cd_;
};

} // namespace

QStringList fontFamiliesForFace(std::string_view face)
{
    static std::mutex mutex;
    static QHash<QString, QStringList> cache;

    const QString key = QString::fromUtf8(face.data(), qsizetype(face.size()));
    std::lock_guard lock(mutex);
    auto it = cache.constFind(key);
    if (it == cache.constEnd())
        it = cache.insert(key, computeFamilies(key));
    return *it;
}

// The desktop's fontconfig files may turn anti-aliasing off or force the
// auto-hinter on for every face, and Qt takes both from them whatever a QFont
// asks for. A rule of the program's own, applied after the desktop's, sets
// both back, so that a card looks the same on every desktop. Texts drawn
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

QFont qtFontForFace(std::string_view face, int pixelHeight)
{
    pinRenderingSettings();
    // Qt finds a font's engines once for each QFont made, under one lock
    // for every thread of the program; a font made anew for each line of
    // text pays that search each time and makes the threads that draw cards
    // wait on each other. So each thread keeps the fonts it has made (a few
    // faces and sizes; dropped all at once should a session use very many).
    constexpr qsizetype kMaxKept = 64;
    thread_local QHash<std::pair<QString, int>, QFont> made;
    const std::pair<QString, int> key{QString::fromUtf8(face.data(), qsizetype(face.size())),
                                      std::max(1, pixelHeight)};
    if (const auto it = made.constFind(key); it != made.constEnd())
        return *it;
    if (made.size() >= kMaxKept)
        made.clear();

    QFont font;
    font.setFamilies(fontFamiliesForFace(face));
    font.setPixelSize(std::max(1, pixelHeight));
    font.setWeight(QFont::Normal);
    font.setStyle(QFont::StyleNormal);
    font.setUnderline(false);
    font.setStrikeOut(false);
    // Fully hinted outlines: at 12 to 15 pixels the Song face's thin strokes,
    // left unhinted, straddle two pixels and never reach their colour (a grey
    // line drawn barely darker than the band behind it). Naming the hinting
    // and grey anti-aliasing here, rather than taking the desktop's
    // fontconfig choices, keeps a card's pixels the same on every desktop;
    // colour fringes from sub-pixel anti-aliasing would also be wrong on a
    // saved picture that is shown on any screen.
    font.setHintingPreference(QFont::PreferFullHinting);
    font.setStyleStrategy(QFont::NoSubpixelAntialias);
    made.insert(key, font);
    return font;
}

QString colourEmojiFace()
{
    static const QString face = [] {
        const QString emoji = QStringLiteral("Noto Color Emoji");
        return isInstalled(QFontDatabase::families(), emoji) ? emoji : QString();
    }();
    return face;
}

QFont emojiFontFor(const QFont &font)
{
    const QString face = colourEmojiFace();
    if (face.isEmpty())
        return font;
    QFont emoji = font;
    emoji.setFamilies({face});
    return emoji;
}

QFont textPresentationFontFor(const QFont &font)
{
    QFont text = font;
    QStringList families = font.families();
    const QString face = colourEmojiFace();
    if (!face.isEmpty())
        families.removeAll(face);
    text.setFamilies(families);
    return text;
}

namespace {

// The character heights, in pixels, of the one-bit bitmap strikes in
// `table`, a face's EBLC table (its embedded bitmaps), or none. The table
// starts with its version and the number of strikes (4 bytes each); then
// come the strikes' records, 48 bytes each, whose bytes 45 and 46 are the
// strike's vertical pixels per em and its bits per pixel.
std::vector<int> bitmapStrikes(const QByteArray &table)
{
    constexpr qsizetype kHeader = 8;
    constexpr qsizetype kRecord = 48;
    if (table.size() < kHeader)
        return {};
    const auto byte = [&](qsizetype at) { return int(quint8(table[at])); };
    const quint32 count = quint32(byte(4)) << 24 | quint32(byte(5)) << 16
        | quint32(byte(6)) << 8 | quint32(byte(7));
    std::vector<int> heights;
    for (quint32 i = 0; i < count && kHeader + qsizetype(i + 1) * kRecord <= table.size(); ++i) {
        const qsizetype record = kHeader + qsizetype(i) * kRecord;
        if (byte(record + 46) == 1)
            heights.push_back(byte(record + 45));
    }
    return heights;
}

// What this thread knows of a face's bitmaps: its strikes, read once, and,
// for a face that has some, which characters it has, looked up once each
// (the face's character map is asked for every character of every text
// laid out in it).
class BitmapFace {
public:
    // The face `family` as this thread knows it, read now if not yet.
    static BitmapFace &of(const QString &family)
    {
        thread_local QHash<QString, std::shared_ptr<BitmapFace>> faces;
        // Asked for each character of a text: the face asked for last is
        // found without hashing its name.
        thread_local QString lastFamily;
        thread_local BitmapFace *last = nullptr;
        if (last && family == lastFamily)
            return *last;
        if (const auto found = faces.constFind(family); found != faces.cend()) {
            lastFamily = family;
            last = found->get();
            return *last;
        }
        auto face = std::make_shared<BitmapFace>(family);
        // Under a memory limit the face's table may not have been read:
        // no strikes are asked for again next time rather than kept.
        if (face->strikes_.empty() && memoryIsLimited()) {
            thread_local std::shared_ptr<BitmapFace> unkept;
            unkept = std::move(face);
            return *unkept;
        }
        return **faces.insert(family, std::move(face));
    }

    explicit BitmapFace(const QString &family)
    {
        QFont font;
        font.setFamilies({family});
        font.setPixelSize(16);
        font.setStyleStrategy(QFont::NoFontMerging);
        face_ = QRawFont::fromFont(font);
        if (!face_.isValid()) {
            // An installed face that could not be opened, for want of
            // memory: its text is not to be drawn in other glyphs than its
            // own.
            if (memoryIsLimited() && QFontDatabase::hasFamily(family))
                throw outOfResources();
            return;
        }
        if (face_.familyName().compare(family, Qt::CaseInsensitive) == 0)
            strikes_ = bitmapStrikes(face_.fontTable("EBLC"));
        if (!strikes_.empty())
            known_.assign(0x10000, kUnknown);
    }

    bool hasStrike(int pixelHeight) const
    {
        return std::find(strikes_.begin(), strikes_.end(), pixelHeight) != strikes_.end();
    }

    bool has(char32_t c)
    {
        if (c >= known_.size())
            return face_.supportsCharacter(c);
        std::uint8_t &known = known_[c];
        if (known == kUnknown)
            known = face_.supportsCharacter(c) ? kHas : kLacks;
        return known == kHas;
    }

private:
    static constexpr std::uint8_t kUnknown = 0;
    static constexpr std::uint8_t kHas = 1;
    static constexpr std::uint8_t kLacks = 2;

    QRawFont face_;
    std::vector<int> strikes_;
    // The Basic Multilingual Plane; characters beyond it are asked each time.
    std::vector<std::uint8_t> known_;
};

} // namespace

bool hasBitmapsAt(const QString &family, int pixelHeight)
{
    return !family.isEmpty() && BitmapFace::of(family).hasStrike(pixelHeight);
}

bool bitmapFaceHas(const QString &family, char32_t c)
{
    return BitmapFace::of(family).has(c);
}

QFont qtScreenFontForFace(std::string_view face, int pixelHeight)
{
    QFont font = qtFontForFace(face, pixelHeight);
    font.setStyleStrategy(QFont::StyleStrategy(QFont::NoAntialias | QFont::NoSubpixelAntialias));
    return font;
}

QFont makeQFont(const Font &font)
{
    return qtFontForFace(font.name(), pointsToPixels(font.size()));
}

std::string cutToCodePage936(std::string_view face, std::size_t maxBytes)
{
    thread_local CodePage936 codePage;

    const QString text = QString::fromUtf8(face.data(), qsizetype(face.size()));
    std::string kept;
    std::size_t bytes = 0;
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype length = text[i].isHighSurrogate() && i + 1 < text.size()
                && text[i + 1].isLowSurrogate()
            ? 2
            : 1;
        const QByteArray utf8 = text.sliced(i, length).toUtf8();
        bytes += codePage.bytesFor(utf8);
        if (bytes > maxBytes)
            break;
        kept.append(utf8.constData(), std::size_t(utf8.size()));
        i += length;
    }
    return kept;
}

std::string fontFileFace(const std::string &given) { return faces::fontFileFace(given); }

void Font::setName(std::string_view face)
{
    name_ = cutToCodePage936(face, 31);
}

} // namespace platform

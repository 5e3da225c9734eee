#include "graphics/loaded_faces.h"

#include "codec/errors.h"
#include "codec/memory.h"

#include <QFontDatabase>
#include <QHash>
#include <QString>
#include <QStringList>

#include <private/qfont_p.h>
#include <private/qfontengine_p.h>
#include <private/qtextengine_p.h>

#include <array>
#include <cstddef>
#include <utility>

namespace platform {

namespace {

// Set when a face of this thread failed, until its fonts have dropped their
// faces.
thread_local bool facesFailed = false;
// Whether memory is limited, as read before the thread's last text: 1 or
// 0, or -1 before its first.
thread_local int memoryLimited = -1;

// Whether `family` is the name of an installed family, rather than an alias
// or another name that the toolkit resolves to a family. Kept per thread for
// the few names a thread's fonts ask for first that are not their face's.
bool isInstalledFamily(const QString &family)
{
    constexpr qsizetype kMaxKept = 64;
    thread_local QHash<QString, bool> known;
    auto it = known.constFind(family);
    if (it == known.constEnd()) {
        if (known.size() >= kMaxKept)
            known.clear();
        it = known.insert(family, QFontDatabase::families().contains(family, Qt::CaseInsensitive));
    }
    return *it;
}

// Whether `engine`, loaded for the family `asked`, is a face of it. A face
// that could not be loaded is an empty box, or a face of another family
// (the toolkit looks for one that has the characters of the family asked
// for). A name that the toolkit resolves to another family (an alias such
// as "Sans") cannot be told from a failure this way: only an installed
// family's name must give a face of its own.
bool isFaceOf(const QFontEngine *engine, const QString &asked)
{
    if (engine == nullptr || engine->type() == QFontEngine::Box)
        return false;
    return engine->fontDef.families.value(0).compare(asked, Qt::CaseInsensitive) == 0
        || asked.isEmpty() || !isInstalledFamily(asked);
}

// The writing system of `script` when the toolkit takes a face for it only
// if the face shapes it (its OpenType tables name the script): a face of a
// font's first family that does not is passed over for the next family
// that does. Any for the other scripts, whose first family is always taken.
QFontDatabase::WritingSystem shapedWritingSystem(int script)
{
    switch (script) {
    case QChar::Script_Syriac: return QFontDatabase::Syriac;
    case QChar::Script_Thaana: return QFontDatabase::Thaana;
    case QChar::Script_Devanagari: return QFontDatabase::Devanagari;
    case QChar::Script_Bengali: return QFontDatabase::Bengali;
    case QChar::Script_Gurmukhi: return QFontDatabase::Gurmukhi;
    case QChar::Script_Gujarati: return QFontDatabase::Gujarati;
    case QChar::Script_Oriya: return QFontDatabase::Oriya;
    case QChar::Script_Tamil: return QFontDatabase::Tamil;
    case QChar::Script_Telugu: return QFontDatabase::Telugu;
    case QChar::Script_Kannada: return QFontDatabase::Kannada;
    case QChar::Script_Malayalam: return QFontDatabase::Malayalam;
    case QChar::Script_Sinhala: return QFontDatabase::Sinhala;
    case QChar::Script_Khmer: return QFontDatabase::Khmer;
    case QChar::Script_Nko: return QFontDatabase::Nko;
    default: return QFontDatabase::Any;
    }
}

// Whether the installed family `family` covers `system`. Kept per thread.
bool writes(const QString &family, QFontDatabase::WritingSystem system)
{
    constexpr qsizetype kMaxKept = 256;
    thread_local QHash<std::pair<QString, int>, bool> known;
    const std::pair<QString, int> key{family, int(system)};
    auto it = known.constFind(key);
    if (it == known.constEnd()) {
        if (known.size() >= kMaxKept)
            known.clear();
        it = known.insert(key, QFontDatabase::writingSystems(family).contains(system));
    }
    return *it;
}

// Whether `first`, the first face of an item of script `script` in a font
// of the families `asked`, is the one the toolkit takes when every face
// loads: the first family's, or for a script that only faces shaping it
// take, the first family's that covers it (or another, when none does).
bool isFirstFace(const QFontEngine *first, const QStringList &asked, int script)
{
    const QString family = first->fontDef.families.value(0);
    const QFontDatabase::WritingSystem system = shapedWritingSystem(script);
    if (system == QFontDatabase::Any)
        return isFaceOf(first, asked.value(0));
    for (const QString &before : asked) {
        if (before.compare(family, Qt::CaseInsensitive) == 0)
            return true;
        if (isInstalledFamily(before) && writes(before, system))
            return false;  // a family before it would have been taken
    }
    return true;
}

// Whether `multi`'s list of faces behind its first holds a family that is
// none of its font's own (`layoutFamilies`, the layout's font's, settle it
// mostly; else `itemFont` makes the item's font) when other families are
// installed: the system's list of faces for its script and first family, a
// long one, was had. When fontconfig has no room to make it the list is
// empty, and the toolkit keeps that answer for every font and thread after
// (characters that no family of the font has are then drawn as boxes).
template <typename ItemFont>
bool hasSystemFallbacks(const QFontEngineMulti *multi, const QStringList &layoutFamilies,
                        ItemFont &&itemFont)
{
    // The system's list comes last: its last family settles it at once.
    const int count = multi->fallbackFamilyCount();
    if (count > 0 && !layoutFamilies.contains(multi->fallbackFamilyAt(count - 1), Qt::CaseInsensitive))
        return true;
    const QStringList own = itemFont().families();
    for (int i = 0; i < count; ++i) {
        if (!own.contains(multi->fallbackFamilyAt(i), Qt::CaseInsensitive))
            return true;
    }
    thread_local const qsizetype installed = QFontDatabase::families().size();
    return installed <= own.size();
}

// Whether `engine` (an item's: a face with the faces behind it, or a face
// alone) holds the faces its font asks for: first the face of its first
// family (see isFirstFace; `layoutFamilies` are the layout's font's, and
// `itemFont` makes the item's own font only when needed); behind it, for
// each face that a character needed, the family named for that place.
template <typename ItemFont>
bool facesLoaded(const QFontEngine *engine, const QStringList &layoutFamilies, int script,
                 ItemFont &&itemFont)
{
    const QFontEngine *first = engine;
    if (engine->type() == QFontEngine::Multi) {
        const auto *multi = static_cast<const QFontEngineMulti *>(engine);
        // A face behind the first is loaded when a character needs it and
        // kept, failed or not, for as long as the font is.
        for (int i = 1; i <= multi->fallbackFamilyCount(); ++i) {
            const QFontEngine *fallback = multi->engine(i);
            if (fallback != nullptr && !isFaceOf(fallback, multi->fallbackFamilyAt(i - 1)))
                return false;
        }
        if (!hasSystemFallbacks(multi, layoutFamilies, itemFont))
            return false;
        first = multi->engine(0);
    }
    if (first == nullptr || first->type() == QFontEngine::Box)
        return false;
    if (first->fontDef.families.value(0).compare(layoutFamilies.value(0), Qt::CaseInsensitive) == 0)
        return true;
    // An item in a font of its own (emoji, marks, an ellipsis), or of a
    // script the first family does not shape.
    return isFirstFace(first, itemFont().families(), script);
}

} // namespace

void requireLoadedFaces(const QTextLayout &layout)
{
    // A face's file is mapped read-only: only an address-space limit or
    // strict accounts of committed memory refuse the mapping. Without them
    // the check, about 2% of laying out a line of many scripts, is left out.
    if (memoryLimited < 0)
        memoryLimited = memoryIsLimited() ? 1 : 0;
    if (memoryLimited == 0)
        return;
    const QTextEngine *text = layout.engine();
    if (text == nullptr || text->layoutData == nullptr)
        return;
    const QStringList families = text->fnt.families();
    // Items come in runs of a few engines (one for each script and font):
    // each is looked at once.
    std::array<const QFontEngine *, 8> seen{};
    std::size_t seenCount = 0;
    std::size_t next = 0;
    for (const QScriptItem &item : text->layoutData->items) {
        const QFontEngine *engine = text->fontEngine(item);
        if (engine == nullptr)
            continue;
        bool known = false;
        for (std::size_t i = 0; i < seenCount && !known; ++i)
            known = seen[i] == engine;
        if (known)
            continue;
        if (!facesLoaded(engine, families, int(item.analysis.script),
                         [&] { return text->font(item); })) {
            facesFailed = true;
            throw outOfResources();
        }
        seen[next] = engine;
        next = (next + 1) % seen.size();
        if (seenCount < seen.size())
            ++seenCount;
    }
}

void prepareFaceChecks()
{
    // Once for a text rather than for each of its paragraphs: a system call
    // for each would cost about 1% of measuring a body of fifty lines.
    memoryLimited = memoryIsLimited() ? 1 : 0;
    if (facesFailed)
        forgetLoadedFaces();
}

void forgetLoadedFaces()
{
    facesFailed = false;
    // The thread's cache holds every engine its fonts have found, the
    // multi-face ones with their boxes among them; clearing it takes them
    // from the fonts too, which find them again on their next use.
    QFontCache::instance()->clear();
}

} // namespace platform

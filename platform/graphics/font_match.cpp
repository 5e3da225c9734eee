/*
 * Asks fontconfig's current configuration which families are installed and which one it matches
 * for a face name. Both queries call FcInit themselves, so they don't depend on
 * loadFontConfiguration having run; that one throws when loading fails, while they return an empty
 * result. Fontconfig objects sit in unique_ptrs with the deleters below, and names are copied out
 * before these free them.
 */
#include "graphics/font_match.h"

#include "codec/errors.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>

namespace platform {

namespace {

struct PatternFree {
    void operator()(FcPattern *p) const { FcPatternDestroy(p); }
};
struct ObjectSetFree {
    void operator()(FcObjectSet *s) const { FcObjectSetDestroy(s); }
};
struct FontSetFree {
    void operator()(FcFontSet *s) const { FcFontSetDestroy(s); }
};

const FcChar8 *bytes(const std::string &s) { return reinterpret_cast<const FcChar8 *>(s.c_str()); }

} // namespace

void loadFontConfiguration()
{
    if (!FcInit())
        throw outOfResources();
    FcConfigSetRescanInterval(nullptr, 0);
}

std::vector<std::string> installedFamilies()
{
    std::vector<std::string> families;
    if (!FcInit())
        return families;
    const std::unique_ptr<FcPattern, PatternFree> any(FcPatternCreate());
    const std::unique_ptr<FcObjectSet, ObjectSetFree> family(FcObjectSetBuild(FC_FAMILY, nullptr));
    if (!any || !family)
        return families;
    const std::unique_ptr<FcFontSet, FontSetFree> fonts(FcFontList(nullptr, any.get(), family.get()));
    if (!fonts)
        return families;
    for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8 *name = nullptr;
        // Index n steps through one font's family names until fontconfig finds none at that index.
        for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n)
            families.emplace_back(reinterpret_cast<const char *>(name));
    }
    // std::unique drops only adjacent duplicates, so sorting comes first: B, A, B becomes A, B, B,
    // then A, B.
    std::sort(families.begin(), families.end());
    families.erase(std::unique(families.begin(), families.end()), families.end());
    return families;
}

std::string matchedFamily(std::string_view face)
{
    if (!FcInit())
        return {};
    // A string_view need not end in a null, which fontconfig's strings require.
    const std::string name(face);
    const std::unique_ptr<FcPattern, PatternFree> pattern(FcPatternCreate());
    if (!pattern || !FcPatternAddString(pattern.get(), FC_FAMILY, bytes(name)))
        return {};
    // FcFontMatch expects both substitutions to have been applied to the pattern already.
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    const std::unique_ptr<FcPattern, PatternFree> match(FcFontMatch(nullptr, pattern.get(), &result));
    FcChar8 *family = nullptr;
    if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch)
        return {};
    return reinterpret_cast<const char *>(family);
}

} // namespace platform

// Prints, for each bitmap strike of a face, how many of its glyphs the
// strike audit sets aside (to be drawn from their outlines), by Unicode
// block, and for blocks with few of them the characters themselves.
//
//   set-aside-by-block FACE
//
// FACE is a font file, FILE#N for the N-th face of a collection, or a face
// name that fontconfig matches ("AR PL UMing CN").

#include "strike_audit.h"

#include <fontconfig/fontconfig.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

struct FaceFile {
    std::string path;
    int index = 0;
};

FaceFile locate(const std::string &face)
{
    const std::size_t hash = face.rfind('#');
    if (face.find('/') != std::string::npos) {
        if (hash != std::string::npos)
            return {face.substr(0, hash), std::atoi(face.c_str() + hash + 1)};
        return {face, 0};
    }
    FaceFile found;
    FcPattern *pattern = FcNameParse(reinterpret_cast<const FcChar8 *>(face.c_str()));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern *match = FcFontMatch(nullptr, pattern, &result)) {
        FcChar8 *file = nullptr;
        if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch)
            found.path = reinterpret_cast<const char *>(file);
        FcPatternGetInteger(match, FC_INDEX, 0, &found.index);
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return found;
}

std::string utf8(char32_t c)
{
    std::array<std::uint8_t, U8_MAX_LENGTH> bytes{};
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes.data(), length, c);
    return std::string(bytes.begin(), bytes.begin() + length);
}

std::string blockName(char32_t c)
{
    const auto block = UBlockCode(u_getIntPropertyValue(UChar32(c), UCHAR_BLOCK));
    const char *name = u_getPropertyValueName(UCHAR_BLOCK, block, U_LONG_PROPERTY_NAME);
    std::string text = name ? name : "?";
    for (char &ch : text)
        if (ch == '_')
            ch = ' ';
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FACE (a font file, FILE#N, or a face name)\n", argv[0]);
        return 2;
    }
    const FaceFile file = locate(argv[1]);
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (file.path.empty() || FT_Init_FreeType(&library) != 0
        || FT_New_Face(library, file.path.c_str(), file.index, &face) != 0) {
        std::fprintf(stderr, "%s: cannot open the face \"%s\"\n", argv[0], argv[1]);
        return 1;
    }

    // Each glyph counts once, in the block of the first character that maps
    // to it.
    std::map<unsigned, char32_t> characterOf;
    FT_UInt index = 0;
    for (FT_ULong c = FT_Get_First_Char(face, &index); index != 0; c = FT_Get_Next_Char(face, c, &index))
        characterOf.emplace(index, char32_t(c));

    const std::vector<int> strikes = platform::bitmapStrikeSizes(face);
    std::printf("%s %s (%s#%d): %ld glyphs, %zu bitmap strikes\n", face->family_name, face->style_name,
                file.path.c_str(), file.index, face->num_glyphs, strikes.size());
    for (const int size : strikes) {
        platform::StrikeAudit audit(face, size);
        const std::vector<unsigned> setAside = audit.setAsideGlyphs();
        std::map<std::string, std::vector<char32_t>> byBlock;
        for (const unsigned glyph : setAside) {
            const auto it = characterOf.find(glyph);
            byBlock[it == characterOf.end() ? "(no character)" : blockName(it->second)].push_back(
                it == characterOf.end() ? 0 : it->second);
        }
        std::printf("\n%d px: %zu glyphs set aside\n", size, setAside.size());
        for (const auto &[block, characters] : byBlock) {
            std::string shown;
            if (characters.size() <= 48 && characters.front() != 0) {
                for (const char32_t c : characters)
                    shown += " " + utf8(c);
            }
            std::printf("  %-40s %5zu%s\n", block.c_str(), characters.size(), shown.c_str());
        }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return 0;
}

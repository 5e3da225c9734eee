#pragma once

// Faces for the card's text, on fontconfig and FreeType: which installed
// faces a face name stands for, in the order characters are looked for in
// them, and each face opened at a size, once per thread.
//
// Every thread has faces of its own (FreeType's objects are not shared
// between threads), so drawing threads never wait on one another here; the
// system's font list is read through fontconfig only the first time a thread
// meets a face name. What a thread holds is bounded (see kFaceCacheBytes in
// faces.cpp) and dropped whole when it grows past that, between two texts.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fontconfig/fontconfig.h>
#include <hb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class StrikeAudit;
}

namespace platform::faces {

// A face of a font file: the file, its index in a collection, and the family
// name fontconfig gives it.
struct FaceRef {
    std::string file;
    int index = 0;
    std::string family;
    // The characters fontconfig says the face has; null when unknown (then
    // it is taken to have none).
    std::shared_ptr<const FcCharSet> charset;

    bool covers(char32_t c) const
    {
        return charset && FcCharSetHasChar(const_cast<FcCharSet *>(charset.get()), c);
    }
    bool sameFace(const FaceRef &other) const { return file == other.file && index == other.index; }
};

// The families a UTF-8 face name stands for, in order: the face itself (or
// what stands in for it here), then the Chinese fallback faces and the
// colour emoji face, those of them that are installed. The same rules as
// fontFamiliesForFace() in fonts.h, from fontconfig alone.
std::vector<std::string> familiesFor(std::string_view face);

// The faces characters of a text in face name `face` are looked for in, in
// order: those of familiesFor(face), then every other installed face that
// fontconfig sorts behind the first (those adding characters the ones before
// lack). Kept per thread. Throws "Out of system resources" when fontconfig
// cannot make the list.
const std::vector<FaceRef> &fallbackChain(std::string_view face);

// The start of fallbackChain(face): the faces of familiesFor(face) (for a
// font file's face, it and the default face's), without fontconfig's sorted
// list of every installed face, which takes about a millisecond to make and
// most texts never reach. May be empty. Kept per thread.
const std::vector<FaceRef> &leadingChain(std::string_view face);

// The first face of fallbackChain(face) alone (matching no more of its
// families than it takes); empty when it has none. Kept per thread.
const std::vector<FaceRef> &firstOfChain(std::string_view face);

// A face name standing for the face of a font file: `given` is FILE, or
// FILE#N for the N-th face (from 0) of a collection. The file is opened and
// its face read now; the same file and face give the same name. Text in that
// name is drawn in the file's face, then in the default face's fallbacks.
// Throws platform::Error: the file cannot be opened, is not a font, or has
// no face N; "Out of system resources" for want of memory or descriptors.
std::string fontFileFace(const std::string &given);

// The installed face of `family`, or null when it is not installed. Kept
// per thread.
const FaceRef *installedFace(std::string_view family);

// The installed colour emoji face's family, or empty.
const std::string &colourEmojiFamily();

// A face opened at one size, on this thread.
struct SizedFace {
    FT_Face ft = nullptr;
    hb_font_t *hb = nullptr;
    FaceRef ref;
    int size64 = 0;          // the character height in 1/64 pixels
    bool strike = false;     // drawn and measured from a one-bit bitmap strike
    bool colour = false;     // a colour bitmap face, its bitmaps scaled to size
    double bitmapScale = 1;  // colour bitmaps: size over the strike's
    std::int32_t ascent64 = 0;   // above the baseline
    std::int32_t descent64 = 0;  // below it
    std::uint32_t id = 0;        // unique on this thread
    int loadFlags = 0;
    // A strike's audit of its glyphs, made when first asked (setAside).
    mutable std::shared_ptr<StrikeAudit> audit;

    // The height of a line in this face alone, rounded up.
    int lineHeight() const { return int((ascent64 + descent64 + 63) / 64); }
    bool has(char32_t c) const { return FT_Get_Char_Index(ft, c) != 0; }
};

// `ref` at a character height of `size64`/64 pixels, from its strike
// where `useStrike` asks for it and the face has a one-bit strike of that
// height. Opened once per thread and kept. Throws "Out of system resources"
// when memory or file descriptors are wanting, and platform::Error when the
// file is missing or is not a font; a face that failed is not kept.
SizedFace &sizedFace(const FaceRef &ref, int size64, bool useStrike);

// Whether `glyph` of `face`, a face drawn from its strike, is one whose
// bitmap does not show the character its outline shows (strike_audit.h):
// it is to be drawn from its outline, at the strike's advance. False for
// faces drawn from outlines.
bool setAside(const SizedFace &face, unsigned glyph);

// Whether `ref` has a one-bit bitmap strike `pixels` high.
bool hasStrike(const FaceRef &ref, int pixels);

// Called before each text: drops this thread's faces (and the caches whose
// keys name them, through the callback registered with onFacesDropped())
// when they hold more than their share of memory, or when `dropAll`.
void beginText(bool dropAll = false);
void onFacesDropped(void (*callback)());

} // namespace platform::faces

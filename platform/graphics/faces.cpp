/*
 * Turns a face name into an ordered list of font faces through fontconfig, then opens those faces
 * at given sizes with FreeType and HarfBuzz. A name becomes family names, each family is matched
 * to a file and index, and the resulting references feed the per-thread chains. An opened face is
 * kept in a per-thread table and shares its mapped file with the other sizes. Only the installed
 * family names, the emoji family and the faces given by file are shared between threads.
 * References to sized faces hold until beginText() or thread exit empties the table, so it has to
 * be called between texts and not within one.
 */
#include "faces.h"

#include "strike_audit.h"

#include "codec/errors.h"
#include "graphics/fonts.h"

#include <fontconfig/fontconfig.h>
#include <fontconfig/fcfreetype.h>
#include <hb-ft.h>
#include <hb-ot.h>

#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::faces {

namespace {

// The most sized faces a thread keeps (a card uses a few faces at three
// sizes; a batch of many scripts and scales a few dozen).
constexpr std::size_t kMaxSizedFaces = 48;

// Folds only A to Z. The bytes of UTF-8 sequences lie outside that range, so Chinese names pass
// through unchanged and still compare byte for byte.
std::string lowerAscii(std::string_view text)
{
    std::string lower(text);
    for (char &c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return lower;
}

bool sameName(std::string_view a, std::string_view b) { return lowerAscii(a) == lowerAscii(b); }

// Every installed family name (each face's every name), lower case; read
// once.
const std::set<std::string> &installedFamilies()
{
    // A function-local static is initialised once even when several threads arrive together, and
    // the set is only read afterwards, so lookups need no lock. Fonts installed later are not
    // noticed while the process runs.
    static const std::set<std::string> families = [] {
        std::set<std::string> names;
        FcPattern *pattern = FcPatternCreate();
        FcObjectSet *objects = FcObjectSetBuild(FC_FAMILY, nullptr);
        FcFontSet *set = pattern && objects ? FcFontList(nullptr, pattern, objects) : nullptr;
        for (int i = 0; set && i < set->nfont; ++i) {
            FcChar8 *family = nullptr;
            // A face can carry several family names, for instance one per language. Asking for n =
            // 0, 1, 2 and so on until fontconfig reports no match collects them all, so a face is
            // found under each of them.
            for (int n = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, n, &family) == FcResultMatch; ++n)
                names.insert(lowerAscii(reinterpret_cast<const char *>(family)));
        }
        if (set)
            FcFontSetDestroy(set);
        if (objects)
            FcObjectSetDestroy(objects);
        if (pattern)
            FcPatternDestroy(pattern);
        return names;
    }();
    return families;
}

bool isInstalled(std::string_view family) { return installedFamilies().count(lowerAscii(family)) != 0; }

// A pattern asking for `family` at normal weight, upright, substituted as
// fontconfig does for every query. Null when it cannot be made.
FcPattern *patternFor(const std::string &family)
{
    FcPattern *pattern = FcPatternCreate();
    if (!pattern)
        return nullptr;
    // The caller owns the returned pattern and has to destroy it. The two substitutions below come
    // after the properties are set, because they apply the configuration's rules to what is
    // already there and then fill in what was left unset.
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    return pattern;
}

// The face of a matched or sorted pattern, named `family` when that is one
// of its names, else by its first name. False when it has no file.
bool refOf(FcPattern *font, const std::string &family, FaceRef &ref)
{
    // The strings fontconfig hands out belong to the pattern, so they are copied into `ref` before
    // the caller destroys it.
    FcChar8 *file = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch)
        return false;
    int index = 0;
    // The result is ignored on purpose of the default: a pattern without an index leaves `index`
    // at 0, the first face of the file.
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    ref.file = reinterpret_cast<const char *>(file);
    ref.index = index;
    FcCharSet *charset = nullptr;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) == FcResultMatch && charset)
        ref.charset = std::shared_ptr<const FcCharSet>(FcCharSetCopy(charset), [](const FcCharSet *set) {
            FcCharSetDestroy(const_cast<FcCharSet *>(set));
        });
    ref.family.clear();
    FcChar8 *name = nullptr;
    for (int n = 0; FcPatternGetString(font, FC_FAMILY, n, &name) == FcResultMatch; ++n) {
        const std::string each = reinterpret_cast<const char *>(name);
        // The first name is the fallback, and a later name equal to the asked one replaces it.
        // With names "A" and "B", asking for "b" gives "B", in the font's own spelling, while
        // asking for "C" or for nothing gives "A".
        if (n == 0)
            ref.family = each;
        if (!family.empty() && sameName(each, family)) {
            ref.family = each;
            break;
        }
    }
    return true;
}

// The face fontconfig matches for `family`.
bool matchFamily(const std::string &family, FaceRef &ref)
{
    FcPattern *pattern = patternFor(family);
    if (!pattern)
        throw outOfResources();
    FcResult result = FcResultNoMatch;
    FcPattern *font = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!font)
        throw outOfResources();
    const bool found = refOf(font, family, ref);
    FcPatternDestroy(font);
    return found;
}

// The Latin aliases match in any letter case, the Chinese ones exactly.
bool isSongAlias(std::string_view face)
{
    static constexpr std::array<std::string_view, 4> aliases{"宋体", "SimSun", "新宋体", "NSimSun"};
    return std::any_of(aliases.begin(), aliases.end(),
                       [&](std::string_view alias) { return sameName(alias, face); });
}

// Both lists are in order of preference, since familiesFor() appends the installed ones in the
// order given here.
const std::array<std::string_view, 2> kSongFaces{"Noto Serif CJK SC", "AR PL UMing CN"};
const std::array<std::string_view, 4> kFallbackFaces{"Noto Serif CJK SC", "AR PL UMing CN",
                                                     "AR PL SungtiL GB", "Noto Color Emoji"};

// A mapped font file, shared by the sizes of its faces on one thread.
struct MappedFile {
    // MAP_FAILED, not null, marks "nothing mapped", as that is what mmap returns on failure. It
    // lets the destructor run on an object whose mapping was never made.
    void *base = MAP_FAILED;
    std::size_t size = 0;
    ~MappedFile()
    {
        if (base != MAP_FAILED)
            ::munmap(base, size);
    }
};

// Running out of memory or descriptors says nothing about the file, so those errors are reported
// as a lack of resources. Other errors name the path.
[[noreturn]] void throwForErrno(const std::string &path, int errnum)
{
    if (errnum == ENOMEM || errnum == EMFILE || errnum == ENFILE || errnum == EAGAIN)
        throw outOfResources();
    throw cannotOpenFile(path, errnum);
}

// The descriptor is closed as soon as the mapping exists, because a mapping outlives it. A kept
// face thus costs address space but no open file.
std::shared_ptr<MappedFile> mapFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throwForErrno(path, errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // close() may overwrite errno, so the value is saved before it.
        const int errnum = errno;
        ::close(fd);
        throwForErrno(path, errnum);
    }
    auto file = std::make_shared<MappedFile>();
    file->size = std::size_t(info.st_size);
    // mmap refuses a length of zero with a general error, so an empty file is caught first and
    // reported as not being a font.
    if (file->size == 0) {
        ::close(fd);
        throw Error(Error::Kind::InvalidImage, "\"" + shownFileName(path) + "\" is not a font file");
    }
    file->base = ::mmap(nullptr, file->size, PROT_READ, MAP_PRIVATE, fd, 0);
    // Read straight after mmap, before close() can change it; it is used only when the mapping
    // failed.
    const int errnum = errno;
    ::close(fd);
    if (file->base == MAP_FAILED)
        throwForErrno(path, errnum);
    return file;
}

// The key of an opened face. `strike` is part of it because the same face at the same size can be
// kept twice, once drawn from its bitmaps and once from its outlines, with different load flags
// and metrics.
struct SizedKey {
    std::string file;
    int index;
    int size64;
    bool strike;
    friend bool operator<(const SizedKey &a, const SizedKey &b)
    {
        return std::tie(a.file, a.index, a.size64, a.strike)
            < std::tie(b.file, b.index, b.size64, b.strike);
    }
};

// Holds an opened face together with the file mapping it reads from. FreeType does not copy the
// memory given to FT_New_Memory_Face, so the mapping must outlast the face: the destructor body
// closes the face first, and the `file` member is released only after the body has run.
struct Owned {
    SizedFace face;
    std::shared_ptr<MappedFile> file;
    ~Owned()
    {
        face.audit.reset();  // its size belongs to the face
        // The HarfBuzz font refers to the FreeType face, so it is let go before it. Either may
        // still be null when opening failed halfway.
        if (face.hb)
            hb_font_destroy(face.hb);
        if (face.ft)
            FT_Done_Face(face.ft);
    }
};

// One thread's FreeType library and faces.
struct ThreadFaces {
    FT_Library library = nullptr;
    std::map<SizedKey, std::unique_ptr<Owned>> sized;
    // Weak, so that this table does not keep a file mapped by itself; the mapping goes with the
    // last Owned that uses it.
    std::map<std::string, std::weak_ptr<MappedFile>> files;
    // The heights of the one-bit strikes by file and index. They do not depend on a size, so
    // dropAll() leaves them, as it does `chains`, which hold references to faces and no opened
    // ones.
    std::map<std::pair<std::string, int>, std::vector<int>> strikes;
    std::unordered_map<std::string, std::vector<FaceRef>> chains;
    // Not reset by dropAll(), so a face opened after a drop does not take the number of one opened
    // before it.
    std::uint32_t nextId = 1;
    void (*dropped)() = nullptr;

    // The faces have to be closed before their library. FT_Done_FreeType also destroys the faces
    // still open in it, and the Owned destructors would then close them a second time.
    ~ThreadFaces()
    {
        sized.clear();
        if (library)
            FT_Done_FreeType(library);
    }

    FT_Library lib()
    {
        // Made at first use, so a thread that opens no face has no library. On failure the pointer
        // is set back to null, and the next call tries again.
        if (!library && FT_Init_FreeType(&library) != 0) {
            library = nullptr;
            throw outOfResources();
        }
        return library;
    }

    std::shared_ptr<MappedFile> file(const std::string &path)
    {
        if (auto it = files.find(path); it != files.end()) {
            // An expired entry means that all sizes using the file have been dropped; the file is
            // then mapped afresh and the entry replaced.
            if (auto kept = it->second.lock())
                return kept;
        }
        auto mapped = mapFile(path);
        files[path] = mapped;
        return mapped;
    }

    // Ends every SizedFace reference given out on this thread. The callback runs last, when the
    // faces are already gone, so it may discard what it has stored about them but must not use
    // them.
    void dropAll()
    {
        sized.clear();
        files.clear();
        if (dropped)
            dropped();
    }
};

// The calling thread's own state, made on its first call and destroyed when the thread ends.
ThreadFaces &thread()
{
    thread_local ThreadFaces faces;
    return faces;
}

// The one-bit strikes' heights of a face, and their ascents and descents,
// from its EBLC table: a version and a count (4 bytes each), then 48-byte
// records whose bytes 16 and 17 are the horizontal ascender and descender,
// 45 and 46 the vertical pixels per em and the bits per pixel.
struct Strike {
    int pixels;
    int ascent;
    int descent;
};

std::vector<Strike> readStrikes(FT_Face face)
{
    // With a null buffer and a length of 0, FT_Load_Sfnt_Table only reports the table's size. The
    // 8 bytes required are the header, which the count below is read from.
    FT_ULong length = 0;
    if (FT_Load_Sfnt_Table(face, FT_MAKE_TAG('E', 'B', 'L', 'C'), 0, nullptr, &length) != 0
        || length < 8)
        return {};
    std::vector<unsigned char> table(length);
    if (FT_Load_Sfnt_Table(face, FT_MAKE_TAG('E', 'B', 'L', 'C'), 0, table.data(), &length) != 0)
        return {};
    // Font tables are big-endian, so the count is put together byte by byte, whatever the
    // machine's own order.
    const std::uint32_t count = std::uint32_t(table[4]) << 24 | std::uint32_t(table[5]) << 16
        | std::uint32_t(table[6]) << 8 | table[7];
    std::vector<Strike> strikes;
    // The count comes from the file and is not relied on alone: a record is read only if it lies
    // wholly within the table. In a table of 104 bytes, 8 + 2 * 48 = 104 admits two records, even
    // when the count says 500.
    for (std::uint32_t i = 0; i < count && 8 + std::size_t(i + 1) * 48 <= table.size(); ++i) {
        const unsigned char *record = &table[8 + std::size_t(i) * 48];
        // Strikes with more than one bit per pixel are passed over. Ascender and descender are
        // signed bytes, and the descender is negated to give a depth below the baseline: a byte of
        // 0xFD is -3 and becomes a descent of 3.
        if (record[46] == 1)
            strikes.push_back({record[45], static_cast<signed char>(record[16]),
                               -static_cast<signed char>(record[17])});
    }
    return strikes;
}

// Asks for the table's length only, without loading it; an empty table counts as absent.
bool hasSfntTable(FT_Face face, FT_ULong tag)
{
    FT_ULong length = 0;
    return FT_Load_Sfnt_Table(face, tag, 0, nullptr, &length) == 0 && length > 0;
}

[[noreturn]] void throwForFreeType(FT_Error error, const std::string &path)
{
    if (error == FT_Err_Out_Of_Memory)
        throw outOfResources();
    throw Error(Error::Kind::InvalidImage, "\"" + shownFileName(path) + "\" is not a font file");
}

// Font files given by name (fontFileFace), for every thread: looked at only
// the first time a thread meets one of their face names.
constexpr std::string_view kFileFacePrefix = "\x1f" "font-file:";

// Faces are only ever appended, because a face's position in the vector is the number in its face
// name. Removing or reordering entries would make names already given out stand for other faces.
struct FileFaces {
    std::mutex mutex;
    std::vector<FaceRef> faces;
};

FileFaces &fileFaces()
{
    static FileFaces files;
    return files;
}

} // namespace

// Checks the file and registers its face in the shared list; the name returned is a prefix and the
// position in that list. It uses a FreeType library of its own, so the thread's kept faces are not
// touched.
std::string fontFileFace(const std::string &given)
{
    std::string path = given;
    int index = 0;
    // FILE#N, unless FILE#N is itself the name of a file.
    const std::size_t hash = given.rfind('#');
    struct stat info {};
    // "a.ttc#2" is split into "a.ttc" and 2 when no file is called "a.ttc#2". "a.ttc#" and
    // "a.ttc#x" are taken whole as paths. The limit of 6 counts the '#', so at most five digits
    // reach std::stoi, which cannot overflow on them.
    if (hash != std::string::npos && hash + 1 < given.size()
        && given.find_first_not_of("0123456789", hash + 1) == std::string::npos
        && ::stat(given.c_str(), &info) != 0 && given.size() - hash <= 6) {
        path = given.substr(0, hash);
        index = std::stoi(given.substr(hash + 1));
    }
    const std::shared_ptr<MappedFile> file = mapFile(path);
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        throw outOfResources();
    FT_Face face = nullptr;
    // Index -1 opens no particular face and only tells how many the file has. A number past the
    // end can then be told apart from a file that is not a font.
    FT_Error error = FT_New_Memory_Face(library, static_cast<const FT_Byte *>(file->base),
                                        FT_Long(file->size), -1, &face);
    FT_Long count = 0;
    if (error == 0) {
        count = face->num_faces;
        FT_Done_Face(face);
        face = nullptr;
        // With a number too high, `error` stays 0 and `face` stays null, which is the combination
        // the "has no face" message below tests for.
        if (index < count)
            error = FT_New_Memory_Face(library, static_cast<const FT_Byte *>(file->base),
                                       FT_Long(file->size), index, &face);
    }
    FaceRef ref;
    if (error == 0 && face) {
        ref.file = path;
        ref.index = index;
        ref.family = face->family_name ? face->family_name : "";
        if (FcCharSet *charset = FcFreeTypeCharSet(face, nullptr))
            ref.charset = std::shared_ptr<const FcCharSet>(charset, [](const FcCharSet *set) {
                FcCharSetDestroy(const_cast<FcCharSet *>(set));
            });
        FT_Done_Face(face);
    }
    // No error is thrown between making the library and this line on account of FreeType's
    // results; they are kept in `error` and `face` and looked at once the library is released.
    // From here on `face` is only compared with null, as the face itself is closed.
    FT_Done_FreeType(library);
    if (error == FT_Err_Out_Of_Memory)
        throw outOfResources();
    if (error != 0)
        throw Error(Error::Kind::InvalidImage, "\"" + shownFileName(path) + "\" is not a font file");
    if (!face)
        throw Error(Error::Kind::InvalidImage, "\"" + shownFileName(path) + "\" has no face "
                    + std::to_string(index) + " (it has " + std::to_string(count) + ")");
    if (!ref.charset)
        throw outOfResources();
    FileFaces &files = fileFaces();
    std::lock_guard lock(files.mutex);
    std::size_t id = 0;
    // The same path and index find their earlier entry, so repeated calls do not lengthen the
    // list. Paths are compared as text, so two spellings of one path give two names. The lock
    // covers the search and the append together, or two threads could both add the same face.
    while (id < files.faces.size() && !files.faces[id].sameFace(ref))
        ++id;
    if (id == files.faces.size())
        files.faces.push_back(std::move(ref));
    return std::string(kFileFacePrefix) + std::to_string(id);
}

std::vector<std::string> familiesFor(std::string_view face)
{
    std::vector<std::string> families;
    if (isSongAlias(face)) {
        for (std::string_view song : kSongFaces) {
            if (isInstalled(song))
                families.emplace_back(song);
        }
    }
    if (families.empty()) {
        const bool isDefault = face.empty() || sameName(face, kDefaultFace);
        if (isDefault && isInstalled("DejaVu Sans")) {
            families.emplace_back("DejaVu Sans");
        } else {
            const std::string asked = isDefault ? std::string("sans-serif") : std::string(face);
            FaceRef ref;
            // The list of installed names is asked first, which spares a match and keeps the
            // family as the caller spelled it. Otherwise the name of the face fontconfig chose is
            // used.
            if (isInstalled(asked))
                families.push_back(asked);
            else if (matchFamily(asked, ref))
                families.push_back(ref.family);
        }
    }
    for (std::string_view fallback : kFallbackFaces) {
        // A fallback already present, say because it stood in for a Song alias, keeps its earlier
        // place and is not listed twice.
        if (isInstalled(fallback)
            && std::none_of(families.begin(), families.end(),
                            [&](const std::string &f) { return sameName(f, fallback); }))
            families.emplace_back(fallback);
    }
    return families;
}

const std::string &colourEmojiFamily()
{
    // Looked up once for the process; the empty string stands for "not installed".
    static const std::string family = isInstalled("Noto Color Emoji") ? "Noto Color Emoji" : "";
    return family;
}

namespace {

// The start of a face name's chain: its first face alone, then the faces
// matched for all its families (or a font file's face and the default
// face's), each made when first asked for; and the family whose sorted list
// of every installed face follows them.
struct LeadingChain {
    std::vector<FaceRef> first;
    std::vector<FaceRef> faces;
    // Tells a list not yet made from one that was made and came out empty, so an empty result is
    // not worked out again.
    bool facesKnown = false;
    std::vector<std::string> families;
    std::size_t matched = 0;  // families matched to make `first`
    // Unset for a font file's face, and when the name gave no families; fallbackChain() then asks
    // fontconfig for no sorted list.
    std::optional<std::string> sortedAfter;
};

void addFace(std::vector<FaceRef> &chain, const FaceRef &ref)
{
    // A face is the same when file and index agree, whatever its family name. The first occurrence
    // keeps its place, so adding never changes the order of preference.
    if (std::none_of(chain.begin(), chain.end(), [&](const FaceRef &r) { return r.sameFace(ref); }))
        chain.push_back(ref);
}

// The file's face of a font file's face name, if it still has one.
std::optional<FaceRef> fileFace(std::string_view face)
{
    // The digits after the prefix are the position in the shared list. The face is returned as a
    // copy made under the lock, since another thread's append may move the vector's elements.
    const std::size_t id = std::size_t(std::atoll(std::string(face.substr(kFileFacePrefix.size())).c_str()));
    FileFaces &files = fileFaces();
    std::lock_guard lock(files.mutex);
    if (id < files.faces.size())
        return files.faces[id];
    return std::nullopt;
}

// The face name's start of chain with at least `first` made; `whole` makes
// `faces` too.
const LeadingChain &leadingChainOf(std::string_view face, bool whole)
{
    thread_local std::unordered_map<std::string, LeadingChain> kept;
    const std::string key(face);
    auto it = kept.find(key);
    // An entry with only `first` made is enough unless the whole list is wanted.
    if (it != kept.end() && (it->second.facesKnown || !whole))
        return it->second;
    if (face.starts_with(kFileFacePrefix)) {
        // A font file's face first, then the default face's chain (made
        // before this entry is taken: making it may clear the kept ones).
        const LeadingChain &defaults = leadingChainOf(kDefaultFace, whole);
        LeadingChain leading;
        if (std::optional<FaceRef> file = fileFace(face))
            leading.first.push_back(*file);
        // Without a registered face under that number, the name behaves as the default face does.
        if (leading.first.empty())
            leading.first = defaults.first;
        if (whole) {
            leading.faces = leading.first;
            for (const FaceRef &ref : defaults.faces)
                addFace(leading.faces, ref);
            leading.facesKnown = true;
        }
        if (kept.size() >= 64)
            kept.clear();
        return kept.insert_or_assign(key, std::move(leading)).first->second;
    }
    if (it == kept.end()) {
        LeadingChain leading;
        leading.families = familiesFor(face);
        // The first family fontconfig matches a face for.
        while (leading.matched < leading.families.size() && leading.first.empty()) {
            FaceRef ref;
            if (matchFamily(leading.families[leading.matched++], ref))
                leading.first.push_back(ref);
        }
        if (!leading.families.empty())
            leading.sortedAfter = leading.families.front();
        if (kept.size() >= 64)
            kept.clear();
        // Clearing the table has made the old iterator invalid, so it is set again from the new
        // entry.
        it = kept.emplace(key, std::move(leading)).first;
    }
    LeadingChain &leading = it->second;
    if (whole && !leading.facesKnown) {
        // Built in a local list and moved into the entry at the end. If a match throws, the entry
        // still says that its faces are not known, and a later call starts this stage afresh.
        std::vector<FaceRef> chain = leading.first;
        for (std::size_t i = leading.matched; i < leading.families.size(); ++i) {
            FaceRef ref;
            if (matchFamily(leading.families[i], ref))
                addFace(chain, ref);
        }
        leading.faces = std::move(chain);
        leading.facesKnown = true;
    }
    return leading;
}

} // namespace

// Extends the leading faces with fontconfig's sorted list and keeps the result for the thread. The
// leading faces keep their places at the front; the sorted ones are added only where they are new.
const std::vector<FaceRef> &fallbackChain(std::string_view face)
{
    ThreadFaces &faces = thread();
    const std::string key(face);
    if (auto it = faces.chains.find(key); it != faces.chains.end())
        return it->second;
    const LeadingChain &leading = leadingChainOf(face, true);
    // A copy, since the recursive call below may change the table that `leading` points into.
    std::vector<FaceRef> chain = leading.faces;
    if (faces.chains.size() >= 64)
        faces.chains.clear();
    const auto add = [&](const FaceRef &ref) { addFace(chain, ref); };
    if (face.starts_with(kFileFacePrefix)) {
        // A font file's face first, then the default face's chain.
        for (const FaceRef &ref : fallbackChain(kDefaultFace))
            add(ref);
        if (chain.empty())
            throw outOfResources();
        return faces.chains.emplace(key, std::move(chain)).first->second;
    }
    if (leading.sortedAfter) {
        FcPattern *pattern = patternFor(*leading.sortedAfter);
        if (!pattern)
            throw outOfResources();
        FcResult result = FcResultNoMatch;
        // FcTrue asks fontconfig to trim the list, leaving out fonts that add no characters to
        // those before them. The pattern is no longer needed once the list is made.
        FcFontSet *sorted = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
        FcPatternDestroy(pattern);
        if (!sorted)
            throw outOfResources();
        for (int i = 0; i < sorted->nfont; ++i) {
            FaceRef ref;
            // No family is asked for here, so each face goes by its first name. Entries without a
            // file are skipped.
            if (refOf(sorted->fonts[i], {}, ref))
                add(ref);
        }
        FcFontSetDestroy(sorted);
    }
    return faces.chains.emplace(key, std::move(chain)).first->second;
}

const std::vector<FaceRef> &leadingChain(std::string_view face) { return leadingChainOf(face, true).faces; }

const std::vector<FaceRef> &firstOfChain(std::string_view face) { return leadingChainOf(face, false).first; }

// Misses are kept as null pointers, so a family that is not installed is looked up only once.
// Entries are never removed and each face is held by its own pointer, so the result stays valid
// for the life of the thread.
const FaceRef *installedFace(std::string_view family)
{
    thread_local std::map<std::string, std::unique_ptr<FaceRef>, std::less<>> known;
    if (auto it = known.find(family); it != known.end())
        return it->second.get();
    std::unique_ptr<FaceRef> ref;
    if (isInstalled(family)) {
        ref = std::make_unique<FaceRef>();
        if (!matchFamily(std::string(family), *ref) || !sameName(ref->family, family))
            ref.reset();
    }
    return known.emplace(std::string(family), std::move(ref)).first->second.get();
}

bool hasStrike(const FaceRef &ref, int pixels)
{
    ThreadFaces &faces = thread();
    const auto key = std::make_pair(ref.file, ref.index);
    auto it = faces.strikes.find(key);
    if (it == faces.strikes.end()) {
        // Read from the face at its design size; kept for the thread.
        SizedFace &face = sizedFace(ref, 16 * 64, false);
        std::vector<int> heights;
        for (const Strike &strike : readStrikes(face.ft))
            heights.push_back(strike.pixels);
        it = faces.strikes.emplace(key, std::move(heights)).first;
    }
    return std::find(it->second.begin(), it->second.end(), pixels) != it->second.end();
}

// Looks the face up by file, index, size and strike, and opens it on a miss. Nothing is evicted
// here, so references from earlier calls stay valid while a text is being laid out.
SizedFace &sizedFace(const FaceRef &ref, int size64, bool useStrike)
{
    ThreadFaces &faces = thread();
    // One pixel is the least height, which also turns zero and negative sizes into something
    // FreeType can set.
    size64 = std::max(size64, 64);
    // Strikes exist in whole pixels only: 1024 is 16 pixels and may have one, 1000 is 15.625 and
    // cannot. The flag is cleared before the key is made, so a request for a strike that does not
    // exist shares the face opened for outlines.
    if (useStrike && (size64 % 64 != 0 || !hasStrike(ref, size64 / 64)))
        useStrike = false;
    const SizedKey key{ref.file, ref.index, size64, useStrike};
    if (auto it = faces.sized.find(key); it != faces.sized.end())
        return it->second->face;

    auto owned = std::make_unique<Owned>();
    owned->file = faces.file(ref.file);
    FT_Face ft = nullptr;
    const FT_Error error = FT_New_Memory_Face(faces.lib(),
                                              static_cast<const FT_Byte *>(owned->file->base),
                                              FT_Long(owned->file->size), ref.index, &ft);
    if (error != 0)
        throwForFreeType(error, ref.file);
    SizedFace &face = owned->face;
    // Stored at once, so that Owned closes the face if a later step throws.
    face.ft = ft;
    face.ref = ref;
    face.size64 = size64;
    face.strike = useStrike;
    face.id = faces.nextId++;
    if (!FT_IS_SCALABLE(ft) && ft->num_fixed_sizes > 0) {
        // A bitmap face (colour emoji): its largest strike, scaled to size.
        int best = 0;
        for (int i = 1; i < ft->num_fixed_sizes; ++i) {
            if (ft->available_sizes[i].y_ppem > ft->available_sizes[best].y_ppem)
                best = i;
        }
        if (const FT_Error e = FT_Select_Size(ft, best))
            throwForFreeType(e, ref.file);
        // Scaled so that a picture is as high as the text's character
        // height (its strike is higher than its em).
        face.colour = FT_HAS_COLOR(ft);
        const FT_Bitmap_Size &strike = ft->available_sizes[best];
        // Where the strike gives no height of its own, its pixels per em are used, which also
        // keeps the division below from being by zero for such a strike.
        const int strikeHeight = strike.height > 0 ? strike.height : int(ft->size->metrics.y_ppem);
        // For example, 16 pixels asked (1024) of a strike 128 high gives 1024 / (128 * 64) =
        // 0.125. The ascender and descender, already in 1/64 pixels, shrink by the same factor.
        face.bitmapScale = double(size64) / double(strikeHeight * 64);
        face.ascent64 = std::int32_t(double(ft->size->metrics.ascender) * face.bitmapScale);
        face.descent64 = std::int32_t(double(-ft->size->metrics.descender) * face.bitmapScale);
        face.loadFlags = FT_LOAD_COLOR;
        hb_face_t *hbFace = hb_ft_face_create_referenced(ft);
        face.hb = hb_font_create(hbFace);
        // The font holds its own reference to the HarfBuzz face, so the one from creating it is
        // given back.
        hb_face_destroy(hbFace);
        hb_ot_font_set_funcs(face.hb);
        // The scale is the em and not the picture's height, since advances are measured in ems.
        // With the factor 0.125 and 109 pixels per em it is 109 * 64 * 0.125 = 872, or 13.625
        // pixels.
        const int em = int(std::lround(double(ft->size->metrics.y_ppem) * 64 * face.bitmapScale));
        hb_font_set_scale(face.hb, em, em);
    } else {
        // At 72 dots per inch a point is a pixel, so `size64` is passed as it is. The width of 0
        // means the same as the height.
        if (const FT_Error e = FT_Set_Char_Size(ft, 0, size64, 72, 72))
            throwForFreeType(e, ref.file);
        // A strike's face draws what its strike lacks from outlines in whole
        // pixels, as its bitmaps are.
        face.loadFlags = useStrike ? FT_LOAD_DEFAULT | FT_LOAD_TARGET_MONO : FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP;
        if (FT_HAS_COLOR(ft)) {
            face.colour = true;
            face.loadFlags = FT_LOAD_COLOR;
        }
        const std::vector<Strike> strikes = useStrike ? readStrikes(ft) : std::vector<Strike>{};
        const auto strike = std::find_if(strikes.begin(), strikes.end(),
                                         [&](const Strike &s) { return s.pixels * 64 == size64; });
        // The strike's own metrics are whole pixels and are multiplied by 64 to match the other
        // branches: an ascent of 14 becomes 896.
        if (strike != strikes.end()) {
            face.ascent64 = strike->ascent * 64;
            face.descent64 = strike->descent * 64;
        } else if (hasSfntTable(ft, FT_MAKE_TAG('E', 'B', 'L', 'C'))
                   || hasSfntTable(ft, FT_MAKE_TAG('C', 'B', 'L', 'C'))
                   || hasSfntTable(ft, FT_MAKE_TAG('s', 'b', 'i', 'x'))) {
            // Faces with bitmaps of their own: the size's rounded metrics.
            face.ascent64 = std::int32_t(ft->size->metrics.ascender);
            face.descent64 = std::int32_t(-ft->size->metrics.descender);
        } else {
            // Outline faces: the horizontal header's metrics, or the
            // typographic ones where the face asks for them, unrounded.
            FT_Short ascender = ft->ascender;
            FT_Short descender = ft->descender;
            const auto *os2 = static_cast<const TT_OS2 *>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
            // FreeType marks a missing OS/2 table with version 0xFFFF. Bit 7 of fsSelection is the
            // font's request to use its typographic metrics.
            if (os2 && os2->version != 0xFFFF && (os2->fsSelection & (1u << 7))) {
                ascender = os2->sTypoAscender;
                descender = os2->sTypoDescender;
            }
            // FT_MulFix turns font units into 1/64 pixels. With 1000 units per em at 16 pixels, an
            // ascender of 928 gives 950 and a descender of -236 gives a descent of 242.
            face.ascent64 = std::int32_t(FT_MulFix(ascender, ft->size->metrics.y_scale));
            face.descent64 = std::int32_t(-FT_MulFix(descender, ft->size->metrics.y_scale));
        }
        // Made after the size is set, because this HarfBuzz font takes its scale from the FreeType
        // face as it stands. It gets the same load flags as drawing uses, so that the advances
        // measured fit the glyphs drawn.
        face.hb = hb_ft_font_create_referenced(ft);
        hb_ft_font_set_load_flags(face.hb, face.loadFlags);
    }
    if (!face.hb || !hb_font_get_face(face.hb))
        throw outOfResources();
    // The face enters the table only here, when every step has succeeded, so a failed opening
    // leaves nothing behind and the next request tries again.
    return faces.sized.emplace(key, std::move(owned)).first->second->face;
}

bool setAside(const SizedFace &face, unsigned glyph)
{
    if (!face.strike)
        return false;
    // The audit is made for the first glyph asked about and then stays with the face. A strike's
    // size is a whole number of pixels, so the division by 64 is exact.
    if (!face.audit)
        face.audit = std::make_shared<StrikeAudit>(face.ft, face.size64 / 64);
    return face.audit->isSetAside(glyph);
}

void beginText(bool dropAll)
{
    ThreadFaces &faces = thread();
    // The limit is checked between texts only. One text may open more than 48 faces and keep them
    // all to its end; the next call then drops the lot.
    if (dropAll || faces.sized.size() > kMaxSizedFaces)
        faces.dropAll();
}

// There is one callback for each thread, and a new one replaces the last. It has to be registered
// on every thread that keeps such caches.
void onFacesDropped(void (*callback)()) { thread().dropped = callback; }

} // namespace platform::faces

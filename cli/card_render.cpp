#include "cli/card_render.h"

#include "cli/card_io.h"

#include "engine/CardDefaults.h"
#include "engine/CardFields.h"
#include "engine/DrawPicMessage.h"
#include "codec/convert.h"
#include "codec/errors.h"
#include "codec/program_files.h"
#include "graphics/font_match.h"
#include "graphics/fonts.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

CardFields cardFields(const CardOptions &options)
{
    CardFields fields;
    fields.headFile = options.avatar ? *options.avatar : defaultAvatarFile();
    fields.width = options.width;
    fields.height = options.height;
    fields.nickName = options.nickName;
    fields.signature = options.signature;
    if (options.textFile) {
        fields.content = readTextFile(*options.textFile);
        fields.contentSource = ContentSource::File;
    } else {
        fields.content = options.text;
    }
    fields.fontName = options.fontFile ? platform::fontFileFace(*options.fontFile) : options.fontName;
    return fields;
}

namespace {

// Whether two UTF-8 names are the same but for case (Unicode's case
// folding).
bool sameNameIgnoringCase(std::string_view a, const icu::UnicodeString &b)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), std::int32_t(a.size())))
               .caseCompare(b, U_FOLD_CASE_DEFAULT) == 0;
}

} // namespace

std::optional<std::string> unknownFaceWarning(const std::string &face)
{
    // Names the program maps to installed faces itself.
    static constexpr std::string_view kStandIns[] = {platform::kDefaultFace, "宋体", "SimSun",
                                                     "新宋体", "NSimSun"};
    const icu::UnicodeString name =
        icu::UnicodeString::fromUTF8(icu::StringPiece(face.data(), std::int32_t(face.size())));
    for (const std::string_view standIn : kStandIns)
        if (sameNameIgnoringCase(standIn, name))
            return std::nullopt;
    if (face.empty())
        return std::nullopt;
    // The installed faces are listed once; asking costs a look at every one.
    static const std::vector<std::string> installed = platform::installedFamilies();
    if (std::any_of(installed.begin(), installed.end(), [&](const std::string &family) {
            return sameNameIgnoringCase(family, name);
        }))
        return std::nullopt;
    return "warning: no font face \"" + face + "\" is installed; the card is drawn in \"" +
           platform::matchedFamily(face) + "\"";
}

std::string defaultAvatarFile()
{
    // The program's folder from the system (as bytes); without /proc, that
    // of the name it was started by.
    std::optional<std::string> folder = platform::runningProgramFolder();
    if (!folder) {
        const std::string program = program_invocation_name;
        const std::size_t slash = program.rfind('/');
        folder = slash == std::string::npos ? "." : program.substr(0, slash);
    }
    return *folder + '/' + CardDefaults::kAvatarFileName;
}

platform::Error avatarError(const platform::Error &error, std::string_view shownAvatar)
{
    return platform::Error(error.kind(), namedMessage("Avatar " + std::string(shownAvatar),
                                                      error.what()));
}

namespace {

// Why a card of `width` x `height` pixels cannot be drawn; none when it can.
std::optional<std::string> refusedSize(std::int64_t width, std::int64_t height)
{
    const std::string shown = std::to_string(width) + " x " + std::to_string(height);
    if (width < 0 || height < 0)
        return "The card is empty (" + shown + " pixels): nothing was written";
    if (width * height > platform::kMaxBitmapPixels)
        return "The card would be " + shown + " pixels, more than the " +
               std::to_string(platform::kMaxBitmapPixels) + " a card may have";
    return std::nullopt;
}

} // namespace

std::optional<std::string> refusedCardSize(const CardOptions &options)
{
    platform::Size size;
    try {
        TPicMSG msg = describeCard(cardFields(options));
        msg.HeadBytes = options.avatarBytes;
        size = PicMessageSize(msg, options.autoFit, options.scale);
    } catch (const std::exception &) {
        return std::nullopt;  // the card's own error says more
    }
    return refusedSize(size.width, size.height);
}

platform::Bitmap drawCard(const CardOptions &options)
{
    const CardFields fields = cardFields(options);
    TPicMSG description;
    try {
        description = describeCard(fields);
        description.HeadBytes = options.avatarBytes;
    } catch (const platform::Error &e) {
        if (e.kind() != platform::Error::Kind::InvalidInteger)
            throw;
        // Sizes a batch line gives are checked with it (see
        // CardOptionsBuilder::finish); those left here are the command
        // line's. The height is converted first.
        bool heightFailed = false;
        try {
            platform::strToInt(fields.height);
        } catch (const platform::Error &) {
            heightFailed = true;
        }
        throw platform::Error(
            e.kind(), namedMessage(optionName(heightFailed ? CardOption::Height : CardOption::Width,
                                              CardOptionsBuilder::Naming::CommandLine),
                                   e.what()));
    }
    try {
        return BuildPicMessage(description, options.autoFit, options.shownTime, options.scale);
    } catch (const platform::BitmapSizeError &e) {
        // A size that cannot be had is named rather than left to be "Out of
        // system resources".
        if (const std::optional<std::string> refused = refusedSize(e.width(), e.height()))
            throw platform::Error(platform::Error::Kind::Other, *refused);
        throw;
    } catch (const platform::Error &e) {
        // The avatar is the one file the engine reads; a picture it cannot
        // decode is named, as a file it cannot open already is.
        if (e.kind() == platform::Error::Kind::InvalidImage ||
            e.kind() == platform::Error::Kind::ReadFailed)
            throw avatarError(e, options.avatarShown
                                     ? *options.avatarShown
                                     : "\"" + platform::shownFileName(fields.headFile) + "\"");
        throw;
    }
}

platform::FileContent cardFileContent(const CardOptions &options)
{
    platform::Bitmap card = drawCard(options);
    // The window would save an empty card as a 0-byte file, which no viewer
    // opens; a script is better told at once.
    if (card.isEmpty())
        throw platform::Error(platform::Error::Kind::Other,
                              "The card is empty (" + std::to_string(card.width()) + " x " +
                                  std::to_string(card.height()) +
                                  " pixels): nothing was written");
    // The content takes the card's pixels over: no copy of them.
    return platform::imageFileContent(card.takePicture(),
                                      options.format.value_or(formatForPath(options.output)));
}

void renderCardFile(const CardOptions &options)
{
    writeCardFile(options.output, cardFileContent(options));
}

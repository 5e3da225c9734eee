#include "server/card_server_draw.h"

#include "cli/card_io.h"
#include "cli/card_render.h"
#include "server/card_server_query.h"
#include "server/sha256.h"

#include "engine/DrawPicMessage.h"
#include "graphics/fonts.h"
#include "codec/errors.h"
#include "codec/image_file.h"
#include "codec/picture_reader.h"


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef VELLORA_VERSION
#define VELLORA_VERSION "unknown"
#endif

namespace {

// --- Small helpers ------------------------------------------------------------

// What identifies the content of a file without reading it: the same
// device, inode, size and change times mean the same bytes.
std::string fileIdentity(const struct stat &info)
{
    char text[160];
    std::snprintf(text, sizeof text, "file:%llx:%llx:%llx:%lld.%09ld:%lld.%09ld",
                  static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino),
                  static_cast<unsigned long long>(info.st_size),
                  static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec,
                  static_cast<long long>(info.st_ctim.tv_sec), info.st_ctim.tv_nsec);
    return text;
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class StringSink : public platform::ByteSink {
public:
    explicit StringSink(std::string &out) : out_(out) {}
    void write(const char *data, std::size_t size) override { out_.append(data, size); }

private:
    std::string &out_;
};

} // namespace

Answer textAnswer(int status, const std::string &reason)
{
    Answer answer;
    answer.status = status;
    answer.body = oneLine(reason) + '\n';
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

// The avatar of one card: the file the engine reads, or the posted bytes
// it decodes, what identifies its content, and the name its errors are
// told by.
struct CardDrawer::Avatar {
    std::string path;
    std::shared_ptr<const std::string> bytes;
    std::string identity;
    std::string shownName;
    // How a picture it cannot decode is named, as the command line and a
    // batch line name theirs: `Avatar "NAME": ...`.
    std::string decodeName;
    bool serversOwn = false;  // the default avatar: its faults are the server's
    Descriptor fd;
};

Answer CardDrawer::answer(CardRequest &request, const std::function<void()> &bodyDone) const
{
    try {
        return draw(request, bodyDone);
    } catch (const RequestError &e) {
        return textAnswer(e.status(), e.what());
    } catch (const std::bad_alloc &) {
        return textAnswer(503, platform::outOfResources().what());
    }
}

namespace {

// Opens the file at `name` in the folder `folder` for reading, never
// leaving the folder: no "..", no absolute link, no link whose target lies
// outside; on a kernel without openat2, no link at all.
int openBeneath(int folder, const std::string &name)
{
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
    if (fd < 0 && errno == ENOSYS)
        fd = ::openat(folder, name.c_str(),
                      O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    return int(fd);
}

} // namespace

CardDrawer::Avatar CardDrawer::openAvatar(const std::optional<std::string> &name,
                                          CardRequest &request) const
{
    Avatar avatar;
    if (request.posted) {
        if (name)
            throw RequestError(400, "The avatar is the body or \"avatar\", not both");
        // The body itself is decoded, with the picture reader's checks for
        // a file of the same bytes.
        Sha256 hash;
        hash.add(request.body);
        avatar.identity = "body:" + hash.hexDigest();
        avatar.bytes = std::make_shared<const std::string>(std::move(request.body));
        request.body = std::string();
        avatar.shownName = "the posted picture";
        avatar.decodeName = "from the request's body";
        return avatar;
    }
    if (name) {
        if (avatars_ < 0)
            throw RequestError(400, "\"avatar\" needs the server's --avatars folder, which "
                                    "this server has not");
        avatar.fd = Descriptor(openBeneath(avatars_, *name));
        const std::string shown = "avatar \"" + *name + "\"";
        if (avatar.fd.get() < 0) {
            const int error = errno;
            if (error == ENOENT)
                throw RequestError(400, "No " + shown + " in the avatars folder");
            if (error == EXDEV || error == ELOOP)
                throw RequestError(400, "The " + shown + " leads out of the avatars folder");
            throw RequestError(400, "The " + shown + " cannot be opened: " +
                                        platform::systemReason(error));
        }
        struct stat info {};
        if (::fstat(avatar.fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            throw RequestError(400, "The " + shown + " is not a file");
        avatar.identity = fileIdentity(info);
        avatar.path = "/proc/self/fd/" + std::to_string(avatar.fd.get());
        avatar.shownName = shown;
        avatar.decodeName = "\"" + *name + "\"";
        return avatar;
    }
    avatar.serversOwn = true;
    if (settings_.defaults.avatarBytes) {
        avatar.bytes = settings_.defaults.avatarBytes;
        std::call_once(defaultBytesOnce_, [&] {
            Sha256 hash;
            hash.add(*avatar.bytes);
            defaultBytesIdentity_ = "read:" + hash.hexDigest();
        });
        avatar.identity = defaultBytesIdentity_;
        return avatar;
    }
    avatar.path = *settings_.defaults.avatar;
    struct stat info {};
    avatar.identity = ::stat(avatar.path.c_str(), &info) == 0 ? fileIdentity(info) : "missing";
    return avatar;
}

std::string CardDrawer::openFontFile(const std::string &name, std::string &identity) const
{
    const std::string shown = "font-file \"" + name + "\"";
    if (fonts_ < 0)
        throw RequestError(400, "\"font-file\" needs the server's --fonts folder, which this "
                                "server has not");
    std::string file = name;
    std::string face;
    const std::size_t hash = name.rfind('#');
    if (hash != std::string::npos && hash + 1 < name.size() &&
        name.find_first_not_of("0123456789", hash + 1) == std::string::npos) {
        file = name.substr(0, hash);
        face = name.substr(hash);
    }
    const Descriptor fd(openBeneath(fonts_, file));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT)
            throw RequestError(400, "No " + shown + " in the fonts folder");
        if (error == EXDEV || error == ELOOP)
            throw RequestError(400, "The " + shown + " leads out of the fonts folder");
        throw RequestError(400, "The " + shown + " cannot be opened: " + platform::systemReason(error));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw RequestError(400, "The " + shown + " is not a file");
    identity = fileIdentity(info) + face;
    {
        const std::lock_guard lock(fontFacesLock_);
        if (const auto known = fontFaces_.find(identity); known != fontFaces_.end())
            return known->second;
    }
    // The file is read at its path in the folder it was just found beneath;
    // a file that is not a font is the client's fault, told by its name
    // alone, never by the server's folder.
    std::string faceName;
    try {
        faceName = platform::fontFileFace(fontsPath_ + '/' + file + face);
    } catch (const platform::Error &e) {
        if (e.kind() == platform::Error::Kind::OutOfResources)
            throw;
        throw RequestError(400, "The " + shown + " is not a font file, or has no such face");
    }
    const std::lock_guard lock(fontFacesLock_);
    fontFaces_.emplace(identity, faceName);
    return faceName;
}

namespace {

// The ETag of a card: its options as drawn, its avatar's identity and the
// program's version.
std::string cardTag(const CardOptions &options, const platform::LocalTime &shown, bool png,
                    const std::string &avatarIdentity)
{
    Sha256 hash;
    const auto add = [&](std::string_view field) {
        hash.add(std::to_string(field.size()) + ':');
        hash.add(field);
    };
    add(VELLORA_VERSION);
    add(png ? "png" : "bmp");
    add(options.width);
    add(options.height);
    add(options.autoFit ? "fit" : "no-fit");
    add(options.nickName);
    add(options.signature);
    add(options.text);
    add(options.fontName);
    add(platform::formatLocalTime(shown));
    add(std::to_string(options.scale));
    add(avatarIdentity);
    return '"' + hash.hexDigest(16) + '"';
}

// Whether an If-None-Match header's list holds `tag` (weakly compared).
bool tagListed(std::string_view list, std::string_view tag)
{
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item.starts_with("W/"))
            item.remove_prefix(2);
        if (item == "*" || item == tag)
            return true;
    }
    return false;
}

// Whether the picture at `path`, or of `bytes` when given, is refused as
// too large when read alone.
bool avatarTooLarge(const std::string &path, const std::shared_ptr<const std::string> &bytes)
{
    try {
        if (bytes)
            platform::decodePictureScaled(*bytes, platform::Size{1, 1}, 0xffffffff);
        else
            platform::readPictureScaled(path, platform::Size{1, 1}, 0xffffffff);
        return false;
    } catch (const platform::Error &e) {
        return e.kind() == platform::Error::Kind::OutOfResources;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace

Answer CardDrawer::draw(CardRequest &request, const std::function<void()> &bodyDone) const
{
    const bool png = request.png;
    std::vector<QueryParameter> parameters;
    for (const auto &[key, value] : request.parameters)
        parameters.push_back({key, value ? std::optional<std::string_view>(*value) : std::nullopt});
    CardQuery query = parseCardQuery(parameters, settings_.defaults);
    CardOptions &options = query.options;
    // The time of the request, to the second the card shows.
    const platform::LocalTime shown = options.shownTime.value_or(platform::localNow());
    const bool timeGiven = options.shownTime.has_value();
    options.shownTime = shown;

    Avatar avatar = openAvatar(query.avatarName, request);
    bodyDone();
    options.avatar = avatar.path;

    // font-file=NAME draws in that file's face, which its name stands for
    // from here on; the file's identity is the ETag's.
    std::string fontIdentity;
    if (query.fontFileName) {
        options.fontName = openFontFile(*query.fontFileName, fontIdentity);
        options.fontFile.reset();
    }

    const std::string tag = cardTag(options, shown, png, avatar.identity + '/' + fontIdentity);
    const std::string cacheControl =
        timeGiven ? "public, max-age=31536000, immutable" : "public, max-age=60";
    if (request.ifNoneMatch && tagListed(*request.ifNoneMatch, tag)) {
        Answer unchanged;
        unchanged.status = 304;
        unchanged.headers = {{"ETag", tag}, {"Cache-Control", cacheControl}};
        return unchanged;
    }

    Answer answer;
    answer.contentType = png ? "image/png" : "image/bmp";
    answer.headers = {{"ETag", tag}, {"Cache-Control", cacheControl}};
    inProgress_.fetch_add(1);
    struct Done {
        std::atomic<long> &count;
        ~Done() { count.fetch_sub(1); }
    } done{inProgress_};
    try {
        TPicMSG msg = describeCard(cardFields(options));
        msg.HeadBytes = avatar.bytes;
        const platform::Size size = PicMessageSize(msg, options.autoFit, options.scale);
        if (size.width <= 0 || size.height <= 0)
            throw RequestError(400, "The card is empty (" + std::to_string(size.width) + " x " +
                                        std::to_string(size.height) + " pixels)");
        const std::uint64_t pixels = std::uint64_t(size.width) * std::uint64_t(size.height);
        if (pixels > settings_.serve.maxPixels)
            throw RequestError(422, "The card would be " + std::to_string(size.width) + " x " +
                                        std::to_string(size.height) +
                                        " pixels, more than this server's " +
                                        std::to_string(settings_.serve.maxPixels));
        platform::Bitmap card = BuildPicMessage(std::move(msg), options.autoFit, shown, options.scale);
        const platform::FileContent content = platform::imageFileContent(
            card.takePicture(), png ? platform::ImageFileFormat::Png : platform::ImageFileFormat::Bmp);
        if (content.size)
            answer.body.reserve(std::size_t(*content.size));
        StringSink sink(answer.body);
        content.produce(sink);
    } catch (const platform::Error &e) {
        using Kind = platform::Error::Kind;
        // A named avatar is read through its descriptor: its path is the
        // server's business, never the client's.
        const std::string reason = avatar.serversOwn || avatar.bytes
                                       ? std::string(e.what())
                                       : replaceAll(e.what(), avatar.path, avatar.shownName);
        switch (e.kind()) {
        case Kind::OutOfResources:
            // The client's picture refused again on its own is larger than
            // any avatar read here (its header says so): the client's
            // fault. Memory that ran out is the server's.
            if (!avatar.serversOwn && avatarTooLarge(avatar.path, avatar.bytes))
                throw RequestError(422, "The " + avatar.shownName +
                                            " is larger than this server reads (" + reason + ")");
            throw RequestError(503, reason);
        case Kind::OpenFailed:
        case Kind::ReadFailed:
        case Kind::InvalidImage:
            if (avatar.serversOwn)
                throw RequestError(500, reason);
            throw RequestError(400, avatarError(platform::Error(e.kind(), reason), avatar.decodeName).what());
        case Kind::InvalidInteger:
        case Kind::Other: throw RequestError(400, reason);
        case Kind::CreateFailed:
        case Kind::WriteFailed: throw RequestError(500, reason);
        }
        throw RequestError(500, reason);
    }
    return answer;
}
#pragma once

// Drawing one card for a request: its query read, its avatar opened (the
// posted picture, a name in the avatars folder or the default), its ETag,
// and the card encoded; each fault as the status it is, by whose fault it
// is: the client's (400, 422) or the server's (500, 503).

#include "server/card_server.h"

#include <atomic>
#include <utility>

#include <unistd.h>

#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A file descriptor closed when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(Descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// An answer ready to be queued.
struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
};

// One line of text as the answer's body, not to be cached.
Answer textAnswer(int status, const std::string &reason);

// What a card is drawn from, copied off the connection for a worker.
struct CardRequest {
    bool png = true;
    bool posted = false;  // the body is the avatar picture
    std::vector<std::pair<std::string, std::optional<std::string>>> parameters;
    std::optional<std::string> ifNoneMatch;
    std::string body;
};

// Draws cards with `settings`, avatar=NAME read beneath the folder `avatars`
// (a descriptor, -1 for none).
class CardDrawer {
public:
    CardDrawer(const ServerSettings &settings, int avatars, std::atomic<long> &inProgress)
        : settings_(settings), avatars_(avatars), inProgress_(inProgress)
    {
    }

    // The card, a 304, or the refusal; never throws. `bodyDone` is called
    // once the body is no longer held.
    Answer answer(CardRequest &request, const std::function<void()> &bodyDone) const;

    void setAvatars(int folder) { avatars_ = folder; }
    // font-file=NAME read beneath the folder `folder` (a descriptor), whose
    // absolute path is `path`.
    void setFonts(int folder, std::string path)
    {
        fonts_ = folder;
        fontsPath_ = std::move(path);
    }

private:
    struct Avatar;
    Answer draw(CardRequest &request, const std::function<void()> &bodyDone) const;
    Avatar openAvatar(const std::optional<std::string> &name, CardRequest &request) const;
    // The face name of font-file=`name` (NAME or NAME#N) in the fonts
    // folder, and what identifies the file's content in `identity`.
    std::string openFontFile(const std::string &name, std::string &identity) const;

    const ServerSettings &settings_;
    int avatars_;
    int fonts_ = -1;
    std::string fontsPath_;
    // The faces of the fonts folder's files met so far, by file identity
    // and face index: a file is read once, not for every card.
    mutable std::mutex fontFacesLock_;
    mutable std::map<std::string, std::string> fontFaces_;
    std::atomic<long> &inProgress_;  // cards being drawn now
    // What identifies the default avatar's bytes when it was read from
    // standard input (their SHA-256), found once.
    mutable std::once_flag defaultBytesOnce_;
    mutable std::string defaultBytesIdentity_;
};

#include "batch/batch_room.h"

#include "cli/card_render.h"
#include "batch/stop_request.h"

#include "codec/convert.h"
#include "codec/errors.h"
#include "codec/memory.h"
#include "graphics/graphics.h"


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <malloc.h>
#include <sys/resource.h>

namespace {

std::size_t saturatingProduct(double value)
{
    constexpr double kMax = double(std::numeric_limits<std::size_t>::max() / 4);
    return value >= kMax ? std::size_t(kMax) : std::size_t(value);
}

// Whether `bytes` more can be had now, `largest` of them in one block (see
// platform::requireHeadroom).
bool haveRoom(std::size_t bytes, std::size_t largest)
{
    try {
        platform::requireHeadroom(bytes, largest);
        return true;
    } catch (const platform::Error &) {
        return false;
    }
}

} // namespace

namespace {

// The pixels of the card `options` describe at its scale, when its size is
// fixed; 0 for a fitted card or a size that is not a number.
double cardPixels(const CardOptions &options)
{
    if (options.autoFit)
        return 0;
    // The size texts are checked when the card is drawn; a bad one counts
    // for nothing here.
    const auto number = [](const std::string &text) {
        try {
            return std::max(0.0, double(platform::strToInt(text)));
        } catch (const std::exception &) {
            return 0.0;
        }
    };
    return number(options.width) * number(options.height) * options.scale * options.scale;
}

} // namespace

namespace {

// What a card takes beside its pixels in a batch is mostly the faces its
// worker maps (every worker maps its own): the default Song face's file is
// 21 MB, a large face a line may name (BabelStone Han) 51 MB, with their
// glyph caches and the texts' work on top. Measured with a batch of 28
// mixed cards every 10 MB from 130 to 400 MB: with 16 or 32 MiB a card,
// -j 15 wrote other cards than -j 1 at three to five limits; with this
// room at one (240 MB).
constexpr std::size_t kCardFacesRoom = std::size_t{64} << 20;

} // namespace

std::size_t cardRoom(const CardOptions &options)
{
    return kCardFacesRoom + saturatingProduct(cardPixels(options) * 4 * 3);
}

std::size_t cardPictureBytes(const CardOptions &options)
{
    return saturatingProduct(cardPixels(options) * 4);
}

bool WorkerRoom::enter(std::size_t bytes, bool alone, std::size_t largest)
{
    std::unique_lock lock(mutex_);
    if (alone) {
        ++aloneWaiting_;
        while (inside_ > 0)
            left_.wait_for(lock, kStopPoll);
        --aloneWaiting_;
        if (!haveRoom(bytes, largest))
            return false;
        alone_ = true;
        taken_ = bytes;
        inside_ = 1;
        return true;
    }
    for (;;) {
        if (!alone_ && aloneWaiting_ == 0 &&
            haveRoom(std::min(taken_ + bytes, std::numeric_limits<std::size_t>::max() / 2), largest)) {
            taken_ += bytes;
            ++inside_;
            return true;
        }
        if (inside_ == 0 && aloneWaiting_ == 0)
            return false;
        // Others are drawing: their room comes back when they are done.
        left_.wait_for(lock, kStopPoll);
    }
}

void WorkerRoom::leave(std::size_t bytes)
{
    {
        std::lock_guard lock(mutex_);
        taken_ -= bytes;
        --inside_;
        alone_ = false;
    }
    left_.notify_all();
}

void WorkerRoom::join()
{
    std::lock_guard lock(mutex_);
    ++workers_;
}

bool WorkerRoom::retire()
{
    {
        std::lock_guard lock(mutex_);
        if (workers_ <= 1)
            return false;
        --workers_;
    }
    left_.notify_all();
    return true;
}

void WorkerRoom::quit()
{
    std::lock_guard lock(mutex_);
    --workers_;
}

void shareArenasWhenLimited(int workers)
{
    if (!platform::memoryIsLimited())
        return;
    rlimit space {};
    std::size_t limit = std::size_t{1} << 30;
    if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY)
        limit = std::size_t(space.rlim_cur);
    // One arena for the main thread, and one more for each whole GiB.
    const int arenas = std::clamp(int(limit >> 30) + 1, 1, std::max(1, workers));
    ::mallopt(M_ARENA_MAX, arenas);
}

platform::Picture warmUpCard(const CardOptions &defaults)
{
    CardOptions options = defaults;
    options.nickName = "Aa 签名";
    options.signature = "Aa 签名";
    options.text = "Aa 签名\r\nBb";
    options.textFile.reset();
    options.autoFit = true;
    platform::Bitmap card = drawCard(options);
    return card.takePicture();
}

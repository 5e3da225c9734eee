/*
 * Decides whether another card may be drawn now, given the memory it is expected to need. cardRoom
 * estimates the bytes from a card's options; WorkerRoom::enter admits a thread when that much can
 * be had on top of what the cards inside have reserved, and leave gives it back. The counters are
 * shared by the worker threads and change under mutex_. A true from enter must be matched by one
 * leave with the same byte count.
 */
#include "batch_room.h"

#include "card_render.h"
#include "stop_request.h"

#include "codec/convert.h"
#include "codec/errors.h"
#include "codec/memory.h"
#include "graphics/graphics.h"

#include <QByteArray>
#include <QImage>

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

// Whether `bytes` more can be had now (see platform::requireHeadroom).
bool haveRoom(std::size_t bytes)
{
    try {
        platform::requireHeadroom(bytes);
        return true;
    } catch (const platform::Error &) {
        return false;
    }
}

} // namespace

std::size_t cardRoom(const CardOptions &options)
{
    std::size_t room = 2 * platform::kToolkitHeadroom;
    if (!options.autoFit) {
        // The size texts are checked when the card is drawn; a bad one
        // counts for nothing here.
        const auto number = [](const std::string &text) {
            try {
                return std::max(0.0, double(platform::strToInt(text)));
            } catch (const std::exception &) {
                return 0.0;
            }
        };
        // Worked in double, so that huge sizes cannot overflow before they are capped: 400 by 300
        // at scale 2 is 480000 pixels, which adds 5760000 bytes to the fixed part.
        const double pixels =
            number(options.width) * number(options.height) * options.scale * options.scale;
        room += saturatingProduct(pixels * 4 * 3);
    }
    return room;
}

bool WorkerRoom::enter(std::size_t bytes, bool alone)
{
    std::unique_lock lock(mutex_);
    if (alone) {
        ++aloneWaiting_;
        while (inside_ > 0)
            left_.wait_for(lock, kStopPoll);
        --aloneWaiting_;
        if (!haveRoom(bytes))
            return false;
        alone_ = true;
        taken_ = bytes;
        inside_ = 1;
        return true;
    }
    for (;;) {
        // A thread waiting to draw alone holds back newcomers; otherwise a steady flow of them
        // could keep inside_ above zero for ever.
        if (!alone_ && aloneWaiting_ == 0 &&
            haveRoom(std::min(taken_ + bytes, std::numeric_limits<std::size_t>::max() / 2))) {
            taken_ += bytes;
            ++inside_;
            return true;
        }
        // With nobody inside, no leave can bring memory back, so the caller is told at once
        // instead of waiting.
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
        // The last worker is refused, or nobody would be left to draw the remaining cards.
        if (workers_ <= 1)
            return false;
        --workers_;
    }
    left_.notify_all();
    return true;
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

QByteArray warmUpCard(const CardOptions &defaults)
{
    CardOptions options = defaults;
    options.nickName = "Aa 签名";
    options.signature = "Aa 签名";
    options.text = "Aa 签名\r\nBb";
    options.textFile.reset();
    options.autoFit = true;
    const platform::Bitmap card = drawCard(options);
    const QImage &image = card.image();
    // Copies the pixels, because the bitmap they belong to ends with this call.
    return QByteArray(reinterpret_cast<const char *>(image.constBits()), image.sizeInBytes());
}

#pragma once

// Room in memory for a batch's workers. Under an address-space limit (or
// strict commit accounts) every worker drawing a card at once needs room of
// its own: a face that fails to load for want of memory is lost to that
// card, so a card is only started when there is room for it beside the
// cards being drawn, and the fonts every card needs are loaded while there
// is room.

#include "cli/card_options.h"

#include "codec/picture.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

// Room one card is given beside the others being drawn: the faces its worker
// maps (64 MiB, see batch_room.cpp), plus three times the card's pixels when
// its size is fixed (the picture, a converted copy, an encoder's rows).
std::size_t cardRoom(const CardOptions &options);
// Of that, the one block the card's picture takes (0 for a fitted card,
// whose size is not known before it is laid out).
std::size_t cardPictureBytes(const CardOptions &options);

// Keeps the number of cards being drawn at once within the room the process
// has. Without a limit on memory every card is let in at once.
class WorkerRoom {
public:
    // Waits until `bytes` more can be had beside the room of every card let
    // in and not yet done, then lets the card in: true. False, at once, when
    // not even a card drawn alone would have the room; the card is then
    // "Out of system resources".
    // With `alone`, waits until no other card is being drawn and lets none
    // in until this one is done: for a card that ran out of room beside
    // others, which may well fit on its own.
    // `largest` of the bytes must be had in one block, the rest may be had
    // in pieces (see platform::requireHeadroom).
    bool enter(std::size_t bytes, bool alone = false, std::size_t largest = 0);

    // The card let in with `bytes` is done.
    void leave(std::size_t bytes);

    // A worker thread takes cards from now on.
    void join();
    // A worker whose card ran out of room leaves, when another worker is
    // still taking cards: true, and it takes no more. False for the last
    // one.
    bool retire();
    // A worker that takes cards ends with the batch.
    void quit();

private:
    std::mutex mutex_;
    std::condition_variable left_;
    std::size_t taken_ = 0;  // room of the cards let in
    int inside_ = 0;
    int aloneWaiting_ = 0;   // cards waiting to be drawn alone go first
    bool alone_ = false;     // the card inside is drawn alone
    int workers_ = 0;        // worker threads taking cards
};

// Holds room for one card for its scope.
class RoomTaken {
public:
    RoomTaken(WorkerRoom &room, std::size_t bytes, bool alone = false, std::size_t largest = 0)
        : room_(room), bytes_(bytes), in_(room.enter(bytes, alone, largest))
    {
    }
    ~RoomTaken()
    {
        if (in_)
            room_.leave(bytes_);
    }
    RoomTaken(const RoomTaken &) = delete;
    RoomTaken &operator=(const RoomTaken &) = delete;

    bool entered() const { return in_; }

private:
    WorkerRoom &room_;
    std::size_t bytes_;
    bool in_;
};

// Keeps the allocator from reserving an arena of address space for every
// thread when memory is limited: each takes 64 MiB of the limit before a
// byte is used. Call before any thread of the batch starts.
void shareArenasWhenLimited(int workers);

// The card a thread draws before its first card of the batch, so that the
// fonts of `defaults` (its face at its scale, with the Latin and Chinese
// faces behind it) are loaded in that thread while there is room: the
// batch's defaults with short texts of both scripts, in memory. Throws as
// drawCard does.
platform::Picture warmUpCard(const CardOptions &defaults);

#pragma once

// Open files for a batch's cards. A card being drawn opens its avatar, its
// text file, the face files its texts need and its output's folder and
// file; a card on its way to its place keeps its file and folder open, and
// a file it replaced until that is let go. Past the process's limit on open
// files every one of these fails ("Too many open files"), and a face that
// cannot be opened fails its card. So the batch shares out
// the descriptors the limit leaves: a card is only started when its share
// is free, and a card on its way keeps a part of it until it is in place.
// Under a low limit the batch is slower, never wrong.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

class Descriptors;

// Descriptors held from a budget for as long as this lives, or until they
// are given back.
class HeldDescriptors {
public:
    HeldDescriptors() = default;
    HeldDescriptors(Descriptors &budget, int count) : budget_(&budget), count_(count) {}
    HeldDescriptors(HeldDescriptors &&other) noexcept
        : budget_(other.budget_), count_(std::exchange(other.count_, 0))
    {
    }
    HeldDescriptors &operator=(HeldDescriptors &&other) noexcept;
    ~HeldDescriptors() { giveBack(count_); }

    // Gives back `count` of those held (at most all of them).
    void giveBack(int count);
    // Keeps `count` of those held (at most all) and gives back the rest.
    void keep(int count) { giveBack(count_ - count); }
    // Stops holding one descriptor without giving it back: its holder now
    // gives it back itself (Descriptors::give) once it is closed. False when
    // none was held.
    bool handOverOne();

private:
    Descriptors *budget_ = nullptr;
    int count_ = 0;
};

class Descriptors {
public:
    // Descriptors a card being drawn may open at once.
    static constexpr int kPerCard = 4;
    // Of those, what a card on its way to its place keeps: its new file and
    // its folder, which become the folder's copy that is synced and the
    // file it replaced.
    static constexpr int kPerPendingCard = 2;

    // The budget is what the limit on open files leaves beside the
    // descriptors open now, less a few for the thread that puts cards in
    // place (which opens a replaced file and a hidden name while it holds
    // a card's) and for libraries' own short uses.
    Descriptors();

    // Waits until a card's share is free and takes it. Where the budget is
    // smaller than a card's share, the card takes the whole budget: cards
    // are then drawn one at a time.
    HeldDescriptors takeForCard();

    // Gives back `count` descriptors taken before.
    void give(int count);

    // The descriptors shared out; unlimited (a very large number) without
    // a limit.
    std::size_t budget() const { return budget_; }

private:
    std::mutex mutex_;
    std::condition_variable given_;
    std::size_t budget_;
    std::size_t free_;
    int perCard_;
};

#pragma once

// The card server's figures, given at /metrics in Prometheus's text format:
// every answer by status (the HTTP library's own refusals included), how
// long each took, connections dropped before their answer, and what is
// being drawn, waiting and held in bodies now; and where a card's time
// goes: waiting for a worker, and being drawn and encoded.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

// Why a connection was dropped with no answer.
enum class DropReason { Timeout, SlowBody, ClientGone, Stopping, Count };

// A latency histogram in seconds, 0.5 ms to 10 s.
class Histogram {
public:
    void add(double seconds);
    // Its lines, named `name`, with `help`.
    std::string text(const char *name, const char *help) const;

private:
    static constexpr std::size_t kBuckets = 14;
    std::array<std::atomic<std::uint64_t>, kBuckets + 1> buckets_{};
    std::atomic<std::uint64_t> nanoseconds_{0};
};

class Metrics {
public:
    void record(int status, double seconds);
    Histogram queueWait;  // from a card's queuing to a worker taking it
    Histogram drawing;    // a worker's time on it
    void dropped(DropReason reason)
    {
        dropped_[std::size_t(reason)].fetch_add(1, std::memory_order_relaxed);
    }

    std::atomic<long> cardsInProgress{0};
    std::atomic<long> cardsWaiting{0};
    std::atomic<std::uint64_t> bodyBytes{0};  // held for bodies in flight

    std::string text() const;

private:
    std::array<std::atomic<std::uint64_t>, 600> byStatus_{};
    Histogram duration_;
    std::array<std::atomic<std::uint64_t>, std::size_t(DropReason::Count)> dropped_{};
};

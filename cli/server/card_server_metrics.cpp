/*
 * Counts answers, dropped connections and durations in atomics, and writes them out in the
 * Prometheus text format. Recording touches a few counters without a lock, so threads serving
 * requests do not wait for each other or for a reader. The loads are relaxed and separate, so one
 * page of text may mix values from slightly different moments.
 */
#include "server/card_server_metrics.h"

#include <cstdio>
#include <iterator>

namespace {

// Upper bounds in seconds. They must rise, since add stops at the first bound that is not
// exceeded.
constexpr double kLatencyBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                      0.1,    0.25,  0.5,    1,     2.5,  5,     10};
// Indexed by drop reason, so the order must match the slots of dropped_, and each slot needs a
// name.
constexpr const char *kDropNames[] = {"timeout", "slow_body", "client_gone", "stopping"};

} // namespace

void Histogram::add(double seconds)
{
    static_assert(std::size(kLatencyBuckets) == kBuckets);
    std::size_t bucket = 0;
    // Bounds are inclusive: 0.001 goes to bucket 1 and 0.003 to bucket 3, whose bound is 0.005.
    // Past 10 seconds the index reaches kBuckets, the slot for +Inf.
    while (bucket < kBuckets && seconds > kLatencyBuckets[bucket])
        ++bucket;
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    // The sum is kept in whole nanoseconds, so that an integer addition suffices; text divides it
    // back into seconds.
    nanoseconds_.fetch_add(std::uint64_t(seconds * 1e9), std::memory_order_relaxed);
}

std::string Histogram::text(const char *name, const char *help) const
{
    std::string out;
    // snprintf cuts what does not fit, its newline included, so names and help must stay short
    // enough for this buffer.
    char line[400];
    std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s histogram\n", name, help, name);
    out += line;
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= kBuckets; ++i) {
        // Each slot holds only its own range, while the format wants every bucket to include those
        // below it. Slots of 2, 3 and 1 are written as 2, 5 and 6.
        cumulative += buckets_[i].load(std::memory_order_relaxed);
        if (i < kBuckets)
            std::snprintf(line, sizeof line, "%s_bucket{le=\"%g\"} %llu\n", name, kLatencyBuckets[i],
                          static_cast<unsigned long long>(cumulative));
        else
            std::snprintf(line, sizeof line, "%s_bucket{le=\"+Inf\"} %llu\n", name,
                          static_cast<unsigned long long>(cumulative));
        out += line;
    }
    // The count is the loop's own total, so it equals the +Inf bucket even if another thread adds
    // meanwhile.
    std::snprintf(line, sizeof line, "%s_sum %.9f\n%s_count %llu\n", name,
                  double(nanoseconds_.load(std::memory_order_relaxed)) / 1e9, name,
                  static_cast<unsigned long long>(cumulative));
    out += line;
    return out;
}

void Metrics::record(int status, double seconds)
{
    // A status outside the table is left out of the counts by status, but its duration is still
    // added.
    if (status >= 100 && status < int(byStatus_.size()))
        byStatus_[std::size_t(status)].fetch_add(1, std::memory_order_relaxed);
    duration_.add(seconds);
}

std::string Metrics::text() const
{
    std::string out;
    char line[800];
    out += "# HELP vellora_card_requests_total Requests answered, by HTTP status.\n"
           "# TYPE vellora_card_requests_total counter\n";
    for (std::size_t status = 100; status < byStatus_.size(); ++status) {
        const std::uint64_t count = byStatus_[status].load(std::memory_order_relaxed);
        // Statuses never answered are skipped to keep the text short; 200 is written even at zero,
        // so that its series exists from the start.
        if (count == 0 && status != 200)
            continue;
        std::snprintf(line, sizeof line, "vellora_card_requests_total{status=\"%zu\"} %llu\n",
                      status, static_cast<unsigned long long>(count));
        out += line;
    }
    out += "# HELP vellora_card_dropped_total Connections closed before their request was "
           "answered, by reason.\n"
           "# TYPE vellora_card_dropped_total counter\n";
    for (std::size_t reason = 0; reason < dropped_.size(); ++reason) {
        std::snprintf(line, sizeof line, "vellora_card_dropped_total{reason=\"%s\"} %llu\n",
                      kDropNames[reason],
                      static_cast<unsigned long long>(dropped_[reason].load(std::memory_order_relaxed)));
        out += line;
    }
    out += duration_.text("vellora_card_request_duration_seconds",
                          "Time from a request's first line to its answer.");
    // These two histograms are not fed by record, so their counts can differ from the number of
    // requests.
    out += queueWait.text("vellora_card_queue_wait_seconds",
                          "Time a card waited for a worker.");
    out += drawing.text("vellora_card_drawing_seconds",
                        "Time a worker took to draw and encode a card.");
    // Gauges show the value at this moment and may fall again, unlike the counters above. All
    // three share one buffer, which must hold the whole block.
    std::snprintf(line, sizeof line,
                  "# HELP vellora_card_cards_in_progress Cards being drawn now.\n"
                  "# TYPE vellora_card_cards_in_progress gauge\n"
                  "vellora_card_cards_in_progress %ld\n"
                  "# HELP vellora_card_cards_waiting Cards waiting for a worker.\n"
                  "# TYPE vellora_card_cards_waiting gauge\n"
                  "vellora_card_cards_waiting %ld\n"
                  "# HELP vellora_card_body_bytes Bytes held for request bodies being received.\n"
                  "# TYPE vellora_card_body_bytes gauge\n"
                  "vellora_card_body_bytes %llu\n",
                  cardsInProgress.load(std::memory_order_relaxed),
                  cardsWaiting.load(std::memory_order_relaxed),
                  static_cast<unsigned long long>(bodyBytes.load(std::memory_order_relaxed)));
    out += line;
    return out;
}

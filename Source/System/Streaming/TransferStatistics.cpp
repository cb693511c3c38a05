/*
 * Counts transferred bytes and turns them into a rate, with all state in the atomics of
 * g_statistics. AddTransferredBytes raises the total and, when the newest sample is old enough,
 * moves the ring on and writes a sample. GetTransferRate compares the newest with the oldest
 * written sample. Report hands counters, total and rate to the callback once
 * StartTransferStatistics has enabled it, while counting and sampling go on without that.
 */
#include "System/Streaming/TransferStatistics.h"

#include <atomic>

#include "System/Time/Time.h"

namespace Zentrova::Streaming {

namespace {

// A full ring has 50 gaps of at least 101 ms, so the rate covers 5050 ms or more.
constexpr uint32_t kRingSize = 51;
constexpr uint32_t kSampleSpacingMs = 101;
constexpr uint32_t kReportDelayMs = 5000;

struct Sample {
    std::atomic<uint64_t> total{0};
    std::atomic<uint32_t> timeMs{0};  // 0: never written
};

struct Statistics {
    std::atomic<uint64_t> counterA{0};
    std::atomic<uint64_t> counterB{0};
    std::atomic<uint64_t> total{0};
    std::atomic<uint32_t> startMs{0};
    Sample ring[kRingSize];
    std::atomic<uint32_t> index{0};  // the newest sample
    std::atomic<TransferReportCallback> callback{nullptr};
    std::atomic<bool> enabled{false};
    std::atomic<bool> delayReports{true};
    std::atomic<StatisticsClock> clock{nullptr};
};

Statistics g_statistics;

// Milliseconds are cut to 32 bits and wrap around. Ages are therefore taken by unsigned
// subtraction, which stays right across one wrap.
uint32_t NowMs() {
    const StatisticsClock clock = g_statistics.clock.load();
    const uint32_t now = clock != nullptr ? clock() : static_cast<uint32_t>(Time::MonotonicMs());
    return now == 0 ? 1 : now;  // 0 marks an empty sample
}

// The total is stored before the time, so a reader that finds a nonzero time in a slot that was
// empty also finds its total.
void WriteSample(uint32_t at, uint64_t total, uint32_t timeMs) {
    g_statistics.ring[at].total.store(total);
    g_statistics.ring[at].timeMs.store(timeMs);
}

// The callback runs on the thread that added the bytes or the counter value.
void Report() {
    Statistics& s = g_statistics;
    if (!s.enabled.load()) {
        return;
    }
    if (s.delayReports.load() && NowMs() - s.startMs.load() < kReportDelayMs) {
        return;
    }
    if (const TransferReportCallback callback = s.callback.load()) {
        callback(s.counterA.load(), s.counterB.load(), s.total.load(), GetTransferRate());
    }
}

}  // namespace

void SetTransferReportCallback(TransferReportCallback callback) { g_statistics.callback = callback; }

void SetReportDelay(bool delay) { g_statistics.delayReports = delay; }

void SetStatisticsClock(StatisticsClock clock) { g_statistics.clock = clock; }

// Total and older samples are kept, so a restart without a reset carries on from them. The new
// sample records the total at the start.
void StartTransferStatistics() {
    Statistics& s = g_statistics;
    const uint32_t now = NowMs();
    s.startMs = now;
    const uint32_t next = (s.index.load() + 1) % kRingSize;
    s.index = next;
    WriteSample(next, s.total.load(), now);
    s.enabled = true;
}

// Without reset only the reports end, and the figures can still be read.
void StopTransferStatistics(bool reset) {
    Statistics& s = g_statistics;
    s.enabled = false;
    if (reset) {
        s.counterA = 0;
        s.counterB = 0;
        s.total = 0;
        for (uint32_t i = 0; i < kRingSize; ++i) {
            WriteSample(i, 0, 0);
        }
        s.index = 0;
        s.startMs = NowMs();
    }
}

void AddCounterA(uint64_t value) {
    g_statistics.counterA.fetch_add(value);
    Report();
}

void AddCounterB(uint64_t value) {
    g_statistics.counterB.fetch_add(value);
    Report();
}

// Bytes are counted on each call, but a report follows only when this call wrote a sample.
void AddTransferredBytes(uint64_t bytes) {
    Statistics& s = g_statistics;
    // fetch_add answers the value before the addition, so bytes is added again to get the total
    // that includes this call.
    const uint64_t total = s.total.fetch_add(bytes) + bytes;
    const uint32_t now = NowMs();
    uint32_t current = s.index.load();
    if (now - s.ring[current].timeMs.load() < kSampleSpacingMs) {
        return;
    }
    // One thread moves the ring on; a thread that loses the race leaves the sample to the winner.
    const uint32_t next = (current + 1) % kRingSize;
    if (!s.index.compare_exchange_strong(current, next)) {
        return;
    }
    WriteSample(next, total, now);
    Report();
}

uint64_t GetTransferredBytes() { return g_statistics.total.load(); }

uint32_t GetTransferRate() {
    Statistics& s = g_statistics;
    uint32_t newest = s.index.load() % kRingSize;
    uint32_t oldest = (newest + 1) % kRingSize;
    // In a full ring the slot after the newest is the oldest. In a ring not yet full the empty
    // slots in between are passed over.
    while (oldest != newest && s.ring[oldest].timeMs.load() == 0) {
        oldest = (oldest + 1) % kRingSize;
    }
    // Another thread may have moved the index on without having written the time yet, so the
    // search steps back to a written slot.
    while (newest != oldest && s.ring[newest].timeMs.load() == 0) {
        newest = (newest + kRingSize - 1) % kRingSize;
    }
    int64_t bytes = 0;
    int64_t timeMs = 0;
    if (newest != oldest) {
        bytes = static_cast<int64_t>(s.ring[newest].total.load() - s.ring[oldest].total.load());
        timeMs = static_cast<int64_t>(s.ring[newest].timeMs.load() - s.ring[oldest].timeMs.load());
    } else if (const uint32_t sampleTime = s.ring[newest].timeMs.load(); sampleTime != 0) {
        // A single sample is measured against the start.
        bytes = static_cast<int64_t>(s.ring[newest].total.load());
        timeMs = static_cast<int64_t>(sampleTime - s.startMs.load());
    }
    if (bytes <= 0 || timeMs <= 0) {
        return 0;
    }
    // The division comes first, so the rate is a multiple of 1000: 1000000 bytes in 5050 ms give
    // 198 * 1000 = 198000.
    const int64_t rate = (bytes / timeMs) * 1000;
    return rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
}

}  // namespace Zentrova::Streaming

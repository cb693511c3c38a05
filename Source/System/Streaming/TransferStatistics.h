// The streaming transfer statistics: bytes moved into storage, a ring of 51 timed samples taken at
// least 101 ms apart, the rate over the ring and a report callback. Every field is atomic; writers
// and readers on any thread take no lock.
#pragma once

#include <cstdint>

namespace Zentrova::Streaming {

// (counter A, counter B, total bytes, rate in bytes per second).
using TransferReportCallback = void (*)(uint64_t counterA, uint64_t counterB, uint64_t total, uint32_t rate);

void SetTransferReportCallback(TransferReportCallback callback);
// When set (at start), reports wait until 5000 ms after the statistics were started.
void SetReportDelay(bool delay);
// Start time now, one sample, reports on.
void StartTransferStatistics();
// Reports off; with reset the counters, total and ring are zeroed and the start time is now.
void StopTransferStatistics(bool reset);
void AddCounterA(uint64_t value);
void AddCounterB(uint64_t value);
void AddTransferredBytes(uint64_t bytes);
uint64_t GetTransferredBytes();
// Bytes per second over the ring; 0 without two samples that differ in bytes and time.
uint32_t GetTransferRate();

// The clock of the statistics (Time::MonotonicMs at start; null restores it).
using StatisticsClock = uint32_t (*)();
void SetStatisticsClock(StatisticsClock clock);

}  // namespace Zentrova::Streaming

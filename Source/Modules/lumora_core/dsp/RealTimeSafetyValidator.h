#pragma once

#include "lumora_core/utils/RealTimeErrorReporter.h"

#include <atomic>

namespace LumoraDSP
{
/** Watches the processing time of an audio-thread block: keeps the largest and a
    running average (t + 15 × average) / 16, and reports every block above the
    budget (1000 µs) to its reporter as "Processing took <t>us" (code -300). The
    text is formatted into a fixed buffer: nothing is allocated. */
class RealTimeSafetyValidator
{
public:
    static constexpr int budgetMicroseconds = 1000;

    explicit RealTimeSafetyValidator (RealTimeErrorReporter& reporterToUse) noexcept : reporter (reporterToUse) {}

    void validateProcessingTime (int microseconds) noexcept;

    int getOverrunCount() const noexcept { return overruns.load (std::memory_order_relaxed); }
    int getMaxProcessingTime() const noexcept { return maxTime.load (std::memory_order_relaxed); }
    int getAverageProcessingTime() const noexcept { return averageTime.load (std::memory_order_relaxed); }

private:
    RealTimeErrorReporter& reporter;
    std::atomic<int> overruns { 0 };
    std::atomic<int> maxTime { 0 };
    std::atomic<int> averageTime { 0 };
};
} // namespace LumoraDSP

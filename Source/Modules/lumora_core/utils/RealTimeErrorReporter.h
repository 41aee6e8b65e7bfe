#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

// A fixed-size, lock-free record of errors raised by code that must not block,
// allocate or log: the audio thread and the DSP that runs on it.

namespace LumoraDSP
{
/** Numeric codes of real-time errors; 0 means "no error". Any other 32-bit value
    may be reported as well: the codes are grouped by their hundreds. */
enum RTErrorCode : std::int32_t
{
    None = 0,
    InputTooLarge = -101,
    CapacityExceeded = -105,
    PrepareFailed = -200,
    ProcessingOverrun = -300,
    InvalidRate = -301,
    InvalidChannelCount = -302,
    StateCreationFailed = -400
};

/** One reported error. */
struct RTErrorRecord
{
    static constexpr int maxMessageLength = 63;

    RTErrorCode code = RTErrorCode::None;
    /** CLOCK_MONOTONIC in nanoseconds when the report was made. */
    std::uint64_t timestamp = 0;
    /** NUL-terminated; empty when no message was given or it was longer than maxMessageLength. */
    char message[maxMessageLength + 1] = {};
    /** The reporting source file; the pointer is kept, the text is not copied. */
    const char* file = nullptr;
    std::int32_t line = 0;
};

/** Keeps the last 16 reports in a ring, with counts per code range. Embed it by
    value; it is usable from zero initialisation and holds no heap memory.

    reportError() is wait-free and may be called from any number of threads at
    once. The readers take no lock and are meant for diagnostics after the fact:
    every field of a slot is an atomic, so a record that is being written while it
    is read may be seen mixed from two reports, but never with undefined behaviour.
*/
class RealTimeErrorReporter
{
public:
    static constexpr int historySize = 16;
    static constexpr int numCategories = 4;

    constexpr RealTimeErrorReporter() noexcept = default;

    RealTimeErrorReporter (const RealTimeErrorReporter&) = delete;
    RealTimeErrorReporter& operator= (const RealTimeErrorReporter&) = delete;

    /** Records one error. Never blocks, locks or allocates. A null message, or one
        longer than 63 bytes, leaves the record's message empty. */
    void reportError (RTErrorCode code, const char* message, const char* file, int line) noexcept;

    /** The record of the most recently reported code; an all-zero record when
        nothing was reported. When that record has since been overwritten, a record
        with that code, the current time and no message, file or line. */
    RTErrorRecord getLastError() const noexcept;

    /** The kept records, oldest first, at most 16. Allocates: not for the audio thread. */
    std::vector<RTErrorRecord> getErrorHistory() const;

    /** Number of completed reports. */
    int getTotalErrorCount() const noexcept { return totalErrorCount.load (std::memory_order_acquire); }

    /** Reports by code range: 0 for -100 to -199, 1 for -200 to -299, 2 for -300 to
        -399, 3 for every other code. Out-of-range indices read 0. */
    int getCategoryCount (int category) const noexcept;

    /** The category index a code counts under. */
    static constexpr int categoryFor (std::int32_t code) noexcept
    {
        if (code <= -100 && code >= -199) return 0;
        if (code <= -200 && code >= -299) return 1;
        if (code <= -300 && code >= -399) return 2;
        return 3;
    }

    /** The clock the records are stamped with (CLOCK_MONOTONIC, nanoseconds). */
    static std::uint64_t now() noexcept;

private:
    /** One ring slot: the record's fields as atomics (the message as eight words). */
    struct Slot
    {
        static constexpr int messageWords = (RTErrorRecord::maxMessageLength + 1) / 8;

        std::atomic<std::int32_t> code { 0 };
        std::atomic<std::uint64_t> timestamp { 0 };
        std::array<std::atomic<std::uint64_t>, messageWords> message {};
        std::atomic<const char*> file { nullptr };
        std::atomic<std::int32_t> line { 0 };

        void store (const RTErrorRecord&) noexcept;
        RTErrorRecord load() const noexcept;
    };

    std::array<Slot, historySize> records {};
    std::atomic<std::int32_t> writeCount { 0 };
    std::atomic<std::int32_t> totalErrorCount { 0 };
    std::array<std::atomic<std::int32_t>, numCategories> categoryCounts {};
    std::atomic<std::int32_t> lastErrorCode { 0 };
};

/** The one process-wide reporter, for code that has no reporter of its own. */
struct GlobalErrorReporter
{
    static RealTimeErrorReporter& getInstance() noexcept;
};
} // namespace LumoraDSP

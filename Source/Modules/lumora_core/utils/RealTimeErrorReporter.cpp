/*
 * Records errors in a ring of slots without taking a mutex or allocating while reporting.
 * reportError notes the code and its category, claims a slot through writeCount, and stores a full
 * record there. getLastError and getErrorHistory read the slots back through Slot::load, which may
 * run while a report is being written. A slot whose code is 0 holds nothing to read yet.
 */
#include "lumora_core/utils/RealTimeErrorReporter.h"

#include <cstring>
#include <ctime>

namespace LumoraDSP
{
namespace
{
// Counter 18 gives slot 2, and -1 becomes 4294967295, which gives slot 15. Since 16 divides 2^32,
// the slots stay in sequence across the wrap.
constexpr std::uint32_t slotFor (std::int32_t counter) noexcept
{
    // Unsigned arithmetic keeps the slot in 0..15 even after the counter wraps.
    return static_cast<std::uint32_t> (counter) % static_cast<std::uint32_t> (RealTimeErrorReporter::historySize);
}
} // namespace

std::uint64_t RealTimeErrorReporter::now() noexcept
{
    // The monotonic clock does not jump when the wall clock is set, so timestamps serve for order
    // and distance, not as a time of day.
    timespec ts {};
    ::clock_gettime (CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t> (ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t> (ts.tv_nsec);
}

void RealTimeErrorReporter::reportError (RTErrorCode code, const char* message, const char* file, int line) noexcept
{
    lastErrorCode.store (code, std::memory_order_relaxed);
    categoryCounts[(size_t) categoryFor (code)].fetch_add (1, std::memory_order_relaxed);

    // fetch_add returns the old value, so reporters running at once get different slots until 16
    // further reports come round. The count covers claimed slots, not finished ones.
    const auto slot = slotFor (writeCount.fetch_add (1, std::memory_order_acq_rel));

    RTErrorRecord record;
    record.code = code;
    record.timestamp = now();
    // Only the pointer is kept, so the text must outlive the record, as a __FILE__ literal does.
    record.file = file;
    record.line = line;

    if (message != nullptr)
    {
        // strnlen stops at 64 bytes, so an unterminated or long text is never read past that.
        const auto length = ::strnlen (message, (size_t) RTErrorRecord::maxMessageLength + 1);

        // Up to 63 bytes are copied along with the terminator; a longer text is left out whole,
        // not cut.
        if (length <= (size_t) RTErrorRecord::maxMessageLength)
            std::memcpy (record.message, message, length + 1);
    }

    records[slot].store (record);
    // Raised after the store, so unlike writeCount it counts finished reports.
    totalErrorCount.fetch_add (1, std::memory_order_acq_rel);
}

void RealTimeErrorReporter::Slot::store (const RTErrorRecord& record) noexcept
{
    static_assert (sizeof (record.message) == sizeof (std::uint64_t) * (size_t) messageWords,
                   "the message is stored as whole 64-bit words");

    // The code goes last (release) and is read first (acquire), so a reader that
    // sees a code also sees the fields stored with it, unless another report is
    // overwriting the same slot at that moment.
    code.store (0, std::memory_order_relaxed);
    timestamp.store (record.timestamp, std::memory_order_relaxed);

    for (int i = 0; i < messageWords; ++i)
    {
        std::uint64_t word = 0;
        std::memcpy (&word, record.message + i * 8, sizeof (word));
        message[(size_t) i].store (word, std::memory_order_relaxed);
    }

    file.store (record.file, std::memory_order_relaxed);
    line.store (record.line, std::memory_order_relaxed);
    code.store (static_cast<std::int32_t> (record.code), std::memory_order_release);
}

RTErrorRecord RealTimeErrorReporter::Slot::load() const noexcept
{
    RTErrorRecord record;
    record.code = static_cast<RTErrorCode> (code.load (std::memory_order_acquire));
    record.timestamp = timestamp.load (std::memory_order_relaxed);

    for (int i = 0; i < messageWords; ++i)
    {
        const auto word = message[(size_t) i].load (std::memory_order_relaxed);
        std::memcpy (record.message + i * 8, &word, sizeof (word));
    }

    // A load that overlaps a store can mix words of two messages; the forced terminator keeps the
    // text bounded even then.
    record.message[RTErrorRecord::maxMessageLength] = '\0';
    record.file = file.load (std::memory_order_relaxed);
    record.line = line.load (std::memory_order_relaxed);
    return record;
}

RTErrorRecord RealTimeErrorReporter::getLastError() const noexcept
{
    const auto code = lastErrorCode.load (std::memory_order_relaxed);

    if (code == 0)
        return {};

    const auto count = writeCount.load (std::memory_order_acquire);

    // Searches from the newest claim backwards: with a count of 3 it tries slots 2, 1, 0, then 15
    // and down.
    for (int back = 1; back <= historySize; ++back)
    {
        const auto record = records[slotFor (count - back)].load();

        if (record.code == code)
            return record;
    }

    // Reached when the report has not filled its slot yet or newer ones have overwritten it. Only
    // the code is known then, and the timestamp is the time of this call.
    RTErrorRecord record;
    record.code = static_cast<RTErrorCode> (code);
    record.timestamp = now();
    return record;
}

std::vector<RTErrorRecord> RealTimeErrorReporter::getErrorHistory() const
{
    std::vector<RTErrorRecord> history;
    history.reserve ((size_t) historySize);

    const auto count = writeCount.load (std::memory_order_acquire);

    if (count <= 0)
        return history;

    // Once the ring is full, the next slot to be written is the oldest. At a count of 20 that is
    // slot 4, so the order is 4 to 15, then 0 to 3.
    const int first = count <= historySize ? 0 : (int) slotFor (count);
    const int numSlots = count <= historySize ? count : historySize;

    for (int i = 0; i < numSlots; ++i)
    {
        const auto record = records[(size_t) ((first + i) % historySize)].load();

        // A claimed slot can still be empty or in the middle of a store, so the history may come
        // out shorter than numSlots.
        if (record.code != 0)
            history.push_back (record);
    }

    return history;
}

int RealTimeErrorReporter::getCategoryCount (int category) const noexcept
{
    if (category < 0 || category >= numCategories)
        return 0;

    return categoryCounts[(size_t) category].load (std::memory_order_acquire);
}

RealTimeErrorReporter& GlobalErrorReporter::getInstance() noexcept
{
    // Constant-initialised and trivially destructible in effect: usable at any
    // point of the process, including static destruction.
    static RealTimeErrorReporter instance;
    return instance;
}
} // namespace LumoraDSP

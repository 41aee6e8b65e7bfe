#pragma once

#include <array>
#include <cstdint>

namespace LumoraNodes
{
/** The running maximum of the last `windowLength` values pushed, in amortised
    constant time (a monotonic queue over a fixed ring).

    From head to tail the ring holds the candidates for the maximum: values
    strictly decreasing, running indices increasing. The indices are 64-bit, so
    they never wrap in a node's life. Raising the caller's index by at least the
    window length between two pushes empties the window without touching the
    ring. Allocates nothing; one thread at a time. */
template <int Capacity>
class SlidingWindowMaxT
{
public:
    static constexpr int capacity = Capacity;

    /** Limited to 1..capacity. */
    void setWindowLength (int length) noexcept
    {
        windowLength = length < 1 ? 1 : (length > Capacity ? Capacity : length);
    }

    int getWindowLength() const noexcept { return windowLength; }
    int size() const noexcept { return count; }

    void clear() noexcept
    {
        head = 0;
        tail = 0;
        count = 0;
    }

    /** Enters a value with its running index (larger than any before) and returns
        the largest value among those whose index lies within the last
        windowLength indices, the new one included. */
    float push (float value, std::int64_t index) noexcept
    {
        while (count > 0 && indices[(size_t) head] <= index - windowLength)
        {
            head = (head + 1) % Capacity;
            --count;
        }

        while (count > 0)
        {
            const int last = (tail + Capacity - 1) % Capacity;

            if (values[(size_t) last] > value)
                break;

            tail = last;
            --count;
        }

        values[(size_t) tail] = value;
        indices[(size_t) tail] = index;
        tail = (tail + 1) % Capacity;
        ++count;

        return values[(size_t) head];
    }

private:
    std::array<float, Capacity> values {};
    std::array<std::int64_t, Capacity> indices {};
    int head = 0;
    int tail = 0;
    int count = 0;
    int windowLength = 1;
};

/** The look-ahead window of the limiter: the look-ahead of up to 1024 samples
    plus the oversamplers' latencies when true peak is prepared. */
using SlidingWindowMax = SlidingWindowMaxT<2048>;
} // namespace LumoraNodes

#pragma once

#include <cstddef>

/** The input cleaning every processing core applies before a block reaches any
    of its state: a single NaN or infinity fed into a filter, an envelope or a
    delay line would otherwise stay there and poison (or silence) everything
    that follows.

    A sample whose exponent is all ones (NaN, +inf, -inf) or all zeros (a
    subnormal) becomes a zero of the same sign; every other value, zero
    included, passes bit for bit. Subnormals go with the non-finite values
    because the effects run with denormals flushed anyway, and catching them
    here costs nothing more.

    One branch-free pass (eight samples a step with AVX2 where the processor
    has it, else four with SSE2, the tail through the same bit operation); the
    result is the same bit for bit on every path. Nothing here allocates or
    locks. */
namespace LumoraDSP::Samples
{
/** In place over count samples. */
void zeroNonFinite (float* samples, int count) noexcept;

/** destination[i] = source[i] cleaned as above; the two may be the same run
    but must not otherwise overlap. */
void copyZeroingNonFinite (float* destination, const float* source, int count) noexcept;

/** destination[i] = source[i], or +0 where source[i] is a NaN or an infinity;
    subnormals and every other value pass bit for bit (std::isfinite's rule,
    for the stages that keep subnormals). Same steps, same overlap rule. */
void copyZeroingInfiniteAndNaN (float* destination, const float* source, int count) noexcept;

/** Every channel of a block view in place (an AudioBlock or any view with
    getNumChannels, getNumSamples and getChannelPointer). */
template <typename View>
void zeroNonFinite (const View& view) noexcept
{
    const int count = (int) view.getNumSamples();

    for (size_t ch = 0; ch < (size_t) view.getNumChannels(); ++ch)
        zeroNonFinite (view.getChannelPointer (ch), count);
}
} // namespace LumoraDSP::Samples

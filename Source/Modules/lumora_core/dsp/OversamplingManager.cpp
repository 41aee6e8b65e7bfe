/*
 * Builds oversampling states and publishes them to the audio thread, and keeps a state's two
 * signal paths in step. prepare() builds a complete state without holding the lock, then swaps it
 * in under a spin lock, while readers take a counted reference that keeps their state alive after
 * a later swap. Within a state, a ring delay serves blocks that cannot be oversampled, and each
 * path is fed the blocks the other one handles. The delay and filter histories have no lock of
 * their own, so one thread at a time may process with a state.
 */
#include "lumora_core/dsp/OversamplingManager.h"

#include <cmath>

namespace LumoraDSP
{
// The range test rejects None and any value cast from outside the enum. The pointer test covers a
// state built for no channels, which keeps its requested quality but has no oversampler.
bool OversamplingManager::ProcessingState::isOversampling() const noexcept
{
    const auto q = (int) quality;
    return oversampler != nullptr && q >= 1 && q <= 4;
}

// Each slot is read before it is overwritten, so a sample comes out exactly length samples later.
// With length 3 and a cleared ring, the input a b c d gives 0 0 0 a and leaves the position at 1.
void OversamplingManager::ProcessingState::delayAtBaseRate (juce::dsp::AudioBlock<float>& block) noexcept
{
    const int length = fallbackDelay.getNumSamples();

    if (length < 1)
        return;

    const int channels = std::min ((int) block.getNumChannels(), fallbackDelay.getNumChannels());
    const int numSamples = (int) block.getNumSamples();
    // Every channel starts from the same slot; the shared position moves once, after the loop, or
    // the channels would drift apart.
    const int start = fallbackPosition;

    for (int ch = 0; ch < channels; ++ch)
    {
        float* samples = block.getChannelPointer ((size_t) ch);
        float* ring = fallbackDelay.getWritePointer (ch);
        int pos = start;

        for (int i = 0; i < numSamples; ++i)
        {
            const float delayed = ring[pos];
            ring[pos] = samples[i];
            samples[i] = delayed;
            pos = (pos + 1 == length) ? 0 : pos + 1;
        }
    }

    // The sum is taken in 64 bits so that it cannot overflow before the modulo.
    fallbackPosition = (int) ((start + (std::int64_t) numSamples) % length);
}

void OversamplingManager::ProcessingState::feedBaseRateDelay (const juce::dsp::AudioBlock<float>& block) noexcept
{
    const int length = fallbackDelay.getNumSamples();

    if (length < 1)
        return;

    const int channels = std::min ((int) block.getNumChannels(), fallbackDelay.getNumChannels());
    const int numSamples = (int) block.getNumSamples();

    // Only the last `length` samples can still come out of the delay.
    const int skipped = std::max (0, numSamples - length);
    // With length 3, position 1 and 8 samples, 5 are skipped and writing starts at slot (1 + 5) %
    // 3 = 0, where sample 5 would have landed had all been written.
    const int start = (int) ((fallbackPosition + (std::int64_t) skipped) % length);

    for (int ch = 0; ch < channels; ++ch)
    {
        const float* samples = block.getChannelPointer ((size_t) ch);
        float* ring = fallbackDelay.getWritePointer (ch);
        int pos = start;

        for (int i = skipped; i < numSamples; ++i)
        {
            ring[pos] = samples[i];
            pos = (pos + 1 == length) ? 0 : pos + 1;
        }
    }

    // Advances by the whole block, skipped samples included, so the next slot read is the oldest
    // one.
    fallbackPosition = (int) ((fallbackPosition + (std::int64_t) numSamples) % length);
}

// The oversampler is always given the channel count it was built for, whatever the block has.
// Blocks are copied in chunks because the filters work in place on the scratch.
void OversamplingManager::ProcessingState::feedOversampler (const juce::dsp::AudioBlock<float>& block) noexcept
{
    if (! isOversampling() || feedScratch.getNumChannels() < numChannels || numChannels < 1)
        return;

    const auto given = std::min ((size_t) numChannels, block.getNumChannels());
    const auto total = block.getNumSamples();
    const auto chunk = (size_t) std::min (maxBlockSize, feedScratch.getNumSamples());

    for (size_t start = 0; start < total; start += chunk)
    {
        const auto length = std::min (chunk, total - start);
        juce::dsp::AudioBlock<float> scratch (feedScratch.getArrayOfWritePointers(), (size_t) numChannels, length);

        for (size_t ch = 0; ch < (size_t) numChannels; ++ch)
        {
            if (ch < given)
                juce::FloatVectorOperations::copy (scratch.getChannelPointer (ch), block.getChannelPointer (ch) + start, (int) length);
            else
                juce::FloatVectorOperations::clear (scratch.getChannelPointer (ch), (int) length);
        }

        // Up and down filters hold separate histories, so both must run even though the result is
        // discarded.
        oversampler->processSamplesUp (scratch);
        oversampler->processSamplesDown (scratch);
    }
}

//==============================================================================
OversamplingManager::ScopedStateView::ScopedStateView (const OversamplingManager& manager)
{
    // On a failed attempt the view stays empty, and processOversampled() then runs its function at
    // the base rate. The reference is counted before the lock is released, so a swap cannot free
    // the state in between.
    if (manager.stateLock.tryEnter())
    {
        state = manager.currentState;
        manager.stateLock.exit();
    }
}

//==============================================================================
OversamplingManager::OversamplingManager (int capacity)
    : maxChannels (capacity)
{
}

OversamplingManager::~OversamplingManager()
{
    // Takes over the last reference so that the state is destroyed after the lock is released.
    ProcessingState::Ptr last;

    {
        const juce::SpinLock::ScopedLockType sl (stateLock);
        last = std::move (currentState);
    }
}

int OversamplingManager::factorFor (OversamplingQuality quality) noexcept
{
    switch (quality)
    {
        case OversamplingQuality::X2:   return 2;
        case OversamplingQuality::X4:   return 4;
        case OversamplingQuality::X8:   return 8;
        case OversamplingQuality::Auto: return 2;
        default:                        return 1;
    }
}

// Each stage doubles the rate, so factorFor() must equal 2 to the power of this: 3 stages give 8.
int OversamplingManager::stagesFor (OversamplingQuality quality) noexcept
{
    switch (quality)
    {
        case OversamplingQuality::X2:   return 1;
        case OversamplingQuality::X4:   return 2;
        case OversamplingQuality::X8:   return 3;
        case OversamplingQuality::Auto: return 1;
        default:                        return 0;
    }
}

OversamplingManager::ProcessingState::Ptr OversamplingManager::buildState (double sampleRate, int blockSize, int numChannels,
                                                                           OversamplingQuality quality) const
{
    ProcessingState::Ptr state (new ProcessingState());
    state->sampleRate = sampleRate;
    state->numChannels = numChannels;
    state->quality = quality;
    // Small hosts' blocks still get the minimum: 512 becomes 4096.
    state->maxBlockSize = std::max (blockSize, minimumCapacity);
    state->linearPhase = linearPhase.load (std::memory_order_acquire);

    const int stages = stagesFor (quality);

    // Without a channel there is nothing to oversample: the state runs at the base rate.
    if (stages == 0 || numChannels < 1)
        return state;

    using Filter = juce::dsp::Oversampling<float>;
    state->oversampler = std::make_unique<Filter> ((size_t) numChannels, (size_t) stages,
                                                   state->linearPhase ? Filter::filterHalfBandFIREquiripple
                                                                      : Filter::filterHalfBandPolyphaseIIR,
                                                   true, true);
    state->oversampler->initProcessing ((size_t) state->maxBlockSize);
    // Rounds rather than truncates: a computed 59.9999 must become 60, not 59, for the delay to
    // match.
    state->latencySamples = (int) std::nearbyint (state->oversampler->getLatencyInSamples());

    if (state->latencySamples > 0)
    {
        state->fallbackDelay.setSize (fallbackDelayChannels, state->latencySamples);
        state->fallbackDelay.clear();
    }

    state->feedScratch.setSize (numChannels, state->maxBlockSize);
    state->feedScratch.clear();

    return state;
}

bool OversamplingManager::prepare (double sampleRate, int blockSize, int numChannels, OversamplingQuality quality)
{
    // Written as a negation so that a NaN rate is refused too.
    if (! (sampleRate > 0.0) || blockSize < 1 || numChannels > maxChannels)
    {
        errorReporter.reportError (RTErrorCode::PrepareFailed, "Invalid prepare parameters", __FILE__, __LINE__);
        return false;
    }

    ProcessingState::Ptr state;

    try
    {
        state = buildState (sampleRate, blockSize, numChannels, quality);
    }
    catch (...)
    {
        errorReporter.reportError (RTErrorCode::StateCreationFailed, "Failed to create processing state", __FILE__, __LINE__);
        return false;
    }

    // Read before the swap, after which this pointer holds the old state.
    const bool oversampling = state->isOversampling();

    {
        const juce::SpinLock::ScopedLockType sl (stateLock);
        latencySamples.store (state->latencySamples, std::memory_order_release);

        // The old state is released after the lock, so that its destruction never
        // keeps the audio thread's view from getting the lock.
        std::swap (currentState, state);

        currentQuality.store (quality, std::memory_order_release);
        oversamplingFactor.store (oversampling ? factorFor (quality) : 1, std::memory_order_release);
        // Stored last, so a thread that sees true also sees the values stored above.
        prepared.store (true, std::memory_order_release);
    }

    return true;
}

OversamplingManager::ProcessingState::Ptr OversamplingManager::getCurrentState() const
{
    const juce::SpinLock::ScopedLockType sl (stateLock);
    return currentState;
}
} // namespace LumoraDSP

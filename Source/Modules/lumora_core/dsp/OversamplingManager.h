#pragma once

#include "lumora_core/utils/RealTimeErrorReporter.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <memory>

namespace LumoraDSP
{
enum class OversamplingQuality : int
{
    None = 0,
    X2 = 1,
    X4 = 2,
    X8 = 3,
    Auto = 4 ///< the same oversampler as X2
};

/** Gives a nonlinear effect an oversampled path that the audio thread can use
    without waiting while another thread rebuilds it.

    The reported latency is always true for what processOversampled() does with
    a state: blocks longer than the prepared capacity are oversampled in chunks,
    and a block that cannot be oversampled (too many channels, or a channel count
    other than the prepared one) is processed at the base rate through a delay of
    the oversampler's latency. Failures go to the embedded error reporter.

    Both paths keep their histories current whichever one a block takes: an
    oversampled block also passes through the base-rate delay, and a base-rate
    block also runs (unprocessed) through the oversampler's filters. A switch
    between the paths therefore continues the signal instead of replaying one
    path's stale history.
*/
class OversamplingManager
{
public:
    /** Immutable once published; lives as long as anyone holds a reference. */
    class ProcessingState : public juce::ReferenceCountedObject
    {
    public:
        using Ptr = juce::ReferenceCountedObjectPtr<ProcessingState>;

        ~ProcessingState() override = default;

        std::unique_ptr<juce::dsp::Oversampling<float>> oversampler;
        double sampleRate = 0.0;
        int maxBlockSize = 0;
        int numChannels = 0;
        OversamplingQuality quality = OversamplingQuality::None;
        bool linearPhase = false;
        int latencySamples = 0;

        bool isOversampling() const noexcept;

        /** Delays a block by latencySamples at the base rate (for blocks that cannot
            be oversampled). Channels beyond the delay's capacity pass undelayed. */
        void delayAtBaseRate (juce::dsp::AudioBlock<float>& block) noexcept;

        /** Writes a block into the base-rate delay without taking anything out,
            so the delay holds the latest input when a block needs it. */
        void feedBaseRateDelay (const juce::dsp::AudioBlock<float>& block) noexcept;

        /** Runs the first numChannels channels of a block (silence for channels it
            lacks) up and down through the oversampler without processing and
            without touching the block, so its filters hold the latest input. */
        void feedOversampler (const juce::dsp::AudioBlock<float>& block) noexcept;

    private:
        friend class OversamplingManager;
        juce::AudioBuffer<float> fallbackDelay;
        int fallbackPosition = 0;
        juce::AudioBuffer<float> feedScratch; // numChannels by maxBlockSize
    };

    /** One attempt at the state lock: holds the published state, or none when a
        swap was in progress. Never blocks. */
    class ScopedStateView
    {
    public:
        explicit ScopedStateView (const OversamplingManager& manager);

        ProcessingState* get() const noexcept { return state.get(); }
        const ProcessingState::Ptr& getPtr() const noexcept { return state; }
        explicit operator bool() const noexcept { return state != nullptr; }

    private:
        ProcessingState::Ptr state;
    };

    /** Largest number of channels a state can be prepared for, and the delay
        capacity of the base-rate fallback. */
    static constexpr int defaultMaxChannels = 8;
    static constexpr int fallbackDelayChannels = 64;
    static constexpr int minimumCapacity = 4096;

    explicit OversamplingManager (int maxChannels = defaultMaxChannels);
    ~OversamplingManager();

    OversamplingManager (const OversamplingManager&) = delete;
    OversamplingManager& operator= (const OversamplingManager&) = delete;

    /** Builds a new state for the quality and publishes it. Returns false after
        reporting -200 (a rate not above 0, a block size below 1, or more channels
        than the capacity) or -400 (the state could not be built); the previous
        state then stays. Allocates: not for the audio thread. */
    bool prepare (double sampleRate, int blockSize, int numChannels, OversamplingQuality quality);

    bool isPrepared() const noexcept { return prepared.load (std::memory_order_acquire); }
    OversamplingQuality getCurrentQuality() const noexcept { return currentQuality.load (std::memory_order_acquire); }
    int getOversamplingFactor() const noexcept { return oversamplingFactor.load (std::memory_order_acquire); }
    int getLatencySamples() const noexcept { return latencySamples.load (std::memory_order_acquire); }
    int getMaxChannels() const noexcept { return maxChannels; }

    /** Takes effect at the next prepare(): FIR equiripple (linear phase) half-band
        filters when set, polyphase IIR ones otherwise. */
    void setLinearPhase (bool shouldBeLinearPhase) noexcept { linearPhase.store (shouldBeLinearPhase, std::memory_order_release); }
    bool isLinearPhase() const noexcept { return linearPhase.load (std::memory_order_acquire); }

    /** The current state; spins on the state lock (held only for a pointer swap). */
    ProcessingState::Ptr getCurrentState() const;

    /** Runs fn (juce::dsp::AudioBlock<float>&) on the block, oversampled when the
        state allows it. Allocates nothing. */
    template <typename ProcessFn>
    void processOversampled (const ProcessingState::Ptr& state, juce::dsp::AudioBlock<float> block, ProcessFn&& fn)
    {
        if (state == nullptr || ! state->isOversampling())
        {
            fn (block);
            return;
        }

        const auto numChannels = (int) block.getNumChannels();

        if (numChannels > maxChannels || numChannels != state->numChannels)
        {
            if (numChannels > maxChannels)
                errorReporter.reportError (RTErrorCode::InputTooLarge, "Input too large for oversampling", __FILE__, __LINE__);
            else
                errorReporter.reportError (RTErrorCode::InvalidChannelCount, "Oversampler input channel mismatch", __FILE__, __LINE__);

            state->feedOversampler (block);
            state->delayAtBaseRate (block);
            fn (block);
            return;
        }

        state->feedBaseRateDelay (block);

        // Longer blocks than the oversampler was sized for go through in chunks.
        const auto total = block.getNumSamples();
        const auto chunk = (size_t) state->maxBlockSize;

        for (size_t start = 0; start < total; start += chunk)
        {
            auto part = block.getSubBlock (start, std::min (chunk, total - start));
            auto oversampled = state->oversampler->processSamplesUp (part);
            fn (oversampled);
            state->oversampler->processSamplesDown (part);
        }
    }

    /** This manager's failures. */
    RealTimeErrorReporter errorReporter;

private:
    static int factorFor (OversamplingQuality quality) noexcept;
    static int stagesFor (OversamplingQuality quality) noexcept;
    ProcessingState::Ptr buildState (double sampleRate, int blockSize, int numChannels, OversamplingQuality quality) const;

    std::atomic<OversamplingQuality> currentQuality { OversamplingQuality::None };
    std::atomic<int> oversamplingFactor { 1 };
    std::atomic<int> latencySamples { 0 };
    std::atomic<bool> prepared { false };
    std::atomic<bool> linearPhase { false };
    mutable juce::SpinLock stateLock;
    ProcessingState::Ptr currentState;
    const int maxChannels;
};
} // namespace LumoraDSP

/*
 * Replaces the matcher's preparation, processing, analysis and correction with outcomes a test
 * sets through public fields, and counts the calls. Strength and contour calls are recorded and
 * then passed on to the real base class. Readiness still runs through the base class flags, which
 * are refreshed after each change made here. Counters are atomic so that they can be read while
 * another thread processes, while the contour values and the layout are guarded by a mutex.
 */
#pragma once

#include "lumora_core/dsp/EQMatcher.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace lumora::test
{
/** An EQ matcher whose readiness, analysis and correction outcomes a test sets,
    and which records what the Input node asks of it. Its process multiplies the
    block by processGain so that a test can see whether the EQ stage ran. */
class FakeEQMatcher : public LumoraAudio::EQMatcher
{
public:
    // The overridden prepare does not call the base version, so the size is set once here.
    FakeEQMatcher() { fftSize.store (2048); }

    /** Sets the three flags readiness depends on. */
    void setState (bool hasReference, bool hasInputSpectrum, bool initialised)
    {
        m_hasReference.store (hasReference);
        m_hasInputSpectrum.store (hasInputSpectrum);
        m_isInitialized.store (initialised);
        // Comes after all three stores so that readiness is refreshed from the complete new state.
        updateReadyFlag();
    }

    void prepare (double sampleRate, int blockSize, int channels, const juce::AudioChannelSet& layout) override
    {
        // Detects a prepare that overlaps a running process, whether from another thread or from
        // the onProcess callback. The flag latches: nothing in this class clears it.
        if (insideProcess.load())
            prepareDuringProcess.store (true);

        prepareCalls.fetch_add (1);
        lastPrepareChannels.store (channels);
        {
            const std::lock_guard<std::mutex> lock (recordMutex);
            lastPrepareLayout = layout;
        }

        // Runs after the call is recorded but before the matcher counts as initialised. The record
        // lock is already released, so the callback may call the locking getters without
        // deadlocking.
        if (onPrepare)
            onPrepare();

        preparedSampleRate.store (sampleRate);
        m_isInitialized.store (true);
        updateReadyFlag();
        juce::ignoreUnused (blockSize);
    }

    void process (juce::dsp::AudioBlock<float>& block) override
    {
        insideProcess.store (true);
        processCalls.fetch_add (1);

        // Runs while insideProcess is set, so a callback that blocks keeps the block open as long
        // as a test needs to try a prepare against it.
        if (onProcess)
            onProcess();

        // The default gain of 1 leaves the audio unchanged; with 0.5, a sample of 0.8 comes out as
        // 0.4.
        block.multiplyBy (processGain);
        insideProcess.store (false);
    }

    void setStrength (float value) override
    {
        strengthCalls.fetch_add (1);
        EQMatcher::setStrength (value);
    }

    void setInputContourSpectrum (const std::vector<float>& values, double sampleRate, LumoraAudio::EQMatchUpdatePolicy policy) override
    {
        {
            // The lock covers only the record and is released before the base class is called.
            const std::lock_guard<std::mutex> lock (recordMutex);
            contourValues = values;
            contourSampleRate = sampleRate;
            ++contourCalls;
        }
        EQMatcher::setInputContourSpectrum (values, sampleRate, policy);
    }

    bool analyzeAndSetInputSpectrum (const juce::AudioBuffer<float>& buffer, double sampleRate,
                                     const juce::AudioChannelSet& layout, LumoraAudio::EQMatchUpdatePolicy policy) override
    {
        analyzeCalls.fetch_add (1);
        lastAnalyzePolicy = policy;
        lastAnalyzedChannels = buffer.getNumChannels();
        juce::ignoreUnused (sampleRate, layout);

        if (analyzeSucceeds)
        {
            // Only success touches the flag; a failed analysis leaves an earlier input spectrum
            // marked as present.
            m_hasInputSpectrum.store (true);
            updateReadyFlag();
        }

        return analyzeSucceeds;
    }

    bool updateCorrectionCurveForOfflineRender (const std::function<bool()>&, juce::String& error) override
    {
        correctionCalls.fetch_add (1);

        if (! correctionSucceeds)
        {
            // On failure the error text is passed out and activeIR keeps its previous value, so a
            // response that was active stays active.
            error = correctionError;
            return false;
        }

        activeIR = activeIRAfterCorrection;
        return true;
    }

    bool hasActiveIR() const override
    {
        // Copies the test's choice into the base class's cached flag, so both give the same answer
        // once this has been called.
        m_hasActiveIRCached.store (activeIR);
        return activeIR;
    }

    std::vector<float> getContourValues() const
    {
        const std::lock_guard<std::mutex> lock (recordMutex);
        return contourValues;
    }

    int getContourCalls() const
    {
        const std::lock_guard<std::mutex> lock (recordMutex);
        return contourCalls;
    }

    juce::AudioChannelSet getLastPrepareLayout() const
    {
        const std::lock_guard<std::mutex> lock (recordMutex);
        return lastPrepareLayout;
    }

    // Outcomes the test chooses.
    bool analyzeSucceeds = true;
    bool correctionSucceeds = true;
    juce::String correctionError;
    bool activeIRAfterCorrection = true;
    bool activeIR = false;
    float processGain = 1.0f;
    // Both callbacks are optional and run on the calling thread. They are read without a lock, so
    // assign them before another thread starts using the matcher.
    std::function<void()> onProcess;
    std::function<void()> onPrepare;

    // What the node asked.
    std::atomic<int> prepareCalls { 0 };
    std::atomic<int> lastPrepareChannels { 0 };
    std::atomic<int> processCalls { 0 };
    std::atomic<int> strengthCalls { 0 };
    std::atomic<int> analyzeCalls { 0 };
    std::atomic<int> correctionCalls { 0 };
    std::atomic<bool> insideProcess { false };
    std::atomic<bool> prepareDuringProcess { false };
    // Not atomic, unlike the counters: read this and the channel count only after the analysing
    // call has finished.
    LumoraAudio::EQMatchUpdatePolicy lastAnalyzePolicy = LumoraAudio::EQMatchUpdatePolicy::AsyncAllowed;
    int lastAnalyzedChannels = 0;

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex recordMutex;
    std::vector<float> contourValues;
    double contourSampleRate = 0.0;
    int contourCalls = 0;
    juce::AudioChannelSet lastPrepareLayout;
};
} // namespace lumora::test

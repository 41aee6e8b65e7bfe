#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>

/** A node's table of parameters whose values glide, sample by sample, from the
    old value to a new one instead of jumping.

    Each entry is keyed by the hash code of its parameter id (juce::String::hashCode,
    see keyFor) and carries a linear JUCE smoother, an atomic published target, an
    atomic jump request and a parameter type that fixes the glide length (12 to
    150 ms, 25 ms for the default type and any code outside 0..16).

    Threads: any thread publishes targets of existing entries (setParameterValue,
    release stores, no lock, no allocation). One thread, the one that runs the
    owner's signal processing, reads values (getNextSmoothedValue, skip, resolve,
    applyPendingTargets); those neither allocate, lock nor wait. Creating entries
    (registerParameter, or setParameterValue of an id without an entry) and
    prepare run only while the owner processes nothing. */
class SmoothedParameterManager
{
public:
    using Smoother = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

    /** Parameter type codes. The codes 8 and 12 to 15 have glide lengths of their
        own (40, 75, 150, 45 and 30 ms) without a name; every code outside 0..16
        glides like Default. */
    enum ParameterType : int32_t
    {
        Gain = 0,
        Level = 1,
        Threshold = 2,
        Ratio = 3,
        Attack = 4,
        Release = 5,
        Frequency = 6,
        Tilt = 7,
        Amount = 9,
        Pan = 10,
        Height = 11,
        Ceiling = 16,
        Default = 17
    };

    struct SmoothedParameter
    {
        Smoother smoother;
        std::atomic<float> targetValue { 0.0f };
        /** Set by a writer to ask that the next read land on targetValue without
            a glide (also called the jump request); cleared by the read that
            honours it. */
        std::atomic<bool> jumpPending { false };
        int32_t type = Default;
    };

    static constexpr double initialSampleRate = 44100.0;

    /** Changes of a published target at or below this distance from the
        smoother's target start no glide. */
    static constexpr float retargetThreshold = 1.0e-7f;

    SmoothedParameterManager() = default;
    ~SmoothedParameterManager() = default;

    SmoothedParameterManager (const SmoothedParameterManager&) = delete;
    SmoothedParameterManager& operator= (const SmoothedParameterManager&) = delete;

    /** The key of an id: juce::String::hashCode (key × 31 + code point over the
        id's code points, in wrapping 32-bit arithmetic). */
    static int keyFor (const juce::String& parameterId) noexcept;

    /** The glide length of a type code in seconds. */
    static double getRampSeconds (int type) noexcept;

    /** Finds or creates the entry of the id, sets its type and glide length at the
        current rate and places it, and its published target, on the initial
        value. A pending jump request is kept. */
    void registerParameter (const juce::String& parameterId, int type, float initialValue);

    /** Stores the rate, recomputes every entry's glide length and ends every glide
        on its target. Types, published targets and jump requests stay. */
    void prepare (double newSampleRate);

    /** Publishes a target; with forceImmediate the next read lands on it at once.
        An id without an entry first gets one of the default type that holds the
        value. */
    void setParameterValue (const juce::String& parameterId, float value, bool forceImmediate);

    /** The same for an existing entry; an absent key is ignored. */
    void setParameterValue (int key, float value, bool forceImmediate) noexcept;

    /** The most recently published target; 0 for an absent key. */
    float getTargetValue (int key) const noexcept;

    /** Takes every entry's published target over without advancing any glide. */
    void applyPendingTargets() noexcept;

    /** The same operation under the name the dynamics nodes use. */
    void takeOverAllPending() noexcept { applyPendingTargets(); }

    /** Lands every entry on its published target at once, with no glide in
        progress. Jump requests are neither read nor cleared. */
    void snapAllToTargets() noexcept;

    /** Takes the published target over, advances the glide by one sample and
        returns the value; 0 for an absent key, which changes nothing. */
    float getNextSmoothedValue (int key) noexcept;

    /** The same by id; hashes the id, so it is meant for set-up code. */
    float getNextSmoothedValue (const juce::String& parameterId) noexcept;

    /** Takes the published target over and hands out the entry's smoother for an
        owner that drives it itself. The key must belong to a registered entry;
        an absent key gets a shared smoother that holds 0 and is reset on every
        such call, and a failed assertion is reported in debug builds. */
    Smoother& resolve (int key) noexcept;

    /** Takes the published target over, then advances the glide by numSamples at
        once. An absent key is ignored. */
    void skip (int key, int numSamples) noexcept;

    /** Whether the entry's glide has samples left; false for an absent key. */
    bool isSmoothing (int key) const noexcept;

    /** The smoother's current value, without taking a published target over;
        0 for an absent key. */
    float getCurrentValue (int key) const noexcept;

    bool hasParameter (int key) const noexcept { return parameters.find (key) != parameters.end(); }
    size_t getNumParameters() const noexcept { return parameters.size(); }
    double getSampleRate() const noexcept { return sampleRate; }

    /** The type of an entry; Default for an absent key. */
    int getParameterType (int key) const noexcept;

private:
    static void applyPending (SmoothedParameter& parameter) noexcept;
    void resetToRate (SmoothedParameter& parameter) const noexcept;

    SmoothedParameter* find (int key) noexcept;
    const SmoothedParameter* find (int key) const noexcept;

    std::unordered_map<int32_t, SmoothedParameter> parameters;
    double sampleRate = initialSampleRate;
    Smoother absentKeySmoother;
};

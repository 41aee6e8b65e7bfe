#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

/** A node's table of parameters whose values glide, sample by sample, from the
    old value to a new one instead of jumping.

    Entries sit in a fixed array of maxParameters slots, in the order they were
    created, and never move: registration hands out a Handle, the index of the
    entry's slot, that stays valid for the manager's life. Each entry carries a
    linear JUCE smoother, an atomic published target, an atomic jump request and a
    parameter type that fixes the glide length (12 to 150 ms; see getRampSeconds).
    Every entry is also known by the hash code of its parameter id
    (juce::String::hashCode, see keyFor); the operations that take a key or an id
    find the entry's handle by comparing keys (at most maxParameters of them) and
    then do what the handle form does, so they are meant for set-up code and for
    once-per-block calls.

    A sample loop takes its values without a lookup and without an atomic: once
    per block it resolves the handle, which takes the published target over, and
    then reads and advances the returned smoother, whose members are plain:

        auto& gain = manager.resolve (gainHandle);
        for (int i = 0; i < numSamples; ++i)
            data[i] *= gain.getNextValue();

    Threads: any thread publishes targets of existing entries (setParameterValue,
    release stores, no lock, no allocation). One thread, the one that runs the
    owner's signal processing, reads values (getNextSmoothedValue, skip, resolve,
    applyPendingTargets, snapAllToTargets); those neither allocate, lock nor wait.
    Nothing here allocates, registration included. Registration and prepare run
    while the owner processes nothing (in its constructor or its prepare step):
    both rewrite smoothers that belong to the reading thread. A registration after
    prepare takes the prepared rate and leaves every earlier entry, its handle and
    its glide where they are; a new entry is published to other threads with a
    release store of the entry count, so a publisher that looks its key up at the
    same moment finds either nothing or the whole entry. */
class SmoothedParameterManager
{
public:
    using Smoother = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

    /** The kind of a parameter, which fixes its glide length (getRampSeconds).
        The codes 8 and 12 to 15 are registered by no owner and are named after
        their glide lengths. A code outside 0..16 (made by a cast) glides like
        Default. */
    enum class ParameterType : int32_t
    {
        Gain = 0,
        Level = 1,
        Threshold = 2,
        Ratio = 3,
        Attack = 4,
        Release = 5,
        Frequency = 6,
        Tilt = 7,
        Glide40ms = 8,
        Amount = 9,
        Pan = 10,
        Height = 11,
        Glide75ms = 12,
        Glide150ms = 13,
        Glide45ms = 14,
        Glide30ms = 15,
        Ceiling = 16,
        Default = 17
    };

    // The types that owners register with, under the class's own scope, as
    // registration calls spell them (SmoothedParameterManager::Threshold).
    static constexpr ParameterType Gain = ParameterType::Gain;
    static constexpr ParameterType Level = ParameterType::Level;
    static constexpr ParameterType Threshold = ParameterType::Threshold;
    static constexpr ParameterType Ratio = ParameterType::Ratio;
    static constexpr ParameterType Attack = ParameterType::Attack;
    static constexpr ParameterType Release = ParameterType::Release;
    static constexpr ParameterType Frequency = ParameterType::Frequency;
    static constexpr ParameterType Tilt = ParameterType::Tilt;
    static constexpr ParameterType Amount = ParameterType::Amount;
    static constexpr ParameterType Pan = ParameterType::Pan;
    static constexpr ParameterType Height = ParameterType::Height;
    static constexpr ParameterType Ceiling = ParameterType::Ceiling;
    static constexpr ParameterType Default = ParameterType::Default;

    struct SmoothedParameter
    {
        Smoother smoother;
        std::atomic<float> targetValue { 0.0f };
        /** Set by a writer to ask that the next read land on targetValue without
            a glide (also called the jump request); cleared by the read that
            honours it. */
        std::atomic<bool> jumpPending { false };
        ParameterType type = ParameterType::Default;
    };

    /** One entry of the manager that handed it out: the index of the entry's slot.
        A default-constructed handle names no entry; every operation treats it
        like an id that was never registered. */
    class Handle
    {
    public:
        Handle() noexcept = default;

        bool isValid() const noexcept { return index >= 0; }
        bool operator== (Handle other) const noexcept { return index == other.index; }
        bool operator!= (Handle other) const noexcept { return index != other.index; }

    private:
        friend class SmoothedParameterManager;
        explicit Handle (int slot) noexcept : index (slot) {}

        int index = -1;
    };

    /** Slots of the fixed table: more than any owner registers (six at most). A
        registration beyond them creates nothing and returns an invalid handle. */
    static constexpr int maxParameters = 16;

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

    /** The glide length of a type in seconds. */
    static double getRampSeconds (ParameterType type) noexcept;

    /** Finds or creates the entry of the id, sets its type and glide length at the
        current rate and places it, and its published target, on the initial
        value. A pending jump request is kept. Returns the entry's handle, the same
        one every time the id is registered again; an invalid handle when the
        entry would be one beyond maxParameters (and a failed assertion in debug
        builds). */
    Handle registerParameter (const juce::String& parameterId, ParameterType type, float initialValue);

    /** The handle of the entry of a key or an id; an invalid handle when there is
        none. A comparison per entry: for set-up code. */
    Handle handleFor (int key) const noexcept;
    Handle handleFor (const juce::String& parameterId) const noexcept { return handleFor (keyFor (parameterId)); }

    /** Stores the rate, recomputes every entry's glide length and ends every glide
        on its target. Types, published targets and jump requests stay. */
    void prepare (double newSampleRate);

    /** Publishes a target; with forceImmediate the next read lands on it at once.
        An id without an entry first gets one of the default type that holds the
        value (none when the table is full). */
    void setParameterValue (const juce::String& parameterId, float value, bool forceImmediate);

    /** The same for an existing entry; an invalid handle or absent key is ignored. */
    void setParameterValue (Handle handle, float value, bool forceImmediate) noexcept;
    void setParameterValue (int key, float value, bool forceImmediate) noexcept;

    /** The most recently published target; 0 for an absent entry. */
    float getTargetValue (Handle handle) const noexcept;
    float getTargetValue (int key) const noexcept;

    /** Takes every entry's published target over without advancing any glide. */
    void applyPendingTargets() noexcept;

    /** The same operation under the name the dynamics nodes use. */
    void takeOverAllPending() noexcept { applyPendingTargets(); }

    /** Lands every entry on its published target at once, with no glide in
        progress. Jump requests are neither read nor cleared. */
    void snapAllToTargets() noexcept;

    /** Takes the published target over, advances the glide by one sample and
        returns the value; 0 for an absent entry, which changes nothing. The
        take-over is an atomic exchange and load on every call: a sample loop
        resolves its handle once per block instead. */
    float getNextSmoothedValue (Handle handle) noexcept;
    float getNextSmoothedValue (int key) noexcept;

    /** The same by id; hashes the id, so it is meant for set-up code. */
    float getNextSmoothedValue (const juce::String& parameterId) noexcept;

    /** Takes the published target over and hands out the entry's smoother for an
        owner that drives it itself, per sample or per block, until its next
        resolve. An invalid handle gets a smoother that holds 0, is shared and is
        reset on every such call (so a loop over it reads 0 and changes nothing).
        A key must belong to a registered entry; an absent key gets the same
        shared smoother and a failed assertion is reported in debug builds. */
    Smoother& resolve (Handle handle) noexcept;
    Smoother& resolve (int key) noexcept;

    /** Takes the published target over, then advances the glide by numSamples at
        once. An absent entry is ignored. */
    void skip (Handle handle, int numSamples) noexcept;
    void skip (int key, int numSamples) noexcept;

    /** Whether the entry's glide has samples left; false for an absent entry. */
    bool isSmoothing (Handle handle) const noexcept;
    bool isSmoothing (int key) const noexcept;

    /** The smoother's current value, without taking a published target over;
        0 for an absent entry. */
    float getCurrentValue (Handle handle) const noexcept;
    float getCurrentValue (int key) const noexcept;

    /** The type of an entry; Default for an absent entry. */
    ParameterType getParameterType (Handle handle) const noexcept;
    ParameterType getParameterType (int key) const noexcept;

    bool hasParameter (int key) const noexcept { return handleFor (key).isValid(); }
    size_t getNumParameters() const noexcept { return (size_t) numParameters.load (std::memory_order_acquire); }
    double getSampleRate() const noexcept { return sampleRate; }

private:
    static void applyPending (SmoothedParameter& parameter) noexcept;
    void resetToRate (SmoothedParameter& parameter) const noexcept;

    SmoothedParameter* find (Handle handle) noexcept;
    const SmoothedParameter* find (Handle handle) const noexcept;

    std::array<SmoothedParameter, maxParameters> parameters;
    /** keys[i] is the key of parameters[i], for the first numParameters slots. */
    std::array<int32_t, maxParameters> keys {};
    /** Slots in use; stored with release after a new slot is complete. */
    std::atomic<int> numParameters { 0 };
    double sampleRate = initialSampleRate;
    Smoother absentEntrySmoother;
};

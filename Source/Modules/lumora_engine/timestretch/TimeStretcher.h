#pragma once

#include "lumora_engine/timestretch/AudioFifo.h"

#include <memory>

namespace lumora::engine
{
/** Shifts the pitch of a stream by up to two octaves either way without
    changing its length, through the SoundTouch library.

    A prepared stretcher turns frames read from an input FIFO into the same
    number of frames, transposed, written to an output FIFO, and adds no delay of
    its own beyond what it holds back internally: a caller that primes its output
    FIFO with getMaxFramesNeeded() frames of silence gets the transposed input
    delayed by that many frames at every pitch, provided it feeds
    getFramesNeeded() frames at a time whenever that many are waiting. At 0
    semitones the output is the input itself, exactly that late; at other pitches
    the library's own delay, measured with tone bursts when the stretcher is
    initialised, is taken off, so that the energy of what goes in comes out that
    late as well: for tone bursts, a median within a few samples and each burst
    within a millisecond (three beyond an octave). How the library lines up its
    sequences with the signal moves single events by a few dozen samples either
    way; no fixed compensation removes that.

    A pitch change takes effect at once, cross-fading over 10 ms from the old
    pitch to the new one; further changes within 40 ms of the last one wait until
    that time has passed.

    initialise() allocates and may take a while (the first stretcher for a sample
    rate and mode measures the library's delay at every whole semitone; later ones
    reuse it); reset(), setSpeedAndPitch() and processData() never allocate or
    lock and may run on the audio thread. */
class TimeStretcher
{
public:
    enum Mode
    {
        disabled = 0,
        soundtouchNormal = 3,
        soundtouchBetter = 4
    };

    TimeStretcher();
    ~TimeStretcher();

    TimeStretcher (const TimeStretcher&) = delete;
    TimeStretcher& operator= (const TimeStretcher&) = delete;

    /** Prepares a stretcher for 1 to 16 channels. Returns true when one resulted;
        disabled, an unknown mode, a rate that is not positive or above 192 kHz
        (the library's limit) or a block size below 1 give none. */
    bool initialise (double sampleRate, int samplesPerBlock, int numChannels, Mode mode);

    bool isInitialised() const noexcept;
    Mode getMode() const noexcept;
    int getNumChannels() const noexcept;

    /** Forgets every frame held inside and starts a new stream. */
    void reset();

    /** Speed must be 1 (only pitch is changed); semitones are limited to
        -24 .. +24. Returns false, changing nothing, when not initialised or when
        the values cannot be used. */
    bool setSpeedAndPitch (float speedRatio, float semitonesUp);

    /** The frames processData() wants per call. */
    int getFramesNeeded() const noexcept;

    /** The largest delay a caller has to allow for: 8192 frames. */
    int getMaxFramesNeeded() const noexcept;

    /** Takes up to numFrames frames from inFifo (no more than it holds), pushes
        them through the stretcher and writes every finished frame that fits into
        outFifo; frames that do not fit wait for the next call. */
    void processData (AudioFifo& inFifo, int numFrames, AudioFifo& outFifo);

    static constexpr int maxFramesNeeded = 8192;

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};
} // namespace lumora::engine

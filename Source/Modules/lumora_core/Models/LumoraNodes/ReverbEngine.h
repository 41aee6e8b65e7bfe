#pragma once

/** A stereo reverb engine of the algorithmic reverb node.

    The owner prepares it for a sample rate, passes parameter values through the
    six setters and hands it a pair of buffers, which the engine reads as input
    and overwrites with the wet signal only. Dry/wet mixing, pre-delay, channel
    mapping and switching between engines are the owner's.

    Threads: every call comes from the owner's processing thread, one at a time;
    process, reset and the setters never allocate or lock. */
class ReverbEngine
{
public:
    virtual ~ReverbEngine() = default;

    /** Sizes every line for the rate; the block size is not used. Call reset after it. */
    virtual void prepare (double sampleRate, int maximumBlockSize) = 0;

    /** Replaces the two buffers, in place, by the wet output of their mono sum. */
    virtual void process (float* left, float* right, int numSamples) = 0;

    /** Silences the engine, keeping parameters, coefficients and lengths. */
    virtual void reset() = 0;

    /** Time to fall by 60 dB, 0.1 to 20 s. */
    virtual void setDecayTime (float seconds) = 0;

    /** High-frequency damping, 0 to 1. */
    virtual void setDamping (float amount) = 0;

    /** Input diffusion, 0 to 1. */
    virtual void setDiffusion (float amount) = 0;

    /** Stereo width, 0 (mono) to 1. */
    virtual void setWidth (float amount) = 0;

    /** Delay modulation depth, 0 to 1. */
    virtual void setModulation (float amount) = 0;

    /** Low-frequency decay time over decay time, 0.25 to 2.5. */
    virtual void setBassDecayRatio (float ratio) = 0;
};

#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "lumora_core/dsp/MonoDownmixMode.h"

namespace dsp
{
/** Writes `source` converted to the destination's channel count into
    `destination` over min(source frames, destination frames) frames, with fixed
    up- and down-mix rules for the common speaker layouts (JUCE channel order)
    and `mode` for stereo to mono. Channels no rule writes are silent. Allocates
    nothing for up to 32 channels. */
void convertChannels (const juce::AudioBuffer<float>& source, juce::AudioBuffer<float>& destination,
                      MonoDownmixMode mode);

/** The same on the first `numFrames` frames of both buffers. */
void convertChannels (const juce::AudioBuffer<float>& source, juce::AudioBuffer<float>& destination,
                      int numFrames, MonoDownmixMode mode);
} // namespace dsp

namespace lumora
{
/** Adds triangular dither of one least significant bit of a `bitDepth`-bit
    signed sample, frame by frame and within a frame channel by channel, two
    draws of `random` per sample. Does nothing above 31 bits. */
void applyTPDFDithering (juce::AudioBuffer<float>& buffer, int bitDepth, juce::Random& random);
} // namespace lumora

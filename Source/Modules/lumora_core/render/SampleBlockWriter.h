#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

namespace lumora
{
/** Hands blocks of float samples to a juce::AudioFormatWriter in the calls
    AudioFormatWriter::writeFromFloatArrays makes: the same float-to-integer
    conversion and clamping, the same chunks of 4096 / channels frames and the
    same null-terminated channel list. Where the writer stores integers of
    fewer than 32 bits (16- and 24-bit WAV, AIFF, FLAC), each integer is then
    rounded to the nearest step of that word length (ties to even), so that
    the writer, which keeps the top bits, stores the nearest value instead of
    truncating towards minus infinity; 32-bit, float and Ogg Vorbis writers
    get exactly what writeFromFloatArrays would give them. Dither, when wanted,
    is added to the floats before they come here. It keeps its scratch between
    calls (writeFromFloatArrays allocates and zeroes two vectors per call) and
    converts four samples at a time where SSE2 is there. One instance serves
    one render thread. */
class SampleBlockWriter
{
public:
    SampleBlockWriter();

    /** Writes numSamples frames of numChannels channels; false when the
        writer refuses them. */
    bool write (juce::AudioFormatWriter& writer, const float* const* channels, int numChannels, int numSamples);

private:
    std::vector<int> scratch;
    std::vector<int*> pointers;
};

/** JUCE's float-to-integer rule for writers: -1 and below give INT_MIN, 1 and
    above INT_MAX, the rest roundToInt (INT_MAX * sample) computed in double
    (NaNs included, bit for bit). Four samples at a time with AVX2 where the
    processor has it, else two at a time with SSE2. */
void convertFloatsToFullScaleInts (const float* source, int* destination, int numSamples) noexcept;

namespace detail
{
/** The conversion's two forms, for tests: the AVX2 one answers false, and
    converts nothing, on a processor without AVX2. */
bool convertFloatsToFullScaleIntsAvx2 (const float* source, int* destination, int numSamples) noexcept;
void convertFloatsToFullScaleIntsSse2 (const float* source, int* destination, int numSamples) noexcept;

/** The rounding of full-scale integers to the nearest step of a word of bits
    bits (8 to 31; ties to even, the top step at most), in its two forms, for
    tests: the AVX2 one answers false, and rounds nothing, on a processor
    without AVX2. */
bool roundToWordLengthAvx2 (int* samples, int numSamples, int bits) noexcept;
void roundToWordLengthPortable (int* samples, int numSamples, int bits) noexcept;
} // namespace detail
} // namespace lumora

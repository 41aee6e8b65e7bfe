#include "lumora_core/render/PostRenderProcessor.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dsp
{
namespace
{
constexpr float a = 0.58578640f; // 1 / (1 + sqrt(1/2))
constexpr float b = 0.41421354f; // sqrt(1/2) / (1 + sqrt(1/2))
constexpr float h = 0.29289320f; // a / 2
constexpr float p = 0.34314573f; // 1 / (1 + 2 sqrt(1/2) + 1/2)
constexpr float q = 0.24264067f; // sqrt(1/2) * p
constexpr float r = 0.17157286f; // p / 2
constexpr float w = 0.70710677f; // sqrt(1/2)
constexpr float e = 0.1f;

void monoGains (MonoDownmixMode mode, float& gl, float& gr)
{
    switch (mode)
    {
        case MonoDownmixMode::EqualPower: gl = gr = 0.70710677f; break;
        case MonoDownmixMode::Average: gl = gr = 0.5f; break;
        case MonoDownmixMode::LeftOnly: gl = 1.0f; gr = 0.0f; break;
        case MonoDownmixMode::RightOnly: gl = 0.0f; gr = 1.0f; break;
        case MonoDownmixMode::FullSum: gl = gr = 1.0f; break;
        default: gl = gr = 0.0f; break;
    }
    const float sum = gl + gr;
    if (sum > 1.0f)
    {
        gl /= sum;
        gr /= sum;
    }
}

struct Mixer
{
    const juce::AudioBuffer<float>& src;
    juce::AudioBuffer<float>& dst;
    int n;

    /** d += g * s; a source marked clear adds nothing. */
    void add (int d, int s, float g = 1.0f) const
    {
        if (d < dst.getNumChannels() && s < src.getNumChannels())
            dst.addFrom (d, 0, src, s, 0, n, g);
    }
};
} // namespace

void convertChannels (const juce::AudioBuffer<float>& source, juce::AudioBuffer<float>& destination,
                      MonoDownmixMode mode)
{
    const juce::ScopedNoDenormals noDenormals;

    // Zero the data as well as the flag: a buffer already marked clear may hold
    // stale samples that a later write to another channel would expose.
    if (! destination.hasBeenCleared())
        destination.clear();
    for (int ch = 0; ch < destination.getNumChannels(); ++ch)
        juce::FloatVectorOperations::clear (const_cast<float*> (destination.getReadPointer (ch)),
                                            destination.getNumSamples());

    const int S = source.getNumChannels();
    const int D = destination.getNumChannels();
    const int n = std::min (source.getNumSamples(), destination.getNumSamples());
    if (S == 0 || D == 0 || n <= 0)
        return;

    const Mixer m { source, destination, n };

    if (S == D)
    {
        for (int c = 0; c < S; ++c)
            m.add (c, c);
    }
    else if (S == 2 && D == 1)
    {
        float gl = 0.0f, gr = 0.0f;
        monoGains (mode, gl, gr);
        auto* out = destination.getWritePointer (0);
        juce::FloatVectorOperations::copyWithMultiply (out, source.getReadPointer (0), gl, n);
        juce::FloatVectorOperations::addWithMultiply (out, source.getReadPointer (1), gr, n);
    }
    else if (S == 1 && D == 2)
    {
        m.add (0, 0);
        m.add (1, 0);
    }
    else if (S >= 7 && D == 2)
    {
        m.add (0, 0, p); m.add (0, 2, q); m.add (0, 4, q); m.add (0, 6, r);
        m.add (1, 1, p); m.add (1, 2, q); m.add (1, 5, q); m.add (1, S >= 8 ? 7 : 6, r);
    }
    else if (S >= 7 && D == 4)
    {
        m.add (0, 0, a); m.add (0, 2, b);
        m.add (1, 1, a); m.add (1, 2, b);
        m.add (2, 4, a); m.add (2, 6, b);
        m.add (3, 5, a);
        if (S >= 8)
            m.add (3, 7, b);
    }
    else if (S >= 7 && D == 6)
    {
        for (int c = 0; c < 4; ++c)
            m.add (c, c, a);
        m.add (4, 4, a); m.add (4, 6, b);
        m.add (5, 5, a);
        if (S >= 8)
            m.add (5, 7, b);
    }
    else if (S == 6 && D == 4)
    {
        m.add (0, 0, a); m.add (0, 2, b);
        m.add (1, 1, a); m.add (1, 2, b);
        m.add (2, 4, a);
        m.add (3, 5, a);
    }
    else if (S == 6 && D == 2)
    {
        m.add (0, 0, b); m.add (0, 2, h); m.add (0, 4, h);
        m.add (1, 1, b); m.add (1, 2, h); m.add (1, 5, h);
    }
    else if (S == 4 && D == 2)
    {
        m.add (0, 0, a); m.add (0, 2, b);
        m.add (1, 1, a); m.add (1, 3, b);
    }
    else if (S == 3 && D == 2)
    {
        m.add (0, 0, a); m.add (0, 2, b);
        m.add (1, 1, a); m.add (1, 2, b);
    }
    else if (S == 2 && D == 4)
    {
        m.add (0, 0); m.add (1, 1); m.add (2, 0); m.add (3, 1);
    }
    else if (S == 6 && (D == 7 || D >= 8))
    {
        for (int c = 0; c < 6; ++c)
            m.add (c, c);
        m.add (6, 4);
        m.add (7, 5);
        for (int k = 8; k < D; ++k)
            m.add (k, k % 6);
    }
    else if (S == 4 && (D == 6 || D == 8))
    {
        m.add (0, 0); m.add (1, 1);
        m.add (2, 0, w); m.add (2, 1, w);
        m.add (3, 0, e); m.add (3, 1, e);
        m.add (4, 2); m.add (5, 3);
        if (D == 8)
        {
            m.add (6, 2);
            m.add (7, 3);
        }
    }
    else if (S == 4 && (D == 5 || D == 7 || D >= 9))
    {
        m.add (0, 0); m.add (1, 1);
        m.add (2, 0, w); m.add (2, 1, w);
        m.add (3, 0, e); m.add (3, 1, e);
        m.add (4, 2);
        m.add (5, 3); m.add (6, 2); m.add (7, 3);
        for (int k = 8; k < D; ++k)
            m.add (k, k % 4);
    }
    else if (S == 2 && (D == 3 || D >= 5))
    {
        m.add (0, 0); m.add (1, 1);
        m.add (2, 0, w); m.add (2, 1, w);
        m.add (3, 0, e); m.add (3, 1, e);
        m.add (4, 0); m.add (5, 1); m.add (6, 0); m.add (7, 1);
        for (int k = 8; k < D; ++k)
            m.add (k, k % 2);
    }
    else if (S == 1 && D == 4)
    {
        for (int c = 0; c < 4; ++c)
            m.add (c, 0);
    }
    else if (S == 1 && (D == 3 || D >= 5))
    {
        m.add (0, 0); m.add (1, 0); m.add (2, 0);
        m.add (3, 0, e);
        for (int k = 4; k < D; ++k)
            m.add (k, 0);
    }
    else if (S >= 3 && D == 1)
    {
        const float g = 1.0f / static_cast<float> (S);
        for (int c = 0; c < S; ++c)
            m.add (0, c, g);
    }
    else
    {
        for (int c = 0; c < std::min (S, D); ++c)
            m.add (c, c);
    }
}

void convertChannels (const juce::AudioBuffer<float>& source, juce::AudioBuffer<float>& destination,
                      int numFrames, MonoDownmixMode mode)
{
    const int n = std::max (0, std::min ({ numFrames, source.getNumSamples(), destination.getNumSamples() }));
    // Views share the channel data; up to 32 channels need no allocation.
    const juce::AudioBuffer<float> sourceView (const_cast<float* const*> (source.getArrayOfReadPointers()),
                                               source.getNumChannels(), n);
    juce::AudioBuffer<float> destinationView (destination.getArrayOfWritePointers(), destination.getNumChannels(), n);
    convertChannels (sourceView, destinationView, mode);
}
} // namespace dsp

namespace lumora
{
void applyTPDFDithering (juce::AudioBuffer<float>& buffer, int bitDepth, juce::Random& random)
{
    const int frames = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    if (bitDepth > 31 || frames <= 0 || channels <= 0)
        return;

    const float lsb = std::ldexp (1.0f, 1 - bitDepth);
    auto* const* data = buffer.getArrayOfWritePointers();

    if (&random == &juce::Random::getSystemRandom())
    {
        // The shared generator takes no seed back: draw through it.
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
            {
                const float r1 = random.nextFloat();
                const float r2 = random.nextFloat();
                data[c][i] += (r1 + r2 - 1.0f) * lsb;
            }
        buffer.setNotClear();
        return;
    }

    // The generator's own sequence (juce::Random::nextInt and nextFloat) without
    // the calls: the draws of odd and of even position run as two interleaved
    // chains, each stepping the generator twice at once, so that the two
    // multiplications of a sample overlap. The seed goes back afterwards and the
    // stream continues exactly as with the calls.
    constexpr juce::uint64 multiplier = 0x5deece66dULL, increment = 11, modulus = 0xffffffffffffULL;
    constexpr juce::uint64 multiplierTwice = (multiplier * multiplier) & modulus;
    constexpr juce::uint64 incrementTwice = (multiplier * increment + increment) & modulus;

    const auto toFloat = [] (juce::uint64 state) noexcept
    {
        const auto bits = static_cast<juce::uint32> (static_cast<int> (static_cast<juce::int64> (state) >> 16));
        const float result = static_cast<float> (bits) / (static_cast<float> (std::numeric_limits<juce::uint32>::max()) + 1.0f);
        return result == 1.0f ? 1.0f - std::numeric_limits<float>::epsilon() : result;
    };

    const auto start = static_cast<juce::uint64> (random.getSeed());
    auto odd = (start * multiplier + increment) & modulus; // the next draw
    auto even = (odd * multiplier + increment) & modulus;  // the one after it
    juce::uint64 last = start;

    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
        {
            const float r1 = toFloat (odd);
            const float r2 = toFloat (even);
            data[c][i] += (r1 + r2 - 1.0f) * lsb;
            last = even;
            odd = (odd * multiplierTwice + incrementTwice) & modulus;
            even = (even * multiplierTwice + incrementTwice) & modulus;
        }
    const juce::uint64 seed = last;
    random.setSeed (static_cast<juce::int64> (seed));
    buffer.setNotClear();
}
} // namespace lumora

#include <gtest/gtest.h>

#include "lumora_core/render/PostRenderProcessor.h"

#include <cmath>
#include <cstring>
#include <vector>

using dsp::MonoDownmixMode;

namespace
{
/** A buffer whose channel c holds the constant values[c]. */
juce::AudioBuffer<float> constantChannels (const std::vector<float>& values, int frames)
{
    juce::AudioBuffer<float> buffer (static_cast<int> (values.size()), frames);
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), values[static_cast<size_t> (c)], frames);
    return buffer;
}
} // namespace

TEST (ChannelConversion, DownmixRulesKeepUnitySum)
{
    struct Case
    {
        std::vector<float> in;
        int outChannels;
        std::vector<float> expected;
    };
    const Case cases[] = {
        { { 1, 1, 1, 0, 1, 1 }, 2, { 1.0f, 1.0f } },                     // 5.1 -> stereo, LFE dropped
        { { 0, 0, 0, 1, 0, 0 }, 2, { 0.0f, 0.0f } },                     // LFE alone vanishes
        { { 1, 0, 0, 0, 0, 0, 0, 0 }, 6, { 0.5857864f, 0, 0, 0, 0, 0 } }, // 7.1 -> 5.1 scales L
        { { 0, 0, 0, 0, 0, 0, 1 }, 2, { 0.17157286f, 0.17157286f } },     // 7 ch: single rear to both
        { { 0, 0, 0, 0, 0, 0, 1 }, 4, { 0, 0, 0.41421354f, 0 } },         // 7 ch to quad: left surround only
        { { 1, 2, 3 }, 4, { 1, 2, 3, 0 } },                               // 3 -> 4 copies, 4th silent
        { { 1, 2, 3, 4, 5 }, 2, { 1, 2 } },                               // 5 -> 2 keeps L, R
        { { 1, 1, 1, 1, 1, 1, 1, 1 }, 1, { 1.0f } },                      // 8 -> 1 averages
        { { 1, 0 }, 4, { 1, 0, 1, 0 } },                                  // 2 -> 4
        { { 1, 1 }, 3, { 1, 1, 1.41421354f } },                           // 2 -> 3
        { { 1, 0, 0, 0 }, 6, { 1, 0, 0.70710677f, 0.1f, 0, 0 } },          // quad -> 5.1
        { { 1 }, 5, { 1, 1, 1, 0.1f, 1 } },                               // 1 -> 5
    };
    for (const auto& c : cases)
    {
        const auto source = constantChannels (c.in, 16);
        juce::AudioBuffer<float> destination (c.outChannels, 16);
        dsp::convertChannels (source, destination, MonoDownmixMode::EqualPower);
        for (int ch = 0; ch < c.outChannels; ++ch)
            for (int i = 0; i < 16; i += 5)
                EXPECT_NEAR (destination.getSample (ch, i), c.expected[static_cast<size_t> (ch)], 1e-6)
                    << c.in.size() << " -> " << c.outChannels << " channel " << ch;
    }
}

TEST (ChannelConversion, StereoToMonoModes)
{
    const std::pair<int, float> cases[] = {
        { 0, 0.35f }, { 1, 0.35f }, { 2, 0.5f }, { 3, 0.2f }, { 4, 0.35f }, { 7, 0.0f }, { -1, 0.0f },
    };
    for (const auto& [mode, expected] : cases)
    {
        const auto source = constantChannels ({ 0.5f, 0.2f }, 8);
        auto destination = constantChannels ({ 9.0f }, 8); // stale content must go
        dsp::convertChannels (source, destination, static_cast<MonoDownmixMode> (mode));
        EXPECT_NEAR (destination.getSample (0, 3), expected, 1e-6) << "mode " << mode;
    }
}

TEST (ChannelConversion, LengthsAndClearSources)
{
    const auto shortSource = constantChannels ({ 0.5f, 0.5f }, 4);
    auto longDestination = constantChannels ({ 3.0f, 3.0f }, 8);
    dsp::convertChannels (shortSource, longDestination, MonoDownmixMode::EqualPower);
    EXPECT_FLOAT_EQ (longDestination.getSample (1, 3), 0.5f);
    EXPECT_FLOAT_EQ (longDestination.getSample (1, 4), 0.0f);
    EXPECT_FLOAT_EQ (longDestination.getSample (0, 7), 0.0f);

    juce::AudioBuffer<float> clearSource (6, 8);
    clearSource.clear();
    auto destination = constantChannels ({ 2.0f, 2.0f }, 8);
    dsp::convertChannels (clearSource, destination, MonoDownmixMode::EqualPower);
    EXPECT_EQ (destination.getMagnitude (0, 8), 0.0f);

    // The frame-count form touches only the first frames.
    const auto source = constantChannels ({ 1.0f }, 8);
    auto partial = constantChannels ({ 7.0f, 7.0f }, 8);
    dsp::convertChannels (source, partial, 3, MonoDownmixMode::EqualPower);
    EXPECT_FLOAT_EQ (partial.getSample (1, 2), 1.0f);
    EXPECT_FLOAT_EQ (partial.getSample (1, 3), 7.0f);
}

TEST (TpdfDither, BoundedRepeatableAndSkippedForFloat)
{
    auto original = constantChannels ({ 0.25f, -0.5f }, 512);

    auto floatOut = original;
    juce::Random r32 (1);
    lumora::applyTPDFDithering (floatOut, 32, r32);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (std::memcmp (floatOut.getReadPointer (c), original.getReadPointer (c), 512 * sizeof (float)), 0);

    auto first = original;
    auto second = original;
    juce::Random ra (42), rb (42);
    lumora::applyTPDFDithering (first, 16, ra);
    lumora::applyTPDFDithering (second, 16, rb);
    const double lsb = std::ldexp (1.0, -15);
    int changed = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
        {
            const double delta = static_cast<double> (first.getSample (c, i)) - original.getSample (c, i);
            EXPECT_LE (std::abs (delta), lsb);
            changed += delta != 0.0 ? 1 : 0;
            EXPECT_EQ (first.getSample (c, i), second.getSample (c, i));
        }
    EXPECT_GT (changed, 900);

    // Frame-major draw order: the first sample of channel 1 uses draws 3 and 4.
    juce::Random order (7);
    order.nextFloat();
    order.nextFloat();
    const float r1 = order.nextFloat();
    const float r2 = order.nextFloat();
    auto probe = original;
    juce::Random seeded (7);
    lumora::applyTPDFDithering (probe, 16, seeded);
    EXPECT_EQ (probe.getSample (1, 0), -0.5f + (r1 + r2 - 1.0f) * static_cast<float> (lsb));
}

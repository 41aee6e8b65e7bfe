/*
 * Checks that the block peak helper returns exactly the bits that a plain sample loop returns. For
 * each case the test fills the channels with seeded noise, overwrites chosen frames of the last
 * channel, wraps the channels in a view and compares both results for zero channels up to all of
 * them.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/DynamicsNodeHelpers.h"

#include <cstring>
#include <limits>
#include <vector>

namespace
{
/** The block peak taken one sample at a time, as the meters define it. */
float plainBlockPeak (const std::vector<std::vector<float>>& channels, int numChannels, int numFrames)
{
    float peak = 0.0f;
    // The running peak has to be the first argument: jmax returns its first argument when the
    // comparison fails, so a NaN sample leaves the peak as it was. With the arguments swapped the
    // NaN would be taken instead.
    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numFrames; ++i)
            peak = juce::jmax (peak, std::abs (channels[(size_t) ch][(size_t) i]));
    return peak;
}
} // namespace

TEST (DynamicsNodeHelpers, BlockPeakIsTheSampleBySamplePeakBitForBit)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float tiny = std::numeric_limits<float>::denorm_min();

    struct Case
    {
        const char* name;
        int frames;
        int channels;
        std::vector<std::pair<int, float>> placed; ///< (frame, value) put on the last channel over quiet noise
    };

    const Case cases[] = {
        { "empty", 0, 2, {} },
        { "shorter than a step", 7, 1, { { 3, -0.5f } } },
        { "one step", 8, 2, { { 7, 0.75f } } },
        { "ragged tail holds the peak", 29, 2, { { 28, -0.9f } } },
        { "NaNs are passed over in both parts", 37, 2, { { 0, nan }, { 9, -nan }, { 36, nan }, { 20, 0.6f } } },
        { "NaN as the first sample, peak later", 16, 1, { { 0, nan }, { 15, 0.3f } } },
        { "infinity", 64, 3, { { 33, -inf } } },
        { "negative zero and denormals only", 19, 2, { { 2, -0.0f }, { 11, tiny }, { 17, -tiny } } },
        { "largest in a middle lane", 4096, 2, { { 1234, -0.999f }, { 4000, 0.998f } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::Random random (11);
        // At least one sample is allocated, so the empty case still has storage behind its
        // pointers.
        std::vector<std::vector<float>> data ((size_t) c.channels, std::vector<float> ((size_t) std::max (1, c.frames)));
        // The noise reaches 0.2 and would bury a denormal, so this case starts from zeros and its
        // peak is the smallest denormal.
        const bool quiet = std::string (c.name).find ("denormals") != std::string::npos;
        for (auto& channel : data)
            for (auto& x : channel)
                x = quiet ? 0.0f : (random.nextFloat() - 0.5f) * 0.4f;
        for (const auto& [frame, value] : c.placed)
            data.back()[(size_t) frame] = value;

        std::vector<float*> pointers;
        for (auto& channel : data)
            pointers.push_back (channel.data());
        const lumora::graph::AudioView view (pointers.data(), (size_t) c.channels, (size_t) c.frames);

        // The placed values count only in the last round, because they sit on the last channel;
        // zero channels must give 0.
        for (int used = 0; used <= c.channels; ++used)
        {
            const float expected = plainBlockPeak (data, used, c.frames);
            const float got = LumoraNodes::DynamicsHelpers::blockPeak (view, used, c.frames);
            // Comparing bytes also tells -0 from +0, which == would treat as equal.
            EXPECT_EQ (std::memcmp (&expected, &got, sizeof (float)), 0) << used << " channels: " << got << " != " << expected;
        }
    }
}

#include <gtest/gtest.h>

#include "lumora_core/dsp/DecibelConversion.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace Decibels = LumoraDSP::Decibels;

namespace
{
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float qnan = std::numeric_limits<float>::quiet_NaN();
constexpr float tiniest = std::numeric_limits<float>::denorm_min();

using Run = std::function<void (float*, int)>;

struct Path
{
    std::string name;
    Run run;
};

/** Each way of converting a run this processor offers: the dispatching entry
    point, the SSE2 path and, where present, the AVX2 path. */
std::vector<Path> levelPaths()
{
    std::vector<Path> paths { { "dispatch", Decibels::levelsToDb }, { "baseline", Decibels::detail::levelsToDbBaseline } };
    float probe = 1.0f;
    if (Decibels::detail::levelsToDbAvx2 (&probe, 1))
        paths.push_back ({ "avx2", [] (float* v, int n) { Decibels::detail::levelsToDbAvx2 (v, n); } });
    return paths;
}

std::vector<Path> gainPaths()
{
    std::vector<Path> paths { { "dispatch", Decibels::dbToGains }, { "baseline", Decibels::detail::dbToGainsBaseline } };
    float probe = 0.0f;
    if (Decibels::detail::dbToGainsAvx2 (&probe, 1))
        paths.push_back ({ "avx2", [] (float* v, int n) { Decibels::detail::dbToGainsAvx2 (v, n); } });
    return paths;
}

/** The float nearest the exact value, worked out in long double. */
float exactLevelDb (float level)
{
    if (! (level > 0.0f))
        return -100.0f;
    const long double db = 20.0L * std::log10 ((long double) level);
    return db > -100.0L ? (float) db : -100.0f;
}

float exactGain (float gainDb)
{
    return gainDb > -100.0f ? (float) std::pow (10.0L, (long double) gainDb / 20.0L) : 0.0f;
}

/** Floats apart: the distance of the bit patterns in float order. */
std::int64_t ulpsApart (float a, float b)
{
    auto ordered = [] (float f)
    {
        std::int32_t bits;
        std::memcpy (&bits, &f, sizeof bits);
        return bits >= 0 ? (std::int64_t) bits : (std::int64_t) INT32_MIN - bits;
    };
    return std::llabs (ordered (a) - ordered (b));
}

/** Every float from `from` up to `to` whose bit pattern is a multiple of `stride`
    away from that of `from`. */
std::vector<float> sweep (float from, float to, std::uint32_t stride)
{
    std::vector<float> values;
    std::uint32_t bits, last;
    std::memcpy (&bits, &from, sizeof bits);
    std::memcpy (&last, &to, sizeof last);
    for (; bits <= last; bits += stride)
    {
        float f;
        std::memcpy (&f, &bits, sizeof f);
        values.push_back (f);
    }
    return values;
}

/** The largest distance in ulps from the exact values over the inputs, each
    path converting the whole list in one run. */
void expectWithinOneUlp (const std::vector<float>& inputs, const std::vector<Path>& paths, float (*exact) (float))
{
    for (const auto& path : paths)
    {
        SCOPED_TRACE (path.name);
        auto values = inputs;
        path.run (values.data(), (int) values.size());

        std::int64_t worst = 0;
        float worstInput = 0.0f;
        for (size_t i = 0; i < inputs.size(); ++i)
        {
            const auto apart = ulpsApart (values[i], exact (inputs[i]));
            if (apart > worst)
            {
                worst = apart;
                worstInput = inputs[i];
            }
        }
        EXPECT_LE (worst, 1) << "worst at " << worstInput;
    }
}
} // namespace

TEST (DecibelConversionTests, LevelRulesAtTheEdges)
{
    struct Case
    {
        float level;
        float wantDb; // NaN: the exact value to within 1 ulp
    };

    const Case cases[] = {
        { 0.0f, -100.0f },       { -0.0f, -100.0f },     { -1.0f, -100.0f },      { -inf, -100.0f },
        { qnan, -100.0f },        { -qnan, -100.0f },      { inf, inf },            { tiniest, -100.0f },
        { 1.0e-38f, -100.0f },   { 1.0e-30f, -100.0f },  { 9.9e-6f, -100.0f },    { 1.0f, 0.0f },
        { 10.0f, 20.0f },        { 100.0f, 40.0f },      { 0.1f, qnan },           { 1.0e-5f, qnan },
        { 1.0001e-5f, qnan },     { 0.5f, qnan },          { 2.0f, qnan },           { 0.70703125f, qnan },
        { 1.4140625f, qnan },     { 1.41406238f, qnan },   { std::nextafter (1.0f, 0.0f), qnan },
        { std::nextafter (1.0f, 2.0f), qnan },            { 1.0e6f, qnan },         { 3.0e7f, qnan },
        { std::numeric_limits<float>::max(), qnan },      { std::numeric_limits<float>::min(), -100.0f },
    };

    for (const auto& path : levelPaths())
    {
        SCOPED_TRACE (path.name);

        for (const auto& c : cases)
        {
            float v = c.level;
            path.run (&v, 1);

            if (std::isnan (c.wantDb))
                EXPECT_LE (ulpsApart (v, exactLevelDb (c.level)), 1) << c.level << " gave " << v;
            else
                EXPECT_EQ (v, c.wantDb) << c.level;
        }
    }
}

TEST (DecibelConversionTests, GainRulesAtTheEdges)
{
    struct Case
    {
        float gainDb;
        float want; // NaN: the exact value to within 1 ulp
    };

    const Case cases[] = {
        { 0.0f, 1.0f },          { -0.0f, 1.0f },       { -100.0f, 0.0f },       { -100.0001f, 0.0f },
        { -1.0e6f, 0.0f },       { -inf, 0.0f },        { qnan, 0.0f },           { -qnan, 0.0f },
        { inf, inf },            { 800.0f, inf },       { 1.0e30f, inf },        { 20.0f, 10.0f },
        { 40.0f, 100.0f },       { 60.0f, 1000.0f },    { -20.0f, qnan },         { -99.99999f, qnan },
        { -60.0f, qnan },         { 6.0206f, qnan },      { 1.0e-7f, qnan },        { -1.0e-7f, qnan },
        { tiniest, qnan },        { 770.0f, qnan },       { 200.0f, qnan },         { -3.0103f, qnan },
    };

    for (const auto& path : gainPaths())
    {
        SCOPED_TRACE (path.name);

        for (const auto& c : cases)
        {
            float v = c.gainDb;
            path.run (&v, 1);

            if (std::isnan (c.want))
                EXPECT_LE (ulpsApart (v, exactGain (c.gainDb)), 1) << c.gainDb << " gave " << v;
            else
                EXPECT_EQ (v, c.want) << c.gainDb;
        }
    }
}

TEST (DecibelConversionTests, LevelsWithinOneUlpOverADenseSweep)
{
    // Every 997th float from 1e-30 to 1e7, and every float within 2^-10 of 1,
    // where the decibels come near 0 and only a relative error bound holds.
    auto inputs = sweep (1.0e-30f, 1.0e7f, 997);
    const auto nearOne = sweep (1.0f - 1.0f / 1024.0f, 1.0f + 1.0f / 1024.0f, 1);
    inputs.insert (inputs.end(), nearOne.begin(), nearOne.end());
    ASSERT_GT (inputs.size(), 1000000u);

    expectWithinOneUlp (inputs, levelPaths(), exactLevelDb);
}

TEST (DecibelConversionTests, GainsWithinOneUlpOverADenseSweep)
{
    // Every 797th float of either sign from 1e-9 dB up to 100 dB (the curve's
    // cuts and the make-up range, +60 dB, inside it), and every float of the
    // last 2^-6 dB above the -100 dB cut.
    std::vector<float> inputs;
    for (float v : sweep (1.0e-9f, 100.0f, 797))
    {
        inputs.push_back (v);
        inputs.push_back (-v);
    }
    const auto nearCut = sweep (-100.0f, -100.0f + 1.0f / 64.0f, 1);
    inputs.insert (inputs.end(), nearCut.begin(), nearCut.end());
    ASSERT_GT (inputs.size(), 700000u);

    expectWithinOneUlp (inputs, gainPaths(), exactGain);
}

TEST (DecibelConversionTests, AValueConvertsTheSameAnywhereInARunAndOnEveryPath)
{
    // Runs of every length around the four-value step, the tail included, against
    // each value converted on its own; the paths of one machine agree bit for bit
    // except by the fused multiply-adds of the AVX2 path (at most 1 ulp).
    std::vector<float> levels, gains;
    for (int i = 0; i < 23; ++i)
    {
        levels.push_back (std::pow (10.0f, (float) (i - 15) * 0.37f) * (i % 5 == 0 ? -1.0f : 1.0f));
        gains.push_back ((float) (i - 12) * 7.3f);
    }

    const auto check = [] (const std::vector<Path>& paths, const std::vector<float>& inputs)
    {
        std::vector<float> alone (inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i)
        {
            alone[i] = inputs[i];
            paths.front().run (&alone[i], 1);
        }

        for (const auto& path : paths)
            for (int length = 1; length <= (int) inputs.size(); ++length)
            {
                auto run = inputs;
                path.run (run.data(), length);

                for (int i = 0; i < (int) inputs.size(); ++i)
                {
                    if (i >= length)
                        EXPECT_EQ (run[(size_t) i], inputs[(size_t) i]) << path.name << ": past the run";
                    else
                        EXPECT_LE (ulpsApart (run[(size_t) i], alone[(size_t) i]), path.name == "baseline" ? 1 : 0)
                            << path.name << " length " << length << " at " << i;
                }
            }
    };

    check (levelPaths(), levels);
    check (gainPaths(), gains);
    EXPECT_EQ (Decibels::levelToDb (levels[3]), [&] { float v = levels[3]; Decibels::levelsToDb (&v, 1); return v; }());
}

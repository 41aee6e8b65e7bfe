/*
 * Checks the fade curves in two forms, as a formula worked out on demand and as tables read by
 * linear interpolation. The tables are shared by the whole process, so the first test has to look
 * before initialize() has run, while the tests that read tables later call initialize() themselves
 * and so work in any order. The last test lets several threads fill the tables at once.
 */
#include <gtest/gtest.h>

#include "lumora_core/dsp/FadeCurveLUT.h"

#include <cmath>
#include <thread>
#include <vector>

using LumoraDSP::FadeCurveLUT;

// Must run before anything fills the tables in this process (each test runs in a
// process of its own under ctest; in a whole-binary run it comes first in this file).
TEST (FadeCurveLUT, BeforeInitialiseReadersFallBackToTheFormula)
{
    if (FadeCurveLUT::s_initialized.load())
        GTEST_SKIP() << "the tables were filled earlier in this process";

    // The range takes in one index beyond each end of the eight curves. A null table tells a
    // reader to use the formula instead.
    for (int k = -1; k <= 8; ++k)
        EXPECT_EQ (FadeCurveLUT::getCurveTable (k), nullptr) << k;

    // What a fade computes without tables matches the tables within their interpolation error.
    std::vector<float> direct;

    for (int k = 0; k < 8; ++k)
        for (int j = 0; j <= 1000; ++j)
            direct.push_back (FadeCurveLUT::computeCurveValue (k, (float) j / 1000.0f));

    FadeCurveLUT::initialize();
    // Walks through direct in the order it was filled, so curve k at step j is found at k * 1001 +
    // j.
    size_t index = 0;

    for (int k = 0; k < 8; ++k)
    {
        const float* table = FadeCurveLUT::getCurveTable (k);
        ASSERT_NE (table, nullptr);

        // The square root is steep at 0, where the linear interpolation is least exact.
        const float tolerance = (k == 7 || k == 1) ? 5.0e-3f : 1.0e-5f;

        for (int j = 0; j <= 1000; ++j)
            EXPECT_NEAR (FadeCurveLUT::lookup (table, (float) j / 1000.0f), direct[index++], tolerance) << k << " " << j;
    }
}

TEST (FadeCurveLUT, TablesRunFromZeroToOne)
{
    FadeCurveLUT::initialize();

    for (int k = 0; k < 8; ++k)
    {
        const float* table = FadeCurveLUT::getCurveTable (k);
        ASSERT_NE (table, nullptr);
        EXPECT_EQ (table[0], 0.0f) << k;
        EXPECT_EQ (table[4095], 1.0f) << k;

        for (int j = 1; j < 4096; ++j)
            ASSERT_GE (table[j], table[j - 1]) << k << " " << j; // every curve rises

        EXPECT_EQ (FadeCurveLUT::lookup (table, 1.0f), table[4095]);
        // 0.5 * 4095 is 2047.5, so frac is 0.5 and the expected value lies halfway between entries
        // 2047 and 2048.
        const float p = 0.5f * 4095.0f;
        const float frac = p - 2047.0f;
        EXPECT_FLOAT_EQ (FadeCurveLUT::lookup (table, 0.5f), table[2047] + frac * (table[2048] - table[2047]));
    }

    EXPECT_EQ (FadeCurveLUT::getCurveTable (8), nullptr);
    EXPECT_EQ (FadeCurveLUT::getCurveTable (-1), nullptr);
}

TEST (FadeCurveLUT, CurveValues)
{
    struct Case { int curve; float position; float expected; };
    // The unknown curves 9 and -3 give back the position itself. Positions outside 0 to 1 are
    // clamped first: without that, curve 6 at 2.0 would give 4 instead of 1.
    const Case cases[] = {
        { 0, 0.25f, 0.25f },       { 1, 0.5f, std::log10 (5.5f) }, { 2, 0.5f, (std::exp (1.0f) - 1.0f) / 6.389056f },
        { 3, 0.5f, 0.5f },         { 4, 0.5f, 0.5f },              { 5, 0.5f, 0.70710677f },
        { 6, 0.5f, 0.25f },        { 7, 0.25f, 0.5f },             { 9, 0.5f, 0.5f },
        { -3, 0.75f, 0.75f },      { 7, -1.0f, 0.0f },             { 6, 2.0f, 1.0f },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (FadeCurveLUT::computeCurveValue (c.curve, c.position), c.expected, 1.0e-6f) << c.curve << " at " << c.position;

    for (int k = 0; k < 8; ++k)
    {
        EXPECT_EQ (FadeCurveLUT::computeCurveValue (k, 0.0f), 0.0f) << k;
        EXPECT_NEAR (FadeCurveLUT::computeCurveValue (k, 1.0f), 1.0f, 1.0e-6f) << k;
    }
}

TEST (FadeCurveLUT, ConcurrentInitialisationSeesCompleteTables)
{
    std::vector<std::thread> threads;
    // Holds int rather than bool, because std::vector<bool> packs its elements into shared words
    // and the threads' writes would then race.
    std::vector<int> complete (4, 0);

    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([&complete, t] {
            FadeCurveLUT::initialize();
            const float* equalPower = FadeCurveLUT::getCurveTable (5);
            complete[(size_t) t] = equalPower != nullptr && equalPower[4095] == 1.0f && equalPower[2048] > 0.7f;
        });

    for (auto& t : threads)
        t.join();

    for (int t = 0; t < 4; ++t)
        EXPECT_EQ (complete[(size_t) t], 1) << t;
}

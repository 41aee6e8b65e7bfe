/*
 * Tests an eight-band equaliser node from its parameter list to its rendered audio. Helpers read
 * and write parameters in real units, make sines, run a buffer through the node block by block and
 * measure the level of a known sine. Tests of settled sound set parameters before preparing, so
 * the node starts on them; glide tests change them afterwards. Rendered levels are held against
 * the curve the node reports, which ties the response display to the filters. Parameter ids count
 * bands from 1 but the node's methods count from 0, so index 1 owns freq2.
 */
#include <gtest/gtest.h>

#include "Support/DspTestSignals.h"
#include "Support/NodeTestRunners.h"
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQNode.h"

#include <cmath>
#include <vector>

using LumoraNodes::LumoraParametricEQNode;
using FilterType = LumoraParametricEQNode::FilterType;
using lumora::test::processAsGraphEntry;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr double pi = juce::MathConstants<double>::pi;

float parameter (const LumoraParametricEQNode& node, const juce::String& id)
{
    return node.getParameterAdapter()->getParameterValue (id);
}

void setParameter (LumoraParametricEQNode& node, const juce::String& id, float value)
{
    node.getParameterAdapter()->setParameterValue (id, value);
}

// The phase starts at zero on each call, so two sines made one after the other do not join
// smoothly unless the first holds whole cycles.
juce::AudioBuffer<float> sine (int channels, int length, double frequency, float amplitude = 0.25f)
{
    juce::AudioBuffer<float> buffer (channels, length);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            buffer.setSample (ch, i, amplitude * (float) std::sin (2.0 * pi * frequency * i / sampleRate));

    return buffer;
}

/** Runs the buffer through processAudioBuffer in blocks of blockSize. */
void processInBlocks (LumoraParametricEQNode& node, juce::AudioBuffer<float>& buffer)
{
    for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
    {
        const int n = std::min (blockSize, buffer.getNumSamples() - start);
        // The view refers to the samples of the caller's buffer from start onwards, so the node
        // filters them in place without a copy. The last block may be shorter than blockSize.
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), start, n);
        node.processAudioBuffer (view);
    }
}

/** Amplitude of a sine of known frequency over [start, start + count), by a
    least-squares fit of its sine and cosine parts. */
double fittedAmplitude (const float* samples, double frequency, int start, int count)
{
    double ss = 0.0, cc = 0.0, sc = 0.0, ys = 0.0, yc = 0.0;

    for (int i = start; i < start + count; ++i)
    {
        const double phase = 2.0 * pi * frequency * i / sampleRate;
        const double s = std::sin (phase), c = std::cos (phase);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += samples[i] * s;
        yc += samples[i] * c;
    }

    // Over many cycles ss and cc approach count / 2 and sc approaches 0. With 8192 samples that
    // makes det about 4096 squared, far from zero.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    return std::sqrt (a * a + b * b);
}

/** A node with band 1 switched off and band 2 set up as given, prepared. */
struct SingleBandNode
{
    SingleBandNode (int type, int slope, float frequency, float gainDb, float q)
    {
        // Band 1 is enabled by default and would add its own filter to the measured curve, so it
        // has to go off.
        setParameter (node, "enable1", 0.0f);
        setParameter (node, "enable2", 1.0f);
        setParameter (node, "type2", (float) type);
        setParameter (node, "slope2", (float) slope);
        setParameter (node, "freq2", frequency);
        setParameter (node, "gain2", gainDb);
        setParameter (node, "q2", q);
        // Preparation comes last so that the band starts on these values. Parameters changed after
        // it reach the filters as a change to a running node.
        node.performCommonPreparation (sampleRate, blockSize);
    }

    LumoraParametricEQNode node { 5 };
};
} // namespace

//==============================================================================
TEST (ParametricEQNodeTests, LayoutHasSixtySixParametersInOrder)
{
    LumoraParametricEQNode node (5);
    juce::StringArray ids;

    // The parameters are walked in the order the processor holds them, so this checks their
    // positions as well as their names.
    for (auto* p : node.getDummyProcessor().getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p))
        {
            ids.add (ranged->getParameterID());
            EXPECT_EQ (ranged->getVersionHint(), 1) << ranged->getParameterID();
        }

    // Two global parameters plus eight bands of eight make 66. Band n starts at index 2 + 8 * (n -
    // 1), so freq2 sits at 10 and solo8 at 65.
    ASSERT_EQ (ids.size(), 66);
    const juce::StringArray start { "outputGain", "selectedBand", "freq1", "gain1", "q1", "type1", "slope1", "enable1", "mute1", "solo1", "freq2" };

    for (int i = 0; i < start.size(); ++i)
        EXPECT_EQ (ids[i], start[i]) << i;

    EXPECT_EQ (ids[65], "solo8");

    std::vector<juce::String> enumerated;
    LumoraParametricEQNode::forEachBandParameterId ([&] (const juce::String& id) { enumerated.push_back (id); });
    ASSERT_EQ (enumerated.size(), 64u);

    // The enumeration covers band parameters only, hence the offset of 2 that steps over
    // outputGain and selectedBand.
    for (size_t i = 0; i < enumerated.size(); ++i)
        EXPECT_EQ (enumerated[i], ids[(int) i + 2]) << i;

    auto* state = &node.getParameterAdapter()->valueTreeState;
    EXPECT_EQ (state->getParameter ("q3")->getName (100), "Band 3 Q");
    EXPECT_EQ (state->getParameter ("solo8")->getName (100), "Band 8 Solo");
    EXPECT_EQ (dynamic_cast<juce::AudioParameterChoice*> (state->getParameter ("type1"))->choices.size(), 7);
    EXPECT_EQ (dynamic_cast<juce::AudioParameterChoice*> (state->getParameter ("slope1"))->choices.size(), 3);
    // Both helpers take a band index from 0 and write a number from 1: index 0 gives freq1 and
    // index 2 gives Band 3.
    EXPECT_EQ (LumoraNodes::DSP::ParameterStringUtils::getBandParameterId ("freq", 0), "freq1");
    EXPECT_EQ (LumoraNodes::DSP::ParameterStringUtils::getBandParameterName ("Q", 2), "Band 3 Q");
}

TEST (ParametricEQNodeTests, DefaultsEnableOnlyAHighPassAtEightyHz)
{
    struct Case
    {
        int band;
        float frequency;
        int type;
        float enabled;
    };

    // Band 1 is the only enabled row, and with every gain at 0 dB a new node shapes the sound
    // through that band alone.
    const Case cases[] = { { 1, 80.0f, 4, 1.0f },    { 2, 200.0f, 0, 0.0f },  { 3, 500.0f, 0, 0.0f },
                           { 4, 1000.0f, 0, 0.0f },  { 5, 2000.0f, 0, 0.0f }, { 6, 5000.0f, 0, 0.0f },
                           { 7, 10000.0f, 0, 0.0f }, { 8, 15000.0f, 3, 0.0f } };

    LumoraParametricEQNode node (5);

    for (const auto& c : cases)
    {
        const juce::String n (c.band);
        EXPECT_FLOAT_EQ (parameter (node, "freq" + n), c.frequency) << c.band;
        EXPECT_EQ (parameter (node, "type" + n), (float) c.type) << c.band;
        EXPECT_EQ (parameter (node, "enable" + n), c.enabled) << c.band;
        EXPECT_EQ (parameter (node, "gain" + n), 0.0f) << c.band;
        EXPECT_FLOAT_EQ (parameter (node, "q" + n), 0.707f) << c.band;
        EXPECT_EQ (parameter (node, "slope" + n), 0.0f) << c.band;
        EXPECT_EQ (parameter (node, "mute" + n), 0.0f) << c.band;
    }

    EXPECT_EQ (parameter (node, "outputGain"), 0.0f);
    EXPECT_EQ (parameter (node, "selectedBand"), 1.0f);
}

TEST (ParametricEQNodeTests, ValuesReadAsText)
{
    struct Case
    {
        const char* id;
        float value;
        const char* text;
    };

    // Frequencies turn to kHz with one decimal from 1000 upwards. Below that a decimal appears
    // only when there is one, so 20 reads as 20 Hz and 999.5 keeps its half.
    const Case cases[] = { { "freq1", 1000.0f, "1.0 kHz" }, { "freq1", 20.0f, "20 Hz" },  { "freq2", 999.5f, "999.5 Hz" },
                           { "freq3", 20000.0f, "20.0 kHz" }, { "freq1", 80.0f, "80 Hz" }, { "gain1", -3.5f, "-3.5 dB" },
                           { "gain4", 30.0f, "30.0 dB" },    { "gain2", 0.0f, "0.0 dB" },  { "q1", 0.1f, "0.10" },
                           { "q5", 10.0f, "10.00" },         { "outputGain", -3.5f, "-3.5 dB" } };

    LumoraParametricEQNode node (5);

    for (const auto& c : cases)
    {
        auto* p = node.getParameterAdapter()->valueTreeState.getParameter (c.id);
        ASSERT_NE (p, nullptr) << c.id;
        // getText expects the normalised value from 0 to 1, so the real value has to be converted
        // first.
        EXPECT_EQ (p->getText (p->convertTo0to1 (c.value), 100), c.text) << c.id << " " << c.value;
    }

    auto* frequency = dynamic_cast<juce::AudioParameterFloat*> (node.getParameterAdapter()->valueTreeState.getParameter ("freq1"));
    // A skew of 0.25 raises the linear position to that power and gives the low end more travel.
    // Over 20 to 20000 Hz, 1000 Hz lies at 980 / 19980 = 0.049 of the range and moves to about
    // 0.47.
    EXPECT_FLOAT_EQ (frequency->range.skew, 0.25f);
    EXPECT_EQ (frequency->getLabel(), "Hz");
}

TEST (ParametricEQNodeTests, SettersLimitTheirValues)
{
    struct Case
    {
        // A pointer to a member function lets one table drive the three setters, which share the
        // same signature.
        void (LumoraParametricEQNode::*setter) (int, float);
        int band;
        float value;
        const char* id;
        float stored;
    };

    const Case cases[] = { { &LumoraParametricEQNode::setBandFrequency, 0, 50000.0f, "freq1", 20000.0f },
                           { &LumoraParametricEQNode::setBandFrequency, 7, 5.0f, "freq8", 20.0f },
                           { &LumoraParametricEQNode::setBandQ, 2, 0.01f, "q3", 0.1f },
                           { &LumoraParametricEQNode::setBandQ, 2, 40.0f, "q3", 10.0f },
                           { &LumoraParametricEQNode::setBandGain, 1, -45.0f, "gain2", -30.0f },
                           { &LumoraParametricEQNode::setBandGain, 6, 4.5f, "gain7", 4.5f } };

    for (const auto& c : cases)
    {
        // Each case gets a new node, so a value left by an earlier row for the same id cannot make
        // a later one pass.
        LumoraParametricEQNode node (5);
        (node.*c.setter) (c.band, c.value);
        EXPECT_FLOAT_EQ (parameter (node, c.id), c.stored) << c.id << " " << c.value;
    }

    LumoraParametricEQNode node (5);
    // The whole state is compared instead of single parameters, so a write that landed on a wrong
    // band would show as well.
    const auto before = node.saveState();
    node.setBandFrequency (8, 3000.0f);
    node.setBandGain (-1, 6.0f);
    node.setBandEnabled (8, true);
    EXPECT_TRUE (node.saveState().isEquivalentTo (before)) << "band indexes outside 0..7 are ignored";

    node.setBandType (3, FilterType::Notch);
    node.setBandSlope (0, 2);
    node.setBandEnabled (4, true);
    node.setBandSoloed (5, true);
    EXPECT_EQ (parameter (node, "type4"), 5.0f);
    EXPECT_EQ (parameter (node, "slope1"), 2.0f);
    EXPECT_EQ (parameter (node, "enable5"), 1.0f);
    EXPECT_EQ (parameter (node, "solo6"), 1.0f);
}

//==============================================================================
TEST (ParametricEQNodeTests, MutedSoloBandLeavesOnlyTheOutputGain)
{
    // Solo on band 1 takes the other bands out of the path, and mute on the same band takes out
    // band 1 itself. What remains is the input times the output gain, -6 dB or about 0.501. Band 3
    // is boosted by 12 dB so that a band leaking through would be plain to see.
    const auto input = lumora::test::randomBlock (2, 4096, 0.3f, 9);

    const auto render = [&] (bool muteAndSolo) {
        LumoraParametricEQNode node (5);
        setParameter (node, "enable3", 1.0f);
        setParameter (node, "gain3", 12.0f);
        setParameter (node, "freq3", 1000.0f);
        setParameter (node, "outputGain", -6.0f);

        if (muteAndSolo)
        {
            setParameter (node, "mute1", 1.0f);
            setParameter (node, "solo1", 1.0f);
        }

        // All parameters are set by now, so the output gain is at its target from the first sample
        // and the comparison can include sample 0.
        node.performCommonPreparation (sampleRate, blockSize);
        juce::AudioBuffer<float> buffer;
        // Processing overwrites the buffer, and both renders as well as the comparison need the
        // untouched input.
        buffer.makeCopyOf (input);
        processInBlocks (node, buffer);
        return buffer;
    };

    const auto soloed = render (true);
    const auto normal = render (false);
    const float gain = std::pow (10.0f, -6.0f / 20.0f);
    // The second figure guards the first: if the normal render matched the plain gain as well, the
    // solo check would prove nothing.
    float worst = 0.0f, difference = 0.0f;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
        {
            worst = std::max (worst, std::abs (soloed.getSample (ch, i) - input.getSample (ch, i) * gain));
            difference = std::max (difference, std::abs (normal.getSample (ch, i) - input.getSample (ch, i) * gain));
        }

    EXPECT_LT (worst, 1.0e-6f);
    EXPECT_GT (difference, 0.05f) << "without the solo the bands shape the signal";
}

TEST (ParametricEQNodeTests, GainChangeGlidesOverFiftyMilliseconds)
{
    // The band starts at 0 dB and is prepared there, so the later jump to 12 dB has to be
    // travelled in full.
    SingleBandNode fixture ((int) FilterType::Bell, 0, 1000.0f, 0.0f, 0.707f);
    auto& node = fixture.node;

    node.setBandGain (1, 12.0f);
    auto block = sine (2, 64, 1000.0);
    processInBlocks (node, block);

    const auto early = node.getBandState (1);
    EXPECT_GT (early.gainCurrent, 0.0f);
    EXPECT_LT (early.gainCurrent, 6.0f) << "the first sub-block is closer to flat than to the target";

    // At 48 kHz the glide lasts 2400 samples. The three calls process 64, 2335 and 1 of them, so
    // the gain is still short of 12 dB after 2399 samples and must equal it exactly after the
    // last.
    const int rampLength = (int) std::floor (sampleRate * 0.05);
    auto rest = sine (2, rampLength - 64 - 1, 1000.0);
    processInBlocks (node, rest);
    EXPECT_LT (node.getBandState (1).gainCurrent, 12.0f);

    auto last = sine (2, 1, 1000.0);
    processInBlocks (node, last);
    EXPECT_EQ (node.getBandState (1).gainCurrent, 12.0f) << "the glide takes floor(0.05 x rate) samples";
}

TEST (ParametricEQNodeTests, NonFiniteInputBecomesZero)
{
    const auto clean = lumora::test::randomBlock (2, 2048, 0.3f, 4);
    auto dirty = clean;
    auto reference = clean;

    // The left channel gets NaN and the right one infinities of both signs, each at the same
    // positions where the reference holds zeros.
    for (const int i : { 10, 700, 1500 })
    {
        dirty.setSample (0, i, std::numeric_limits<float>::quiet_NaN());
        dirty.setSample (1, i, i == 700 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity());
        reference.setSample (0, i, 0.0f);
        reference.setSample (1, i, 0.0f);
    }

    // The two nodes run with equal settings, so their outputs can be compared bit for bit. A bad
    // value that reached a filter's memory would stay there and spoil the samples after it, not
    // just the three replaced ones.
    LumoraParametricEQNode a (5), b (6);
    a.performCommonPreparation (sampleRate, blockSize);
    b.performCommonPreparation (sampleRate, blockSize);
    processInBlocks (a, dirty);
    processInBlocks (b, reference);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < clean.getNumSamples(); ++i)
            ASSERT_EQ (dirty.getSample (ch, i), reference.getSample (ch, i)) << ch << " " << i;

    // The same node goes on with ordinary input, which shows that its memory stayed finite and
    // that it still passes signal instead of falling silent.
    auto later = clean;
    processInBlocks (a, later);
    EXPECT_TRUE (std::isfinite (later.getMagnitude (0, later.getNumSamples())));
    EXPECT_GT (later.getMagnitude (0, later.getNumSamples()), 0.1f);
}

TEST (ParametricEQNodeTests, GraphPathWithoutInputFiltersInPlaceAndCapturesSpectrum)
{
    LumoraParametricEQNode node (5);
    setParameter (node, "outputGain", -6.0f);
    node.performCommonPreparation (sampleRate, blockSize);

    // 2000 Hz lies far above the 80 Hz default band, so that band hardly changes the level. One
    // period is exactly 24 samples, so the peak falls on a sample and the magnitude reads the true
    // amplitude.
    juce::AudioBuffer<float> block = sine (2, blockSize, 2000.0);
    const auto input = block;
    processAsGraphEntry (node, block);

    // The output gain of -6 dB is a factor of about 0.501, which takes the peak from 0.25 to
    // roughly 0.125.
    EXPECT_NEAR (block.getMagnitude (0, 0, blockSize), 0.5f * input.getMagnitude (0, 0, blockSize), 0.01f);
    EXPECT_EQ (node.getPublishedSamples(), blockSize);
    const auto recentInput = node.getRecentInputBuffer();
    ASSERT_EQ (recentInput.getNumChannels(), 2);
    EXPECT_EQ (recentInput.getSample (0, 100), input.getSample (0, 100)) << "the spectrum frame's input side is the dry block";
}

TEST (ParametricEQNodeTests, GraphPathBypassPassesTheBlockAndStoresEqualSides)
{
    LumoraParametricEQNode node (5);
    setParameter (node, "outputGain", -6.0f);
    node.performCommonPreparation (sampleRate, blockSize);
    // Bypass is switched on after preparation with the output gain still at -6 dB, so exact
    // equality with the input shows that the gain is skipped along with the filters.
    node.setBypass (true);

    auto block = lumora::test::randomBlock (2, blockSize, 0.3f, 12);
    const auto input = block;
    processAsGraphEntry (node, block);

    for (int i = 0; i < blockSize; ++i)
        ASSERT_EQ (block.getSample (1, i), input.getSample (1, i)) << i;

    const auto in = node.getRecentInputBuffer();
    const auto out = node.getRecentOutputBuffer();
    ASSERT_EQ (out.getNumSamples(), blockSize);

    for (int i = 0; i < blockSize; ++i)
        ASSERT_EQ (in.getSample (0, i), out.getSample (0, i)) << i;
}

// The glide must advance once for all channels. If each channel moved it on, channel 1 would be
// filtered with later coefficients than channel 0 and the exact comparison would fail.
TEST (ParametricEQNodeTests, EveryChannelIsFilteredAlikeDuringAGlide)
{
    SingleBandNode fixture ((int) FilterType::Bell, 0, 800.0f, 0.0f, 2.0f);
    const auto mono = lumora::test::randomBlock (1, 4096, 0.3f, 8);
    juce::AudioBuffer<float> buffer (8, mono.getNumSamples());

    for (int ch = 0; ch < 8; ++ch)
        buffer.copyFrom (ch, 0, mono, 0, 0, mono.getNumSamples());

    // Gain and frequency both move after preparation, so the filters are redesigned while the
    // blocks run.
    fixture.node.setBandGain (1, 9.0f);
    fixture.node.setBandFrequency (1, 3000.0f);
    processInBlocks (fixture.node, buffer);

    // Eight untouched copies would also be equal to each other, so this makes sure that filtering
    // took place.
    EXPECT_GT (std::abs (buffer.getSample (0, 3000) - mono.getSample (0, 3000)), 0.0f);

    for (int ch = 1; ch < 8; ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            ASSERT_EQ (buffer.getSample (ch, i), buffer.getSample (0, i)) << ch << " " << i;
}

//==============================================================================
TEST (ParametricEQNodeTests, BandResponseShowsTheSettledDesign)
{
    constexpr int points = 256;
    // A magnitude is never negative, so an entry that still holds -1 was not written and fails its
    // check.
    std::vector<float> magnitudes (points, -1.0f);

    LumoraParametricEQNode node (5);
    node.setBandEnabled (2, true);
    node.setBandType (2, FilterType::Bell);
    node.setBandFrequency (2, 1000.0f);
    node.setBandGain (2, 6.0f);
    node.setBandQ (2, 0.707f);

    node.getBandFrequencyResponse (2, magnitudes.data(), points, 20.0f, 20000.0f, sampleRate);

    int nearest = 0;

    // Point i lies at 20 * 1000^(i / 255) Hz. 1000 Hz would fall at i = 144.4, so the search ends
    // on point 144, about 989 Hz, where the bell is still near its full 6 dB, a factor of 1.995.
    for (int i = 0; i < points; ++i)
        if (std::abs (std::log (20.0 * std::pow (1000.0, i / (points - 1.0)) / 1000.0))
            < std::abs (std::log (20.0 * std::pow (1000.0, nearest / (points - 1.0)) / 1000.0)))
            nearest = i;

    EXPECT_NEAR (magnitudes[(size_t) nearest], 2.0f, 0.02f);
    EXPECT_NEAR (magnitudes[0], 1.0f, 0.01f);
    EXPECT_NEAR (magnitudes[points - 1], 1.0f, 0.02f);

    // The band keeps its 6 dB setting, so a flat curve must come from the mute and not from the
    // gain.
    node.setBandMuted (2, true);
    node.getBandFrequencyResponse (2, magnitudes.data(), points, 20.0f, 20000.0f, sampleRate);

    for (int i = 0; i < points; ++i)
        ASSERT_EQ (magnitudes[(size_t) i], 1.0f) << "a muted band is flat, point " << i;

    node.getBandFrequencyResponse (4, magnitudes.data(), points, 20.0f, 20000.0f, sampleRate);
    EXPECT_EQ (magnitudes[100], 1.0f) << "a disabled band is flat";

    // The usual spacing divides by points - 1, which is zero for one point, so this case needs its
    // own rule. The middle of 20 to 20000 Hz on a log scale is about 632 Hz, the same as the
    // second of three points.
    float single = -1.0f;
    node.getBandFrequencyResponse (0, &single, 1, 20.0f, 20000.0f, sampleRate);
    std::vector<float> curve (3);
    node.getBandFrequencyResponse (0, curve.data(), 3, 20.0f, 20000.0f, sampleRate);
    EXPECT_FLOAT_EQ (single, curve[1]) << "one point lies at the geometric middle";
    EXPECT_GT (single, 0.0f);
}

TEST (ParametricEQNodeTests, ResponseCacheFollowsTheSampleRate)
{
    using EQBand = LumoraParametricEQNode::EQBand;

    LumoraParametricEQNode node (5);
    node.setBandEnabled (1, true);
    node.setBandType (1, FilterType::Bell);
    // 18000 Hz lies above half of 32 kHz but below half of 48 kHz, so only the lower rate forces
    // the design to another frequency.
    node.setBandFrequency (1, 18000.0f);
    node.setBandGain (1, 9.0f);

    const auto curveAt = [&] (double rate) {
        float magnitude = 0.0f;
        // With equal start and end, the single point falls exactly on 10000 Hz.
        node.getBandFrequencyResponse (1, &magnitude, 1, 10000.0f, 10000.0f, rate);
        return magnitude;
    };

    // Builds the reference afresh from the raw band values, past the node's cache. It is given
    // 18000 Hz at both rates, so any limit on the frequency has to be applied inside the design
    // function.
    const auto designedAt = [] (double rate) {
        const auto design = EQBand::designFromValues (FilterType::Bell, 0, true, 18000.0f, 9.0f, 0.707f, rate);
        return (float) std::abs (LumoraNodes::DSP::FrequencyResponseCalculator::calculateComplexResponse (*design.single, 10000.0, rate));
    };

    const auto rebuilds = [&] { return node.getVisualizationCache().bands[1].rebuildCount; };

    const float at48 = curveAt (48000.0);
    EXPECT_FLOAT_EQ (at48, designedAt (48000.0));
    EXPECT_EQ (rebuilds(), 1);
    EXPECT_EQ (curveAt (48000.0), at48);
    EXPECT_EQ (rebuilds(), 1) << "an unchanged band reuses its design";

    // At 32 kHz the band is designed at 15680 Hz; the 48 kHz design would show another curve.
    const float at32 = curveAt (32000.0);
    EXPECT_EQ (rebuilds(), 2);
    EXPECT_FLOAT_EQ (at32, designedAt (32000.0));
    EXPECT_GT (std::abs (at32 - at48), 0.1f);
    // 15680 Hz is 0.49 times the 32 kHz rate. The cached frequency is the limited one, while the
    // parameter was set to 18000.
    EXPECT_EQ (node.getVisualizationCache().bands[1].frequency, 15680.0f);
}

TEST (ParametricEQNodeTests, RenderedBandsMatchTheirResponse)
{
    // Every type and slope, rendered with sines at third-octave points below
    // 0.4 x the rate, against the band's response curve.
    const double limit = 0.4 * sampleRate;
    // The first 12288 samples, 256 ms, let the filter's start-up fade before the next 8192 are
    // measured. At 20 Hz that window holds only about 3.4 cycles, which the least-squares fit can
    // handle.
    constexpr int settle = 12288;
    constexpr int measure = 8192;

    for (int type = 0; type <= 6; ++type)
    {
        for (int slope = 0; slope <= 2; ++slope)
        {
            SCOPED_TRACE ("type " + juce::String (type) + " slope " + juce::String (slope));
            SingleBandNode fixture (type, slope, 1000.0f, 6.0f, 1.4f);
            auto& node = fixture.node;

            // Steps of a third of an octave from 20 Hz give 30 points below 19200 Hz, the last
            // near 16255 Hz. That makes up to 630 renders over the 21 pairs of type and slope.
            for (double f = 20.0; f < limit; f *= std::pow (2.0, 1.0 / 3.0))
            {
                float expected = 0.0f;
                node.getBandFrequencyResponse (1, &expected, 1, (float) f, (float) f, sampleRate);
                const double expectedDb = 20.0 * std::log10 (expected);

                // Points where the band removes nearly everything are left out. This also catches
                // a response of exactly 0, whose level in dB is minus infinity and could not be
                // compared.
                if (expectedDb < -40.0)
                    continue;

                node.performCommonPreparation (sampleRate, blockSize);
                auto signal = sine (1, settle + measure, f);
                processInBlocks (node, signal);

                const double amplitude = fittedAmplitude (signal.getReadPointer (0), f, settle, measure);
                // The sine goes in at its default amplitude of 0.25, so dividing by that turns the
                // fitted level into the band's gain.
                EXPECT_NEAR (20.0 * std::log10 (amplitude / 0.25), expectedDb, 0.1) << f << " Hz";
            }
        }
    }
}

TEST (ParametricEQNodeTests, TypeAndSlopeChangesWhileRunningMatchTheNewResponse)
{
    // The change reaches the running filters through the in-place refresh.
    struct Case
    {
        int type, slope, newType, newSlope;
        double probe;
    };

    // The rows lower the slope, raise it and change the type with it, so the filters have to take
    // on designs of a different make-up. The probes lie away from the 1000 Hz band frequency.
    const Case cases[] = { { 3, 2, 3, 1, 2000.0 }, { 3, 1, 3, 0, 1500.0 }, { 4, 0, 4, 2, 500.0 },
                           { 0, 0, 3, 2, 1300.0 }, { 4, 2, 1, 0, 300.0 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.type) + "/" + juce::String (c.slope) + " to " + juce::String (c.newType) + "/"
                      + juce::String (c.newSlope));
        SingleBandNode fixture (c.type, c.slope, 1000.0f, 6.0f, 2.0f);
        auto& node = fixture.node;

        auto warmUp = sine (1, 4096, c.probe);
        processInBlocks (node, warmUp);

        // No preparation follows these two lines, so the new design has to reach filters that
        // already hold signal.
        setParameter (node, "type2", (float) c.newType);
        setParameter (node, "slope2", (float) c.newSlope);

        auto signal = sine (1, 16384, c.probe);
        processInBlocks (node, signal);

        float expected = 0.0f;
        node.getBandFrequencyResponse (1, &expected, 1, (float) c.probe, (float) c.probe, sampleRate);
        // The first 8192 samples leave room for the change to settle, and only the second half is
        // measured.
        const double amplitude = fittedAmplitude (signal.getReadPointer (0), c.probe, 8192, 8192);
        EXPECT_NEAR (20.0 * std::log10 (amplitude / 0.25), 20.0 * std::log10 (expected), 0.1);
    }
}

//==============================================================================
TEST (ParametricEQNodeTests, OlderBandChildrenLoadAsParameters)
{
    LumoraParametricEQNode source (5);
    // The saved tree already holds the default parameters, so the band children added below have
    // to win over them.
    auto tree = source.saveState();

    juce::ValueTree band0 ("Band0");
    band0.setProperty ("frequency", 500.0, nullptr);
    band0.setProperty ("gain", 4.0, nullptr);
    band0.setProperty ("q", 2.0, nullptr);
    // This child has no q and carries an unknown property: q must come out at 0.707 and the extra
    // property must do no harm.
    juce::ValueTree band1 ("Band1");
    band1.setProperty ("frequency", 8000.0, nullptr);
    band1.setProperty ("gain", -3.0, nullptr);
    band1.setProperty ("unused", "ignored", nullptr);
    tree.appendChild (band0, nullptr);
    tree.appendChild (band1, nullptr);
    // An empty child still counts as a band in use, so band 4 is switched on with its other values
    // at their defaults. Band 3 has no child and stays off.
    tree.appendChild (juce::ValueTree ("Band3"), nullptr);

    LumoraParametricEQNode node (5);
    ASSERT_TRUE (node.loadState (tree));

    struct Case
    {
        const char* id;
        float value;
    };

    // Child names count from 0, so Band0 fills freq1. The type1 row matters because a new node has
    // type 4 there: a band loaded from a child falls back to type 0.
    for (const auto c : { Case { "freq1", 500.0f }, Case { "gain1", 4.0f }, Case { "q1", 2.0f }, Case { "enable1", 1.0f },
                          Case { "type1", 0.0f }, Case { "freq2", 8000.0f }, Case { "gain2", -3.0f }, Case { "q2", 0.707f },
                          Case { "enable2", 1.0f }, Case { "freq4", 1000.0f }, Case { "enable4", 1.0f },
                          Case { "mute4", 0.0f }, Case { "enable3", 0.0f }, Case { "freq3", 500.0f } })
        EXPECT_FLOAT_EQ (parameter (node, c.id), c.value) << c.id;

    EXPECT_FLOAT_EQ (node.getBandState (1).frequencyTarget, 8000.0f) << "the migrated values take effect at once";
}

TEST (ParametricEQNodeTests, SavedStateRestoresBandsAndOutputGainProperty)
{
    LumoraParametricEQNode source (5);
    source.setBandFrequency (0, 3000.0f);
    source.setBandGain (0, -5.0f);
    source.setBandQ (0, 1.5f);

    // The target has a different node id from the source, so restoring must not depend on the two
    // being equal.
    LumoraParametricEQNode restored (6);
    ASSERT_TRUE (restored.loadState (source.saveState()));
    EXPECT_FLOAT_EQ (parameter (restored, "freq1"), 3000.0f);
    EXPECT_FLOAT_EQ (parameter (restored, "gain1"), -5.0f);
    EXPECT_FLOAT_EQ (parameter (restored, "q1"), 1.5f);
    EXPECT_FLOAT_EQ (parameter (restored, "enable1"), 1.0f);

    auto tree = source.saveState();
    // The saved parameters hold an output gain of 0 dB, so -6 can only come from this property on
    // the root. The band values next to it must survive.
    tree.setProperty ("outputGain", -6.0, nullptr);
    LumoraParametricEQNode withGain (7);
    ASSERT_TRUE (withGain.loadState (tree));
    EXPECT_FLOAT_EQ (parameter (withGain, "outputGain"), -6.0f);
    EXPECT_FLOAT_EQ (parameter (withGain, "freq1"), 3000.0f);
}

TEST (ParametricEQNodeTests, RenderHookStartsWithoutGlides)
{
    LumoraParametricEQNode node (5);
    node.performCommonPreparation (sampleRate, blockSize);
    // These changes come after preparation and would normally glide. The hook has to put the node
    // straight onto its targets, since the check looks at the first sample, where a glide would
    // still be near the old gain.
    setParameter (node, "outputGain", -12.0f);
    setParameter (node, "enable1", 0.0f);
    node.onParametersUpdatedForRender();

    auto block = lumora::test::filledBlock (1, 8, 0.5f);
    processInBlocks (node, block);
    // With band 1 off, no filter is active and the constant input is only scaled: 0.5 times about
    // 0.251 gives 0.126.
    EXPECT_FLOAT_EQ (block.getSample (0, 0), 0.5f * std::pow (10.0f, -12.0f / 20.0f));
}

TEST (ParametricEQNodeTests, ClassifiesItsParameters)
{
    LumoraParametricEQNode node (5);
    // Output gain and each band's frequency, gain and Q may be driven live. Choices and switches
    // may not, and the same answer covers names that do not exist, such as mix or freq9, whose
    // band number is past 8.
    const LumoraNodes::MacroParamClass live { LumoraNodes::MacroBindability::Bindable, LumoraNodes::MacroSafety::RtSafe };
    const LumoraNodes::MacroParamClass other { LumoraNodes::MacroBindability::NotBindable, LumoraNodes::MacroSafety::RenderOnly };

    for (const auto* id : { "outputGain", "freq1", "gain8", "q4" })
        EXPECT_EQ (node.classifyParameter (id), live) << id;

    for (const auto* id : { "selectedBand", "type1", "slope2", "enable3", "mute4", "solo5", "freq9", "mix" })
        EXPECT_EQ (node.classifyParameter (id), other) << id;
}

/*
 * Checks the parametric EQ core from outside: values written by parameter id must land in the
 * matching band of the connected node, and audio handed to the core must be filtered or left alone
 * as its state demands. Most tests build a ConnectedCore, drive the core, then read the node back
 * through its band state, saved state or parameter adapter, so both ends of the link are compared.
 * Blocks are judged by exact comparison with a copy of their input. A core has to be prepared, and
 * have a node, before it filters anything.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/DspTestSignals.h"
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQProcessingCore.h"

#include <cmath>
#include <limits>

using LumoraNodes::LumoraParametricEQNode;
using FilterType = LumoraParametricEQNode::FilterType;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

/** Counts the bypass changes the core reports to its node. */
class CountingEQNode : public LumoraParametricEQNode
{
public:
    using LumoraParametricEQNode::LumoraParametricEQNode;

    void onBypassChanged (bool isNowBypassed) override
    {
        // Counting, rather than only storing the last state, lets a test tell a repeated request
        // from a real change.
        ++bypassChanges;
        lastBypass = isNowBypassed;
    }

    int bypassChanges = 0;
    bool lastBypass = false;
};

/** A core running a node of its own id, connected as the graph connects them. */
struct ConnectedCore
{
    // The members are initialised before this body runs, although they are declared below it, so
    // both objects exist when they are connected.
    ConnectedCore() { core.onConnectedToUnifiedNode (node); }

    // A failed ASSERT_TRUE leaves only this function; the failure is recorded, but the calling
    // test carries on.
    void prepare() { ASSERT_TRUE (core.prepareProcessing (sampleRate, blockSize)); }

    // Members are destroyed in reverse order, so the core goes first and this reference keeps the
    // node alive until then.
    std::shared_ptr<CountingEQNode> node = std::make_shared<CountingEQNode> (9u);
    LumoraParametricEQProcessingCore core { 9 };
};

float nodeParameter (const LumoraParametricEQNode& node, const juce::String& id)
{
    // Reads the node's parameter rather than its band state. The two are separate views of one
    // setting, and a write through the core has to show in both.
    return node.getParameterAdapter()->getParameterValue (id);
}

/** A block of noise riding on a DC offset: the default high pass changes every sample. */
juce::AudioBuffer<float> offsetNoise (int channels, int frames)
{
    auto block = lumora::test::randomBlock (channels, frames, 0.2f, 21);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::add (block.getWritePointer (ch), 0.4f, frames);

    return block;
}

// Compares exactly, without a tolerance, so a single altered sample gives false, and so does a
// NaN. The length comes from the first buffer; the second must be at least as long and also have
// the channel.
bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int channel)
{
    for (int i = 0; i < a.getNumSamples(); ++i)
        if (a.getSample (channel, i) != b.getSample (channel, i))
            return false;

    return true;
}
} // namespace

//==============================================================================
TEST (ParametricEQProcessingCoreTests, HoldsTheWholeLayoutWithOnlyBandOneEnabled)
{
    // No node is connected here, so these values come from the core's own parameters.
    LumoraParametricEQProcessingCore core (3);
    EXPECT_EQ (core.getDummyProcessor().getParameters().size(), 66);
    EXPECT_EQ (core.getCoreType(), "ParametricEQ");
    EXPECT_EQ (core.getNumInputChannels(), -1);
    EXPECT_EQ (core.getNumOutputChannels(), -1);
    EXPECT_EQ (core.getParameter ("enable1"), 1.0f);
    // Index 4 is the high pass, the type that "type4" also selects in the next test.
    EXPECT_EQ (core.getParameter ("type1"), 4.0f);

    for (int band = 2; band <= 8; ++band)
        EXPECT_EQ (core.getParameter ("enable" + juce::String (band)), 0.0f) << band;
}

// Ids count bands from 1 and the node from 0, so "freq3" must land in band 2. Switches turn on
// only above one half: 0.51 enables a band and 0.5 does not. Types and slopes are cut to whole
// numbers, not rounded: 4.9 gives type 4 and 2.7 gives slope 2.
TEST (ParametricEQProcessingCoreTests, BandIdsReachTheBandSetters)
{
    struct Case
    {
        const char* id;
        float value;
        int band;
        std::function<bool (const LumoraParametricEQNode::BandState&)> holds;
    };

    const Case cases[] = {
        { "freq3", 1500.0f, 2, [] (const auto& s) { return s.frequencyTarget == 1500.0f; } },
        { "gain4", -7.5f, 3, [] (const auto& s) { return s.gainTarget == -7.5f; } },
        { "q2", 3.0f, 1, [] (const auto& s) { return s.qTarget == 3.0f; } },
        { "enable2", 0.51f, 1, [] (const auto& s) { return s.enabled; } },
        { "enable1", 0.5f, 0, [] (const auto& s) { return ! s.enabled; } },
        { "type4", 4.9f, 3, [] (const auto& s) { return s.type == FilterType::HighPass; } },
        { "slope1", 2.7f, 0, [] (const auto& s) { return s.slope == 2; } },
        { "mute5", 1.0f, 4, [] (const auto& s) { return s.muted; } },
        { "solo6", 0.9f, 5, [] (const auto& s) { return s.soloed; } },
    };

    for (const auto& c : cases)
    {
        // A new pair for each case keeps an earlier write from satisfying a later check. It also
        // means that band one starts enabled, so the "enable1" case really switches it off.
        ConnectedCore fixture;
        fixture.core.setParameterImpl (c.id, c.value);
        EXPECT_TRUE (c.holds (fixture.node->getBandState (c.band))) << c.id << " " << c.value;
    }

    // The loop looked only at band states; this checks that the same write also shows in the
    // core's own value and in the node's parameter.
    ConnectedCore fixture;
    fixture.core.setParameterImpl ("freq3", 1500.0f);
    EXPECT_FLOAT_EQ (fixture.core.getParameter ("freq3"), 1500.0f);
    EXPECT_FLOAT_EQ (nodeParameter (*fixture.node, "freq3"), 1500.0f);
}

// The first three ids are near misses: a band past the eighth, a capital letter and a leading
// zero. None may be taken for a band id. "outputGain" is a real parameter but belongs to no band,
// so the core stores 6 while the node's own value stays at 0.
TEST (ParametricEQProcessingCoreTests, OtherIdsStayInTheCore)
{
    ConnectedCore fixture;
    // The snapshot is compared by content, type, properties and children alike, so a tree from a
    // later saveState call can match it.
    const auto before = fixture.node->saveState();

    for (const auto* id : { "freq9", "Freq1", "freq01", "outputGain", "selectedBand" })
        fixture.core.setParameterImpl (id, 6.0f);

    EXPECT_TRUE (fixture.node->saveState().isEquivalentTo (before)) << "no band or node value changed";
    EXPECT_FLOAT_EQ (fixture.core.getParameter ("outputGain"), 6.0f);
    EXPECT_FLOAT_EQ (nodeParameter (*fixture.node, "outputGain"), 0.0f);
    EXPECT_FLOAT_EQ (fixture.node->getBandState (0).frequencyTarget, 80.0f);
}

TEST (ParametricEQProcessingCoreTests, NonFiniteValuesNeverReachTheNode)
{
    ConnectedCore fixture;
    fixture.prepare();
    const auto before = fixture.node->saveState();

    // Converting a NaN to an integer is undefined in C++, so "type1" must be refused before it is
    // turned into an enum. The list mixes NaN and both infinities over continuous values, a type
    // and a switch.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    for (const auto& [id, value] : { std::pair { "freq1", nan }, std::pair { "gain1", inf }, std::pair { "q1", -inf },
                                     std::pair { "freq2", inf }, std::pair { "type1", nan }, std::pair { "enable3", nan } })
        fixture.core.setParameterImpl (id, value);

    const auto band = fixture.node->getBandState (0);
    EXPECT_FLOAT_EQ (band.frequencyTarget, 80.0f);
    EXPECT_FLOAT_EQ (band.gainTarget, 0.0f);
    EXPECT_FLOAT_EQ (band.qTarget, 0.707f);
    EXPECT_FLOAT_EQ (fixture.node->getBandState (1).frequencyTarget, 200.0f);
    EXPECT_EQ (band.type, FilterType::HighPass);
    EXPECT_TRUE (fixture.node->saveState().isEquivalentTo (before));

    // The audio is checked as well as the stored values, because one non-finite number inside a
    // recursive filter feeds back into every later sample.
    auto block = offsetNoise (2, blockSize);
    fixture.core.processBuffer (lumora::graph::AudioView (block));

    for (int ch = 0; ch < 2; ++ch)
        EXPECT_TRUE (std::isfinite (block.getMagnitude (ch, 0, blockSize))) << ch;
}

TEST (ParametricEQProcessingCoreTests, BlocksWiderThanThirtyTwoChannelsKeepTheRestAndAllocateNothing)
{
    ConnectedCore fixture;
    fixture.prepare();

    // The input stays untouched as a reference; copying an AudioBuffer copies its samples.
    const auto input = offsetNoise (40, blockSize);
    auto block = input;
    lumora::graph::AudioView view (block);

    // The first block after preparation is counted too.
    {
        // The view is built before this scope opens, so the count covers processBuffer and not the
        // set-up. An allocation can block for an unbounded time, which an audio thread cannot
        // afford.
        const lumora::test::ScopedAllocationCounter counter;
        fixture.core.processBuffer (view);
        EXPECT_EQ (counter.getCount(), 0u);
    }

    for (int ch = 0; ch < 32; ++ch)
        EXPECT_FALSE (sameSamples (block, input, ch)) << "channel " << ch << " is filtered";

    // With 40 channels, indexes 0 to 31 are filtered and the last eight, 32 to 39, must come out
    // bit for bit as they went in.
    for (int ch = 32; ch < 40; ++ch)
        EXPECT_TRUE (sameSamples (block, input, ch)) << "channel " << ch << " passes as it came";
}

TEST (ParametricEQProcessingCoreTests, BlocksPassUnchangedWhenTheCoreCannotRun)
{
    struct Case
    {
        const char* name;
        bool connect;
        bool prepare;
        bool bypass;
        int frames;
    };

    for (const auto c : { Case { "unprepared", true, false, false, blockSize }, Case { "bypassed", true, true, true, blockSize },
                          Case { "no frames", true, true, false, 0 } })
    {
        ConnectedCore fixture;

        if (c.prepare)
            fixture.prepare();

        fixture.core.setBypassed (c.bypass);

        const auto input = offsetNoise (2, blockSize);
        auto block = input;
        // The view is cut to c.frames, but the comparison below covers all 512 samples, so in the
        // "no frames" case a write beyond the empty view would show.
        fixture.core.processBuffer (lumora::graph::AudioView (block).getSubsetChannelBlock (0, 2).getSubBlock (0, (size_t) c.frames));

        for (int ch = 0; ch < 2; ++ch)
            EXPECT_TRUE (sameSamples (block, input, ch)) << c.name;
    }

    // This core is left unprepared because preparation would give it a node, as
    // ValuesSetBeforeANodeExistsAreReplayed shows.
    LumoraParametricEQProcessingCore withoutNode (4);
    const auto input = offsetNoise (2, blockSize);
    auto block = input;
    withoutNode.processBuffer (lumora::graph::AudioView (block));
    EXPECT_TRUE (sameSamples (block, input, 0)) << "a core without a node";
}

TEST (ParametricEQProcessingCoreTests, BypassReachesTheNodeAtOnce)
{
    ConnectedCore fixture;
    fixture.node->setBypass (false);
    ASSERT_FALSE (fixture.node->getPersistedBypassState());

    // No applyPendingBypassChanges call stands between this and the checks: the core's setter must
    // change the persisted state and fire the callback itself, whereas the node's own setBypass
    // may leave a change queued.
    fixture.core.setBypassed (true);
    EXPECT_TRUE (fixture.node->getPersistedBypassState());
    EXPECT_EQ (fixture.node->bypassChanges, 1);
    EXPECT_TRUE (fixture.node->lastBypass);
    EXPECT_FALSE (fixture.node->applyPendingBypassChanges()) << "nothing is left queued";

    // Asking for the state already in force must not fire the callback again, so the count stays
    // at 1.
    fixture.core.setBypassed (true);
    EXPECT_EQ (fixture.node->bypassChanges, 1);

    // A change the node had queued is replaced.
    fixture.node->setBypass (false);
    // The node is already bypassed, yet this call must still discard the queued false; otherwise
    // the next applyPendingBypassChanges would lift the bypass again.
    fixture.core.setBypassed (true);
    EXPECT_TRUE (fixture.node->getPersistedBypassState());
    EXPECT_FALSE (fixture.node->applyPendingBypassChanges());

    fixture.core.setBypassed (false);
    EXPECT_FALSE (fixture.node->getPersistedBypassState());
    // One change on and one off make 2; the queued request that was replaced is not reported.
    EXPECT_EQ (fixture.node->bypassChanges, 2);
}

TEST (ParametricEQProcessingCoreTests, ValuesSetBeforeANodeExistsAreReplayed)
{
    // With no node to write to, the core keeps the values itself. Preparation then creates a node
    // and must hand them over, or the node would run with its defaults.
    LumoraParametricEQProcessingCore core (4);
    core.setParameterImpl ("freq2", 3000.0f);
    core.setParameterImpl ("enable2", 1.0f);
    core.setParameterImpl ("type2", 2.0f);
    ASSERT_TRUE (core.prepareProcessing (sampleRate, blockSize));

    auto* node = core.getActiveNode();
    // An ASSERT, because the pointer is dereferenced on the next line.
    ASSERT_NE (node, nullptr);
    const auto band = node->getBandState (1);
    EXPECT_FLOAT_EQ (band.frequencyTarget, 3000.0f);
    EXPECT_TRUE (band.enabled);
    EXPECT_EQ (band.type, FilterType::HighShelf);
    EXPECT_FLOAT_EQ (nodeParameter (*node, "freq2"), 3000.0f);
}

TEST (ParametricEQProcessingCoreTests, OlderFlatKeysMigrate)
{
    struct Case
    {
        std::vector<std::pair<const char*, juce::var>> older;
        std::vector<const char*> removed; // current ids left out of the saved state
        const char* id;
        float expected;
    };

    // The longer spelling wins when both older keys exist, so 1200 beats 900. A current id beats
    // any older key, so the third case keeps 700. Older values are limited to the parameter's
    // range: a gain of 45 becomes 30 and a q of 0.01 becomes 0.1. Booleans turn into 0 or 1.
    const Case cases[] = {
        { { { "band3_frequency", 1200.0 }, { "band3_freq", 900.0 } }, { "freq3" }, "freq3", 1200.0f },
        { { { "band3_freq", 900.0 } }, { "freq3" }, "freq3", 900.0f },
        { { { "band3_frequency", 1200.0 } }, {}, "freq3", 700.0f },
        { { { "band2_gain", 45.0 } }, { "gain2" }, "gain2", 30.0f },
        { { { "band2_q", 0.01 } }, { "q2" }, "q2", 0.1f },
        { { { "band1_enabled", false } }, { "enable1" }, "enable1", 0.0f },
        { { { "band5_muted", true } }, { "mute5" }, "mute5", 1.0f },
        { { { "band5_type", 2 } }, { "type5" }, "type5", 2.0f },
        { { { "band6_soloed", 1 } }, { "solo6" }, "solo6", 1.0f },
    };

    for (const auto& c : cases)
    {
        ConnectedCore source;
        // The 700 differs from both older values, which shows whose value was used.
        source.core.setParameterImpl ("freq3", 700.0f);
        auto state = source.core.saveState();

        // A saved state already holds the current ids, and these take precedence, so the id has to
        // go before an older key can count.
        for (const auto* id : c.removed)
            state.removeProperty (id, nullptr);

        for (const auto& [key, value] : c.older)
            state.setProperty (key, value, nullptr);

        // Loading into a second pair makes sure that the values come from the state and are not
        // left over from the source.
        ConnectedCore target;
        ASSERT_TRUE (target.core.loadState (state)) << c.id;
        EXPECT_FLOAT_EQ (target.core.getParameter (c.id), c.expected) << c.id << " from " << c.older.front().first;
        EXPECT_FLOAT_EQ (nodeParameter (*target.node, c.id), c.expected) << c.id << " reaches the node";
    }
}

/*
 * Checks how a render settles on a channel count when the graph, the source and a named output
 * each have a say. A fake graph holds traits and connections, and resolveEffectiveChannelCount
 * walks it from an output back towards the input until a node decides the count, falling back on
 * the source when none does. The last test covers the two functions that act on a count, and reads
 * what they did from fields the fake's setters fill in. Node id 0 stands for no output throughout,
 * so the graphs number their nodes from 1.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/ILumoraGraphInterfaces.h"
#include "lumora_core/render/RenderPipelineBuilder.h"

#include <map>

namespace
{
using Traits = lumora::NodeChannelTraits;

/** A render view made of node traits and connections, nothing else. */
class TraitsGraph final : public lumora::IRenderPipelineGraph
{
public:
    void add (NodeID id, Traits traits) { nodes[id] = traits; }
    void connect (NodeID from, int fromChannel, NodeID to, int toChannel)
    {
        ConnectionManager::NodeConnection c;
        c.sourceNodeId = from;
        c.sourceChannel = fromChannel;
        c.destNodeId = to;
        c.destChannel = toChannel;
        connections.add (c);
    }

    std::uint64_t getLatencyTopologyVersion() const override { return 0; }
    juce::Array<NodeID> getLatencyOutputNodes() const override { return getOutputNodes(); }
    juce::Array<NodeID> getLatencyInputNodes (NodeID id) const override { return getInputNodeIds (id); }
    int getLatencySamplesForNode (NodeID) const override { return 0; }
    void setBypassSwapThrottling (bool) override {}
    void setForceUnifiedInputPassthrough (bool) override {}
    juce::Array<NodeID> getOutputNodes() const override
    {
        juce::Array<NodeID> ids;
        // The map iterates in ascending id order whatever activeOutput is, so a caller that wants
        // the active output first has to put it there itself. The test with two outputs depends on
        // this.
        for (const auto& [id, t] : nodes)
            if (t.isOutputNode)
                ids.add (id);
        return ids;
    }
    NodeID findOutputNodeId() const override { return activeOutput; }
    juce::Array<NodeID> getAllNodeIds() const override
    {
        juce::Array<NodeID> ids;
        for (const auto& entry : nodes)
            ids.add (entry.first);
        return ids;
    }
    juce::Array<ConnectionManager::NodeConnection> getAllConnections() const override { return connections; }
    juce::Array<NodeID> getInputNodeIds (NodeID id) const override
    {
        // Two connections from one node to another count as a single input here; a splitter wired
        // on channels 0 and 3 is listed once. The channel numbers have to be read from
        // getAllConnections.
        juce::Array<NodeID> ids;
        for (const auto& c : connections)
            if (c.destNodeId == id)
                ids.addIfNotAlreadyThere (c.sourceNodeId);
        return ids;
    }
    // The node getters return null, which leaves the functions under test nothing but traits and
    // connections to decide from.
    LumoraNodes::LumoraNode* getNode (NodeID) const override { return nullptr; }
    LumoraNodes::LumoraNode* getUnifiedNode (NodeID) const override { return nullptr; }
    LumoraNodes::LumoraInputNode* getInputNode() const override { return nullptr; }
    std::shared_ptr<LumoraProcessingCore> getProcessingCore (NodeID) const override { return {}; }
    void setOutputChannelCount (int n) override { outputChannelCount = n; }
    bool rebuildGraphTopology() override { return true; }
    void prepareToPlay (double, int) override {}
    void feedLoudnessToConsumers (float, float, float) override {}
    juce::StringArray getExternalPluginPreparationErrors() const override { return {}; }
    lumora::IUnifiedGraphBuilder* getUnifiedGraphBuilder() const override { return nullptr; }
    Traits getNodeChannelTraits (NodeID id) const override
    {
        // An unknown id gets default traits instead of an exception from the map.
        const auto found = nodes.find (id);
        return found != nodes.end() ? found->second : Traits {};
    }
    lumora::OutputRenderSettings getActiveOutputSettings() const override
    {
        lumora::OutputRenderSettings s;
        s.nodeId = activeOutput;
        return s;
    }
    bool selectOutputForRender (NodeID id) override
    {
        // The id is recorded even when the answer is false, so selected shows the last request and
        // not the last success.
        selected = id;
        return nodes.count (id) != 0 && nodes.at (id).isOutputNode;
    }
    void setActiveOutputChannelCount (int n) override { activeOutputChannels = n; }

    std::map<NodeID, Traits> nodes;
    juce::Array<ConnectionManager::NodeConnection> connections;
    NodeID activeOutput = 0;
    NodeID selected = 0;
    int outputChannelCount = 0;
    int activeOutputChannels = 0;
};

// A count of 0 means the input node has none of its own, and the source's channel count is used;
// input (4) beats a stereo source.
Traits input (int channels = 0)
{
    Traits t;
    t.isInputNode = t.isAudioNode = true;
    t.inputSourceChannels = channels;
    return t;
}
Traits output()
{
    Traits t;
    t.isOutputNode = t.isAudioNode = true;
    return t;
}
// The minimum only ever raises a count in these tests: 8 turns a stereo source into 8, while 0
// leaves it at 2.
Traits plain (int minimum = 0)
{
    Traits t;
    t.isAudioNode = true;
    t.minimumOutputChannels = minimum;
    return t;
}
// A target of 0 decides nothing, and the walk carries on past the converter to the next node
// upstream.
Traits converter (int target)
{
    auto t = plain();
    t.isChannelConverter = true;
    t.converterOutputChannels = target;
    return t;
}
Traits summing()
{
    auto t = plain();
    t.isSummingNode = true;
    return t;
}
Traits splitter()
{
    auto t = plain();
    t.isChannelSplitter = true;
    return t;
}
Traits mixer()
{
    auto t = plain();
    t.isChannelMixer = true;
    return t;
}

/** Input (1) → middle nodes (10, 11, …) in a chain → Output (2). */
TraitsGraph chain (std::vector<Traits> middle, Traits in = input())
{
    TraitsGraph g;
    g.add (1, in);
    g.add (2, output());
    // Ids are handed out in list order, so the first middle node is 10 and the last one is nearest
    // the output. The walk meets them in reverse: in { converter (6), summing() } it reaches the
    // summing node first and gives 2, not 6. An empty list joins the input straight to the output.
    NodeID previous = 1;
    NodeID id = 10;
    for (const auto& t : middle)
    {
        g.add (id, t);
        g.connect (previous, 0, id, 0);
        previous = id++;
    }
    g.connect (previous, 0, 2, 0);
    g.activeOutput = 2;
    return g;
}
} // namespace

TEST (RenderChannelResolutionTest, TheNearestDecidingNodeFixesTheCount)
{
    struct Case
    {
        const char* name;
        TraitsGraph graph;
        int sourceChannels;
        int expected;
    };

    // The chain already joins node 10 to destination channel 0. The extra connection makes 3 the
    // highest channel reached, and 3 + 1 = 4 channels.
    auto splitterGraph = chain ({ splitter() });
    splitterGraph.connect (10, 1, 2, 3); // the splitter reaches destination channel 3
    // A node asking for 8 between the router and the output is met first.
    auto wideSplitter = chain ({ splitter(), plain (8) });
    wideSplitter.connect (10, 1, 11, 3);
    // Wired like the wide splitter, yet the results differ: the splitter's 4 is raised to 8 by the
    // node after it, while the mixer stays at the 4 its connections need.
    auto mixerGraph = chain ({ mixer(), plain (8) });
    mixerGraph.connect (10, 1, 11, 3);

    Case cases[] = {
        { "gain, stereo source", chain ({ plain() }), 2, 2 },
        { "gain, six-channel source", chain ({ plain() }), 6, 6 },
        { "input node's own count wins over the source", chain ({ plain() }, input (4)), 2, 4 },
        { "summing before a converter to 6", chain ({ converter (6), summing() }), 6, 2 },
        { "converter to mono", chain ({ converter (1) }), 6, 1 },
        { "converter with target 0 is skipped", chain ({ converter (3), converter (0) }), 2, 3 },
        { "splitter reaching channel 3", std::move (splitterGraph), 2, 4 },
        { "splitter widened by a larger minimum", std::move (wideSplitter), 2, 8 },
        { "mixer is exactly its connections", std::move (mixerGraph), 2, 4 },
        { "a node asking for 8 raises the fallback", chain ({ plain (8) }), 2, 8 },
        { "empty graph, no channels", TraitsGraph {}, 0, 1 },
    };

    // The 0 names no output, so the starting point comes from the graph. The empty graph has
    // neither an output nor source channels, and still has to give 1, because a render needs at
    // least one channel.
    for (auto& c : cases)
        EXPECT_EQ (HeadlessBatchInternal::resolveEffectiveChannelCount (c.graph, 0, c.sourceChannels), c.expected) << c.name;
}

// A cycle upstream of the output cannot trap the walk.
TEST (RenderChannelResolutionTest, CyclesDoNotTrapTheWalk)
{
    // Neither node decides a count, so the walk has to exhaust the loop and fall back on the
    // source. Five channels can come from nowhere else in this graph, which shows that the
    // fallback was reached.
    auto cyclic = chain ({ plain(), plain() });
    cyclic.connect (11, 0, 10, 0); // 10 ⇄ 11
    EXPECT_EQ (HeadlessBatchInternal::resolveEffectiveChannelCount (cyclic, 2, 5), 5);
}

// With no output named the walk starts from every output, the active one first:
// at equal distance its deciding node wins.
TEST (RenderChannelResolutionTest, AllOutputsAreWalkedActiveFirst)
{
    // Two branches of equal length: output 2 sits behind a converter to mono, output 3 behind a
    // converter to 6. Distance cannot choose between them, which leaves the order of the outputs
    // to do so.
    TraitsGraph g;
    g.add (1, input());
    g.add (2, output());
    g.add (3, output());
    g.add (10, converter (1));
    g.add (11, converter (6));
    g.connect (1, 0, 10, 0);
    g.connect (1, 0, 11, 0);
    g.connect (10, 0, 2, 0);
    g.connect (11, 0, 3, 0);

    g.activeOutput = 3;
    // Output 3 comes second in id order, so 6 is reached only if the active output is moved to the
    // front. The last check names output 3 while 2 is active, and the named one wins.
    EXPECT_EQ (HeadlessBatchInternal::resolveEffectiveChannelCount (g, 0, 2), 6);
    g.activeOutput = 2;
    EXPECT_EQ (HeadlessBatchInternal::resolveEffectiveChannelCount (g, 0, 2), 1);
    EXPECT_EQ (HeadlessBatchInternal::resolveEffectiveChannelCount (g, 3, 2), 6);
}

TEST (RenderChannelResolutionTest, ApplyingAndWideningTouchOnlyWhatTheyShould)
{
    auto g = chain ({ plain() });
    // With no active output and none named there is nothing to apply the count to, so the call
    // must fail and leave the graph's channel count alone.
    g.activeOutput = 0;
    EXPECT_FALSE (HeadlessBatchInternal::applyOutputChannelCount (g, 4, 0));
    EXPECT_EQ (g.selected, 0u);
    EXPECT_EQ (g.activeOutputChannels, 0);

    EXPECT_TRUE (HeadlessBatchInternal::applyOutputChannelCount (g, 4, 2));
    EXPECT_EQ (g.selected, 2u);
    EXPECT_EQ (g.activeOutputChannels, 4);
    EXPECT_FALSE (HeadlessBatchInternal::applyOutputChannelCount (g, 4, 10)); // not an output

    // Equal counts must not touch the graph, so the field keeps its initial 0. With 6 against 2
    // the larger count is set.
    HeadlessBatchInternal::widenGraphForSource (g, 2, 2);
    EXPECT_EQ (g.outputChannelCount, 0);
    HeadlessBatchInternal::widenGraphForSource (g, 6, 2);
    EXPECT_EQ (g.outputChannelCount, 6);
}

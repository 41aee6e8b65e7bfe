/*
 * Drives a node graph through latency queries, macro overlays, fingerprints, change listeners,
 * render clones and offline preparation, using nodes whose answers a test sets by hand. A scripted
 * factory is handed to the graph, so adding a "PitchShift" node yields a scripted one, and the
 * factory keeps a shared pointer through which the test reaches it. The macro resolver is tested
 * on plain data, without a graph. The last tests take the graph's lock on a second thread and
 * check that reads either give up after the timeout or finish once the lock is released.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/LoudnessConsumer.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/MacroRecords.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/RenderPipelineFinalizer.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using lumora::test::EmptyGraph;
using LumoraNodes::MacroBindability;
using LumoraNodes::MacroSafety;
using Status = LumoraNodes::OfflineRenderPreparationResult::Status;

namespace
{
/** An audio node whose latency, capabilities, loudness need and preparation
    outcome the test chooses. Parameters: "gain" (-60 to 12 dB, bindable),
    "step" (0 to 10 in steps of 0.5, bindable), "locked" (blocked) and "plain"
    (not bindable). */
class ScriptedRenderNode final : public LumoraNodes::LumoraAudioNode,
                                 public LoudnessConsumer
{
public:
    // The type string is the one ScriptedGraph asks the graph to add, so the node's own type
    // agrees with that request.
    explicit ScriptedRenderNode (unsigned int id) : LumoraAudioNode (id, "PitchShift", createLayout(), false) {}

    int getLatencySamples() const override { return latency.load(); }

    LumoraNodes::OfflineRenderCapabilities getOfflineRenderCapabilities() const override { return capabilities; }

    LumoraNodes::OfflineRenderPreparationResult prepareForOfflineRender (const LumoraNodes::OfflineRenderPreparationContext&) override
    {
        // The throw comes before outcome is read, so a node set to throw ignores its outcome.
        if (throwInPreparation)
            throw std::runtime_error ("no source");

        // The id in the message lets a test tell which node's text ended up in the overall error.
        return LumoraNodes::OfflineRenderPreparationResult::make (outcome, "outcome of " + juce::String (getNodeId()));
    }

    LumoraNodes::MacroParamClass classifyParameter (const juce::String& id) const override
    {
        if (id == "gain" || id == "step")
            return { MacroBindability::Bindable, MacroSafety::RtSafe };
        if (id == "locked")
            return { MacroBindability::Bindable, MacroSafety::Blocked };
        // Passes the classification but is absent from createLayout(), so an overlay entry for it
        // has to be turned away by the parameter lookup rather than by its class.
        if (id == "ghost")
            return { MacroBindability::Bindable, MacroSafety::RtSafe }; // no such parameter
        return { MacroBindability::NotBindable, MacroSafety::RenderOnly };
    }

    // One node answering true is enough to turn on needsSourceLoudness when the graph gathers
    // capabilities, although the node's capabilities field is left at its defaults.
    bool needsLoudnessData() const override { return needsLoudness; }
    void setSourceLoudness (float, float, float) override {}
    bool hasValidSourceLoudnessForRender() const override { return false; }
    std::uint64_t getRenderGenerationToken() const override { return 0; }

    // A store here is not announced to the graph, so a latency the graph has remembered stays
    // until something else drops it.
    std::atomic<int> latency { 0 };
    LumoraNodes::OfflineRenderCapabilities capabilities;
    Status outcome = Status::Ok;
    bool throwInPreparation = false;
    bool needsLoudness = false;

private:
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout()
    {
        using Adapter = LumoraNodes::LumoraParameterAdapter;
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        layout.add (Adapter::createFloatParameter ("gain", "Gain", -60.0f, 12.0f, 0.0f, "dB"));
        layout.add (Adapter::createFloatParameter ("step", "Step", juce::NormalisableRange<float> (0.0f, 10.0f, 0.5f), 0.0f, {}));
        layout.add (Adapter::createFloatParameter ("locked", "Locked", 0.0f, 1.0f, 0.0f, {}));
        layout.add (Adapter::createFloatParameter ("plain", "Plain", 0.0f, 1.0f, 0.0f, {}));
        return layout;
    }
};

/** Makes a scripted node for every "PitchShift" the graph adds. */
class ScriptedEngineFactory final : public lumora::IEngineNodeFactory
{
public:
    std::shared_ptr<LumoraNodes::LumoraNode> createExternalPluginNode (NodeID, const lumora::PluginIdentifierDTO&,
                                                                        const lumora::IKnownPluginList*) override
    {
        return {};
    }

    std::shared_ptr<LumoraNodes::LumoraNode> createPitchShiftNode (NodeID id) override
    {
        auto node = std::make_shared<ScriptedRenderNode> (id);
        // The vector shares ownership, so a test can still use the node if the graph lets go of
        // it, and growth of the vector does not move the node.
        made.push_back (node);
        return node;
    }

    std::unique_ptr<lumora::IUnifiedGraphBuilder> createUnifiedGraphBuilder (LumoraNodeGraph&) override { return {}; }

    std::vector<std::shared_ptr<ScriptedRenderNode>> made;
};

/** An empty graph that makes scripted nodes. */
struct ScriptedGraph
{
    ScriptedGraph() { graph->setEngineNodeFactory (engine); }

    // Returns the node the graph has just had made. The checks are EXPECT because a failing ASSERT
    // returns without a value, which a function returning a reference cannot do. The reference
    // stays good while engine lives, also after further calls.
    ScriptedRenderNode& add()
    {
        const auto id = graph->addNode ("PitchShift", "Scripted", {});
        EXPECT_NE (id, 0u);
        EXPECT_EQ (engine.made.back()->getNodeId(), id);
        return *engine.made.back();
    }

    ScriptedEngineFactory engine; // outlives the graph
    EmptyGraph graph;
};

/** Holds a graph's lock on a thread of its own until released. */
class LockHolder
{
public:
    // Returns only after the new thread has the lock, so the caller's next read meets a graph held
    // by someone else. The lock is kept by reference and must outlive the holder.
    explicit LockHolder (const LumoraNodeGraph::Lock& lockToHold)
        : thread ([this, &lockToHold]
          {
              lockToHold.enter();
              held.store (true);

              while (! release.load())
                  std::this_thread::yield();

              lockToHold.exit();
          })
    {
        while (! held.load())
            std::this_thread::yield();
    }

    // Sets release first, so the holding thread leaves its loop even if no waiter was started,
    // then joins both threads before the flags they read are destroyed. Destroying a std::thread
    // that is still joinable would end the program.
    ~LockHolder()
    {
        release.store (true);
        joinWaiter();
        thread.join();
    }

    /** Lets the lock go once somebody waits for it, from the holder's thread. */
    void releaseWhenAWaiterAppears (const LumoraNodeGraph& graph)
    {
        // Polls the count of waiting readers from a third thread, since the test's own thread is
        // about to block in the read. Call it once per holder: assigning to a std::thread that is
        // still joinable ends the program.
        waiter = std::thread ([this, &graph]
        {
            while (graph.getRegistryReadWaiterCount() == 0 && ! giveUp.load())
                std::this_thread::yield();
            // Reached on either way out of the loop, so giving up also frees the lock.
            release.store (true);
        });
    }

    /** A read that never waited has finished by now: the waiter stops looking. */
    void joinWaiter()
    {
        // The flag must be set before the join, or a waiter that never sees a reader would loop
        // forever. A second call, as from the destructor, finds nothing joinable and changes
        // nothing.
        giveUp.store (true);

        if (waiter.joinable())
            waiter.join();
    }

private:
    std::atomic<bool> held { false };
    std::atomic<bool> release { false };
    std::atomic<bool> giveUp { false };
    std::thread waiter;
    // Must stay the last member: members are built in order of declaration, and this thread uses
    // held and release as soon as it starts.
    std::thread thread;
};

// Writes down each call as text in order of arrival. The quotes around the parameter id keep an
// empty one visible, as in "parameter 0 ''".
class RecordingListener final : public lumora::IRenderGraphChangeListener
{
public:
    void onRenderGraphTopologyChanged() override { calls.add ("topology"); }
    void onRenderGraphParameterChanged (unsigned int nodeId, const juce::String& id) override
    {
        calls.add ("parameter " + juce::String (nodeId) + " '" + id + "'");
    }

    juce::StringArray calls;
};
/** Removes itself from its source on the first topology change. */
class SelfRemovingListener final : public lumora::IRenderGraphChangeListener
{
public:
    explicit SelfRemovingListener (lumora::IRenderGraphChangeSource& sourceToLeave) : source (sourceToLeave) {}

    void onRenderGraphTopologyChanged() override
    {
        ++calls;
        // Changes the source's listener list while the source is still telling its listeners.
        source.removeRenderGraphChangeListener (this);
    }

    void onRenderGraphParameterChanged (unsigned int, const juce::String&) override { ++calls; }

    lumora::IRenderGraphChangeSource& source;
    int calls = 0;
};
} // namespace

//==============================================================================
// Latency of the graph

TEST (RenderOrchestrationTest, TheGraphsLatencyFollowsItsNodesAndConnections)
{
    ScriptedGraph g;
    ASSERT_EQ (g.graph->addNode ("Input", "Input", {}), 1u);
    auto& delay = g.add();
    const auto output = g.graph->addNode ("Output", "Output", {});
    ASSERT_NE (output, 0u);
    delay.latency.store (128);

    // If this 0 were remembered past the two connections below, the next read would give 0 instead
    // of 128.
    EXPECT_EQ (g.graph->getLatencySamples(), 0); // not connected to the output yet

    ASSERT_TRUE (g.graph->connectNodes (1, 0, delay.getNodeId(), 0));
    ASSERT_TRUE (g.graph->connectNodes (delay.getNodeId(), 0, output, 0));
    EXPECT_EQ (g.graph->getLatencySamples(), 128);

    // A parameter change drops the memo, so a changed latency is seen.
    delay.latency.store (256);
    EXPECT_TRUE (g.graph->setNodeParameter (delay.getNodeId(), "gain", -1.0f));
    EXPECT_EQ (g.graph->getLatencySamples(), 256);

    // An unchanged graph is answered from the last result.
    EXPECT_EQ (g.graph->getLatencySamples(), 256);
    // Checked as a lower bound, so the test does not depend on how many of the earlier reads were
    // also hits.
    EXPECT_GE ((int) g.graph->getLatencyCalculator().getDiagnosticReport().getProperty ("cacheHits", 0), 1);
}

//==============================================================================
// Macros

TEST (MacroResolverTest, CurvesInversionAndClamping)
{
    using lumora::macro::MacroCurve;

    // The target range is -12 to 12, so a result is -12 + 24 times the shaped t. For t = 0.75,
    // linear keeps 0.75 (6), exponential squares it to 0.5625 (1.5), logarithmic gives 1 - 0.25 *
    // 0.25 = 0.9375 (10.5) and the S-curve 3tt - 2ttt = 0.84375 (8.25). Inversion uses 1 - t =
    // 0.25, hence -6.
    const struct
    {
        MacroCurve curve;
        bool invert;
        float value;
        float srcMin, srcMax;
        float expected;
    } cases[] = {
        { MacroCurve::Linear, false, 0.75f, 0.0f, 1.0f, 6.0f },
        { MacroCurve::Linear, true, 0.75f, 0.0f, 1.0f, -6.0f },
        { MacroCurve::Exponential, false, 0.75f, 0.0f, 1.0f, 1.5f },
        { MacroCurve::Logarithmic, false, 0.75f, 0.0f, 1.0f, 10.5f },
        { MacroCurve::SCurve, false, 0.75f, 0.0f, 1.0f, 8.25f },
        { (MacroCurve) 9, false, 0.75f, 0.0f, 1.0f, 6.0f },        // unknown: linear
        { MacroCurve::Linear, false, 3.0f, 0.0f, 1.0f, 12.0f },     // above the source range
        { MacroCurve::Linear, false, 0.6f, 0.5f, 0.5f, -12.0f },    // no span: t = 0
        { MacroCurve::Linear, true, 0.6f, 0.5f, 0.5f, 12.0f },      // no span, inverted
    };

    for (const auto& c : cases)
    {
        lumora::macro::MacroSet set;
        lumora::macro::Macro macro;
        macro.id = "drive";
        // No case uses the value 0, because a macro at its default adds no entry and the size
        // check below would fail.
        macro.defaultValue = 0.0f;
        macro.targets.push_back ({ 7, "gain", c.srcMin, c.srcMax, -12.0f, 12.0f, c.curve, c.invert });
        set.macros.push_back (macro);

        const auto overlay = lumora::macro::resolveMacroSet (set, { { "drive", c.value } });
        ASSERT_EQ (overlay.size(), 1u);
        EXPECT_FLOAT_EQ (overlay.at ({ 7, "gain" }), c.expected) << (int) c.curve << " " << c.invert << " " << c.value;
    }

    // Two spellings map to the same curve, and an unknown name falls back to linear instead of
    // failing.
    EXPECT_EQ (lumora::macro::macroCurveFromString ("s_curve"), MacroCurve::SCurve);
    EXPECT_EQ (lumora::macro::macroCurveFromString ("sCurve"), MacroCurve::SCurve);
    EXPECT_EQ (lumora::macro::macroCurveFromString ("wobbly"), MacroCurve::Linear);
}

TEST (MacroResolverTest, DefaultsContributeNothingAndTheLastMacroWins)
{
    lumora::macro::MacroSet set;

    lumora::macro::Macro first;
    first.id = "a";
    first.defaultValue = 0.5f;
    first.targets.push_back ({ 3, "gain", 0.0f, 1.0f, 0.0f, 10.0f, lumora::macro::MacroCurve::Linear, false });
    first.targets.push_back ({ 2, "mix", 0.0f, 1.0f, 0.0f, 1.0f, lumora::macro::MacroCurve::Linear, false });

    // The copy keeps the default of 0.5. Only the id and the targets are replaced, so both macros
    // write to "gain" of node 3.
    lumora::macro::Macro second = first;
    second.id = "b";
    second.targets = { { 3, "gain", 0.0f, 1.0f, 100.0f, 200.0f, lumora::macro::MacroCurve::Linear, false } };

    set.macros = { first, second };

    // A macro left out of the values counts as being at its default, the same as one passed
    // exactly 0.5.
    EXPECT_TRUE (lumora::macro::resolveMacroSet (set, {}).empty());
    EXPECT_TRUE (lumora::macro::resolveMacroSet (set, { { "a", 0.5f }, { "b", 0.5f } }).empty());

    // The second macro is absent and so does not overwrite "gain": 1.0 for the first maps to the
    // top of its 0 to 10 range.
    const auto onlyFirst = lumora::macro::resolveMacroSet (set, { { "a", 1.0f } });
    ASSERT_EQ (onlyFirst.size(), 2u);
    EXPECT_FLOAT_EQ (onlyFirst.at ({ 3, "gain" }), 10.0f);
    EXPECT_EQ (onlyFirst.begin()->first.nodeId, 2u); // ordered by node id

    // 0.0 is the low end for the second macro but not its default, so it does take part: its 100
    // replaces the 10 from the first.
    const auto both = lumora::macro::resolveMacroSet (set, { { "a", 1.0f }, { "b", 0.0f } });
    EXPECT_FLOAT_EQ (both.at ({ 3, "gain" }), 100.0f);
}

TEST (MacroOverlayTest, ValuesAreSnappedAndOnlyBindableParametersWritten)
{
    ScriptedGraph g;
    auto& node = g.add();
    const auto id = node.getNodeId();
    const auto fingerprintBefore = g.graph->computeGraphFingerprint();

    // An empty overlay reports no writes, and the unchanged fingerprint shows that it had no side
    // effect on the content.
    EXPECT_EQ (g.graph->applyMacroOverlay ({}), 0);
    EXPECT_EQ (g.graph->computeGraphFingerprint(), fingerprintBefore);

    // Values are limited to 0 to 10 and rounded to the 0.5 interval. 7.3 is 14.6 steps, so 15
    // steps or 7.5, while 7.2 is 14.4 steps, so 14 steps or 7.0. 11 and -2 end on the limits.
    const struct
    {
        float value;
        float written;
    } snaps[] = { { 7.3f, 7.5f }, { 11.0f, 10.0f }, { -2.0f, 0.0f }, { 7.2f, 7.0f } };

    for (const auto& s : snaps)
    {
        EXPECT_EQ (g.graph->applyMacroOverlay ({ { { id, "step" }, s.value } }), 1);
        EXPECT_FLOAT_EQ (g.graph->getNodeParameter (id, "step"), s.written) << s.value;
    }

    // Entries that cannot be written are skipped one by one rather than failing the whole overlay.
    // The return value counts the parameters written, here one of five.
    const auto written = g.graph->applyMacroOverlay ({
        { { id, "gain" }, -6.0f },
        { { id, "ghost" }, 1.0f },    // no such parameter
        { { id, "locked" }, 1.0f },   // blocked
        { { id, "plain" }, 1.0f },    // not bindable
        { { 4242, "gain" }, 1.0f },   // no such node
    });

    EXPECT_EQ (written, 1);
    EXPECT_FLOAT_EQ (g.graph->getNodeParameter (id, "gain"), -6.0f);
    EXPECT_FLOAT_EQ (g.graph->getNodeParameter (id, "locked"), 0.0f);
    EXPECT_FLOAT_EQ (g.graph->getNodeParameter (id, "plain"), 0.0f);
    EXPECT_NE (g.graph->computeGraphFingerprint().hash, fingerprintBefore.hash);
    // If suppression stayed on after the overlay, later changes to the graph would go unannounced.
    EXPECT_FALSE (g.graph->areChangeNotificationsSuppressed());
}

//==============================================================================
// Fingerprint

TEST (GraphFingerprintTest, ConnectionOrderDoesNotMatterButContentDoes)
{
    // Builds Input to Gain to Output over two channels, making the links in either order. The
    // nodes are added the same way both times, so the order of the links is the only difference.
    const auto build = [] (bool reversed)
    {
        auto graph = std::make_unique<EmptyGraph>();
        auto& g = **graph;
        // In a new graph Input gets id 1, Output 2 and the first Gain 100. The link table below
        // depends on these ids.
        EXPECT_EQ (g.addNode ("Input", "Input", {}), 1u);
        EXPECT_EQ (g.addNode ("Output", "Output", {}), 2u);
        EXPECT_EQ (g.addNode ("Gain", "Gain", {}), 100u);

        const std::pair<NodeID, NodeID> links[] = { { 1, 100 }, { 100, 2 } };

        for (int i = 0; i < 2; ++i)
        {
            const auto& link = links[reversed ? 1 - i : i];
            EXPECT_TRUE (g.connectNodes (link.first, 0, link.second, 0));
            // The second channel doubles each link, which makes the four connections counted
            // later.
            EXPECT_TRUE (g.connectNodes (link.first, 1, link.second, 1));
        }

        return graph;
    };

    const auto forwards = build (false);
    const auto backwards = build (true);
    // The first * reaches the EmptyGraph held by the unique_ptr, the second the graph inside it.
    auto& graph = **forwards;

    const auto base = graph.computeGraphFingerprint();
    EXPECT_EQ (base.nodeCount, 3u);
    EXPECT_EQ (base.connectionCount, 4u);
    EXPECT_EQ ((**backwards).computeGraphFingerprint(), base);
    EXPECT_EQ (graph.computeGraphFingerprint(), base);

    // Canvas-only changes leave it alone.
    graph.setNodePosition (100, { 40.0, 70.0 });
    graph.updateNodeDisplayName (100, "Renamed");
    EXPECT_EQ (graph.computeGraphFingerprint(), base);

    ASSERT_TRUE (graph.setNodeParameter (100, "gainDb", -3.5f));
    const auto afterParameter = graph.computeGraphFingerprint();
    EXPECT_NE (afterParameter.hash, base.hash);

    const auto added = graph.addNode ("Gain", "Gain", {});
    ASSERT_NE (added, 0u);
    const auto afterNode = graph.computeGraphFingerprint();
    EXPECT_EQ (afterNode.nodeCount, 4u);
    EXPECT_EQ (afterNode.connectionCount, 4u);
    // Compared with the previous step rather than with base, so the new node itself has to change
    // the hash, not the earlier parameter edit.
    EXPECT_NE (afterNode.hash, afterParameter.hash);

    ASSERT_TRUE (graph.connectNodes (1, 0, added, 0));
    const auto afterConnection = graph.computeGraphFingerprint();
    EXPECT_EQ (afterConnection.connectionCount, 5u);
    EXPECT_NE (afterConnection.hash, afterNode.hash);
}

TEST (GraphFingerprintTest, APlaceholdersRetainedStateCounts)
{
    // Returns the fingerprint of a graph that holds nothing but one record marked unavailable.
    // Only the stored threshold differs between calls, so a different hash can come only from the
    // retained state.
    const auto fingerprintWith = [] (double threshold)
    {
        EmptyGraph graph;
        NodeInfo missing;
        missing.id = 302;
        missing.type = "Compressor";
        missing.isUnavailable = true;
        // The Ptr and the var share the object by reference count, so it lives on in
        // retainedSubtree after the Ptr goes out of scope.
        juce::DynamicObject::Ptr stored = new juce::DynamicObject();
        stored->setProperty ("threshold", threshold);
        missing.retainedSubtree = juce::var (stored.get());
        EXPECT_TRUE (graph->getNodeRegistry().addRecordOnlyNode (missing));
        return graph->computeGraphFingerprint();
    };

    const auto base = fingerprintWith (-18.0);
    EXPECT_EQ (base.nodeCount, 1u);
    EXPECT_EQ (fingerprintWith (-18.0), base);
    EXPECT_NE (fingerprintWith (-18.5).hash, base.hash);

    // The id alone, worked out from the mixing step, differs from the fingerprint
    // that includes the retained state.
    const std::uint64_t seed = 0xcbf29ce484222325ull;
    // Unsigned arithmetic wraps on overflow, so this sum is well defined. 302 is the id given to
    // the placeholder above.
    const std::uint64_t idOnly = seed ^ (302ull + 0x9e3779b97f4a7c15ull + (seed << 12) + (seed >> 4));
    EXPECT_NE (base.hash, idOnly);

    EmptyGraph empty;
    // With no nodes there is nothing to mix in, so the hash is the seed itself.
    EXPECT_EQ (empty->computeGraphFingerprint().hash, seed);
}

//==============================================================================
// Listeners

TEST (RenderGraphListenerTest, EachChangeKindReachesListenersAsItShould)
{
    EmptyGraph graph;
    RecordingListener listener;
    graph->addRenderGraphChangeListener (&listener);
    // If this second call added another entry, an announced change would be recorded twice and the
    // exact comparisons below would fail.
    graph->addRenderGraphChangeListener (&listener); // registered once

    // Only a topology change uses the topology callback. Render settings and parameter changes
    // both arrive as a parameter call with node id 0, told apart by the id string, and the last
    // two kinds reach nobody.
    const struct
    {
        ChangeType change;
        const char* expected; // null: no call
    } cases[] = {
        { ChangeType::RenderSettings, "parameter 0 'renderSettings'" },
        { ChangeType::Parameter, "parameter 0 ''" },
        { ChangeType::Topology, "topology" },
        { ChangeType::Visual, nullptr },
        { ChangeType::Metadata, nullptr },
    };

    for (const auto& c : cases)
    {
        listener.calls.clear();
        graph->notifyRenderGraphChangeListeners (c.change);

        if (c.expected == nullptr)
            EXPECT_TRUE (listener.calls.isEmpty()) << (int) c.change;
        else
            EXPECT_EQ (listener.calls, juce::StringArray (c.expected)) << (int) c.change;
    }

    // One removal is enough to undo both add calls.
    graph->removeRenderGraphChangeListener (&listener);
    listener.calls.clear();
    graph->notifyRenderGraphChangeListeners (ChangeType::Topology);
    EXPECT_TRUE (listener.calls.isEmpty());
}

TEST (RenderGraphListenerTest, AListenerMayRemoveItselfWhileBeingTold)
{
    EmptyGraph graph;
    SelfRemovingListener leaving (*graph);
    RecordingListener staying;
    // The leaving listener is added first. If its removal shifted the list during the walk, the
    // listener after it could be passed over, and staying would record fewer than two calls.
    graph->addRenderGraphChangeListener (&leaving);
    graph->addRenderGraphChangeListener (&staying);

    graph->notifyRenderGraphChangeListeners (ChangeType::Topology);
    graph->notifyRenderGraphChangeListeners (ChangeType::Topology);

    EXPECT_EQ (leaving.calls, 1);
    EXPECT_EQ (staying.calls, juce::StringArray ("topology", "topology"));
    // The listener is declared after the graph and so is destroyed before it. Taking it off the
    // list here keeps the graph from holding a dangling pointer.
    graph->removeRenderGraphChangeListener (&staying);
}

TEST (RenderGraphCloneTest, AClonesParametersAndFingerprintMatchItsSource)
{
    EmptyGraph source;
    ASSERT_EQ (source->addNode ("Input", "Input", {}), 1u);
    ASSERT_EQ (source->addNode ("Output", "Output", {}), 2u);
    ASSERT_EQ (source->addNode ("Gain", "Gain", {}), 100u);
    ASSERT_TRUE (source->connectNodes (1, 0, 100, 0));
    ASSERT_TRUE (source->connectNodes (100, 0, 2, 0));
    ASSERT_TRUE (source->setNodeParameter (100, "gainDb", -3.5f));

    // The clone is built from this payload and not from the source, so the payload fixes the state
    // the clone starts with.
    const auto payload = source->createRenderClonePayload();
    auto clone = LumoraNodeGraph::buildOfflineRenderClone (payload, nullptr);
    ASSERT_NE (clone, nullptr);

    EXPECT_EQ (clone->getAllNodeIds().size(), 3);
    EXPECT_FLOAT_EQ (clone->getNodeParameter (100, "gainDb"), -3.5f);
    EXPECT_EQ (clone->snapshotAllParameters(), source->snapshotAllParameters());
    // Also covers the connections, which the parameter comparison cannot see.
    EXPECT_EQ (clone->computeGraphFingerprint(), source->computeGraphFingerprint());

    // A snapshot: later changes of the source do not reach the clone.
    ASSERT_TRUE (source->setNodeParameter (100, "gainDb", -1.0f));
    EXPECT_FLOAT_EQ (clone->getNodeParameter (100, "gainDb"), -3.5f);
    EXPECT_NE (clone->computeGraphFingerprint(), source->computeGraphFingerprint());
}

//==============================================================================
// Offline-render preparation, capabilities and the parameter snapshot

TEST (OfflineRenderPreparationTest, AFatalNodeStopsThePreparation)
{
    ScriptedGraph g;
    auto& first = g.add();
    auto& failing = g.add();
    auto& third = g.add();
    failing.outcome = Status::Fatal;

    // Kept in a variable so that the renderId in the result can be compared with that of the
    // context passed in.
    LumoraNodes::OfflineRenderPreparationContext context;
    const auto result = g.graph->prepareNodesForOfflineRender (context);

    EXPECT_FALSE (result.success);
    EXPECT_FALSE (result.cancelled);
    EXPECT_EQ (result.renderId, context.renderId);
    // The failing node's own result is included and the walk ends there: two entries for three
    // nodes, in the order they were added.
    ASSERT_EQ (result.nodeResults.size(), 2u);
    EXPECT_EQ (result.nodeResults[0].nodeId, juce::String (first.getNodeId()));
    EXPECT_EQ (result.nodeResults[1].status, Status::Fatal);
    EXPECT_EQ (result.errorMessage, "outcome of " + juce::String (failing.getNodeId()));
    EXPECT_EQ (third.getOfflinePreparationCallCount(), 0);
}

TEST (OfflineRenderPreparationTest, OutcomesCombineByKind)
{
    // The result counts tell where the walk ended. A cancelled or throwing node is itself counted
    // and those after it are not, so two nodes give one result, while the other outcomes here run
    // to the end. A mutated node is a success that also raises mutatedRenderState, and an empty
    // graph succeeds with no results.
    const struct
    {
        const char* what;
        std::vector<Status> outcomes;
        bool throws;
        bool success, cancelled, mutated;
        size_t results;
    } cases[] = {
        { "all ok", { Status::Ok, Status::Ok, Status::Ok }, false, true, false, false, 3 },
        { "skipped and warning", { Status::Skipped, Status::Warning }, false, true, false, false, 2 },
        { "mutated goes on", { Status::Mutated, Status::Ok }, false, true, false, true, 2 },
        { "cancelled stops", { Status::Cancelled, Status::Ok }, false, false, true, false, 1 },
        { "a throwing hook is fatal", { Status::Ok, Status::Ok }, true, false, false, false, 1 },
        { "empty graph", {}, false, true, false, false, 0 },
    };

    for (const auto& c : cases)
    {
        ScriptedGraph g;
        for (auto outcome : c.outcomes)
        {
            auto& node = g.add();
            node.outcome = outcome;
            node.throwInPreparation = c.throws;
        }

        const auto result = g.graph->prepareNodesForOfflineRender ({});
        EXPECT_EQ (result.success, c.success) << c.what;
        EXPECT_EQ (result.cancelled, c.cancelled) << c.what;
        EXPECT_EQ (result.mutatedRenderState, c.mutated) << c.what;
        EXPECT_EQ (result.nodeResults.size(), c.results) << c.what;

        if (c.throws)
        {
            // The text after the prefix is the what() of the exception thrown by
            // ScriptedRenderNode.
            EXPECT_EQ (result.errorMessage, "hook threw std::exception: no source");
        }
    }
}

TEST (OfflineRenderPreparationTest, ACancellingContextAsksNoNode)
{
    // A cancel check that throws counts as a yes, and its exception does not leave the
    // preparation.
    const std::function<bool()> cancels[] = {
        [] { return true; },
        []() -> bool { throw std::runtime_error ("gone"); },
    };

    for (const auto& cancel : cancels)
    {
        ScriptedGraph g;
        auto& node = g.add();

        LumoraNodes::OfflineRenderPreparationContext context;
        context.shouldCancel = cancel;
        const auto result = g.graph->prepareNodesForOfflineRender (context);

        EXPECT_FALSE (result.success);
        EXPECT_TRUE (result.cancelled);
        // The context is asked before the first node, so there is no result at all, whereas a node
        // that reports Cancelled leaves its own.
        EXPECT_TRUE (result.nodeResults.empty());
        EXPECT_EQ (node.getOfflinePreparationCallCount(), 0);
    }
}

TEST (OfflineRenderPreparationTest, CapabilitiesAndParameterSnapshot)
{
    ScriptedGraph g;
    EXPECT_FALSE (g.graph->collectOfflineRenderCapabilities().needsSourceLoudness);
    EXPECT_TRUE (g.graph->snapshotAllParameters().empty());

    auto& timing = g.add();
    auto& consumer = g.add();
    timing.capabilities.needsTimingMetadata = true;

    // The flags are combined over the nodes: one node asking for timing is enough, and a flag that
    // no node asks for stays false.
    auto capabilities = g.graph->collectOfflineRenderCapabilities();
    EXPECT_TRUE (capabilities.needsTimingMetadata);
    EXPECT_FALSE (capabilities.needsSourceLoudness);
    EXPECT_FALSE (capabilities.needsCancellation);

    consumer.needsLoudness = true;
    EXPECT_TRUE (g.graph->collectOfflineRenderCapabilities().needsSourceLoudness);

    ASSERT_TRUE (g.graph->setNodeParameter (consumer.getNodeId(), "gain", -3.5f));
    const auto snapshot = g.graph->snapshotAllParameters();
    // There is one entry per parameter and node. The expected count is taken from the processor,
    // so it follows createLayout() when parameters are added there.
    EXPECT_EQ (snapshot.size(), (size_t) (timing.getDummyProcessor().getParameters().size() * 2));
    EXPECT_EQ (snapshot.count (juce::String (consumer.getNodeId()) + ".step"), 1u);
    // Keys are the node id, a dot and the parameter id. Values are in the parameter's own units,
    // as the -3.5 dB below, not scaled to 0 to 1.
    EXPECT_FLOAT_EQ (snapshot.at (juce::String (timing.getNodeId()) + ".gain"), 0.0f);
    EXPECT_FLOAT_EQ (snapshot.at (juce::String (consumer.getNodeId()) + ".gain"), -3.5f);
}

//==============================================================================
// A graph that another thread holds

TEST (OfflineRenderPreparationTest, ABusyGraphFailsThePreparationWithAClearMessage)
{
    ScriptedGraph g;
    auto& node = g.add();
    // Kept short because the read below has to run into the timeout: the lock is held until the
    // inner block ends.
    g.graph->setRegistryReadTimeoutMs (20);

    {
        const LockHolder holder (g.graph->getGraphLock());
        const auto result = g.graph->prepareNodesForOfflineRender ({});

        EXPECT_FALSE (result.success);
        EXPECT_FALSE (result.cancelled);
        EXPECT_TRUE (result.nodeResults.empty());
        EXPECT_TRUE (result.errorMessage.startsWith ("Offline render preparation failed: the node graph stayed busy"))
            << result.errorMessage;
    }

    EXPECT_EQ (node.getOfflinePreparationCallCount(), 0);
    // A read that timed out must also take itself off this count, or a LockHolder waiting for a
    // reader would see one that is no longer there.
    EXPECT_EQ (g.graph->getRegistryReadWaiterCount(), 0);
}

TEST (OfflineRenderPreparationTest, ABusyGraphsFingerprintIsUnknownAndEqualsNothing)
{
    ScriptedGraph g;
    g.add();
    g.add();
    const auto known = g.graph->computeGraphFingerprint();
    ASSERT_TRUE (known.isKnown());
    EXPECT_EQ (known, g.graph->computeGraphFingerprint());

    // An empty graph's digest is what a busy read used to answer.
    ScriptedGraph emptyGraph;
    const auto empty = emptyGraph.graph->computeGraphFingerprint();
    ASSERT_TRUE (empty.isKnown());

    g.graph->setRegistryReadTimeoutMs (20);
    GraphFingerprint first, second;
    {
        // The inner block limits the holder's life, so the graph is free again for the last
        // fingerprint of this test.
        const LockHolder holder (g.graph->getGraphLock());
        first = g.graph->computeGraphFingerprint();
        second = g.graph->computeGraphFingerprint();
    }

    EXPECT_FALSE (first.isKnown());
    EXPECT_FALSE (second.isKnown());

    // An unknown fingerprint equals nothing, not even itself, much like a floating-point NaN.
    // Otherwise two failed reads could pass for an unchanged graph. Comparisons with a known one
    // are tried in both operand orders.
    const std::pair<GraphFingerprint, GraphFingerprint> neverEqual[] = {
        { first, second }, { first, first }, { first, known }, { known, first }, { first, empty }, { empty, first },
    };

    for (const auto& [a, b] : neverEqual)
    {
        // Both operators are checked, since a class may define != on its own and it need not be
        // the opposite of ==.
        EXPECT_FALSE (a == b);
        EXPECT_TRUE (a != b);
    }

    EXPECT_EQ (g.graph->computeGraphFingerprint(), known) << "known again once the graph is free";
    EXPECT_EQ (g.graph->getRegistryReadWaiterCount(), 0);
}

TEST (OfflineRenderPreparationTest, ABusyGraphsParameterSnapshotIsUnknownNotEmpty)
{
    ScriptedGraph g;
    g.add();
    // Has no nodes and hence no values. Its snapshot looks like the busy one except for the known
    // flag, which is what callers have to test.
    ScriptedGraph withoutParameters;

    const auto known = lumora::RenderPipelineFinalizer::buildParameterSnapshot (*g.graph);
    ASSERT_TRUE (known.known);
    ASSERT_FALSE (known.values.empty());
    const auto empty = lumora::RenderPipelineFinalizer::buildParameterSnapshot (*withoutParameters.graph);
    EXPECT_TRUE (empty.known) << "a graph without parameters is known to have none";

    g.graph->setRegistryReadTimeoutMs (20);
    {
        const LockHolder holder (g.graph->getGraphLock());
        // The empty optional reports the timeout, which an empty map could not tell apart from a
        // graph without parameters.
        EXPECT_FALSE (g.graph->trySnapshotAllParameters().has_value());

        const auto busy = lumora::RenderPipelineFinalizer::buildParameterSnapshot (*g.graph);
        EXPECT_FALSE (busy.known);
        EXPECT_TRUE (busy.values.empty());
    }

    const auto again = lumora::RenderPipelineFinalizer::buildParameterSnapshot (*g.graph);
    EXPECT_TRUE (again.known);
    EXPECT_EQ (again.values, known.values);
}

TEST (OfflineRenderPreparationTest, TheMessageThreadWaitsForAGraphThatIsReleasedInTime)
{
    // The reads below run on this thread, so the test covers the message thread only if this
    // holds.
    ASSERT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());

    ScriptedGraph g;
    auto& first = g.add();
    g.add();
    ASSERT_TRUE (g.graph->setNodeParameter (first.getNodeId(), "gain", -9.0f));

    // Taken while the graph is free, as the values that the waiting reads have to return.
    const auto expectedFingerprint = g.graph->computeGraphFingerprint();
    const auto expectedSnapshot = g.graph->snapshotAllParameters();
    // Long enough for a read to end through the release and not through the timeout. A fingerprint
    // that timed out would be unknown and so fail its comparison.
    g.graph->setRegistryReadTimeoutMs (60000);

    const std::function<void()> reads[] = {
        [&] { EXPECT_EQ (g.graph->prepareNodesForOfflineRender ({}).nodeResults.size(), 2u); },
        [&] { EXPECT_EQ (g.graph->computeGraphFingerprint(), expectedFingerprint); },
        [&] { EXPECT_EQ (g.graph->snapshotAllParameters(), expectedSnapshot); },
        [&] { EXPECT_FALSE (g.graph->collectOfflineRenderCapabilities().needsTimingMetadata); },
    };

    for (const auto& read : reads)
    {
        // The order matters: the lock is held, the waiter starts watching, then the read blocks
        // and raises the count, which makes the waiter set release and lets the read finish. A new
        // holder for each read starts with fresh flags.
        LockHolder holder (g.graph->getGraphLock());
        holder.releaseWhenAWaiterAppears (*g.graph);
        read();
        // Comes after the read, since giving up earlier could release the lock before the read had
        // to wait.
        holder.joinWaiter();
    }

    // Only the first of the four reads prepares nodes, and having to wait did not make it call the
    // hook twice.
    EXPECT_EQ (first.getOfflinePreparationCallCount(), 1);
}

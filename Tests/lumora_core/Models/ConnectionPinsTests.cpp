/*
 * Checks what a NodeRegistry answers when it is read through the IConnectionNodeStore interface:
 * source pins, channels per pin, automatic input policies, visual nodes and connectable ids. The
 * first fixture registers nodes by id and then queries the registry through store(). The derived
 * fixture hands that same registry to a ConnectionManager, so its tests see the same answers
 * turned into accepted, refused or rerouted connections. Nodes have to be registered before they
 * are queried or connected, because from then on they are addressed by id alone.
 */
#include <gtest/gtest.h>

#include "Support/ConnectionTestFakes.h"
#include "Support/GraphTestFakes.h"
#include "lumora_core/Models/ConnectionManager.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelMixerNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraSummingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraVisualNode.h"
#include "lumora_core/Models/NodeRegistry.h"

using lumora::test::FakeAudioNode;

namespace
{
class ConnectionPinsTest : public ::testing::Test
{
protected:
    // Builds a node from its id followed by the remaining arguments, then registers it with a
    // minimal record. A refused registration is reported as a non-fatal failure and the node is
    // still returned, so a test can go on and show further mismatches.
    template <typename NodeType, typename... Args>
    std::shared_ptr<NodeType> add (NodeID id, const juce::String& type, bool visual, Args&&... args)
    {
        // The same id goes to the node and to its record, so the returned pointer and a lookup by
        // id mean the same node.
        auto node = std::make_shared<NodeType> (id, std::forward<Args> (args)...);
        NodeInfo info;
        info.id = id;
        info.type = type;
        info.isVisualNode = visual;
        EXPECT_TRUE (registry.registerNode (node, info));
        return node;
    }

    /** The first source channel of a pin, as the connection manager stores it. */
    std::optional<int> firstChannelOfPin (NodeID id, int pin) const
    {
        const auto pins = store().getConnectionSourcePinCount (id);
        const auto perPin = store().getConnectionSourcePinChannelsPerPin (id);

        // Both optionals are tested before they are dereferenced, so the order of these conditions
        // matters. Valid pins run from 0 to *pins - 1; with three pins, pin 3 is already out of
        // range.
        if (! pins || ! perPin || *pins < 1 || *perPin < 1 || pin < 0 || pin >= *pins)
            return std::nullopt;

        // Pins occupy consecutive blocks of channels: with two channels per pin, pin 2 starts at 2
        // * 2 = 4.
        return pin * *perPin;
    }

    // Exposes the registry only as the interface the connection manager works with, so the tests
    // cannot lean on registry calls that the manager does not have.
    const lumora::IConnectionNodeStore& store() const { return registry; }

    // Declared before the registry, which is constructed with it; members are destroyed in reverse
    // order, so the lock also outlives the registry.
    NodeRegistry::Lock graphLock;
    NodeRegistry registry { graphLock };
};

TEST_F (ConnectionPinsTest, BandSplitterPinsFollowBandsAndInputChannels)
{
    auto splitter = add<LumoraNodes::LumoraBandSplitterNode> (100, "Band Splitter", false, 2);
    ASSERT_EQ (splitter->getParameterAdapter()->getParameterValue ("numBands"), 3.0f);

    struct Case
    {
        int inputChannels;
        int channelsPerPin;
    };

    // The channels per pin follow the input channels, except that 0 input channels still gives 1.
    // The pin count stays at 3 throughout, because it depends on the bands alone.
    for (const auto c : { Case { 1, 1 }, Case { 2, 2 }, Case { 0, 1 }, Case { 6, 6 } })
    {
        splitter->setNumInputChannels (c.inputChannels);
        EXPECT_EQ (store().getConnectionSourcePinCount (100), std::optional<int> (3)) << c.inputChannels;
        EXPECT_EQ (store().getConnectionSourcePinChannelsPerPin (100), std::optional<int> (c.channelsPerPin)) << c.inputChannels;
    }

    // Changing the bands of the registered node is enough: the store reports the new count without
    // a second registration.
    splitter->getParameterAdapter()->setParameterValue ("numBands", 5.0f);
    EXPECT_EQ (store().getConnectionSourcePinCount (100), std::optional<int> (5));
}

TEST_F (ConnectionPinsTest, ThreeBandStereoSplitterRefusesPinThreeAndMapsPinOneToChannelTwo)
{
    add<LumoraNodes::LumoraBandSplitterNode> (100, "Band Splitter", false, 2);

    // Two channels per pin put the pins at 0 * 2, 1 * 2 and 2 * 2. Pin 3 would come to channel 6,
    // but it lies outside the three pins and gives no channel at all.
    EXPECT_EQ (firstChannelOfPin (100, 0), std::optional<int> (0));
    EXPECT_EQ (firstChannelOfPin (100, 1), std::optional<int> (2));
    EXPECT_EQ (firstChannelOfPin (100, 2), std::optional<int> (4));
    EXPECT_FALSE (firstChannelOfPin (100, 3).has_value());
}

TEST_F (ConnectionPinsTest, ChannelSplitterOffersOneChannelPerOutputPin)
{
    auto splitter = add<LumoraNodes::LumoraChannelSplitterNode> (100, "Channel Splitter", false);
    EXPECT_EQ (store().getConnectionSourcePinCount (100), std::optional<int> (2)) << "two pins at creation";

    splitter->setNumOutputPins (4);
    EXPECT_EQ (store().getConnectionSourcePinCount (100), std::optional<int> (4));
    EXPECT_EQ (store().getConnectionSourcePinChannelsPerPin (100), std::optional<int> (1));
    // With one channel per pin, pin number and channel number are the same.
    EXPECT_EQ (firstChannelOfPin (100, 3), std::optional<int> (3));

    // A request above the limit is not refused but reduced, here from 20 to 8 pins.
    splitter->setNumOutputPins (20);
    EXPECT_EQ (store().getConnectionSourcePinCount (100), std::optional<int> (8));
}

TEST_F (ConnectionPinsTest, NodesWithoutPinsOrAutomaticInputs)
{
    add<FakeAudioNode> (100, "Gain", false);
    add<LumoraNodes::LumoraVisualNode> (10000, "StickyNote", true, "Note");

    // The three ids are an audio node without pins, a visual node and an id that was never
    // registered. Each must give an empty optional, not a count of 0, and a disabled policy.
    for (const NodeID id : { NodeID (100), NodeID (10000), NodeID (777) })
    {
        EXPECT_FALSE (store().getConnectionSourcePinCount (id).has_value()) << id;
        EXPECT_FALSE (store().getConnectionSourcePinChannelsPerPin (id).has_value()) << id;

        const auto policy = store().getConnectionAutoInputPolicy (id);
        EXPECT_FALSE (policy.enabled) << id;
        EXPECT_EQ (policy.maxInputs, 0) << id;
        EXPECT_TRUE (policy.kindName.isEmpty()) << id;
    }

    EXPECT_TRUE (store().isConnectionVisualNode (10000));
    EXPECT_FALSE (store().isConnectionVisualNode (100));
    EXPECT_FALSE (store().isConnectionVisualNode (777));
}

TEST_F (ConnectionPinsTest, MixerAndSummingNodesChooseTheirInputs)
{
    add<LumoraNodes::LumoraChannelMixerNode> (100, "Channel Mixer", false);
    add<LumoraNodes::LumoraSummingNode> (101, "Summing", false);

    const auto mixer = store().getConnectionAutoInputPolicy (100);
    EXPECT_TRUE (mixer.enabled);
    EXPECT_EQ (mixer.maxInputs, 16);
    // Both kinds share the limit of 16, so the kind name is what distinguishes their policies.
    EXPECT_EQ (mixer.kindName, juce::String ("ChannelMixer"));

    const auto summing = store().getConnectionAutoInputPolicy (101);
    EXPECT_TRUE (summing.enabled);
    EXPECT_EQ (summing.maxInputs, 16);
    EXPECT_EQ (summing.kindName, juce::String ("Summing"));

    // Choosing inputs automatically says nothing about the source side: the mixer still reports no
    // source pins.
    EXPECT_FALSE (store().getConnectionSourcePinCount (100).has_value());
}

TEST_F (ConnectionPinsTest, MixerVisibleInputsOnlyGrowAndStayWithinSixteen)
{
    auto mixer = add<LumoraNodes::LumoraChannelMixerNode> (100, "Channel Mixer", false, 4);
    auto summing = add<LumoraNodes::LumoraSummingNode> (101, "Summing", false);

    struct Step
    {
        int channel;
        int expectedCount;
    };

    // The steps build on each other. Channels count from 0, so channel 6 needs 7 visible inputs;
    // channel 3 then leaves the 7 as they are, and channel 20 would need 21 but stops at 16.
    for (const auto step : { Step { 2, 4 }, Step { 6, 7 }, Step { 3, 7 }, Step { 20, 16 }, Step { 15, 16 } })
    {
        registry.growAutoInputVisibleCount (100, step.channel);
        EXPECT_EQ (mixer->getNumVisibleInputs(), step.expectedCount) << step.channel;
    }

    auto empty = add<LumoraNodes::LumoraChannelMixerNode> (102, "Channel Mixer", false, 0);
    // A negative channel is handled like the first one: the count rises from 0 to 1.
    registry.growAutoInputVisibleCount (102, -3);
    EXPECT_EQ (empty->getNumVisibleInputs(), 1);

    // Other nodes and unknown ids are left alone.
    registry.growAutoInputVisibleCount (101, 5);
    registry.growAutoInputVisibleCount (999, 5);
    EXPECT_EQ (store().getConnectionAutoInputPolicy (101).maxInputs, 16);
}

TEST_F (ConnectionPinsTest, ConnectableIdsAreNodesAndUnavailableRecords)
{
    add<FakeAudioNode> (100, "Gain", false);

    // This record has no node object behind it; the unavailable flag alone makes its id
    // connectable.
    NodeInfo unavailable;
    unavailable.id = 250;
    unavailable.type = "ExternalPlugin";
    unavailable.isUnavailable = true;
    ASSERT_TRUE (registry.addRecordOnlyNode (unavailable));

    NodeInfo plainRecord;
    plainRecord.id = 10001;
    plainRecord.type = "StickyNote";
    plainRecord.isVisualNode = true;
    ASSERT_TRUE (registry.addRecordOnlyNode (plainRecord));

    EXPECT_TRUE (store().hasConnectionNode (100));
    EXPECT_TRUE (store().hasConnectionNode (250));
    EXPECT_FALSE (store().hasConnectionNode (10001)) << "a record without the unavailable flag";
    EXPECT_FALSE (store().hasConnectionNode (4242));
    // The id list is wider than hasConnectionNode: it contains 10001 too, although that id was
    // just reported as not connectable.
    EXPECT_EQ (store().getConnectionNodeIds(), (juce::Array<NodeID> { 100, 250, 10001 }));

    bool wasActive = false;
    // Removal takes two calls, first retiring the node and then erasing its record. The id is
    // checked after both.
    ASSERT_TRUE (registry.retireNodeForRemoval (100, 0, 0, wasActive));
    registry.eraseNodeInfo (100);
    EXPECT_FALSE (store().hasConnectionNode (100)) << "a removed id";
}
//==============================================================================
// The registry's answers as the connection manager uses them

class RegistryWithConnectionsTest : public ConnectionPinsTest
{
protected:
    // The manager receives a plain pointer. It stays valid because the registry belongs to the
    // base class, which is destroyed after the members declared here.
    RegistryWithConnectionsTest() { connections.setNodeStore (&registry); }

    // Host and manager use the fixture's one graph lock, the same that the registry holds. The
    // host comes first because the manager is constructed with it.
    connection_test::FakeConnectionGraphHost host { graphLock };
    ConnectionManager connections { graphLock, host };
};

TEST_F (RegistryWithConnectionsTest, MixerInputsAreChosenInTurnUpToSixteen)
{
    auto mixer = add<LumoraNodes::LumoraChannelMixerNode> (50, "Channel Mixer", false, 1);

    // Seventeen sources, 100 to 116, are one more than the mixer has inputs, so the last one is
    // left over for the refusal.
    for (NodeID source = 100; source < 117; ++source)
        add<FakeAudioNode> (source, "Gain", false);

    // Each call names destination channel 0, yet the mixer's policy moves the connection to the
    // next free input: 0, 1, then 2.
    for (NodeID source = 100; source < 103; ++source)
        ASSERT_TRUE (connections.connectNodes (source, 0, 50, 0, -1)) << source;

    const auto firstThree = connections.getAllConnections();
    ASSERT_EQ (firstThree.size(), 3);
    EXPECT_EQ (firstThree[0].destChannel, 0);
    EXPECT_EQ (firstThree[1].destChannel, 1);
    EXPECT_EQ (firstThree[2].destChannel, 2);
    EXPECT_EQ (mixer->getNumVisibleInputs(), 3) << "each new input made visible";

    // Thirteen more connections bring the total to 3 + 13 = 16.
    for (NodeID source = 103; source < 116; ++source)
        ASSERT_TRUE (connections.connectNodes (source, 0, 50, 0, -1)) << source;

    EXPECT_EQ (mixer->getNumVisibleInputs(), 16);
    EXPECT_FALSE (connections.connectNodes (116, 0, 50, 0, -1)) << "all 16 inputs taken";
    EXPECT_EQ (connections.getNumConnections(), 16);
}

TEST_F (RegistryWithConnectionsTest, BandSplitterPinsBecomeSourceChannels)
{
    add<LumoraNodes::LumoraBandSplitterNode> (60, "Band Splitter", false, 2);
    add<FakeAudioNode> (100, "Gain", false);

    // The last argument is the source pin; the other tests pass -1 to choose none.
    EXPECT_FALSE (connections.connectNodes (60, 0, 100, 0, 3)) << "a 3-band splitter has pins 0 to 2";
    ASSERT_TRUE (connections.connectNodes (60, 0, 100, 0, 1));

    const auto stored = connections.getAllConnections();
    ASSERT_EQ (stored.size(), 1);
    // The pin is stored next to the channel derived from it. The source channel 0 given in the
    // call is replaced by 1 * 2 = 2.
    EXPECT_EQ (stored[0].sourcePin, 1);
    EXPECT_EQ (stored[0].sourceChannel, 2) << "pin 1 starts at channel 2 on a stereo input";
}

TEST_F (RegistryWithConnectionsTest, UnavailableNodesKeepTheirConnectionsAnnotationsStayApart)
{
    add<FakeAudioNode> (100, "Gain", false);
    add<LumoraNodes::LumoraVisualNode> (10000, "StickyNote", true, "Note");

    NodeInfo unavailable;
    unavailable.id = 250;
    unavailable.type = "ExternalPlugin";
    unavailable.isUnavailable = true;
    ASSERT_TRUE (registry.addRecordOnlyNode (unavailable));

    // The unavailable record accepts a connection without a node object, while the existing
    // annotation node and the unknown id are both refused.
    EXPECT_TRUE (connections.connectNodes (100, 0, 250, 0, -1));
    EXPECT_FALSE (connections.connectNodes (100, 0, 10000, 0, -1)) << "audio to annotation";
    EXPECT_FALSE (connections.connectNodes (100, 0, 4242, 0, -1)) << "unknown id";
}
} // namespace

/*
 * Checks NodeRegistry against fake nodes, a hand-driven clock and a lock owned by the test
 * fixture. Nodes enter as a record with an object, or as a record alone; retiring takes the object
 * out, and a later cleanup pass lets it go once its grace time and generation pins allow. Weak
 * pointers show when a node is really destroyed, so those tests must not keep an owning pointer of
 * their own. Later tests cover stored processing cores, and how calls behave when another thread
 * holds the graph lock. The lock matters by thread: the message thread gets an empty answer at
 * once, while other threads wait.
 */
#include <gtest/gtest.h>

#include "Support/GraphTestFakes.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraVisualNode.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "Support/ProcessingCoreTestHelpers.h"
#include "Support/ThreadBlockWait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using lumora::test::FakeAudioNode;
using lumora::test::FakeExternalPluginNode;
using lumora::test::ManualClock;

namespace
{
// An empty name falls back to the type, so makeInfo (100, "Gain") yields a record named "Gain".
// The display name test relies on this when it expects renaming to "Gain" to change nothing.
NodeInfo makeInfo (NodeID id, const juce::String& type, const juce::String& name = {})
{
    NodeInfo info;
    info.id = id;
    info.type = type;
    info.name = name.isEmpty() ? type : name;
    return info;
}

// Builds the kind of record that stands for a node without an object; tests pass it to
// addRecordOnlyNode.
NodeInfo makeUnavailableInfo (NodeID id, const juce::String& type)
{
    auto info = makeInfo (id, type);
    info.isUnavailable = true;
    return info;
}

/** A listener that counts the node's position and size notifications. */
struct CountingListener : LumoraNodes::LumoraNode::Listener
{
    void nodePositionChanged (LumoraNodes::LumoraNode*) override { ++positionCalls; }
    void nodeSizeChanged (LumoraNodes::LumoraNode*) override { ++sizeCalls; }
    // Plain ints are enough because the updates under test run on the thread that reads the
    // counts.
    int positionCalls = 0;
    int sizeCalls = 0;
};

/** Holds a lock on another thread until released. */
class LockHolderThread
{
public:
    // Returns only once the worker owns the lock, so a test can rely on it being busy from the
    // next statement on. The lock is kept by reference and must outlive this object.
    explicit LockHolderThread (const NodeRegistry::Lock& lockToHold)
        : worker ([this, &lockToHold]
                  {
                      // The guard lives until the lambda ends, so the lock stays taken during the
                      // whole wait for release.
                      const NodeRegistry::Lock::ScopedLockType hold (lockToHold);
                      held.set_value();
                      release.get_future().wait();
                  })
    {
        held.get_future().wait();
    }

    // The release has to come before the join: the worker leaves its wait only when the promise is
    // set, and joining first would hang.
    ~LockHolderThread()
    {
        release.set_value();
        worker.join();
    }

private:
    // Members are initialised in declaration order, so both promises must stay above the thread,
    // whose lambda uses them as soon as it starts.
    std::promise<void> held;
    std::promise<void> release;
    std::thread worker;
};

// GoogleTest builds a new fixture for each test, so ids, pins and clock time never carry over from
// one test to the next.
class NodeRegistryTest : public ::testing::Test
{
protected:
    // The returned pointer is a second owner beside the registry. A caller that stores it keeps
    // the node alive; one that assigns it straight to a weak_ptr leaves the registry as the owner
    // to watch. The check is an EXPECT because ASSERT macros cannot be used in a function that
    // returns a value.
    std::shared_ptr<FakeAudioNode> addGain (NodeID id, const juce::String& type = "Gain")
    {
        auto node = std::make_shared<FakeAudioNode> (id, type);
        EXPECT_TRUE (registry->registerNode (node, makeInfo (id, type)));
        return node;
    }

    // The registry is built with this lock and the clock's function, so both are declared before
    // it and are destroyed after it.
    NodeRegistry::Lock graphLock;
    ManualClock clock;
    std::unique_ptr<NodeRegistry> registry = std::make_unique<NodeRegistry> (graphLock, clock.function());
};

//==============================================================================
// Registration and records

TEST_F (NodeRegistryTest, RegisterRefusesNullDuplicateAndInvalidIds)
{
    // Id 5 is valid, so the refusal can only come from the null node.
    EXPECT_FALSE (registry->registerNode (nullptr, makeInfo (5, "Gain")));
    EXPECT_EQ (registry->getNumNodes(), 0);

    auto first = addGain (100);
    auto second = std::make_shared<FakeAudioNode> (100, "Other");
    // A refused duplicate must change neither side: the handle stays the first object, and the
    // record keeps "Gain" instead of taking the type "Other" or the name "Replaced".
    EXPECT_FALSE (registry->registerNode (second, makeInfo (100, "Other", "Replaced")));
    EXPECT_EQ (registry->getNodeHandle (100), first);
    EXPECT_EQ (registry->getNodeInfoCopy (100)->type, juce::String ("Gain"));
    EXPECT_EQ (registry->getNodeInfoCopy (100)->name, juce::String ("Gain"));

    // Zero doubles as "no node" in getActiveOutputNode, and the other two values have the top bit
    // set. Both ways in, with an object and with a record alone, have to refuse them.
    for (const NodeID badId : { NodeID (0), NodeID (0x80000000u), NodeID (0xffffffffu) })
    {
        EXPECT_FALSE (registry->registerNode (std::make_shared<FakeAudioNode> (badId), makeInfo (badId, "Gain"))) << badId;
        EXPECT_FALSE (registry->addRecordOnlyNode (makeUnavailableInfo (badId, "Missing"))) << badId;
    }

    // The upper limit is inclusive: the highest assignable id itself is accepted.
    EXPECT_TRUE (registry->registerNode (std::make_shared<FakeAudioNode> (NodeRegistry::maxAssignableNodeId),
                                         makeInfo (NodeRegistry::maxAssignableNodeId, "Gain")));
    // The list holds just the two accepted ids, so none of the refused calls left a record behind.
    EXPECT_EQ (registry->getAllNodeIds(), (juce::Array<NodeID> { 100, NodeRegistry::maxAssignableNodeId }));
}

TEST_F (NodeRegistryTest, RegisteringOverAnUnavailableRecordReplacesTheWholeRecord)
{
    auto stale = makeUnavailableInfo (250, "ExternalPlugin");
    stale.name = "Old";
    stale.zOrder = 7;
    // Gives the old record a value that would show up in the new one if the two were merged rather
    // than swapped.
    stale.retainedSubtree = juce::var ("kept state");
    ASSERT_TRUE (registry->addRecordOnlyNode (stale));

    auto node = std::make_shared<FakeAudioNode> (250, "Gain");
    ASSERT_TRUE (registry->registerNode (node, makeInfo (250, "Gain", "New")));

    const auto info = registry->getNodeInfoCopy (250);
    ASSERT_TRUE (info.has_value());
    EXPECT_EQ (info->name, juce::String ("New"));
    EXPECT_EQ (info->type, juce::String ("Gain"));
    // makeInfo does not set zOrder, so finding 100 instead of the stale 7 shows that the old value
    // was dropped.
    EXPECT_EQ (info->zOrder, 100);
    EXPECT_FALSE (info->isUnavailable);
    EXPECT_TRUE (info->retainedSubtree.isVoid());
    EXPECT_EQ (registry->getNode (250), node.get());
}

TEST_F (NodeRegistryTest, RecordOnlyNodesAreListedCountedAndRemovable)
{
    addGain (100);
    ASSERT_TRUE (registry->addRecordOnlyNode (makeUnavailableInfo (250, "ExternalPlugin")));

    EXPECT_FALSE (registry->addRecordOnlyNode (makeUnavailableInfo (250, "Again"))) << "a record holds the id";
    EXPECT_FALSE (registry->addRecordOnlyNode (makeUnavailableInfo (100, "Again"))) << "an object holds the id";

    EXPECT_EQ (registry->getAllNodeIds(), (juce::Array<NodeID> { 100, 250 }));
    EXPECT_EQ (registry->getNumNodes(), 2);
    // getNumNodes counts both ids, while this count covers objects only, so the record for 250 is
    // left out.
    EXPECT_EQ (registry->getNumNodeObjects(), 1);
    EXPECT_EQ (registry->getNode (250), nullptr);
    EXPECT_EQ (registry->tryGetNodeHandle (250), nullptr);
    EXPECT_TRUE (registry->getNodeInfoCopy (250)->isUnavailable);

    // Retiring finds no object, but the record itself can be erased.
    bool wasActive = true;
    // The flag starts as true on purpose: the call must write false even when it finds no object
    // to retire.
    EXPECT_FALSE (registry->retireNodeForRemoval (250, 0, 0, wasActive));
    EXPECT_FALSE (wasActive);
    registry->eraseNodeInfo (250);
    EXPECT_FALSE (registry->hasNodeInfo (250));
    EXPECT_EQ (registry->getAllNodeIds(), (juce::Array<NodeID> { 100 }));

    registry->eraseNodeInfo (250); // absent: nothing happens
    EXPECT_EQ (registry->getNumNodes(), 1);
}

TEST_F (NodeRegistryTest, NodeLimitCoversRecordsAndObjectsOnEveryPath)
{
    // Fills the registry with ids 1 to maxNodes using records alone. The ids used below need 7 and
    // 42 to fall inside that range, and 20000 and 20001 outside it.
    for (NodeID id = 1; id <= (NodeID) NodeRegistry::maxNodes; ++id)
        ASSERT_TRUE (registry->addRecordOnlyNode (makeUnavailableInfo (id, "Missing"))) << id;

    EXPECT_TRUE (registry->isAtNodeLimit());
    // At the limit a new id is refused whether it arrives as a record or with an object.
    EXPECT_FALSE (registry->addRecordOnlyNode (makeUnavailableInfo (20000, "Missing")));
    EXPECT_FALSE (registry->registerNode (std::make_shared<FakeAudioNode> (20001), makeInfo (20001, "Gain")));

    // Replacing a record already held does not add an id.
    EXPECT_TRUE (registry->registerNode (std::make_shared<FakeAudioNode> (42), makeInfo (42, "Gain")));
    EXPECT_EQ (registry->getNumNodes(), NodeRegistry::maxNodes);

    // Erasing one record frees one place, so id 20001, refused a moment ago, is now accepted and
    // brings the registry back to its limit.
    registry->eraseNodeInfo (7);
    EXPECT_FALSE (registry->isAtNodeLimit());
    EXPECT_TRUE (registry->registerNode (std::make_shared<FakeAudioNode> (20001), makeInfo (20001, "Gain")));
    EXPECT_TRUE (registry->isAtNodeLimit());
}

TEST_F (NodeRegistryTest, TypeLookupsAreExactAndLowestIdWins)
{
    // The higher id is registered first, so an answer of 2 shows that the lowest id wins and not
    // the earliest registration.
    addGain (7, "Output");
    addGain (2, "Output");
    addGain (3, "output");
    ASSERT_TRUE (registry->addRecordOnlyNode (makeUnavailableInfo (1, "Missing")));

    EXPECT_EQ (registry->findFirstNodeIdByExactType ("Output"), std::optional<NodeID> (2));
    EXPECT_EQ (registry->findFirstNodeIdByExactType ("output"), std::optional<NodeID> (3));
    // Records without an object take part in type lookups too.
    EXPECT_EQ (registry->findFirstNodeIdByExactType ("Missing"), std::optional<NodeID> (1));
    EXPECT_FALSE (registry->findFirstNodeIdByExactType ("OUTPUT").has_value());
    EXPECT_TRUE (registry->hasNodeOfType ("Output"));
    EXPECT_FALSE (registry->hasNodeOfType ("Input"));
}

TEST_F (NodeRegistryTest, KindLookupsAnswerByObjectAndRecord)
{
    addGain (100);
    auto input = std::make_shared<LumoraNodes::LumoraInputNode> (1);
    ASSERT_TRUE (registry->registerNode (input, makeInfo (1, "Input")));

    auto note = std::make_shared<LumoraNodes::LumoraVisualNode> (10000, "Note");
    auto noteInfo = makeInfo (10000, "StickyNote");
    // The record is marked as visual to match the object registered with it.
    noteInfo.isVisualNode = true;
    ASSERT_TRUE (registry->registerNode (note, noteInfo));

    // Each typed getter answers null for a node of the other kind, so a caller can use it as a
    // test of kind.
    EXPECT_NE (registry->getAudioNode (100), nullptr);
    EXPECT_EQ (registry->getAudioNode (10000), nullptr);
    EXPECT_EQ (registry->getVisualNode (10000), note.get());
    EXPECT_EQ (registry->getVisualNode (100), nullptr);
    EXPECT_EQ (registry->findInputNode(), input.get());

    std::vector<NodeID> visited;
    registry->forEachAudioNode ([&] (NodeID id, LumoraNodes::LumoraAudioNode&) { visited.push_back (id); });
    // Visits run in ascending id order although 100 was registered before 1. The input node counts
    // as an audio node, and the note at 10000 is skipped.
    EXPECT_EQ (visited, (std::vector<NodeID> { 1, 100 }));

    // A callback may edit the graph on the same thread; a node it removed is not visited.
    addGain (200);
    visited.clear();
    registry->forEachAudioNode ([&] (NodeID id, LumoraNodes::LumoraAudioNode&)
                                {
                                    // While node 1 is visited the callback retires 100. Its record
                                    // stays, as eraseNodeInfo is not called, so leaving 100 out
                                    // depends on the object being gone when its turn comes. The
                                    // walk still goes on to 200.
                                    visited.push_back (id);
                                    bool wasActive = false;
                                    if (id == 1)
                                        registry->retireNodeForRemoval (100, 0, 0, wasActive);
                                });
    EXPECT_EQ (visited, (std::vector<NodeID> { 1, 200 }));
}

TEST_F (NodeRegistryTest, ExternalPluginNodesAndTheirPreparationErrors)
{
    addGain (100);
    // The last argument decides whether the fake reports a preparation error: the two nodes built
    // with true are the ones listed below.
    auto failing = std::make_shared<FakeExternalPluginNode> (300, "Broken Synth", true);
    auto fine = std::make_shared<FakeExternalPluginNode> (200, "Fine EQ", false);
    auto alsoFailing = std::make_shared<FakeExternalPluginNode> (150, "Bad Reverb", true);
    ASSERT_TRUE (registry->registerNode (failing, makeInfo (300, "ExternalPlugin")));
    ASSERT_TRUE (registry->registerNode (fine, makeInfo (200, "ExternalPlugin")));
    ASSERT_TRUE (registry->registerNode (alsoFailing, makeInfo (150, "ExternalPlugin")));

    // The names come back as 150 then 300, although 300 was registered first. The working plugin
    // at 200 adds no entry.
    EXPECT_EQ (registry->getExternalPluginPreparationErrors(), (juce::StringArray { "Bad Reverb", "Broken Synth" }));

    const auto plugins = registry->collectExternalPluginNodes();
    // Asserted before indexing, since a shorter vector would make the lines below read past its
    // end. The plain node 100 is not among the three.
    ASSERT_EQ (plugins.size(), 3u);
    // The entries are weak, so the list keeps no plugin alive and each one must be locked before
    // use.
    EXPECT_EQ (plugins[0].lock(), alsoFailing);
    EXPECT_EQ (plugins[1].lock(), fine);
    EXPECT_EQ (plugins[2].lock(), failing);
}

//==============================================================================
// Updates

TEST_F (NodeRegistryTest, PositionAndSizeReachRecordAndNodeWithoutNotifying)
{
    auto node = addGain (100);
    CountingListener listener;
    node->addListener (&listener);

    // The update writes the record and the object alike, yet bypasses the listeners; the zero
    // counts below are the point of the test.
    registry->updateNodePosition (100, { 12.5, -3.0 });
    registry->updateNodeSize (100, { 240.0, 90.0 });

    EXPECT_EQ (registry->getNodeInfoCopy (100)->position, juce::Point<double> (12.5, -3.0));
    EXPECT_EQ (registry->getNodeInfoCopy (100)->size, juce::Point<double> (240.0, 90.0));
    EXPECT_EQ (node->getPosition(), juce::Point<double> (12.5, -3.0));
    EXPECT_EQ (node->getSize(), juce::Point<double> (240.0, 90.0));
    EXPECT_EQ (listener.positionCalls, 0);
    EXPECT_EQ (listener.sizeCalls, 0);

    registry->updateNodePosition (999, { 1.0, 1.0 }); // no record, no object: nothing
    EXPECT_FALSE (registry->hasNodeInfo (999));
    // The node was given a raw pointer to a local listener, so it is taken off before the listener
    // goes out of scope.
    node->removeListener (&listener);
}

TEST_F (NodeRegistryTest, DisplayNameZOrderAndCustomDataTouchOnlyTheRecord)
{
    auto node = addGain (100);
    node->setDisplayName ("Node's own");

    // The result says whether the record changed. It is false for an equal name and also for an id
    // without a record, so false alone does not tell the two apart.
    EXPECT_FALSE (registry->updateNodeDisplayName (100, "Gain")) << "same name";
    EXPECT_TRUE (registry->updateNodeDisplayName (100, "gain")) << "case-sensitive";
    EXPECT_FALSE (registry->updateNodeDisplayName (555, "Nobody"));
    EXPECT_EQ (registry->getNodeInfoCopy (100)->name, juce::String ("gain"));
    EXPECT_EQ (node->getDisplayName(), juce::String ("Node's own"));

    // Returns an owning handle to the node along with the update, or null when the id is unknown.
    EXPECT_EQ (registry->updateNodeZOrderAndRetain (100, 7), node);
    EXPECT_EQ (registry->getNodeInfoCopy (100)->zOrder, 7);
    EXPECT_EQ (registry->updateNodeZOrderAndRetain (555, 7), nullptr);

    // The var made from this raw pointer takes shared ownership of the object, so there is no
    // delete.
    auto* object = new juce::DynamicObject();
    object->setProperty ("colour", "red");
    registry->updateNodeInfoCustomData (100, juce::var (object));
    EXPECT_EQ (registry->getNodeInfoCopy (100)->customData["colour"].toString(), juce::String ("red"));
    // The custom data went to the record only; the node's own store still has no "colour".
    EXPECT_TRUE (node->getCustomData ("colour").isVoid());
}

TEST_F (NodeRegistryTest, ActiveOutputFollowsRetirementAndClearMapsKeepsIt)
{
    addGain (2, "Output");
    addGain (7, "Output");
    registry->setActiveOutputIfUnset (2);
    // Has no effect because 2 is already active, as the next check shows.
    registry->setActiveOutputIfUnset (7);
    EXPECT_EQ (registry->getActiveOutputNode(), 2u);

    registry->markNodeBeingRemoved (2);
    bool wasActive = false;
    EXPECT_TRUE (registry->retireNodeForRemoval (2, 0, 0, wasActive));
    EXPECT_TRUE (wasActive);
    // Retiring the active output resets it to 0. The registry does not move on to output 7 by
    // itself; the caller has to set it again.
    EXPECT_EQ (registry->getActiveOutputNode(), 0u);
    // Retiring also clears the mark set by markNodeBeingRemoved.
    EXPECT_FALSE (registry->isNodeBeingRemoved (2));
    EXPECT_FALSE (registry->hasNodeObject (2));

    registry->setActiveOutputIfUnset (7);
    EXPECT_EQ (registry->getActiveOutputNode(), 7u);

    {
        // The test holds the graph lock itself around clearMaps, as it does for retireAllNodes.
        // The other registry calls are made without it.
        const NodeRegistry::Lock::ScopedLockType hold (graphLock);
        registry->clearMaps();
    }
    // Records are gone, but the active output stays 7 and so does its object. Retiring node 2
    // above did reset it.
    EXPECT_EQ (registry->getActiveOutputNode(), 7u);
    EXPECT_EQ (registry->getNumNodes(), 0);
    EXPECT_TRUE (registry->hasNodeObject (7)) << "clearMaps leaves the objects";
}

//==============================================================================
// Id counter

TEST_F (NodeRegistryTest, IdCounterTakesRaisesAndNeverWraps)
{
    // In a new registry the counter starts at 100 and moves on by one for each id taken.
    EXPECT_EQ (registry->allocateNodeId (false), 100u);
    EXPECT_EQ (registry->allocateNodeId (false), 101u);

    // Raising never lowers: 5 lies below the counter, which stays at 102. Raising past 250 then
    // gives 251.
    registry->raiseNextNodeIdPast (5);
    EXPECT_EQ (registry->getNextNodeId(), 102u);
    registry->raiseNextNodeIdPast (250);
    EXPECT_EQ (registry->getNextNodeId(), 251u);

    // Passing true lifts the counter to at least 10000. It is shared by both kinds, so the next
    // ordinary id is 10001 and not 251.
    EXPECT_EQ (registry->allocateNodeId (true), 10000u);
    EXPECT_EQ (registry->allocateNodeId (false), 10001u);
    EXPECT_EQ (registry->allocateNodeId (true), 10002u) << "the raise applies only below 10000";

    // The counter now equals the highest assignable id, which is handed out once; after that the
    // counter is used up.
    registry->raiseNextNodeIdPast (NodeRegistry::maxAssignableNodeId - 1);
    EXPECT_EQ (registry->allocateNodeId (false), NodeRegistry::maxAssignableNodeId);

    // Once the counter is used up the lowest free id of the node's range is
    // handed out; the counter itself never wraps.
    ASSERT_TRUE (registry->addRecordOnlyNode (makeUnavailableInfo (100, "Gain")));
    // Free means that the registry does not hold the id. 101 was handed out earlier but never
    // registered, so it is offered, while 100 is now taken by a record.
    EXPECT_EQ (registry->allocateNodeId (false), 101u) << "ids used up";
    // With true the search starts at 10000, which was handed out above but likewise never
    // registered.
    EXPECT_EQ (registry->allocateNodeId (true), 10000u);

    // Adding one to this value in 32 bits would give 0. The counter stays one past the highest
    // assignable id instead, and that serves as its used-up state.
    registry->raiseNextNodeIdPast (0xffffffffu);
    EXPECT_EQ (registry->allocateNodeId (false), 101u);
    EXPECT_EQ (registry->getNextNodeId(), NodeRegistry::maxAssignableNodeId + 1);
}

//==============================================================================
// Retirement and cleanup

TEST_F (NodeRegistryTest, UnpinnedRetiredNodeIsDeletedAfterTheGraceTime)
{
    // The inner block drops the test's own pointer, which leaves the registry as the owner whose
    // release the weak pointer can show.
    std::weak_ptr<FakeAudioNode> watch;
    {
        auto node = addGain (100);
        watch = node;
    }

    bool wasActive = false;
    // Generation 0 stands for none on both arguments, so the node starts with a pin count of 0 and
    // waits on time alone.
    ASSERT_TRUE (registry->retireNodeForRemoval (100, 0, 0, wasActive));
    registry->eraseNodeInfo (100);
    EXPECT_EQ (registry->getRetiredNodePinCount (100), std::optional<int> (0));

    // The limit is inclusive: at 1999 ms the node stays, and one more millisecond, 2000 in total,
    // lets it go.
    clock.advance (1999);
    EXPECT_EQ (registry->cleanupRetiredNodes (false), 0);
    EXPECT_FALSE (watch.expired()) << "survives at 1999 ms";

    clock.advance (1);
    EXPECT_EQ (registry->cleanupRetiredNodes (false), 1);
    EXPECT_TRUE (watch.expired()) << "gone at 2000 ms";
    EXPECT_EQ (registry->getNumRetiredNodes(), 0);
    EXPECT_EQ (registry->cleanupRetiredNodes (false), 0);
}

TEST_F (NodeRegistryTest, ImmediateEligibilitySkipsTheGraceTimeButNotRunningAudio)
{
    // The temporary shared pointer from addGain dies at the end of this statement, so only a weak
    // reference remains in the test.
    std::weak_ptr<FakeAudioNode> watch = addGain (100);
    bool wasActive = false;
    ASSERT_TRUE (registry->retireNodeForRemoval (100, 0, 0, wasActive));

    // Replaces the wait for the grace time, as the clock is not moved in this test. It does not
    // override the argument that says audio is running.
    registry->makeRetiredNodesImmediatelyEligible();
    EXPECT_EQ (registry->cleanupRetiredNodes (true), 0) << "the audio callback is running";
    EXPECT_FALSE (watch.expired());
    EXPECT_EQ (registry->cleanupRetiredNodes (false), 1);
    EXPECT_TRUE (watch.expired());
}

TEST_F (NodeRegistryTest, RunningAudioDelaysDeletionUntilThirtySeconds)
{
    std::weak_ptr<FakeAudioNode> watch = addGain (100);
    bool wasActive = false;
    ASSERT_TRUE (registry->retireNodeForRemoval (100, 0, 0, wasActive));

    // This limit is exclusive, unlike the grace time: exactly 30000 ms is still too early while
    // audio runs, and 30001 ms is enough.
    clock.advance (30000);
    EXPECT_EQ (registry->cleanupRetiredNodes (true), 0);
    EXPECT_FALSE (watch.expired());

    clock.advance (1);
    EXPECT_EQ (registry->cleanupRetiredNodes (true), 1);
    EXPECT_TRUE (watch.expired());
}

TEST_F (NodeRegistryTest, RetireAllNodesKeepsRecordsAndDeletesLater)
{
    std::weak_ptr<FakeAudioNode> a = addGain (100);
    std::weak_ptr<FakeAudioNode> b = addGain (101);
    registry->setActiveOutputNode (101);

    {
        const NodeRegistry::Lock::ScopedLockType hold (graphLock);
        registry->retireAllNodes();
    }

    EXPECT_EQ (registry->getNumNodeObjects(), 0);
    EXPECT_EQ (registry->getNumNodes(), 2) << "records stay";
    // Retiring everything leaves the active output at 101, while retireNodeForRemoval would have
    // reset it to 0.
    EXPECT_EQ (registry->getActiveOutputNode(), 101u);
    EXPECT_EQ (registry->getNumRetiredNodes(), 2);

    clock.advance (2000);
    // The result counts the nodes let go in this pass, here both of them.
    EXPECT_EQ (registry->cleanupRetiredNodes (false), 2);
    EXPECT_TRUE (a.expired());
    EXPECT_TRUE (b.expired());
}

TEST_F (NodeRegistryTest, PinsDropWhenTheirGenerationsAreRetired)
{
    lumora::test::ScopedQuietLogSwitches quiet;
    lumora::test::CapturingLogger logger;
    // Declared after the logger it points to, so it is destroyed first and the logger is not gone
    // while still installed.
    lumora::test::ScopedCurrentLogger loggerScope (&logger);

    std::weak_ptr<FakeAudioNode> watch = addGain (100);
    bool wasActive = false;
    // Two different non-zero generations give two pins, and each must be released before the node
    // can go.
    ASSERT_TRUE (registry->retireNodeForRemoval (100, /*playing*/ 41, /*pending*/ 42, wasActive));
    EXPECT_EQ (registry->getRetiredNodePinCount (100), std::optional<int> (2));

    // Pinned: kept past the grace time and past 30 s, and reported once only.
    clock.advance (31000);
    for (int pass = 0; pass < 5; ++pass)
    {
        // Audio is not running and both time limits have passed, so the pins alone hold the node
        // here. The five passes run from 31.0 s to 31.4 s.
        EXPECT_EQ (registry->cleanupRetiredNodes (false), 0);
        clock.advance (100);
    }
    EXPECT_FALSE (watch.expired());

    const auto warnings = logger.getLines();
    int stillReferenced = 0;
    // The text must name 31.0 s, so the report comes from the first pass; a repeat with a later
    // time would not match this filter.
    for (const auto& line : warnings)
        if (line.contains ("Retired node still referenced after 31.0s") && line.contains ("(refs=2)")
            && line.contains ("[WARN]") && line.contains ("[NodeRegistry]"))
            ++stillReferenced;
    EXPECT_EQ (stillReferenced, 1) << warnings.joinIntoString ("\n");

    registry->releaseGenerationPins (41);
    EXPECT_EQ (registry->getRetiredNodePinCount (100), std::optional<int> (1));
    EXPECT_EQ (registry->cleanupRetiredNodes (false), 0);

    // Each generation counts once, so a repeated release must not take away the pin that belongs
    // to 42.
    registry->releaseGenerationPins (41); // twice: nothing more
    EXPECT_EQ (registry->getRetiredNodePinCount (100), std::optional<int> (1));

    registry->releaseGenerationPins (42);
    EXPECT_EQ (registry->getRetiredNodePinCount (100), std::optional<int> (0));
    // The grace time ran out long ago, so the first pass after the last pin drops deletes the node
    // without any further wait.
    EXPECT_EQ (registry->cleanupRetiredNodes (false), 1);
    EXPECT_TRUE (watch.expired());
}

TEST_F (NodeRegistryTest, ReleasedPinFollowsTheGraceTimeOfItsRemoval)
{
    std::weak_ptr<FakeAudioNode> watch = addGain (100);
    bool wasActive = false;
    ASSERT_TRUE (registry->retireNodeForRemoval (100, 9, 0, wasActive));
    EXPECT_EQ (registry->getRetiredNodePinCount (100), std::optional<int> (1));

    // The time counts from the retirement and not from the release of the pin: 500 ms plus the
    // 1500 ms below reach 2000 ms, though the pin has been gone for only 1500 ms.
    clock.advance (500);
    registry->releaseGenerationPins (9);
    EXPECT_EQ (registry->cleanupRetiredNodes (false), 0) << "still inside the grace time";

    clock.advance (1500);
    EXPECT_EQ (registry->cleanupRetiredNodes (false), 1);
    EXPECT_TRUE (watch.expired());
}

TEST_F (NodeRegistryTest, AGenerationRetiredBeforeTheRemovalPinsNothing)
{
    // The registry must remember this release. Otherwise the retirement below would pin the node
    // to generation 5, whose release has already been reported, and nothing later in this test
    // would drop that pin.
    registry->releaseGenerationPins (5);

    std::weak_ptr<FakeAudioNode> watch = addGain (100);
    bool wasActive = false;
    ASSERT_TRUE (registry->retireNodeForRemoval (100, 5, 6, wasActive));
    EXPECT_EQ (registry->getRetiredNodePinCount (100), std::optional<int> (1)) << "only generation 6 can still use it";

    registry->releaseGenerationPins (6);
    clock.advance (2000);
    EXPECT_EQ (registry->cleanupRetiredNodes (false), 1);
    EXPECT_TRUE (watch.expired());
}

TEST_F (NodeRegistryTest, DestroyingTheRegistryReleasesPinnedNodes)
{
    std::weak_ptr<FakeAudioNode> watch = addGain (100);
    bool wasActive = false;
    // Leaves two pins that are never released, so only the destruction of the registry can free
    // the node.
    ASSERT_TRUE (registry->retireNodeForRemoval (100, 3, 4, wasActive));

    registry.reset();
    EXPECT_TRUE (watch.expired());
}

TEST_F (NodeRegistryTest, RetiredNodeHeldElsewhereOutlivesTheCleanup)
{
    auto holder = addGain (100);
    bool wasActive = false;
    ASSERT_TRUE (registry->retireNodeForRemoval (100, 0, 0, wasActive));

    clock.advance (2000);
    // The result counts entries that the registry dropped, not objects destroyed: it is 1 although
    // the holder still owns the node.
    EXPECT_EQ (registry->cleanupRetiredNodes (false), 1);
    EXPECT_EQ (holder.use_count(), 1) << "the registry let go of its reference only";
}

//==============================================================================
// Cores

namespace
{
// Two distinct types with the same shape, so getOrCreateCore has to tell cores apart by type. Both
// can be built from a node id alone.
struct IdCore : lumora::test::TestCore
{
    explicit IdCore (uint32_t id) : TestCore ("Id", 2, -1, id) {}
};

struct OtherCore : lumora::test::TestCore
{
    explicit OtherCore (uint32_t id) : TestCore ("Other", 2, -1, id) {}
};

// Stands in for the source of cores in the current generation, which the registry does not store
// itself. It hands out a copy of its list and counts how often it was asked.
struct FakeGenerationCores : lumora::IGenerationCoreSource
{
    std::vector<std::pair<NodeID, std::shared_ptr<LumoraProcessingCore>>> snapshotCurrentGenerationCores() const override
    {
        ++calls;
        return cores;
    }

    std::vector<std::pair<NodeID, std::shared_ptr<LumoraProcessingCore>>> cores;
    // Mutable because the snapshot method is const but still has to count its calls.
    mutable int calls = 0;
};
} // namespace

TEST_F (NodeRegistryTest, GetOrCreateCoreReusesACoreOfTheRequestedType)
{
    auto first = registry->getOrCreateCore<IdCore> (100);
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first->getNodeId(), 100u);
    // The same id and type give back the same object, not a fresh one.
    EXPECT_EQ (registry->getOrCreateCore<IdCore> (100), first);

    auto other = registry->getOrCreateCore<OtherCore> (100);
    EXPECT_NE (other, nullptr);
    EXPECT_EQ (registry->getCore (100), other) << "a core of another type is replaced";

    registry->clearAllCores();
    EXPECT_EQ (registry->getCore (100), nullptr);
}

TEST_F (NodeRegistryTest, BridgesAreDisconnectedForStoredAndCurrentGenerationCores)
{
    auto node = addGain (100);
    // A raw pointer into the node's adapter; the local node handle keeps it valid while the cores
    // are wired to it.
    auto* source = &node->getParameterAdapter()->valueTreeState;

    auto stored = registry->getOrCreateCore<IdCore> (100);
    auto storedOther = registry->getOrCreateCore<IdCore> (101);
    // Shares id 100 with a stored core but is never given to the registry, so only a generation
    // source can lead to it.
    auto current = std::make_shared<IdCore> (100);

    for (auto* core : { stored.get(), storedOther.get(), current.get() })
    {
        core->wireSourceParameters (source);
        ASSERT_TRUE (core->isSourceWiringActive());
    }

    // Works on one id: 100 loses its wiring while 101 keeps it, and the core itself remains
    // stored.
    registry->disconnectCoreAtomicBridge (100);
    EXPECT_FALSE (stored->isSourceWiringActive());
    EXPECT_TRUE (storedOther->isSourceWiringActive());
    EXPECT_EQ (registry->getCore (100), stored) << "the core stays";
    registry->disconnectCoreAtomicBridge (555); // no core: nothing

    // Without a generation source only the stored cores are reached.
    stored->wireSourceParameters (source);
    registry->disconnectAllAtomicBridges();
    EXPECT_FALSE (stored->isSourceWiringActive());
    EXPECT_FALSE (storedOther->isSourceWiringActive());
    EXPECT_TRUE (current->isSourceWiringActive());

    FakeGenerationCores generation;
    generation.cores.emplace_back (100, current);
    // A null core in the snapshot has to be skipped without harm.
    generation.cores.emplace_back (102, nullptr);
    registry->setGenerationCoreSource (&generation);
    registry->disconnectAllAtomicBridges();
    // One disconnect of everything takes exactly one snapshot.
    EXPECT_EQ (generation.calls, 1);
    EXPECT_FALSE (current->isSourceWiringActive());
    // The registry belongs to the fixture and outlives this local source, so the pointer is
    // cleared before the source is destroyed.
    registry->setGenerationCoreSource (nullptr);
}

//==============================================================================
// Locking on the message thread

TEST_F (NodeRegistryTest, MessageThreadNeverWaitsForABusyGraphLock)
{
    // The checks below hold for the message thread only, so the test stops here if it runs on
    // another one.
    ASSERT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
    addGain (100);
    auto input = std::make_shared<LumoraNodes::LumoraInputNode> (1);
    ASSERT_TRUE (registry->registerNode (input, makeInfo (1, "Input")));

    {
        LockHolderThread holder (graphLock);
        // An empty list here means that the lock was busy, not that the graph is empty. Callers on
        // the message thread cannot tell the two apart from the result and must be able to try
        // again.
        EXPECT_TRUE (registry->getAllNodeIds().isEmpty());
        EXPECT_TRUE (registry->getConnectionNodeIds().isEmpty());
        EXPECT_EQ (registry->findInputNode(), nullptr);
        EXPECT_EQ (registry->tryGetNodeHandle (100), nullptr);
        // Reports false when it could not get the lock; the same call succeeds once the holder is
        // gone.
        EXPECT_FALSE (registry->tryRestoreProcessedModeBypass());
    }

    EXPECT_EQ (registry->getAllNodeIds(), (juce::Array<NodeID> { 1, 100 }));
    EXPECT_EQ (registry->findInputNode(), input.get());
    EXPECT_NE (registry->tryGetNodeHandle (100), nullptr);
    EXPECT_TRUE (registry->tryRestoreProcessedModeBypass());

    // A message thread that holds the lock itself gets full answers.
    const NodeRegistry::Lock::ScopedLockType hold (graphLock);
    // The thread already owns the lock, and the registry can take it again on the same thread, so
    // both nodes are listed.
    EXPECT_EQ (registry->getAllNodeIds().size(), 2);
}

TEST_F (NodeRegistryTest, OtherThreadsWaitForTheGraphLock)
{
    addGain (100);
    std::atomic<bool> done { false };
    juce::Array<NodeID> seen;

    // Zero means that the reader has not published its thread id yet; the loop below spins until
    // it has.
    std::atomic<pid_t> readerId { 0 };
    std::thread reader;
    {
        const NodeRegistry::Lock::ScopedLockType hold (graphLock);
        reader = std::thread ([&]
                              {
                                  readerId = lumora::test::currentThreadId();
                                  seen = registry->getAllNodeIds();
                                  done.store (true);
                              });

        while (readerId == 0)
            std::this_thread::yield();

        // Waits until the system shows the reader as blocked, with the done flag as a way out, so
        // the test does not depend on a fixed sleep.
        EXPECT_TRUE (lumora::test::waitUntilThreadBlocks (readerId, [&] { return done.load(); }))
            << "the worker waits while the lock is held";
        EXPECT_FALSE (done.load());
    }

    // Joined after the lock's scope has closed: the reader needs the lock to finish, so joining
    // inside would deadlock. The join also makes it safe to read the plain array afterwards.
    reader.join();
    EXPECT_EQ (seen, (juce::Array<NodeID> { 100 }));
}

TEST_F (NodeRegistryTest, ReadersOnAnotherThreadSeeConsistentNodesWhileTheGraphIsEdited)
{
    // Annotation nodes: their last reference may drop on the reader thread.
    std::atomic<bool> stop { false };
    std::atomic<int> mismatches { 0 };
    std::atomic<int> reads { 0 };

    std::thread reader ([&]
                        {
                            while (! stop.load())
                            {
                                // An id from this list may be removed before the lookups run, so
                                // null is an acceptable answer. Only a node that reports a
                                // different id counts as a mismatch.
                                for (const auto id : registry->getAllNodeIds())
                                {
                                    if (auto node = registry->getNodeHandle (id); node != nullptr && node->getNodeId() != id)
                                        ++mismatches;

                                    if (auto node = registry->tryGetNodeHandle (id); node != nullptr && node->getNodeId() != id)
                                        ++mismatches;

                                    (void) registry->hasConnectionNode (id);
                                    (void) registry->getNodeInfoCopy (id);
                                }

                                ++reads;
                            }
                        });

    for (NodeID id = 10000; id < 10300; ++id)
    {
        auto info = makeInfo (id, "StickyNote");
        info.isVisualNode = true;
        ASSERT_TRUE (registry->registerNode (std::make_shared<LumoraNodes::LumoraVisualNode> (id, "Note"), info));

        // The first match is 10002, so id - 1 was always registered in the turn before. From 10002
        // to 10299 there are 100 matches, which remove 10001, 10004 and so on up to 10298.
        if (id % 3 == 0)
        {
            bool wasActive = false;
            registry->markNodeBeingRemoved (id - 1);
            // Uses the id as a generation number, which gives each removal a pin of its own that
            // is released two calls later.
            registry->retireNodeForRemoval (id - 1, id, 0, wasActive);
            registry->eraseNodeInfo (id - 1);
            registry->releaseGenerationPins (id);
            // The manual clock stands still here, so without this call the grace time would never
            // pass and retired nodes would pile up.
            registry->makeRetiredNodesImmediatelyEligible();
            registry->cleanupRetiredNodes (false);
        }
    }

    // Makes sure the reader completed at least three passes, even if the edits finished before it
    // got going.
    while (reads.load() < 3)
        std::this_thread::yield();

    stop.store (true);
    reader.join();

    EXPECT_EQ (mismatches.load(), 0);
    // 300 nodes were added and 100 removed.
    EXPECT_EQ (registry->getNumNodes(), 200);
    // Holds even if the reader still had a handle during a cleanup, since the registry drops its
    // own reference whoever else owns the node.
    EXPECT_EQ (registry->getNumRetiredNodes(), 0);
}

TEST_F (NodeRegistryTest, ParameterNotificationFlagAnnouncesOneAtATime)
{
    EXPECT_TRUE (registry->beginParameterNotification());
    // A refused begin takes nothing, so the two begins are matched by a single end.
    EXPECT_FALSE (registry->beginParameterNotification()) << "folded into the running announcement";
    registry->endParameterNotification();
    // After the end the flag is free again and the next announcement can start.
    EXPECT_TRUE (registry->beginParameterNotification());
    registry->endParameterNotification();
}
} // namespace

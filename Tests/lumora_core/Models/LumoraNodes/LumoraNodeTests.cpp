/*
 * Exercises a node's properties, its change notifications, its saved state and the storage form of
 * its free-form custom data. A setter compares and stores the value under the property lock,
 * releases the lock and then calls the listeners in the order they were added; recording listeners
 * turn those calls into a list of event names to compare. State travels through saveState into a
 * value tree and back through loadState, in which custom data objects and arrays are packed as
 * prefixed JSON text. Further tests cover listener lists edited during a call, trees passed
 * through JSON and XML, and threads that write and read at once. Listeners are registered by
 * pointer, so tests remove them before they go out of scope.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/LumoraNode.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/ValueTreeJson.h"
#include "lumora_core/utils/ValueTreeStorage.h"

#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

using LumoraNodes::LumoraNode;

namespace
{
using NodeType = LumoraNode::NodeType;

// Marks a stored string as encoded JSON. Text without it is read back as plain text, even if it
// would parse.
const juce::String kPrefix ("__lumora_custom_json__:");

/** Records every notification as "<event>" in arrival order. */
struct RecordingListener : LumoraNode::Listener
{
    std::vector<std::string> events;
    std::vector<LumoraNode*> senders;

    void nodePositionChanged (LumoraNode* n) override { record ("position", n); }
    void nodeSizeChanged (LumoraNode* n) override { record ("size", n); }
    void nodeSelectionChanged (LumoraNode* n) override { record ("selection", n); }
    void nodeDisplayNameChanged (LumoraNode* n) override { record ("name", n); }
    void nodeCustomDataChanged (LumoraNode* n) override { record ("customData", n); }
    void nodeZOrderChanged (LumoraNode* n) override { record ("zOrder", n); }

    // Both vectors grow together, so senders[i] is the node that sent events[i].
    void record (const char* event, LumoraNode* node)
    {
        events.emplace_back (event);
        senders.push_back (node);
    }
};

/** An object of another kind than juce::DynamicObject. */
struct OpaqueObject : juce::ReferenceCountedObject
{
};

juce::var makeObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* object = new juce::DynamicObject();
    // The var takes a reference to the new object at once and so owns it while the properties are
    // filled in and after the return.
    juce::var result (object);

    for (const auto& [name, value] : properties)
        object->setProperty (name, value);

    return result;
}

juce::var makeArray (std::initializer_list<juce::var> values)
{
    return juce::var (juce::Array<juce::var> (values));
}

// Builds a tree with just the given properties, which lets a test leave some out. The type name
// has to match exactly, because loadState refuses other types.
juce::ValueTree nodeTree (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    juce::ValueTree tree ("LumoraNode");

    for (const auto& [name, value] : properties)
        tree.setProperty (name, value, nullptr);

    return tree;
}

/** Whether a thread other than the caller could take the node's property lock. */
bool propertyLockIsFree (const LumoraNode& node)
{
    bool free = false;

    // The lock is recursive, so a try on the calling thread would succeed even while that thread
    // holds it. A second thread gives the real answer.
    std::thread other ([&]
    {
        free = node.getPropertyLock().tryEnter();

        // The lock has to be released by the thread that took it, hence inside the lambda.
        if (free)
            node.getPropertyLock().exit();
    });

    // Joining before the read makes the plain bool sufficient, as the two threads do not access it
    // at the same time.
    other.join();
    return free;
}

/** A listener that checks, at every notification, that the property lock has been released. */
struct LockProbeListener : LumoraNode::Listener
{
    int calls = 0;
    int callsWithLockFree = 0;

    // Calls are counted apart from successful probes, so a test can tell notifications with a free
    // lock from notifications that never came.
    void probe (LumoraNode* node)
    {
        ++calls;

        if (propertyLockIsFree (*node))
            ++callsWithLockFree;
    }

    void nodePositionChanged (LumoraNode* n) override { probe (n); }
    void nodeSizeChanged (LumoraNode* n) override { probe (n); }
    void nodeSelectionChanged (LumoraNode* n) override { probe (n); }
    void nodeDisplayNameChanged (LumoraNode* n) override { probe (n); }
    void nodeCustomDataChanged (LumoraNode* n) override { probe (n); }
    void nodeZOrderChanged (LumoraNode* n) override { probe (n); }
};

/** Counts calls of the whole-value custom-data setter. */
struct CountingNode : LumoraNode
{
    CountingNode() : LumoraNode (3, NodeType::Visual, "Counting") {}

    using LumoraNode::setCustomData;

    // An override of this overload alone would hide the base class's setCustomData (key, value),
    // which is why the using-declaration above brings it back into scope. The call is passed on to
    // the base class, which stores the data and notifies.
    void setCustomData (const juce::var& data) override
    {
        ++wholeValueSets;
        LumoraNode::setCustomData (data);
    }

    int wholeValueSets = 0;
};

// Gives each test a fresh node with a recorder attached. TearDown detaches the recorder while both
// objects are still alive, as the node was handed its bare address.
struct ListenerFixture : ::testing::Test
{
    LumoraNode node { 42, NodeType::Audio, "Gain" };
    RecordingListener listener;

    void SetUp() override { node.addListener (&listener); }
    void TearDown() override { node.removeListener (&listener); }
};
} // namespace

//==============================================================================
TEST (LumoraNode, NewNodeHasItsDefaults)
{
    // Being const, the node also shows that the getters and the property lock can be used on a
    // const node.
    const LumoraNode node (7, NodeType::Visual, "Note");

    EXPECT_EQ (node.getNodeId(), 7u);
    EXPECT_EQ (node.getNodeType(), NodeType::Visual);
    EXPECT_EQ (node.getDisplayName(), "Note");
    EXPECT_EQ (node.getPosition(), juce::Point<double> (0.0, 0.0));
    EXPECT_EQ (node.getSize(), juce::Point<double> (120.0, 80.0));
    EXPECT_EQ (node.getBounds(), juce::Rectangle<double> (0.0, 0.0, 120.0, 80.0));
    EXPECT_EQ (node.getPreferredSize(), juce::Point<int> (120, 80));
    EXPECT_FALSE (node.isSelected());
    EXPECT_EQ (node.getZOrder(), 0);
    EXPECT_FALSE (node.isDragging());

    const auto data = node.getCustomData();
    // Custom data begins as an empty object and not as void, so a new node can take keyed values
    // straight away.
    ASSERT_NE (data.getDynamicObject(), nullptr);
    EXPECT_TRUE (data.getDynamicObject()->getProperties().isEmpty());

    // With priority inheritance a thread that holds the lock is raised to the priority of a more
    // urgent thread waiting for it, which limits how long that thread can be kept waiting.
    EXPECT_TRUE (node.getPropertyLock().isPriorityInheriting());
}

TEST (LumoraNode, CreationStampsAreConsecutiveAndNeverShared)
{
    const LumoraNode first (1, NodeType::Audio, "A");
    const LumoraNode second (1, NodeType::Audio, "A");

    EXPECT_GE (first.getCreationStamp(), 1u);
    // Identity comes from the stamp and not from the id: both nodes have the same id, type and
    // name, yet their stamps differ by one.
    EXPECT_EQ (second.getCreationStamp(), first.getCreationStamp() + 1);

    constexpr int threadCount = 4;
    constexpr int perThread = 2000;
    std::vector<std::vector<std::uint64_t>> drawn (threadCount);
    std::vector<std::thread> threads;

    // Each thread appends to a vector of its own, so the stamp counter is the one thing the
    // threads share.
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back ([&drawn, t]
        {
            for (int i = 0; i < perThread; ++i)
                drawn[(size_t) t].push_back (LumoraNode::allocateCreationStamp());
        });

    for (auto& thread : threads)
        thread.join();

    std::set<std::uint64_t> unique;

    for (const auto& stamps : drawn)
        unique.insert (stamps.begin(), stamps.end());

    // Two threads drawing the same stamp would leave fewer than 4 * 2000 = 8000 entries in the
    // set.
    EXPECT_EQ (unique.size(), (size_t) threadCount * perThread);
    // Even the smallest stamp drawn by the threads is above the earlier ones: the counter does not
    // go back.
    EXPECT_GT (*unique.begin(), second.getCreationStamp());
}

TEST (LumoraNode, PreferredSizeRoundsHalvesToEvenAndStaysInRange)
{
    struct Case
    {
        double width, height;
        int expectedWidth, expectedHeight;
    };

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int maxInt = std::numeric_limits<int>::max();
    const int minInt = std::numeric_limits<int>::min();

    // Halves go to the even neighbour: 120.5 becomes 120 but 121.5 becomes 122, and -2.5 becomes
    // -2 but -3.5 becomes -4. Values beyond the int range stop at its limits and NaN gives 0. A
    // plain cast would be undefined behaviour for those, so the range has to be checked before
    // converting.
    const Case cases[] = {
        { 120.5, 80.5, 120, 80 },
        { 121.5, 2.5, 122, 2 },
        { 10.4, 10.6, 10, 11 },
        { -2.5, -3.5, -2, -4 },
        { 1.0e12, -1.0e12, maxInt, minInt },
        { nan, 7.0, 0, 7 },
    };

    for (const auto& c : cases)
    {
        LumoraNode node (1, NodeType::Audio, "A");
        node.setSize ({ c.width, c.height });
        EXPECT_EQ (node.getPreferredSize(), juce::Point<int> (c.expectedWidth, c.expectedHeight))
            << "size " << c.width << " x " << c.height;
    }
}

//==============================================================================
TEST_F (ListenerFixture, EachSetterNotifiesOnlyForANewValue)
{
    struct Case
    {
        const char* expectedEvent;
        std::function<void (LumoraNode&)> change;
    };

    // The cases run in order on one node. The second name is therefore compared with the "Gain 2"
    // left by the first, and a comparison that ignored case would send no event.
    const std::vector<Case> cases {
        { "name", [] (LumoraNode& n) { n.setDisplayName ("Gain 2"); } },
        { "name", [] (LumoraNode& n) { n.setDisplayName ("gain 2"); } }, // case-sensitive
        { "position", [] (LumoraNode& n) { n.setPosition ({ 10.0, -5.0 }); } },
        { "size", [] (LumoraNode& n) { n.setSize ({ 200.0, 90.0 }); } },
        { "selection", [] (LumoraNode& n) { n.setSelected (true); } },
        { "zOrder", [] (LumoraNode& n) { n.setZOrder (-3); } },
    };

    for (const auto& c : cases)
    {
        listener.events.clear();
        c.change (node);
        c.change (node); // the same value again notifies nobody

        // One event after two identical calls proves both halves of the rule: the first call
        // notified and the repeat did not.
        ASSERT_EQ (listener.events, std::vector<std::string> { c.expectedEvent });
        EXPECT_EQ (listener.senders.back(), &node);
    }

    EXPECT_EQ (node.getDisplayName(), "gain 2");
    EXPECT_EQ (node.getPosition(), juce::Point<double> (10.0, -5.0));
    EXPECT_EQ (node.getSize(), juce::Point<double> (200.0, 90.0));
    EXPECT_TRUE (node.isSelected());
    EXPECT_EQ (node.getZOrder(), -3);

    listener.events.clear();
    // Dragging is a plain flag without a notification, so code that needs to react to it has to
    // ask for it.
    node.setDragging (true);
    EXPECT_TRUE (node.isDragging());
    node.setDragging (false);
    EXPECT_FALSE (node.isDragging());
    EXPECT_TRUE (listener.events.empty());
}

TEST_F (ListenerFixture, SetBoundsNotifiesTheChangedPartsPositionFirst)
{
    // The size given here is the default of 120 x 80, so the position is the one part that
    // differs.
    node.setBounds ({ 5.0, 6.0, 120.0, 80.0 });
    EXPECT_EQ (listener.events, std::vector<std::string> { "position" });

    listener.events.clear();
    // A change of the width alone counts as a change of size and gives one event.
    node.setBounds ({ 5.0, 6.0, 300.0, 80.0 });
    EXPECT_EQ (listener.events, std::vector<std::string> { "size" });

    listener.events.clear();
    node.setBounds ({ 1.0, 2.0, 3.0, 4.0 });
    EXPECT_EQ (listener.events, (std::vector<std::string> { "position", "size" }));
    EXPECT_EQ (node.getBounds(), juce::Rectangle<double> (1.0, 2.0, 3.0, 4.0));

    listener.events.clear();
    node.setBounds ({ 1.0, 2.0, 3.0, 4.0 });
    EXPECT_TRUE (listener.events.empty());
}

// A listener called with the lock held could deadlock as soon as it waited for another thread that
// needs the same node. The test therefore goes through the setters and loadState and probes the
// lock from a second thread at each notification.
TEST (LumoraNode, NotificationsAreSentAfterThePropertyLockIsReleased)
{
    LumoraNode node (1, NodeType::Audio, "A");
    LockProbeListener probe;
    node.addListener (&probe);

    node.setDisplayName ("B");
    node.setPosition ({ 1.0, 1.0 });
    node.setSize ({ 2.0, 2.0 });
    node.setBounds ({ 3.0, 3.0, 4.0, 4.0 });
    node.setCustomData (juce::var (5));
    node.setCustomData ("key", 1);
    node.loadState (node.saveState());

    // Name, position and size give 3, setBounds changes both parts and gives 2, the two custom
    // data writes give 2, and loadState sends its fixed 6: 13 together.
    EXPECT_EQ (probe.calls, 13);
    EXPECT_EQ (probe.callsWithLockFree, probe.calls);
    node.removeListener (&probe);
}

TEST (LumoraNode, PropertyLockIsRecursiveForItsHolder)
{
    LumoraNode node (1, NodeType::Audio, "A");
    // Held to the end of the test, so the calls below have to enter a lock that this thread
    // already owns. A lock that is not recursive would hang here.
    const LumoraNode::PropertyLock::ScopedLockType hold (node.getPropertyLock());

    node.setBounds ({ 1.0, 2.0, 3.0, 4.0 }); // takes the lock again on the same thread
    EXPECT_EQ (node.saveState().getProperty ("width"), juce::var (3.0));
    // The inner calls have left the lock again, but the outer hold still counts: another thread
    // cannot get in.
    EXPECT_FALSE (propertyLockIsFree (node));
}

//==============================================================================
TEST (LumoraNode, ListenersAreCalledInOrderAddedOnceEach)
{
    LumoraNode node (1, NodeType::Audio, "A");
    std::vector<int> order;

    struct OrderListener : LumoraNode::Listener
    {
        OrderListener (std::vector<int>& o, int i) : log (o), index (i) {}
        void nodeZOrderChanged (LumoraNode*) override { log.push_back (index); }
        std::vector<int>& log;
        int index;
    };

    // The numbers differ from the order of adding, so the result 2, 1, 3 can come just from the
    // order in which the listeners were added, with the repeated one keeping its first place.
    OrderListener a (order, 1), b (order, 2), c (order, 3);
    node.addListener (&b);
    node.addListener (&a);
    node.addListener (&b); // already present: ignored
    node.addListener (&c);

    node.setZOrder (4);
    EXPECT_EQ (order, (std::vector<int> { 2, 1, 3 }));

    node.removeListener (&a);
    order.clear();
    node.setZOrder (5);
    EXPECT_EQ (order, (std::vector<int> { 2, 3 }));

    // The listeners are declared after the node and destroyed before it, so they are detached
    // first to leave no stale pointers in its list.
    node.removeListener (&b);
    node.removeListener (&c);
}

TEST (LumoraNode, RemovingAnAbsentListenerDoesNothing)
{
    LumoraNode node (1, NodeType::Audio, "A");
    RecordingListener added, neverAdded;

    node.removeListener (&neverAdded); // before the list exists
    node.addListener (&added);
    node.removeListener (&neverAdded); // with the list in place

    node.setSelected (true);
    EXPECT_EQ (added.events, std::vector<std::string> { "selection" });
    EXPECT_TRUE (neverAdded.events.empty());
    node.removeListener (&added);
}

TEST (LumoraNode, NullListenerIsRefusedWithAFailedAssertion)
{
    LumoraNode node (1, NodeType::Audio, "A");
    // The counter may already hold failures from earlier tests, so the check compares the
    // difference and not the total.
    const int assertionsBefore = lumora::logging::getFailedAssertionCount();

    node.addListener (nullptr);

    EXPECT_EQ (lumora::logging::getFailedAssertionCount(), assertionsBefore + 1);
    node.setSelected (true); // nothing to call, nothing to crash
    EXPECT_TRUE (node.isSelected());
}

TEST (LumoraNode, ListenerMayRemoveItselfAndNodeMayListenToItself)
{
    struct SelfListeningNode : LumoraNode, LumoraNode::Listener
    {
        // Registering in the constructor and removing in the destructor is balanced here: the
        // destructor body runs while the LumoraNode base, which holds the list, is still intact.
        SelfListeningNode() : LumoraNode (10000, NodeType::Visual, "Note") { addListener (this); }
        ~SelfListeningNode() override { removeListener (this); }
        void nodePositionChanged (LumoraNode* n) override { seen.push_back (n); }
        std::vector<LumoraNode*> seen;
    };

    struct OneShotListener : LumoraNode::Listener
    {
        void nodePositionChanged (LumoraNode* n) override
        {
            ++calls;
            // Shortens the list while the node is walking through it. The listener added after
            // this one must still get its turn, which the two events recorded by the last listener
            // confirm.
            n->removeListener (this);
        }

        int calls = 0;
    };

    SelfListeningNode node;
    OneShotListener oneShot;
    RecordingListener after;
    node.addListener (&oneShot);
    node.addListener (&after);

    node.setPosition ({ 1.0, 0.0 });
    node.setPosition ({ 2.0, 0.0 });

    EXPECT_EQ (oneShot.calls, 1);
    EXPECT_EQ (after.events, (std::vector<std::string> { "position", "position" }));
    EXPECT_EQ (node.seen, (std::vector<LumoraNode*> { &node, &node }));
    node.removeListener (&after);
}

TEST (LumoraNode, ListenersChangedDuringACallFollowListenerListRules)
{
    LumoraNode node (1, NodeType::Audio, "A");
    RecordingListener removedLater, addedDuringCall, last;

    struct EditingListener : LumoraNode::Listener
    {
        LumoraNode::Listener* toRemove = nullptr;
        LumoraNode::Listener* toAdd = nullptr;
        int calls = 0;

        void nodeSizeChanged (LumoraNode* n) override
        {
            ++calls;
            // On the second notification both edits have no effect, since one listener is already
            // gone and the other is already in the list.
            n->removeListener (toRemove);
            n->addListener (toAdd);
        }
    };

    EditingListener editor;
    editor.toRemove = &removedLater;
    editor.toAdd = &addedDuringCall;

    node.addListener (&editor);
    node.addListener (&removedLater);
    node.addListener (&last);

    node.setSize ({ 1.0, 1.0 });
    EXPECT_EQ (editor.calls, 1);
    EXPECT_TRUE (removedLater.events.empty());    // removed before its turn: skipped
    EXPECT_TRUE (addedDuringCall.events.empty()); // added during the call: not yet
    EXPECT_EQ (last.events.size(), 1u);

    // The listener added during the first call takes part from the next notification on, so it
    // records one event while the last one has two.
    node.setSize ({ 2.0, 2.0 });
    EXPECT_EQ (addedDuringCall.events, std::vector<std::string> { "size" });
    EXPECT_EQ (last.events.size(), 2u);

    node.removeListener (&editor);
    node.removeListener (&last);
    node.removeListener (&addedDuringCall);
}

TEST (LumoraNode, ListenerThatDeletesTheNodeEndsTheCall)
{
    struct Deleter : LumoraNode::Listener
    {
        std::unique_ptr<LumoraNode> owned;
        // Destroys the node while its own setter is still running. After this returns, the setter
        // must not touch a member or go on to the next listener.
        void nodeZOrderChanged (LumoraNode*) override { owned.reset(); }
    };

    Deleter deleter;
    RecordingListener later;
    deleter.owned = std::make_unique<LumoraNode> (1, NodeType::Audio, "A");
    // The plain pointer lets the test make the call after which the owner is empty. It dangles
    // from then on and is not used again.
    auto* node = deleter.owned.get();
    node->addListener (&deleter);
    node->addListener (&later);

    // The deleting listener comes first in the list, so an event in the second recorder would mean
    // that the walk continued over a destroyed node.
    node->setZOrder (1);

    EXPECT_EQ (deleter.owned, nullptr);
    EXPECT_TRUE (later.events.empty());
}

//==============================================================================
TEST (LumoraNode, SaveStateWritesFourteenPropertiesInOrder)
{
    LumoraNode node (42, NodeType::Visual, "Sticky");
    node.setBounds ({ 12.5, -4.0, 250.0, 90.0 });
    node.setSelected (true);
    node.setZOrder (-2);
    node.setCustomData ("colour", "yellow");

    const auto tree = node.saveState();
    ASSERT_TRUE (tree.hasType ("LumoraNode"));

    // The layout is written twice, under positionX to sizeY and again under x to height, and
    // loadState accepts either set. The type is stored as a number, 1 for Visual, so renumbering
    // the enum would change the meaning of saved states.
    const std::vector<std::pair<const char*, juce::var>> expected {
        { "nodeId", 42 },      { "nodeType", 1 },   { "displayName", "Sticky" }, { "positionX", 12.5 },
        { "positionY", -4.0 }, { "sizeX", 250.0 },  { "sizeY", 90.0 },           { "selected", true },
        { "zOrder", -2 },      { "x", 12.5 },       { "y", -4.0 },               { "width", 250.0 },
        { "height", 90.0 },
    };

    // Thirteen plain properties from the table plus customData, which is checked separately below
    // because its text has to be decoded first.
    ASSERT_EQ (tree.getNumProperties(), 14);

    for (int i = 0; i < (int) expected.size(); ++i)
    {
        const auto name = tree.getPropertyName (i);
        EXPECT_EQ (name.toString(), juce::String (expected[(size_t) i].first)) << "at " << i;
        EXPECT_EQ (tree[name], expected[(size_t) i].second) << name.toString();
    }

    // Comparison of juce::var values converts between types, so 42 and 42.0 count as equal. The
    // stored types therefore need checks of their own.
    EXPECT_TRUE (tree["nodeId"].isInt());
    EXPECT_TRUE (tree["positionX"].isDouble());
    EXPECT_TRUE (tree["selected"].isBool());
    EXPECT_TRUE (tree["zOrder"].isInt());

    EXPECT_EQ (tree.getPropertyName (13).toString(), "customData");
    const auto stored = tree["customData"].toString();
    EXPECT_TRUE (stored.startsWith (kPrefix)) << stored;

    const auto decoded = LumoraNode::deserializeCustomDataFromStorage (tree["customData"]);
    EXPECT_EQ (decoded["colour"], juce::var ("yellow"));

    EXPECT_EQ (tree.getNumChildren(), 0);
}

TEST (LumoraNode, StateRoundTripsIntoAnotherNodeThatKeepsItsIdentity)
{
    LumoraNode source (5, NodeType::Visual, "Source");
    source.setBounds ({ 100.0, 200.0, 150.0, 60.0 });
    source.setSelected (true);
    source.setZOrder (9);
    source.setCustomData (makeObject ({ { "list", makeArray ({ 1, 2, 3 }) }, { "text", "hi" } }));

    // The id and the type differ from the source, so taking either from the tree would show. Both
    // are fixed when a node is created, and loadState leaves them alone.
    LumoraNode target (77, NodeType::Audio, "Target");
    ASSERT_TRUE (target.loadState (source.saveState()));

    EXPECT_EQ (target.getNodeId(), 77u);
    EXPECT_EQ (target.getNodeType(), NodeType::Audio);
    EXPECT_EQ (target.getDisplayName(), "Source");
    EXPECT_EQ (target.getBounds(), juce::Rectangle<double> (100.0, 200.0, 150.0, 60.0));
    EXPECT_TRUE (target.isSelected());
    EXPECT_EQ (target.getZOrder(), 9);
    EXPECT_EQ (target.getCustomData ("text"), juce::var ("hi"));
    ASSERT_TRUE (target.getCustomData ("list").isArray());
    EXPECT_EQ (target.getCustomData ("list").size(), 3);

    // The loaded data is the node's own, not shared with the source.
    source.setCustomData ("text", "changed");
    // Custom data is saved as text and parsed on loading, so the target holds newly built objects
    // that later writes to the source cannot reach.
    EXPECT_EQ (target.getCustomData ("text"), juce::var ("hi"));
}

TEST (LumoraNode, StateSurvivesTheJsonAndXmlFormsOfTrees)
{
    LumoraNode source (5, NodeType::Visual, "Note");
    source.setBounds ({ 10.25, 20.0, 130.0, 70.0 });
    source.setCustomData (makeObject ({ { "text", "hello" }, { "tags", makeArray ({ "a", "b" }) } }));

    // JSON text, as in a preset file.
    const auto json = juce::JSON::toString (LumoraSerialization::ValueTreeJsonConverter::toJson (source.saveState()));
    const auto fromJson = LumoraSerialization::ValueTreeJsonConverter::fromJson (lumora::json::parseUntrusted (json));

    // XML, with the storage encodings applied on the way out and undone on the way in.
    auto forXml = source.saveState();
    // Encodes the tree in place before it becomes text. The reverse step works on the parsed tree
    // and has to run before loadState, which expects the ordinary property values.
    LumoraSerialization::sanitizeValueTreeForXml (forXml);
    auto fromXml = juce::ValueTree::fromXml (forXml.toXmlString());
    LumoraSerialization::decodeValueTreeFromXml (fromXml);

    for (const auto& tree : { fromJson, fromXml })
    {
        LumoraNode target (9, NodeType::Visual, "Target");
        ASSERT_TRUE (target.loadState (tree));
        EXPECT_EQ (target.getDisplayName(), "Note");
        // The fraction in 10.25 would reveal a number cut to an integer on its way through either
        // text form.
        EXPECT_EQ (target.getBounds(), juce::Rectangle<double> (10.25, 20.0, 130.0, 70.0));
        EXPECT_EQ (target.getCustomData ("text"), juce::var ("hello"));
        EXPECT_EQ (target.getCustomData ("tags").size(), 2);
    }
}

TEST_F (ListenerFixture, LoadStateRefusesOtherTreesAndChangesNothing)
{
    node.setBounds ({ 1.0, 2.0, 3.0, 4.0 });
    node.setSelected (true);
    // The setup above has sent events of its own. They are dropped so that the empty list at the
    // end speaks for loadState alone.
    listener.events.clear();

    juce::ValueTree other ("SomethingElse");
    // These are properties that loadState would accept in a tree of the right type, so unchanged
    // values prove that the type is checked before anything is applied.
    other.setProperty ("displayName", "Other", nullptr);
    other.setProperty ("selected", false, nullptr);

    EXPECT_FALSE (node.loadState (other));
    EXPECT_FALSE (node.loadState (juce::ValueTree()));
    EXPECT_FALSE (node.loadState (juce::ValueTree ("lumoranode"))); // the type is case-sensitive

    EXPECT_EQ (node.getDisplayName(), "Gain");
    EXPECT_EQ (node.getBounds(), juce::Rectangle<double> (1.0, 2.0, 3.0, 4.0));
    EXPECT_TRUE (node.isSelected());
    EXPECT_TRUE (listener.events.empty());
}

// Unlike the setters, loadState does not compare old and new values: it sends the same six events
// for an unchanged state, a partial tree and an empty one. Listeners can rely on one full refresh
// per load but must not take an event as proof of a change.
TEST_F (ListenerFixture, LoadStateSendsSixNotificationsInOrderEvenWithoutChanges)
{
    const std::vector<std::string> expected { "name", "position", "size", "selection", "zOrder", "customData" };

    ASSERT_TRUE (node.loadState (node.saveState()));
    EXPECT_EQ (listener.events, expected);

    listener.events.clear();
    ASSERT_TRUE (node.loadState (nodeTree ({ { "selected", true }, { "zOrder", 3 }, { "positionX", 9.0 } })));
    EXPECT_EQ (listener.events, expected);

    listener.events.clear();
    ASSERT_TRUE (node.loadState (nodeTree ({})));
    EXPECT_EQ (listener.events, expected);
}

// Names are resolved for each value on its own and not for a whole set: with positionY 50 and
// width 60 the node at (1, 2) sized 3 x 4 becomes (1, 50) sized 60 x 4. What counts is whether a
// property is present, so an empty displayName still beats the older name.
TEST (LumoraNode, LoadStatePrefersCurrentNamesAndFallsBackToOlderOnes)
{
    struct Case
    {
        const char* description;
        juce::ValueTree tree;
        juce::String expectedName;
        juce::Rectangle<double> expectedBounds;
    };

    // Every node starts as "Start" at (1, 2) with size 3 x 4.
    const Case cases[] = {
        { "current names win", nodeTree ({ { "displayName", "New" }, { "name", "Old" },
                                           { "positionX", 10.0 }, { "x", 90.0 }, { "positionY", 11.0 }, { "y", 91.0 },
                                           { "sizeX", 12.0 }, { "width", 92.0 }, { "sizeY", 13.0 }, { "height", 93.0 } }),
          "New", { 10.0, 11.0, 12.0, 13.0 } },
        { "older names alone", nodeTree ({ { "name", "Old" }, { "x", 90.0 }, { "y", 91.0 }, { "width", 92.0 }, { "height", 93.0 } }),
          "Old", { 90.0, 91.0, 92.0, 93.0 } },
        { "an empty display name still wins", nodeTree ({ { "displayName", "" }, { "name", "Old" } }),
          "", { 1.0, 2.0, 3.0, 4.0 } },
        { "missing values stay", nodeTree ({ { "positionY", 50.0 }, { "width", 60.0 } }),
          "Start", { 1.0, 50.0, 60.0, 4.0 } },
        { "values convert to double", nodeTree ({ { "positionX", "7.5" }, { "sizeY", 8 } }),
          "Start", { 7.5, 2.0, 3.0, 8.0 } },
    };

    for (const auto& c : cases)
    {
        // A fresh node for each case keeps values loaded by one case from passing as kept values
        // in the next.
        LumoraNode node (1, NodeType::Audio, "Start");
        node.setBounds ({ 1.0, 2.0, 3.0, 4.0 });

        ASSERT_TRUE (node.loadState (c.tree)) << c.description;
        EXPECT_EQ (node.getDisplayName(), c.expectedName) << c.description;
        EXPECT_EQ (node.getBounds(), c.expectedBounds) << c.description;
    }
}

TEST (LumoraNode, LoadStateSelectionAndZOrderRules)
{
    LumoraNode node (1, NodeType::Audio, "A");
    node.setSelected (true);
    node.setZOrder (6);

    ASSERT_TRUE (node.loadState (nodeTree ({ { "displayName", "B" } })));
    EXPECT_FALSE (node.isSelected()); // absent "selected" clears the selection
    EXPECT_EQ (node.getZOrder(), 6);  // absent "zOrder" keeps it

    // The id and type in the tree are ignored: a node keeps the identity it was created with,
    // whatever state is loaded into it.
    ASSERT_TRUE (node.loadState (nodeTree ({ { "selected", true }, { "zOrder", -12 }, { "nodeId", 999 }, { "nodeType", 1 } })));
    EXPECT_TRUE (node.isSelected());
    EXPECT_EQ (node.getZOrder(), -12);
    EXPECT_EQ (node.getNodeId(), 1u);
    EXPECT_EQ (node.getNodeType(), NodeType::Audio);
}

TEST (LumoraNode, LoadStateCustomData)
{
    LumoraNode node (1, NodeType::Audio, "A");
    node.setCustomData ("keep", 1);

    ASSERT_TRUE (node.loadState (nodeTree ({ { "displayName", "B" } })));
    EXPECT_EQ (node.getCustomData ("keep"), juce::var (1)); // absent: unchanged

    // Well-formed JSON after the prefix becomes an object again, and its top-level type marker is
    // dropped on the way in.
    ASSERT_TRUE (node.loadState (nodeTree ({ { "customData", kPrefix + "{\"a\": 2, \"$$type$$\": \"x\"}" } })));
    EXPECT_EQ (node.getCustomData ("a"), juce::var (2));
    EXPECT_TRUE (node.getCustomData ("$$type$$").isVoid());

    // Text that does not parse is kept whole, prefix included, so loading fails neither the call
    // nor the data. The old custom data is still replaced.
    ASSERT_TRUE (node.loadState (nodeTree ({ { "customData", kPrefix + "{invalid json}" } })));
    EXPECT_EQ (node.getCustomData().toString(), kPrefix + "{invalid json}");
}

//==============================================================================
TEST_F (ListenerFixture, CustomDataByKey)
{
    EXPECT_TRUE (node.getCustomData ("missing").isVoid());

    node.setCustomData ("gain", 0.5);
    EXPECT_EQ (listener.events, std::vector<std::string> { "customData" });
    EXPECT_EQ (node.getCustomData ("gain"), juce::var (0.5));

    listener.events.clear();
    node.setCustomData ("gain", 0.5); // equal: nothing happens
    EXPECT_TRUE (listener.events.empty());

    // A string custom data is replaced by an object holding just the key.
    node.setCustomData (juce::var ("plain text"));
    // Setting the plain text has notified once. Clearing here leaves the keyed write's event alone
    // in the list.
    listener.events.clear();
    node.setCustomData ("colour", "red");
    EXPECT_EQ (listener.events, std::vector<std::string> { "customData" });

    const auto data = node.getCustomData();
    ASSERT_NE (data.getDynamicObject(), nullptr);
    EXPECT_EQ (data.getDynamicObject()->getProperties().size(), 1);
    EXPECT_EQ (data["colour"], juce::var ("red"));

    // Void custom data is not an object either: the first key creates one.
    node.setCustomData (juce::var());
    listener.events.clear();
    // A missing key reads as void as well, so comparing the values alone would find no change. The
    // event is due because the data itself turns from void into an object.
    node.setCustomData ("v", juce::var());
    EXPECT_EQ (listener.events, std::vector<std::string> { "customData" });
    EXPECT_NE (node.getCustomData().getDynamicObject(), nullptr);
}

TEST_F (ListenerFixture, CustomDataOfAnotherObjectKindIgnoresKeyedWrites)
{
    // Held by a reference-counted pointer, so the object outlives the node's data and its address
    // can be compared at the end.
    juce::ReferenceCountedObjectPtr<OpaqueObject> opaque (new OpaqueObject());
    node.setCustomData (juce::var (opaque.get()));
    listener.events.clear();

    node.setCustomData ("key", 1);

    EXPECT_TRUE (listener.events.empty());
    EXPECT_EQ (node.getCustomData().getObject(), opaque.get());
    EXPECT_TRUE (node.getCustomData ("key").isVoid());
    // The copy is an empty object and not null, so callers can use the result without a check for
    // this kind of data.
    EXPECT_TRUE (node.getCustomDataCopy()->getProperties().isEmpty());
}

TEST_F (ListenerFixture, ArrayCustomDataIgnoresKeyedWrites)
{
    // An array is an object to juce::var, one without a juce::DynamicObject.
    node.setCustomData (makeArray ({ 1, 2 }));
    listener.events.clear();

    // A string or void value would be replaced by an object here. An array is left as it is,
    // because replacing it would throw its elements away.
    node.setCustomData ("key", 1);

    EXPECT_TRUE (listener.events.empty());
    ASSERT_TRUE (node.getCustomData().isArray());
    EXPECT_EQ (node.getCustomData().size(), 2);
    EXPECT_TRUE (node.getCustomData ("key").isVoid());
}

// Values that hold objects may be the same object edited in place, so the whole-value setter does
// not try to detect a change and notifies each time. The keyed setter is the one that compares.
TEST_F (ListenerFixture, WholeCustomDataAlwaysNotifies)
{
    const auto data = makeObject ({ { "a", 1 } });
    node.setCustomData (data);
    node.setCustomData (data);
    EXPECT_EQ (listener.events, (std::vector<std::string> { "customData", "customData" }));

    // The value returned shares its object with the node.
    listener.events.clear();
    // An edit through the shared object bypasses the node: no setter runs, no lock is taken and no
    // listener hears of it. Code that wants to edit freely should take getCustomDataCopy instead.
    node.getCustomData().getDynamicObject()->setProperty ("a", 2);
    EXPECT_EQ (node.getCustomData ("a"), juce::var (2));
    EXPECT_TRUE (listener.events.empty());
}

TEST (LumoraNode, CustomDataWritesGoThroughTheVirtualSetter)
{
    CountingNode node;
    RecordingListener listener;
    node.addListener (&listener);

    // The keyed write builds the new data and hands it to the virtual whole-value setter, so a
    // subclass that overrides that one function sees keyed writes too.
    node.setCustomData ("k", 1);
    EXPECT_EQ (node.wholeValueSets, 1);

    node.setCustomData ("k", 1); // no change: the setter is not called
    EXPECT_EQ (node.wholeValueSets, 1);

    // This goes through the same virtual setter, and listeners are called here as well: the second
    // recorded event belongs to this line.
    node.setCustomDataWithoutCallback (makeObject ({ { "z", 3 } }));
    EXPECT_EQ (node.wholeValueSets, 2);
    EXPECT_EQ (node.getCustomData ("z"), juce::var (3));
    EXPECT_EQ (listener.events, (std::vector<std::string> { "customData", "customData" }));
    node.removeListener (&listener);
}

TEST (LumoraNode, CustomDataCopyIsDeep)
{
    LumoraNode node (1, NodeType::Audio, "A");
    node.setCustomData (makeObject ({ { "items", makeArray ({ makeObject ({ { "a", 1 } }), makeObject ({ { "b", 2 } }) }) } }));

    const auto copy = node.getCustomDataCopy();
    ASSERT_NE (copy, nullptr);

    auto* items = copy->getProperty ("items").getArray();
    ASSERT_NE (items, nullptr);
    (*items)[0].getDynamicObject()->setProperty ("a", 99);
    // The copy is changed at two depths, a property inside an element and the length of the array.
    // A shallow copy would pass both edits on to the node.
    items->add (3);

    const auto original = node.getCustomData ("items");
    ASSERT_EQ (original.size(), 2);
    EXPECT_EQ (original[0]["a"], juce::var (1));

    // Data that is not an object yields an empty object, not null.
    node.setCustomData (juce::var ("text"));
    const auto fromString = node.getCustomDataCopy();
    ASSERT_NE (fromString, nullptr);
    EXPECT_TRUE (fromString->getProperties().isEmpty());
}

//==============================================================================
TEST (LumoraNodeCustomDataStorage, PlainValuesPassThroughUnchanged)
{
    juce::MemoryBlock block ("\x01\x02", 2);

    // The list includes an integer beyond 32 bits, to catch narrowing, and a string that already
    // has the prefix but no valid JSON. Writing adds no second prefix to that string, and reading
    // returns it unchanged after the parse fails.
    const juce::var values[] = { juce::var(), juce::var (7), juce::var ((juce::int64) 1 << 40), juce::var (2.25),
                                 juce::var (true), juce::var ("text"), juce::var (kPrefix + "{invalid json}"),
                                 juce::var (block) };

    for (const auto& value : values)
    {
        const auto stored = LumoraNode::serializeCustomDataForStorage (value);
        // The type is compared before the value, since an equal value alone could hide a
        // conversion, for instance from a number to text.
        EXPECT_TRUE (stored.hasSameTypeAs (value)) << value.toString();
        EXPECT_EQ (stored, value) << value.toString();

        const auto read = LumoraNode::deserializeCustomDataFromStorage (stored);
        EXPECT_TRUE (read.hasSameTypeAs (value)) << value.toString();
        EXPECT_EQ (read, value) << value.toString();
    }

    EXPECT_EQ (*LumoraNode::serializeCustomDataForStorage (juce::var (block)).getBinaryData(), block);
}

TEST (LumoraNodeCustomDataStorage, ObjectsAndArraysBecomePrefixedJson)
{
    const juce::var empty (new juce::DynamicObject());
    const auto storedEmpty = LumoraNode::serializeCustomDataForStorage (empty);
    EXPECT_EQ (storedEmpty.toString(), kPrefix + juce::JSON::toString (empty));

    const auto readEmpty = LumoraNode::deserializeCustomDataFromStorage (storedEmpty);
    ASSERT_NE (readEmpty.getDynamicObject(), nullptr);
    EXPECT_TRUE (readEmpty.getDynamicObject()->getProperties().isEmpty());

    const juce::var opaque (new OpaqueObject());
    // An object without named properties has nothing that JSON could hold, so it is stored as an
    // empty object and its kind is lost.
    EXPECT_EQ (LumoraNode::serializeCustomDataForStorage (opaque).toString(), kPrefix + "{}");

    const auto array = makeArray ({ 1, "two", makeObject ({ { "three", 3.5 } }) });
    const auto storedArray = LumoraNode::serializeCustomDataForStorage (array);
    EXPECT_EQ (storedArray.toString(), kPrefix + juce::JSON::toString (array));

    const auto readArray = LumoraNode::deserializeCustomDataFromStorage (storedArray);
    ASSERT_TRUE (readArray.isArray());
    ASSERT_EQ (readArray.size(), 3);
    EXPECT_EQ (readArray[0], juce::var (1));
    EXPECT_EQ (readArray[1], juce::var ("two"));
    EXPECT_EQ (readArray[2]["three"], juce::var (3.5));
}

// Just the top level loses its type marker, on writing as well as on reading. Markers in nested
// objects and in lists are ordinary data and have to come back unchanged.
TEST (LumoraNodeCustomDataStorage, TopLevelTypeMarkerNeverSurvives)
{
    const auto inner = makeObject ({ { "$$type$$", "Inner" }, { "v", 1 } });
    const auto object = makeObject ({ { "$$type$$", "Outer" }, { "keep", "yes" }, { "child", inner },
                                      { "list", makeArray ({ makeObject ({ { "$$type$$", "InList" } }) }) } });

    const auto stored = LumoraNode::serializeCustomDataForStorage (object);
    EXPECT_FALSE (stored.toString().contains ("Outer"));
    // Serializing edits the object it is given, so a caller that needs the marker afterwards has
    // to pass a copy.
    EXPECT_FALSE (object.getDynamicObject()->hasProperty ("$$type$$")); // removed from the object itself

    const auto read = LumoraNode::deserializeCustomDataFromStorage (stored);
    EXPECT_FALSE (read.getDynamicObject()->hasProperty ("$$type$$"));
    EXPECT_EQ (read["keep"], juce::var ("yes"));
    EXPECT_EQ (read["child"]["$$type$$"], juce::var ("Inner")); // nested objects keep theirs
    EXPECT_EQ (read["list"][0]["$$type$$"], juce::var ("InList"));

    // A marker in stored JSON text is dropped on reading.
    const auto fromText = LumoraNode::deserializeCustomDataFromStorage (kPrefix + "{\"$$type$$\": \"T\", \"a\": 1}");
    EXPECT_FALSE (fromText.getDynamicObject()->hasProperty ("$$type$$"));
    EXPECT_EQ (fromText["a"], juce::var (1));

    // An object handed straight to the reader loses its marker too.
    const auto direct = makeObject ({ { "$$type$$", "T" }, { "b", 2 } });
    const auto readDirect = LumoraNode::deserializeCustomDataFromStorage (direct);
    // The reader returns the very object it was handed and not a copy, so removing the marker
    // changes the caller's object too.
    EXPECT_EQ (readDirect.getDynamicObject(), direct.getDynamicObject());
    EXPECT_FALSE (readDirect.getDynamicObject()->hasProperty ("$$type$$"));
    EXPECT_EQ (readDirect["b"], juce::var (2));
}

TEST (LumoraNodeCustomDataStorage, BlocksOfBytesAtAnyDepthSurviveStorageAndBothTreeForms)
{
    const juce::MemoryBlock top ("\x00\x01\xfe", 3);
    // The zero byte in the middle would end a C string, so the length is given explicitly and the
    // comparison covers the bytes behind it.
    const juce::MemoryBlock inner ("in\0ner", 6);
    const juce::MemoryBlock inList ("\x7f", 1);

    // Builds new objects on each call, so the source node below shares nothing with the data that
    // is checked for changes.
    const auto makeData = [&]
    {
        return makeObject ({ { "text", "keep" },
                             { "blob", juce::var (top) },
                             { "nested", makeObject ({ { "inner", juce::var (inner) },
                                                       { "list", makeArray ({ 1, juce::var (inList) }) } }) } });
    };

    // A failed ASSERT leaves just this lambda and not the test, so the remaining roads are still
    // tried. The trace tells which one failed.
    const auto expectBlocks = [&] (const juce::var& read, const char* road)
    {
        SCOPED_TRACE (road);
        ASSERT_TRUE (read.isObject()) << read.toString();
        EXPECT_EQ (read["text"], juce::var ("keep"));
        ASSERT_TRUE (read["blob"].isBinaryData()) << read["blob"].toString();
        EXPECT_EQ (*read["blob"].getBinaryData(), top);
        ASSERT_TRUE (read["nested"]["inner"].isBinaryData());
        EXPECT_EQ (*read["nested"]["inner"].getBinaryData(), inner);
        ASSERT_TRUE (read["nested"]["list"][1].isBinaryData());
        EXPECT_EQ (*read["nested"]["list"][1].getBinaryData(), inList);
        EXPECT_EQ (read["nested"]["list"][0], juce::var (1));
    };

    // The stored text is valid JSON after the prefix, and the data passed in is not changed.
    const auto data = makeData();
    const auto stored = LumoraNode::serializeCustomDataForStorage (data);
    ASSERT_TRUE (stored.toString().startsWith (kPrefix));
    // Raw bytes have no JSON form of their own. Parsing the text after the prefix shows that they
    // were encoded in a way a strict reader accepts.
    EXPECT_TRUE (lumora::json::parseUntrusted (stored.toString().substring (kPrefix.length())).isObject()) << stored.toString();
    EXPECT_TRUE (data["blob"].isBinaryData());
    expectBlocks (LumoraNode::deserializeCustomDataFromStorage (stored), "storage string");

    LumoraNode source (5, NodeType::Visual, "Note");
    source.setCustomData (makeData());

    const auto json = juce::JSON::toString (LumoraSerialization::ValueTreeJsonConverter::toJson (source.saveState()));
    const auto fromJson = LumoraSerialization::ValueTreeJsonConverter::fromJson (lumora::json::parseUntrusted (json));

    auto forXml = source.saveState();
    // The bytes are already part of the custom data text at this point, so that text has to pass
    // through the encoding for XML and back without a changed character.
    LumoraSerialization::sanitizeValueTreeForXml (forXml);
    auto fromXml = juce::ValueTree::fromXml (forXml.toXmlString());
    LumoraSerialization::decodeValueTreeFromXml (fromXml);

    for (const auto& [tree, road] : { std::pair { fromJson, "JSON text" }, std::pair { fromXml, "XML text" } })
    {
        LumoraNode target (9, NodeType::Visual, "Target");
        ASSERT_TRUE (target.loadState (tree)) << road;
        expectBlocks (target.getCustomData(), road);
    }
}

TEST (LumoraNodeCustomDataStorage, ReadingPrefixedText)
{
    struct Case
    {
        juce::String stored;
        bool parses;
    };

    juce::String tooDeep;

    // Builds 2000 opening brackets, enough nesting to exhaust the stack of a parser that recurses
    // without a limit.
    for (int i = 0; i < 2000; ++i)
        tooDeep << "[";

    const Case cases[] = {
        { kPrefix + "{invalid json}", false },
        { kPrefix + "not json at all", false },
        { kPrefix + tooDeep, false }, // refused before parsing, not a stack overflow
        { "__LUMORA_CUSTOM_JSON__:{\"a\": 1}", true }, // the prefix ignores letter case
        { kPrefix + "[1, 2]", true },
        { "{\"a\": 1}", false }, // JSON without the prefix stays text
    };

    for (const auto& c : cases)
    {
        const auto read = LumoraNode::deserializeCustomDataFromStorage (c.stored);

        if (c.parses)
        {
            // Objects and arrays both count as parsed, since the table holds one accepted case of
            // each.
            EXPECT_TRUE (read.isObject() || read.isArray()) << c.stored.substring (0, 40);
        }
        else
        {
            // Refused text must come back complete, with its prefix, so that saving it again would
            // not lose anything.
            ASSERT_TRUE (read.isString()) << c.stored.substring (0, 40);
            EXPECT_EQ (read.toString(), c.stored);
        }
    }
}

//==============================================================================
TEST (LumoraNode, LayoutStaysConsistentUnderConcurrentWriters)
{
    LumoraNode node (1, NodeType::Audio, "A");
    node.setBounds ({ -1.0, -1.0, 0.0, 0.0 }); // consistent before the first write, as the reader may run first
    std::atomic<bool> stop { false };
    std::atomic<int> inconsistent { 0 };

    std::vector<std::thread> writers;

    for (int w = 0; w < 2; ++w)
        writers.emplace_back ([&node, w]
        {
            for (int i = 0; i < 5000; ++i)
            {
                // The writers use separate ranges, 0 to 4999 and 10000 to 14999, so a layout mixed
                // from both cannot look consistent by chance.
                const double v = w * 10000 + i;
                // The four numbers follow from one value, for instance 7, 7, 8, 8, and are set in
                // one call. Separate calls for position and size would let a reader see the new
                // position with the old size.
                node.setBounds ({ v, v, v + 1.0, v + 1.0 });
                // Replaces the name while the reader copies it in saveState, so the string has to
                // be protected by the same lock as the layout.
                node.setDisplayName (juce::String (v));
            }
        });

    std::thread reader ([&]
    {
        while (! stop.load())
        {
            const auto bounds = node.getBounds();
            const auto tree = node.saveState();

            // A consistent layout has x equal to y and a width of x + 1, and both sets of names in
            // the tree must come from the same moment. The default 120 x 80 at the origin would
            // break this rule, hence the bounds set at the start.
            if (bounds.getX() != bounds.getY() || bounds.getWidth() != bounds.getX() + 1.0
                || tree["positionX"] != tree["x"] || (double) tree["sizeX"] != (double) tree["positionX"] + 1.0)
                ++inconsistent;
        }
    });

    // The writers finish before the stop flag is set, so the reader is not told to quit while
    // writes are still going on.
    for (auto& writer : writers)
        writer.join();

    stop = true;
    reader.join();

    EXPECT_EQ (inconsistent.load(), 0);
}

/*
 * Pins how a parameter adapter saves and loads its state, resolves choices, announces changes and
 * picks the thread it works on, and what its pass over the defaults traces. Most tests build an
 * adapter from a small layout, hand loadState a tree made with paramChild and treeOf, and read the
 * values back. ChangeRecorder listens to a parameter itself while CallbackLog sits on the
 * adapter's own callback, so the two can report different threads for one load. The tests that
 * delete the message manager do so in a child process, because the other tests in the program
 * still need it.
 */
#include <gtest/gtest.h>

#include "Support/DispatchTestHelpers.h"
#include "Support/ParameterAdapterTestHelpers.h"
#include "lumora_core/utils/HeadlessMessageThread.h"

#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

using namespace lumora::test;
using LumoraNodes::LumoraParameterAdapter;
using lumora::test::dispatch::failedAssertions;

namespace
{
const juce::StringArray abc { "A", "B", "C" };

juce::ValueTree paramChild (const juce::String& id, const juce::var& value, const juce::Identifier& type = "PARAM")
{
    juce::ValueTree child (type);
    child.setProperty ("id", id, nullptr);
    // A void value leaves the property out altogether, which is how the tests build a child
    // without a value.
    if (! value.isVoid())
        child.setProperty ("value", value, nullptr);
    return child;
}

// Copies of a ValueTree refer to the same node, so the result holds the very nodes that were
// passed in, not duplicates of them.
juce::ValueTree treeOf (std::initializer_list<juce::ValueTree> children, const juce::Identifier& type = "Parameters")
{
    juce::ValueTree tree (type);
    for (const auto& child : children)
        tree.appendChild (child, nullptr);
    return tree;
}

// Keeps the stored order, so comparing with a literal list checks the order of the properties and
// the absence of others at once.
juce::StringArray propertyNames (const juce::ValueTree& tree)
{
    juce::StringArray names;
    for (int i = 0; i < tree.getNumProperties(); ++i)
        names.add (tree.getPropertyName (i).toString());
    return names;
}

/** The usual fixture: "gain" -60..12 dB, "mode" A/B/C, "depth" 0..10. */
AdapterHolder makeStandardHolder()
{
    // The order counts: tests reach "mode" as child 1 of the saved tree, and "depth" as child 2
    // and as getParameters()[2].
    return AdapterHolder (makeLayout (LumoraParameterAdapter::createFloatParameter ("gain", "Gain", -60.0f, 12.0f, 0.0f, "dB"),
                                      LumoraParameterAdapter::createChoiceParameter ("mode", "Mode", abc, 0),
                                      LumoraParameterAdapter::createFloatParameter ("depth", "Depth", 0.0f, 10.0f, 5.0f, "")));
}

/** Records the thread of every change of a parameter and whether it held the
    message-thread lock. */
class ChangeRecorder : public juce::AudioProcessorParameter::Listener
{
public:
    void parameterValueChanged (int, float) override
    {
        // The instance is asked for without creating it, because one test runs with the message
        // manager deleted and recording must not bring it back. With none, the entry is false.
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        // Changes may arrive on a worker or headless thread while the test thread reads. Both
        // vectors grow under the same lock, so entry i of one belongs to entry i of the other.
        const std::lock_guard<std::mutex> guard (lock);
        threads.push_back (std::this_thread::get_id());
        underLock.push_back (mm != nullptr && mm->currentThreadHasLockedMessageManager());
    }

    // Gestures play no part in these tests, but the listener interface requires the override.
    void parameterGestureChanged (int, bool) override {}

    std::vector<std::thread::id> getThreads() const
    {
        // The copy is made under the lock, so the caller can compare it without holding anything.
        const std::lock_guard<std::mutex> guard (lock);
        return threads;
    }

    std::vector<bool> getUnderLock() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return underLock;
    }

private:
    // Mutable so that the const getters can lock it.
    mutable std::mutex lock;
    std::vector<std::thread::id> threads;
    std::vector<bool> underLock;
};

// Logs each call of the adapter's callback with its id, value and calling thread. The installed
// lambda captures `this`, so the log must stay at its address for as long as the adapter may call
// it.
struct CallbackLog
{
    void install (LumoraParameterAdapter& adapter)
    {
        // The callback is replaced while holding the adapter's callbackLock, so that the function
        // object is not swapped under a thread that uses it with the same lock held.
        const juce::SpinLock::ScopedLockType guard (adapter.callbackLock);
        adapter.parameterChangedCallback = [this] (const juce::String& id, float value)
        {
            // This is the log's own mutex, separate from the adapter's callbackLock, and it guards
            // only the list of calls.
            const std::lock_guard<std::mutex> g (lock);
            calls.push_back ({ id, value, std::this_thread::get_id() });
        };
    }

    struct Call
    {
        juce::String id;
        float value;
        std::thread::id thread;
    };

    std::vector<Call> get() const
    {
        const std::lock_guard<std::mutex> g (lock);
        return calls;
    }

    mutable std::mutex lock;
    std::vector<Call> calls;
};
} // namespace

//==============================================================================
TEST (ParameterAdapterState, SaveWritesEveryParameterWithChoiceMetadata)
{
    AdapterHolder holder (makeLayout (LumoraParameterAdapter::createFloatParameter ("gain", "Gain", -60.0f, 12.0f, 0.0f, "dB"),
                                      LumoraParameterAdapter::createChoiceParameter ("mode", "Mode", abc, 0)));
    auto& adapter = *holder.adapter;
    adapter.setParameterValue ("gain", -6.0f);
    adapter.setParameterValue ("mode", 2.0f);

    const auto saved = adapter.saveState();

    EXPECT_TRUE (saved.hasType ("Parameters"));
    EXPECT_EQ (saved.getNumProperties(), 0);
    ASSERT_EQ (saved.getNumChildren(), 2);

    const auto gain = saved.getChild (0);
    EXPECT_TRUE (gain.hasType ("PARAM"));
    // An exact list also proves that a float parameter gets no choice properties.
    EXPECT_EQ (propertyNames (gain), (juce::StringArray { "id", "value" }));
    EXPECT_EQ (gain["id"].toString(), "gain");
    // The value is stored as a number and not as text. -6 is exact in both float and double, so it
    // can be compared for equality.
    EXPECT_TRUE (gain["value"].isDouble());
    EXPECT_EQ ((double) gain["value"], -6.0);

    const auto mode = saved.getChild (1);
    EXPECT_TRUE (mode.hasType ("PARAM"));
    EXPECT_EQ (propertyNames (mode), (juce::StringArray { "id", "value", "choiceIndex", "choiceName" }));
    EXPECT_EQ (mode["id"].toString(), "mode");
    EXPECT_EQ ((double) mode["value"], 2.0);
    // The same choice is stored twice with different types: "value" is the number 2.0 and
    // "choiceIndex" an int.
    EXPECT_TRUE (mode["choiceIndex"].isInt());
    EXPECT_EQ ((int) mode["choiceIndex"], 2);
    EXPECT_EQ (mode["choiceName"].toString(), "C");
}

TEST (ParameterAdapterState, SaveReadsClampedValuesAndAnnotatesIndicesOutsideTheChoicesWithoutName)
{
    auto holder = makeStandardHolder();
    auto& adapter = *holder.adapter;
    // Storing straight into the raw value passes by the parameter's range, the way to give
    // saveState something out of bounds. Depth 42 is saved as 10. Mode 5 is saved as value 2 but
    // keeps choiceIndex 5, and since A, B and C end at index 2 there is no name to write.
    adapter.valueTreeState.getRawParameterValue ("depth")->store (42.0f);
    adapter.valueTreeState.getRawParameterValue ("mode")->store (5.0f);

    const auto saved = adapter.saveState();
    EXPECT_EQ ((double) saved.getChild (2)["value"], 10.0);
    EXPECT_EQ ((double) saved.getChild (1)["value"], 2.0) << "the saved value is clamped into the choices";
    EXPECT_EQ ((int) saved.getChild (1)["choiceIndex"], 5) << "the index is not";
    EXPECT_FALSE (saved.getChild (1).hasProperty ("choiceName"));
}

// Nodes are matched by their id alone: the root and the inner nodes have types that loadState
// would ignore, yet they are annotated. The tree is changed in place, so the handles to the inner
// nodes show the result.
TEST (ParameterAdapterState, AnnotationReachesEveryDepth)
{
    auto holder = makeStandardHolder();
    auto& adapter = *holder.adapter;
    adapter.setParameterValue ("mode", 1.0f);

    juce::ValueTree root ("Anything");
    root.setProperty ("id", "mode", nullptr);
    juce::ValueTree level1 ("Group");
    juce::ValueTree level2 ("Deep");
    level2.setProperty ("id", "mode", nullptr);
    juce::ValueTree floatNode ("Deep");
    floatNode.setProperty ("id", "gain", nullptr);
    level1.appendChild (level2, nullptr);
    level1.appendChild (floatNode, nullptr);
    root.appendChild (level1, nullptr);

    adapter.annotateChoiceMetadata (root);

    EXPECT_EQ (root["choiceName"].toString(), "B");
    EXPECT_EQ ((int) level2["choiceIndex"], 1);
    EXPECT_EQ (level2["choiceName"].toString(), "B");
    // This node has no id and gets no metadata, but the walk still goes on into its children.
    EXPECT_FALSE (level1.hasProperty ("choiceIndex"));
    EXPECT_EQ (floatNode.getNumProperties(), 1) << "a node naming a float parameter is left alone";
}

//==============================================================================
TEST (ParameterAdapterState, ChoicesResolveByNameThenIndexThenValue)
{
    // The layouts differ in their number of choices because a fraction is scaled by the highest
    // index: 2 for "three", 4 for "five" and 1 for "two".
    AdapterHolder holder (makeLayout (LumoraParameterAdapter::createChoiceParameter ("three", "Three", abc, 0),
                                      LumoraParameterAdapter::createChoiceParameter ("five", "Five", { "1", "2", "3", "4", "5" }, 0),
                                      LumoraParameterAdapter::createChoiceParameter ("two", "Two", { "Off", "On" }, 0)));
    auto& adapter = *holder.adapter;

    // One child to load and the choice index expected from it. A void name or index means that the
    // property is left out.
    struct Case
    {
        const char* id;
        juce::var name, index, value;
        float expected;
    };

    const juce::var none;
    // The rows go down the order of precedence: name, then index, then value. A value strictly
    // inside 0 to 1 can be a fraction, but a whole number is an index: 1.0 for "five" gives index
    // 1 and not the top of the range, 4.
    const Case cases[] = {
        { "three", "B", 0, 2, 1.0f },           // the name wins over index and value
        { "three", "b", 7, 0, 2.0f },           // names compare with letter case; index 7 is limited to 2
        { "three", "Z", 1, 0, 1.0f },           // an unknown name falls back to the index
        { "three", none, -1, 2, 2.0f },         // a negative index falls back to the value
        { "three", none, std::numeric_limits<double>::quiet_NaN(), 2, 2.0f },
        { "three", none, "1", 0, 1.0f },        // an index given as text
        { "three", none, none, 0.5, 1.0f },     // a fraction of the choice range: 0.5 x 2
        { "three", none, none, 0.9995, 1.0f },  // within 0.001 of a whole number: not a fraction
        { "three", none, none, 4.4, 2.0f },     // rounded, then clamped
        { "three", none, none, -0.5, 0.0f },
        { "five", none, none, 0.5, 2.0f },      // 0.5 x 4
        { "five", none, none, 1.0, 1.0f },
        { "five", none, none, 0.3, 1.0f },      // 0.3 x 4 = 1.2
        { "two", none, none, 0.5, 1.0f },       // two choices: rounded, half away from zero
        { "two", none, none, "0.4", 0.0f },
    };

    for (const auto& c : cases)
    {
        // Each case starts from a value other than the expected one (1 when 0 is expected,
        // otherwise 0), so a load that did nothing could not pass.
        adapter.setParameterValue (c.id, c.expected == 0.0f ? 1.0f : 0.0f);

        auto child = paramChild (c.id, c.value);
        if (! c.index.isVoid())
            child.setProperty ("choiceIndex", c.index, nullptr);
        if (! c.name.isVoid())
            child.setProperty ("choiceName", c.name, nullptr);

        adapter.loadState (treeOf ({ child }));
        EXPECT_EQ (adapter.getParameterValue (c.id), c.expected)
            << c.id << " name " << c.name.toString() << " index " << c.index.toString() << " value " << c.value.toString();
    }
}

// Clamping and tracing are checked together: depth 99 is limited to 10 and gets a trace line,
// while gain -6 lies in its range and gets none. The opening line counts the children and names
// the root's type.
TEST (ParameterAdapterState, LoadedValuesAreClampedAndTracedWhenSanitised)
{
    auto holder = makeStandardHolder();
    auto& adapter = *holder.adapter;

    // Tracing and capture begin after the fixture is built, so only lines from the load can end up
    // in the log.
    ScopedParameterTrace trace (true);
    AdapterLogCapture log;
    adapter.loadState (treeOf ({ paramChild ("depth", 99.0), paramChild ("gain", -6.0) }));

    EXPECT_EQ (adapter.getParameterValue ("depth"), 10.0f);
    EXPECT_EQ (adapter.getParameterValue ("gain"), -6.0f);
    EXPECT_EQ (log.messages ("TRACE"), (juce::StringArray { "LumoraParameterAdapter::loadState - Loading 2 parameters from Parameters",
                                                            "LumoraParameterAdapter::loadState - Sanitized parameter 'depth' from 99 to 10" }));
}

// A missing value is replaced by the current one, here 3, and this still counts as sanitised. That
// is why the line reads "from 3 to 3" although nothing changed.
TEST (ParameterAdapterState, ChildWithoutValueIsTracedAndKeepsTheCurrentValue)
{
    auto holder = makeStandardHolder();
    auto& adapter = *holder.adapter;
    adapter.setParameterValue ("depth", 3.0f);

    ScopedParameterTrace trace (true);
    AdapterLogCapture log;
    adapter.loadState (treeOf ({ paramChild ("depth", {}) }));

    EXPECT_EQ (adapter.getParameterValue ("depth"), 3.0f);
    EXPECT_TRUE (log.messages ("TRACE").contains ("LumoraParameterAdapter::loadState - Sanitized parameter 'depth' from 3 to 3"));
}

// Tracing affects only the log. Depth 99 is still clamped to 10 with it switched off.
TEST (ParameterAdapterState, NoTraceLinesWhileTracingIsOff)
{
    auto holder = makeStandardHolder();
    ScopedParameterTrace off (false);
    AdapterLogCapture log;
    holder.adapter->loadState (treeOf ({ paramChild ("depth", 99.0) }));
    EXPECT_EQ (holder.adapter->getParameterValue ("depth"), 10.0f);
    EXPECT_TRUE (log.lines().isEmpty());
}

TEST (ParameterAdapterState, AcceptedChildTypesAndValueKinds)
{
    auto holder = makeStandardHolder();
    auto& adapter = *holder.adapter;

    struct Case
    {
        juce::Identifier type;
        juce::var value;
        float expected; // depth starts at 5 for every case
    };

    // Depth is put back to 5 before each row, so an expected 5 means that the child was ignored or
    // its value could not be used. 1.0e300 is finite as a double but overflows a float, so it is
    // dropped and not clamped to 10.
    juce::Array<juce::var> array { 1, 2 };
    const Case cases[] = {
        { "PARAM", 7.0, 7.0f },
        { "parameter", 7.0, 7.0f },
        { "Param", 7.0, 5.0f },             // letter case differs: ignored
        { "PARAMETER", 7.0, 5.0f },
        { "PARAM", "3.5", 3.5f },           // text is read as a number
        { "PARAM", juce::var (true), 1.0f },
        { "PARAM", (juce::int64) 8, 8.0f },
        { "PARAM", 4, 4.0f },
        { "PARAM", array, 5.0f },           // unusable kinds count as absent
        { "PARAM", juce::var (new juce::DynamicObject()), 5.0f },
        { "PARAM", std::numeric_limits<double>::quiet_NaN(), 5.0f },
        { "PARAM", 1.0e300, 5.0f },         // not finite as a float
    };

    for (const auto& c : cases)
    {
        adapter.setParameterValue ("depth", 5.0f);
        auto child = paramChild ("depth", c.value, c.type);
        // Each child also carries a property that claims the type PARAM. The rows "Param" and
        // "PARAMETER" are ignored all the same, so only the node's real type decides.
        child.setProperty ("$$type$$", "PARAM", nullptr);
        adapter.loadState (treeOf ({ child }));
        EXPECT_EQ (adapter.getParameterValue ("depth"), c.expected) << c.type.toString() << " " << c.value.toString();
    }
}

TEST (ParameterAdapterState, BooleansAndIntegersAreSanitisedByKind)
{
    AdapterHolder holder (makeLayout (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "flag", 1 }, "Flag", true),
                                      std::make_unique<juce::AudioParameterInt> (juce::ParameterID { "steps", 1 }, "Steps", 1, 8, 4),
                                      std::make_unique<juce::AudioParameterInt> (juce::ParameterID { "auto", 1 }, "Auto", 0, 1, 0)));
    auto& adapter = *holder.adapter;
    // "auto" is an integer parameter from 0 to 1 that is registered as a boolean. As a plain
    // integer 0.5 would round to 1; with the boolean rule it gives 0, as the first row expects.
    adapter.registerBooleanParameter ("auto");

    struct Case { double flag, steps, autoValue; float flagExpected, stepsExpected, autoExpected; };
    // The columns are flag, steps and auto, then their results. For steps, 2.5 rounds to 3, while
    // 99 and -4 are limited to the range's ends, 8 and 1. Booleans are not clamped but compared
    // with 0.5, so 3.0 gives 1 and -3.0 gives 0.
    const Case cases[] = {
        { 0.5, 2.5, 0.5, 0.0f, 3.0f, 0.0f },   // booleans only above 0.5; integers half away from zero
        { 0.51, 99.0, 0.7, 1.0f, 8.0f, 1.0f },
        { -3.0, -4.0, 3.0, 0.0f, 1.0f, 1.0f },
    };

    for (const auto& c : cases)
    {
        adapter.loadState (treeOf ({ paramChild ("flag", c.flag), paramChild ("steps", c.steps), paramChild ("auto", c.autoValue) }));
        EXPECT_EQ (adapter.getParameterValue ("flag"), c.flagExpected) << c.flag;
        EXPECT_EQ (adapter.getParameterValue ("steps"), c.stepsExpected) << c.steps;
        EXPECT_EQ (adapter.getParameterValue ("auto"), c.autoExpected) << c.autoValue;
    }
}

TEST (ParameterAdapterState, UnnamedParametersKeepTheirValuesAndTheLastDuplicateWins)
{
    auto holder = makeStandardHolder();
    auto& adapter = *holder.adapter;
    adapter.setParameterValue ("gain", -12.0f);
    adapter.setParameterValue ("mode", 2.0f);

    // The gain sits one level down, inside a node of another type. A load that searched all depths
    // would set it to 3.
    auto nested = treeOf ({ paramChild ("gain", 3.0) }, "Group");
    // The two depth children differ in type, PARAM and "parameter", so the result shows that
    // position decides and not the type. Children with an unknown or empty id are passed over and
    // do not stop the ones after them.
    adapter.loadState (treeOf ({ paramChild ("depth", 1.0),
                                 paramChild ("unknown", 4.0),
                                 paramChild ("", 4.0),
                                 nested,
                                 paramChild ("depth", 2.0, "parameter") }));

    EXPECT_EQ (adapter.getParameterValue ("depth"), 2.0f);
    EXPECT_EQ (adapter.getParameterValue ("gain"), -12.0f) << "not reset to its default, and nested children are not parameters";
    EXPECT_EQ (adapter.getParameterValue ("mode"), 2.0f);
}

TEST (ParameterAdapterState, AnyRootTypeLoadsAndTheCallersTreeIsLeftUnchanged)
{
    for (const char* rootType : { "PARAMETERS", "Parameters", "SomethingElse" })
    {
        auto holder = makeStandardHolder();
        auto& adapter = *holder.adapter;

        // Both values need work during the load: 0.5 becomes index 1 (0.5 x 2) and depth 99
        // becomes 10. Writing either result back into the tree would show up in the comparison
        // below.
        auto mode = paramChild ("mode", 0.5);
        auto tree = treeOf ({ paramChild ("depth", 99.0), mode }, rootType);
        // A deep copy is needed. Plain assignment would refer to the same nodes, and the
        // comparison would hold whatever the load did to them.
        const auto before = tree.createCopy();

        adapter.loadState (tree);

        EXPECT_EQ (adapter.getParameterValue ("depth"), 10.0f) << rootType;
        EXPECT_EQ (adapter.getParameterValue ("mode"), 1.0f) << rootType;
        EXPECT_TRUE (tree.isEquivalentTo (before)) << rootType;
    }

    auto holder = makeStandardHolder();
    // An invalid tree is accepted and changes nothing, so depth keeps its default of 5.
    holder.adapter->loadState (juce::ValueTree());
    EXPECT_EQ (holder.adapter->getParameterValue ("depth"), 5.0f);
}

TEST (ParameterAdapterState, SavedStateLoadsIntoAnotherAdapter)
{
    auto source = makeStandardHolder();
    source.adapter->setParameterValue ("gain", -7.25f);
    source.adapter->setParameterValue ("mode", 2.0f);
    // One third has no exact binary form. Widening a float to double loses nothing, so the loaded
    // value can be required to equal the source exactly and not just nearly.
    source.adapter->setParameterValue ("depth", 1.0f / 3.0f);

    auto target = makeStandardHolder();
    target.adapter->loadState (source.adapter->saveState());

    for (const char* id : { "gain", "mode", "depth" })
        EXPECT_EQ (target.adapter->getParameterValue (id), source.adapter->getParameterValue (id)) << id;

    // Comparing the saved trees covers the choice metadata as well as the values.
    EXPECT_TRUE (target.adapter->saveState().isEquivalentTo (source.adapter->saveState()));
}

//==============================================================================
TEST (ParameterAdapterState, ALoadNotifiesOnceAfterAllChangesAndNotAtAllWithoutChanges)
{
    auto holder = makeStandardHolder();
    auto& adapter = *holder.adapter;
    CallbackLog callbacks;

    // Filled from inside the callback with all three values. Had the call come in the middle of
    // the load, some of them would still be the old ones.
    std::vector<float> seenWhenCalled;
    {
        // Set by hand and not through CallbackLog::install, because this callback must also read
        // the adapter. The calls still go into the same log.
        const juce::SpinLock::ScopedLockType guard (adapter.callbackLock);
        adapter.parameterChangedCallback = [&] (const juce::String& id, float value)
        {
            const std::lock_guard<std::mutex> g (callbacks.lock);
            callbacks.calls.push_back ({ id, value, std::this_thread::get_id() });
            seenWhenCalled = { adapter.getParameterValue ("gain"), adapter.getParameterValue ("mode"), adapter.getParameterValue ("depth") };
        };
    }

    // A fresh adapter: writing the values it already has is not a change.
    adapter.loadState (adapter.saveState());
    EXPECT_TRUE (callbacks.get().empty());

    // Three parameters change, yet a single call is expected. Its empty id and value 0 mark it as
    // being about the whole state and not one parameter.
    adapter.loadState (treeOf ({ paramChild ("gain", -3.0), paramChild ("mode", 2), paramChild ("depth", 8.0) }));

    const auto calls = callbacks.get();
    ASSERT_EQ (calls.size(), 1u);
    EXPECT_TRUE (calls[0].id.isEmpty());
    EXPECT_EQ (calls[0].value, 0.0f);
    EXPECT_EQ (seenWhenCalled, (std::vector<float> { -3.0f, 2.0f, 8.0f }));
    // Both flags must be down again after a load. If suppression stayed on, the single change at
    // the end of this test would not be forwarded.
    EXPECT_FALSE (adapter.notificationsSuppressed.load());
    EXPECT_FALSE (adapter.changePendingWhileSuppressed.load());

    // Saving and loading back what is already set changes nothing, so the count stays at 1.
    adapter.loadState (adapter.saveState());
    EXPECT_EQ (callbacks.get().size(), 1u);

    // Outside a load, changes are forwarded one by one again.
    adapter.setParameterValue ("depth", 1.0f);
    ASSERT_EQ (callbacks.get().size(), 2u);
    EXPECT_EQ (callbacks.get()[1].id, "depth");
}

TEST (ParameterAdapterState, LoadFromAnotherThreadAppliesUnderTheMessageThreadLock)
{
    auto holder = makeStandardHolder();
    auto& adapter = *holder.adapter;
    CallbackLog callbacks;
    callbacks.install (adapter);
    ChangeRecorder recorder;
    // Parameter 2 is depth. The recorder sees only this one, so the change of gain in the same
    // load adds no entry.
    holder.processor.getParameters()[2]->addListener (&recorder);

    std::thread::id workerId;
    // JUCE grants the message-thread lock to another thread only while the message thread is
    // dispatching. Blocking this thread without pumping would leave the worker waiting for the
    // lock.
    ASSERT_TRUE (runOnWorkerWhilePumping ([&]
    {
        workerId = std::this_thread::get_id();
        adapter.loadState (treeOf ({ paramChild ("depth", 9.0), paramChild ("gain", 1.0) }));
    }));
    // The recorder is destroyed before the holder, so it has to be removed first or the parameter
    // would keep a dangling pointer.
    holder.processor.getParameters()[2]->removeListener (&recorder);

    EXPECT_EQ (adapter.getParameterValue ("depth"), 9.0f);
    EXPECT_EQ (adapter.getParameterValue ("gain"), 1.0f);
    // One entry with the worker's id: the load took the lock and applied the change on its own
    // thread, and did not hand it to the message thread.
    EXPECT_EQ (recorder.getThreads(), std::vector<std::thread::id> { workerId });
    EXPECT_EQ (recorder.getUnderLock(), std::vector<bool> { true });

    const auto calls = callbacks.get();
    ASSERT_EQ (calls.size(), 1u);
    EXPECT_TRUE (calls[0].id.isEmpty());
    EXPECT_EQ (calls[0].thread, workerId);
}

// When the message-thread lock cannot be had, the load is dropped as a whole: depth stays at 5 and
// no callback follows. The refusal raises exactly one assertion, which is why the count is taken
// before the thread starts.
TEST (ParameterAdapterState, RefusedMessageThreadLockLeavesTheParametersAlone)
{
    auto holder = makeStandardHolder();
    auto& adapter = *holder.adapter;
    CallbackLog callbacks;
    callbacks.install (adapter);
    const int before = failedAssertions();

    ExitRequestedThread thread ([&] { adapter.loadState (treeOf ({ paramChild ("depth", 9.0) })); });
    ASSERT_TRUE (thread.runToEnd());

    EXPECT_EQ (failedAssertions(), before + 1);
    EXPECT_EQ (adapter.getParameterValue ("depth"), 5.0f);
    EXPECT_TRUE (callbacks.get().empty());
}

TEST (ParameterAdapterState, WithoutMessageManagerTheLoadRunsOnTheHeadlessMessageThread)
{
    // The "threadsafe" style runs the test program anew for the child process and does not go on
    // from a bare fork, which matters in a program that has threads.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // Each check adds its own power of two, so the exit code tells which ones failed: 20 would be
    // 4 + 16, a wrong value and a wrong callback thread. std::_Exit ends the child at once,
    // without destructors or exit handlers.
    EXPECT_EXIT (
        {
            juce::MessageManager::deleteInstance();
            int failures = 0;

            {
                // No headless thread either: the load is applied on the calling thread.
                auto holder = makeStandardHolder();
                CallbackLog callbacks;
                callbacks.install (*holder.adapter);
                const auto caller = std::async (std::launch::async, [&]
                {
                    // The load runs on a fresh thread so that its id can be told from the test
                    // thread's. get() waits for it, so the values below are read after the load
                    // has returned.
                    holder.adapter->loadState (treeOf ({ paramChild ("depth", 2.0) }));
                    return std::this_thread::get_id();
                }).get();
                const auto calls = callbacks.get();
                failures += holder.adapter->getParameterValue ("depth") == 2.0f ? 0 : 1;
                failures += calls.size() == 1 && calls[0].thread == caller ? 0 : 2;
            }

            lumora::threading::HeadlessMessageThread headless;
            auto holder = makeStandardHolder();
            CallbackLog callbacks;
            callbacks.install (*holder.adapter);
            ChangeRecorder recorder;
            holder.processor.getParameters()[2]->addListener (&recorder);

            const auto caller = std::async (std::launch::async, [&]
            {
                // Here the two recorders must differ: the parameter changes on the headless
                // worker, while the adapter's callback still comes on the thread that called
                // loadState.
                holder.adapter->loadState (treeOf ({ paramChild ("depth", 7.0) }));
                return std::this_thread::get_id();
            }).get();

            const auto calls = callbacks.get();
            failures += holder.adapter->getParameterValue ("depth") == 7.0f ? 0 : 4;
            failures += recorder.getThreads() == std::vector<std::thread::id> { headless.getWorkerId() } ? 0 : 8;
            failures += calls.size() == 1 && calls[0].thread == caller ? 0 : 16;

            // On the worker itself the load runs at once.
            const bool ranInline = headless.invokeBlocking ([&]
            {
                // The worker is busy with this very lambda. A load that queued its work there and
                // waited would never finish, so the value must already be set on the next line.
                holder.adapter->loadState (treeOf ({ paramChild ("depth", 1.0) }));
                return holder.adapter->getParameterValue ("depth") == 1.0f;
            }, 5000);
            failures += ranInline ? 0 : 32;

            holder.processor.getParameters()[2]->removeListener (&recorder);
            std::_Exit (failures);
        },
        ::testing::ExitedWithCode (0), "");
}

//==============================================================================
TEST (ParameterAdapterDefaults, PassOverParametersTracesThreeLinesAndChangesNothing)
{
    auto holder = makeStandardHolder();
    auto& adapter = *holder.adapter;
    // Depth is moved away from its default of 5, so a pass that reset the values would make the
    // saved states differ.
    adapter.setParameterValue ("depth", 2.0f);
    const auto before = adapter.saveState();

    {
        ScopedParameterTrace off (false);
        AdapterLogCapture log;
        adapter.initializeParametersToDefaults();
        EXPECT_TRUE (log.lines().isEmpty());
    }

    ScopedParameterTrace on (true);
    AdapterLogCapture log;
    adapter.initializeParametersToDefaults();

    // The whole list is compared, so an extra line, for example one for each parameter, would fail
    // the test. The last line counts the three parameters of the fixture.
    EXPECT_EQ (log.messages ("TRACE"), (juce::StringArray { "CRITICAL INIT: initializeParametersToDefaults() called - fixing JUCE APVTS default value bug",
                                                            "Processor type: LumoraNode",
                                                            "Total parameters from processor: 3" }));
    EXPECT_TRUE (adapter.saveState().isEquivalentTo (before));
}

// With no parameters in the processor the pass looks at the state tree, so the test puts two nodes
// straight into it, one with an id and one without. The children are listed once, right after the
// first name looked for, and a node without an id is shown as "none". The names gain1 to gain8 are
// gone through whether or not the tree has them.
TEST (ParameterAdapterDefaults, PassOverAnEmptyLayoutListsTheStateTree)
{
    AdapterHolder holder { Layout() };
    auto& adapter = *holder.adapter;
    juce::ValueTree withId ("PARAM");
    withId.setProperty ("id", "gain1", nullptr);
    adapter.valueTreeState.state.appendChild (withId, nullptr);
    adapter.valueTreeState.state.appendChild (juce::ValueTree ("Other"), nullptr);

    ScopedParameterTrace on (true);
    AdapterLogCapture log;
    adapter.initializeParametersToDefaultsUnlocked();

    EXPECT_EQ (log.messages ("TRACE"), (juce::StringArray { "CRITICAL INIT: initializeParametersToDefaults() called - fixing JUCE APVTS default value bug",
                                                            "Processor type: LumoraNode",
                                                            "Total parameters from processor: 0",
                                                            "No parameters in processor, checking APVTS state directly...",
                                                            "Checking for parameter: gain1",
                                                            "APVTS state tree children:",
                                                            "Child 0: PARAM with ID: gain1",
                                                            "Child 1: Other with ID: none",
                                                            "Checking for parameter: gain2",
                                                            "Checking for parameter: gain3",
                                                            "Checking for parameter: gain4",
                                                            "Checking for parameter: gain5",
                                                            "Checking for parameter: gain6",
                                                            "Checking for parameter: gain7",
                                                            "Checking for parameter: gain8" }));
    // The pass only looks: neither the missing names nor the listing add nodes to the tree.
    EXPECT_EQ (adapter.valueTreeState.state.getNumChildren(), 2);
}

TEST (ParameterAdapterDefaults, ConstructionWithDefaultsNowRunsThePass)
{
    // Tracing and capture have to be in place before the holder here, because the pass runs while
    // the adapter is being built. The `true` given to the holder asks for it.
    ScopedParameterTrace on (true);
    AdapterLogCapture log;
    AdapterHolder holder (makeLayout (LumoraParameterAdapter::createFloatParameter ("a", "A", 0.0f, 1.0f, 0.5f, "")), true);
    EXPECT_EQ (log.messages ("TRACE").size(), 3);
    EXPECT_EQ (log.messages ("TRACE")[2], "Total parameters from processor: 1");
}

TEST (ParameterAdapterDefaults, OffTheMessageThreadThePassNeedsTheLock)
{
    auto holder = makeStandardHolder();
    auto& adapter = *holder.adapter;
    ScopedParameterTrace on (true);

    {
        // This capture ends with its block, so its three lines cannot mix with the check for an
        // empty log further down.
        AdapterLogCapture log;
        ASSERT_TRUE (runOnWorkerWhilePumping ([&] { adapter.initializeParametersToDefaults(); }));
        EXPECT_EQ (log.messages ("TRACE").size(), 3);
    }

    AdapterLogCapture log;
    const int before = failedAssertions();
    // The thread's lock is refused here as in the loading test: one assertion is raised and the
    // pass is skipped, so not even its first line is traced.
    ExitRequestedThread thread ([&] { adapter.initializeParametersToDefaults(); });
    ASSERT_TRUE (thread.runToEnd());
    EXPECT_EQ (failedAssertions(), before + 1);
    EXPECT_TRUE (log.lines().isEmpty()) << "the pass did not run";
}

TEST (ParameterAdapterDefaults, WithoutMessageManagerThePassRunsOnTheHeadlessMessageThread)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // The child exits with 0 only if the pass ran exactly once and on the headless worker. A run
    // on the calling thread, a second run or none at all gives 1.
    EXPECT_EXIT (
        {
            juce::MessageManager::deleteInstance();
            lumora::threading::HeadlessMessageThread headless;
            auto holder = makeStandardHolder();

            struct ThreadLogger : juce::Logger
            {
                void logMessage (const juce::String& message) override
                {
                    // Only the opening line of a pass contains this text, so each pass adds one
                    // entry however many lines it traces.
                    if (message.contains ("CRITICAL INIT"))
                        threads.push_back (std::this_thread::get_id());
                }
                // Has no lock of its own: it is read only after get() has returned, when the
                // calling thread is done.
                std::vector<std::thread::id> threads;
            } logger;

            ScopedCurrentLogger scope (&logger);
            ScopedParameterTrace on (true);
            std::async (std::launch::async, [&] { holder.adapter->initializeParametersToDefaults(); }).get();
            std::_Exit (logger.threads == std::vector<std::thread::id> { headless.getWorkerId() } ? 0 : 1);
        },
        ::testing::ExitedWithCode (0), "");
}

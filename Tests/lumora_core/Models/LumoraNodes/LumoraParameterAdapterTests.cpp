/*
 * Checks how a parameter adapter built over a JUCE value tree state creates parameters, converts
 * values and reports changes. Most tests build a layout with the static factories, hand it to the
 * adapter, write through setParameterValue or straight into the raw atomic, then read back with
 * getParameterValue and compare captured log lines. The two write routes differ: the adapter
 * cleans a value before it is stored, while a raw store leaves the cleaning to the read. Warnings
 * are limited per key, so tests that expect one use fresh ids and start the log capture before the
 * first bad value. The last tests cover stable normalisation and reads without allocation.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/DispatchTestHelpers.h"
#include "Support/ParameterAdapterTestHelpers.h"
#include "lumora_core/Models/LumoraNodes/ParameterConversionHelpers.h"

#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

using namespace lumora::test;
using LumoraNodes::DummyProcessor;
using LumoraNodes::LumoraParameterAdapter;
using lumora::test::dispatch::failedAssertions;

namespace
{
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// AudioParameterFloat declares getDefaultValue and getText as private overrides, so tests reach
// them through the public virtual functions of the base class.
const juce::AudioProcessorParameter& base (const juce::AudioProcessorParameter& parameter) { return parameter; }

// The id doubles as the display name, and the version hint is 1, the same hint the adapter's own
// factories are expected to give.
std::unique_ptr<juce::AudioParameterInt> makeIntParameter (const juce::String& id, int low, int high, int def)
{
    return std::make_unique<juce::AudioParameterInt> (juce::ParameterID { id, 1 }, id, low, high, def);
}

std::unique_ptr<juce::AudioParameterBool> makeBoolParameter (const juce::String& id, bool def)
{
    return std::make_unique<juce::AudioParameterBool> (juce::ParameterID { id, 1 }, id, def);
}

// Reads the atomic that the value tree state keeps for the parameter, without the rounding and
// clamping of getParameterValue. The id must exist, because JUCE returns a null pointer for an
// unknown one and it is dereferenced here.
float storedRaw (LumoraParameterAdapter& adapter, const juce::String& id)
{
    return adapter.valueTreeState.getRawParameterValue (id)->load();
}

// Bypasses the parameter and its listeners, so it can plant values that a normal write would have
// cleaned, such as 1.5 in a range of 0 to 1 or NaN. That makes the cleaning on the read side
// testable by itself. The id must exist here too.
void storeRaw (LumoraParameterAdapter& adapter, const juce::String& id, float value)
{
    adapter.valueTreeState.getRawParameterValue (id)->store (value);
}
} // namespace

//==============================================================================
TEST (DummyProcessor, IsABusLessProcessorThatDoesNothing)
{
    DummyProcessor processor;

    EXPECT_EQ (processor.getName(), "LumoraNode");
    EXPECT_EQ (processor.getBusCount (true), 0);
    EXPECT_EQ (processor.getBusCount (false), 0);
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_TRUE (processor.getProgramName (0).isEmpty());
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_FALSE (processor.hasEditor());
    EXPECT_EQ (processor.createEditor(), nullptr);

    // Channel 0 holds 0 to 7 and channel 1 holds 10 to 17, so cleared, swapped or shifted samples
    // would show up in the comparison with the copy.
    juce::AudioBuffer<float> buffer (2, 8);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 8; ++i)
            buffer.setSample (channel, i, (float) (channel * 10 + i));
    juce::AudioBuffer<float> before (buffer);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ (buffer.getSample (channel, i), before.getSample (channel, i));

    // The block starts with content because an empty one could not show whether
    // getStateInformation clears its target.
    juce::MemoryBlock block ("abc", 3);
    processor.getStateInformation (block);
    EXPECT_EQ (block, juce::MemoryBlock ("abc", 3));
}

//==============================================================================
TEST (ParameterAdapterFactories, FloatDefaultIsMadeFiniteAndKeptInRange)
{
    struct Case { float defaultValue; float expected; };
    // Finite defaults go to the nearer end, so 100 becomes 12 and -100 becomes -60. Non-finite
    // ones all go to the range start, which means positive infinity gives -60 and not the upper
    // end.
    const Case cases[] = { { 100.0f, 12.0f }, { kNaN, -60.0f }, { kInf, -60.0f }, { -kInf, -60.0f },
                           { -100.0f, -60.0f }, { -6.0f, -6.0f } };

    for (const auto& c : cases)
    {
        const auto parameter = LumoraParameterAdapter::createFloatParameter ("x", "X", -60.0f, 12.0f, c.defaultValue, "");
        EXPECT_EQ (parameter->get(), c.expected) << "default " << c.defaultValue;
        // The default is kept in normalised form as well and must agree with the current value, or
        // a reset would land elsewhere. For -6 it is (-6 + 60) / 72 = 0.75, which converts back to
        // exactly -6.
        EXPECT_EQ (parameter->convertFrom0to1 (base (*parameter).getDefaultValue()), c.expected);
    }

    const auto parameter = LumoraParameterAdapter::createFloatParameter ("x", "X", -60.0f, 12.0f, 0.0f, "");
    EXPECT_EQ (parameter->paramID, "x");
    EXPECT_EQ (parameter->getName (100), "X");
    EXPECT_EQ (parameter->getVersionHint(), 1);
    EXPECT_TRUE (parameter->getLabel().isEmpty());
    EXPECT_EQ (parameter->getCategory(), juce::AudioProcessorParameter::genericParameter);
    // Interval 0 means no snapping to steps and skew 1 means a linear mapping; this is what the
    // form taking only a minimum and a maximum has to produce.
    EXPECT_EQ (parameter->getNormalisableRange().interval, 0.0f);
    EXPECT_EQ (parameter->getNormalisableRange().skew, 1.0f);
}

TEST (ParameterAdapterFactories, UnitTextHasTwoDecimalsAndEmptyUnitKeepsJuceText)
{
    const auto hz = LumoraParameterAdapter::createFloatParameter ("f", "F", 20.0f, 20000.0f, 1000.0f, "Hz");
    // getText takes a normalised value. 1000 Hz becomes 980 / 19980, about 0.049, and converting
    // that back may be off by a tiny float error, which the two decimals hide.
    EXPECT_EQ (base (*hz).getText (hz->convertTo0to1 (1000.0f), 0), "1000.00 Hz");

    const auto db = LumoraParameterAdapter::createFloatParameter ("g", "G", -60.0f, 12.0f, -6.0f, "dB");
    EXPECT_EQ (db->getCurrentValueAsText(), "-6.00 dB");

    const auto plain = LumoraParameterAdapter::createFloatParameter ("p", "P", 0.0f, 10.0f, 2.5f, "");
    // A parameter built directly with JUCE supplies the expected text, so the test does not depend
    // on how many decimals JUCE prints by default.
    const juce::AudioParameterFloat reference (juce::ParameterID { "p", 1 }, "P", juce::NormalisableRange<float> (0.0f, 10.0f), 2.5f);
    EXPECT_EQ (plain->getCurrentValueAsText(), reference.getCurrentValueAsText());
    // An empty unit must not leave behind the space that separates number and unit.
    EXPECT_FALSE (plain->getCurrentValueAsText().contains (" "));
}

TEST (ParameterAdapterFactories, RangeFormKeepsTheWholeRange)
{
    // Interval and skew are set to unusual values so that a factory which passed on only start and
    // end would fail. The default of 5000 lies above the range and has to end at 1000.
    juce::NormalisableRange<float> range (10.0f, 1000.0f, 5.0f, 0.3f, false);
    const auto parameter = LumoraParameterAdapter::createFloatParameter ("r", "R", range, 5000.0f, "ms");

    const auto& kept = parameter->getNormalisableRange();
    EXPECT_EQ (kept.start, 10.0f);
    EXPECT_EQ (kept.end, 1000.0f);
    EXPECT_EQ (kept.interval, 5.0f);
    EXPECT_EQ (kept.skew, 0.3f);
    EXPECT_EQ (parameter->get(), 1000.0f);

    const auto fromNan = LumoraParameterAdapter::createFloatParameter ("r", "R", range, kNaN, "ms");
    EXPECT_EQ (fromNan->get(), 10.0f);
}

TEST (ParameterAdapterFactories, ChoiceDefaultIsLimitedToTheLastChoice)
{
    const juce::StringArray abc { "A", "B", "C" };
    // Three choices have the indices 0 to 2, so a default of 5 becomes 2, while 1 is already valid
    // and stays.
    EXPECT_EQ (LumoraParameterAdapter::createChoiceParameter ("c", "C", abc, 5)->getIndex(), 2);
    EXPECT_EQ (LumoraParameterAdapter::createChoiceParameter ("c", "C", abc, 1)->getIndex(), 1);

    const auto parameter = LumoraParameterAdapter::createChoiceParameter ("c", "C", abc, 0);
    EXPECT_EQ (parameter->getVersionHint(), 1);
    EXPECT_EQ (parameter->choices, abc);

    // JUCE asserts on a list with fewer than two choices; the factory still gives index 0.
    EXPECT_EQ (LumoraParameterAdapter::createChoiceParameter ("e", "E", {}, 3)->getIndex(), 0);
}

TEST (ParameterAdapterFactories, GainDbTraceLinesOnlyWhileTracingIsOn)
{
    {
        ScopedParameterTrace off (false);
        AdapterLogCapture log;
        // The returned parameter is dropped at once, since only the lines logged while creating it
        // matter here.
        LumoraParameterAdapter::createFloatParameter ("gainDb", "Gain", -60.0f, 12.0f, 100.0f, "dB");
        EXPECT_TRUE (log.lines().isEmpty());
    }

    ScopedParameterTrace on (true);
    AdapterLogCapture log;
    LumoraParameterAdapter::createFloatParameter ("gainDb", "Gain", -60.0f, 12.0f, 100.0f, "dB");
    // Created under the same trace with another id, this one must add no line to the list below.
    LumoraParameterAdapter::createFloatParameter ("other", "Other", -60.0f, 12.0f, 0.0f, "dB");

    // The trace shows the default as requested and then what became of it: 100 lies above the
    // range, so the normalised default is 1 and the finished parameter holds 12.
    EXPECT_EQ (log.messages ("TRACE"), (juce::StringArray { "Creating gainDb parameter:",
                                                            "Range: -60 to 12",
                                                            "Default value: 100",
                                                            "Normalized default: 1",
                                                            "After creation: value=12" }));
}

//==============================================================================
TEST (ParameterAdapterConstruction, ListensToEveryIdentifiedParameterInOrder)
{
    // The middle parameter has an empty id. It stays in the processor, which therefore has three
    // parameters, but it must be left out of the two listened ids.
    AdapterHolder holder (makeLayout (LumoraParameterAdapter::createFloatParameter ("a", "A", 0.0f, 1.0f, 0.0f, ""),
                                      LumoraParameterAdapter::createFloatParameter ("", "Nameless", 0.0f, 1.0f, 0.0f, ""),
                                      LumoraParameterAdapter::createChoiceParameter ("b", "B", { "x", "y" }, 0)));
    auto& adapter = *holder.adapter;

    EXPECT_EQ (adapter.listenedParameterIds, (juce::StringArray { "a", "b" }));
    EXPECT_EQ (holder.processor.getParameters().size(), 3);
    EXPECT_EQ (adapter.constructionLock, nullptr);
    EXPECT_TRUE (adapter.valueTreeState.state.hasType ("Parameters"));
    EXPECT_EQ (adapter.valueTreeState.undoManager, nullptr);
    // The set exists before anything is registered, so a lookup can find it empty but does not
    // find a null pointer.
    EXPECT_TRUE (adapter.booleanParameterIds != nullptr && adapter.booleanParameterIds->empty());
    EXPECT_TRUE (adapter.registeredParameterIds.empty());
    EXPECT_EQ (adapter.registeredParameterIds.max_load_factor(), 1.0f);

    std::vector<juce::String> seen;
    adapter.parameterChangedCallback = [&] (const juce::String& id, float) { seen.push_back (id); };

    // Parameters sit in layout order, so index 1 is the nameless one. Setting it through JUCE does
    // change it from 0 to 1, which rules out an unchanged value as the reason for the silence.
    holder.processor.getParameters()[1]->setValueNotifyingHost (1.0f); // the nameless one
    EXPECT_TRUE (seen.empty()) << "a parameter without an id has no listener";

    // Moves the choice from index 0 to 1. It has to be a real change, because writing the present
    // value reports nothing.
    adapter.setParameterValue ("b", 1.0f);
    EXPECT_EQ (seen, (std::vector<juce::String> { "b" }));
}

TEST (ParameterAdapterConstruction, AnUndoManagerIsNeverUsed)
{
    juce::UndoManager undo;
    DummyProcessor processor;
    LumoraParameterAdapter adapter (processor, makeLayout (LumoraParameterAdapter::createFloatParameter ("a", "A", 0.0f, 1.0f, 0.0f, "")),
                                    &undo, false);
    EXPECT_EQ (adapter.valueTreeState.undoManager, nullptr);
}

namespace
{
/** Records for each line whether the writing thread held the message-thread lock. */
class LockObservingLogger : public juce::Logger
{
public:
    void logMessage (const juce::String& message) override
    {
        // Other log traffic is ignored, so the recorded list has one entry for each line with this
        // marker.
        if (! message.contains ("CRITICAL INIT"))
            return;

        // JUCE reports the message thread itself as holding the lock, so that thread is excluded
        // first. What remains is true just when another thread had really acquired it.
        auto* mm = juce::MessageManager::getInstanceWithoutCreating();
        // Lines arrive on the worker thread while the result is read on the test thread, so both
        // sides take the mutex; it is mutable to let the const getter lock it.
        const std::lock_guard<std::mutex> guard (lock);
        lockHeld.push_back (mm != nullptr && ! mm->isThisTheMessageThread() && mm->currentThreadHasLockedMessageManager());
    }

    std::vector<bool> get() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return lockHeld;
    }

private:
    mutable std::mutex lock;
    std::vector<bool> lockHeld;
};
} // namespace

TEST (ParameterAdapterConstruction, OffTheMessageThreadTheStateIsBuiltUnderTheMessageThreadLock)
{
    ScopedParameterTrace trace (true);
    LockObservingLogger logger;
    // Declared after the logger and so destroyed before it, which ends the scope while the logger
    // still exists.
    ScopedCurrentLogger scope (&logger);

    DummyProcessor processor;
    // Declared after the processor so that it is destroyed first; the value tree state inside the
    // adapter refers to that processor.
    std::unique_ptr<LumoraParameterAdapter> adapter;
    bool lockReleasedAfterwards = false;

    // A worker gets the message-thread lock only when the message loop hands it over. The test
    // thread therefore has to keep dispatching messages, since a plain join would leave both
    // threads waiting.
    ASSERT_TRUE (runOnWorkerWhilePumping ([&]
    {
        adapter = std::make_unique<LumoraParameterAdapter> (processor,
                                                            makeLayout (LumoraParameterAdapter::createFloatParameter ("a", "A", 0.0f, 1.0f, 0.5f, "")),
                                                            nullptr, true);
        // Checked on the worker because JUCE answers for the calling thread. On the test thread,
        // which is the message thread, the answer would be true whatever the worker did.
        lockReleasedAfterwards = adapter->constructionLock == nullptr
                              && ! juce::MessageManager::getInstance()->currentThreadHasLockedMessageManager();
    }));

    EXPECT_EQ (logger.get(), std::vector<bool> { true }) << "the defaults pass ran once, under the lock";
    EXPECT_TRUE (lockReleasedAfterwards);
    EXPECT_FLOAT_EQ (adapter->getParameterValue ("a"), 0.5f);
}

TEST (ParameterAdapterConstruction, RefusedMessageThreadLockIsReportedAndConstructionGoesOn)
{
    DummyProcessor processor;
    std::unique_ptr<LumoraParameterAdapter> adapter;
    // The assertion count is a running total, so only its growth from here on says anything about
    // this construction.
    const int before = failedAssertions();
    int afterConstruction = 0;

    ExitRequestedThread thread ([&]
    {
        adapter = std::make_unique<LumoraParameterAdapter> (processor,
                                                            makeLayout (LumoraParameterAdapter::createFloatParameter ("a", "A", 0.0f, 1.0f, 0.25f, "")),
                                                            nullptr, false);
        // Taken directly after the constructor returns, so that assertions raised later, by the
        // write further down for example, are not counted.
        afterConstruction = failedAssertions();
    });
    ASSERT_TRUE (thread.runToEnd());

    // At least one more is expected instead of exactly one, because JUCE may raise assertions of
    // its own when it is used without the lock.
    EXPECT_GE (afterConstruction, before + 1);
    ASSERT_NE (adapter, nullptr);
    EXPECT_EQ (adapter->constructionLock, nullptr);
    EXPECT_FLOAT_EQ (adapter->getParameterValue ("a"), 0.25f);
    // A write and a read after the refused lock show that the adapter still works and was not left
    // half built.
    adapter->setParameterValue ("a", 0.75f);
    EXPECT_FLOAT_EQ (adapter->getParameterValue ("a"), 0.75f);
}

//==============================================================================
TEST (ParameterAdapterForwarding, ChangesReachTheCallbackUnlessSuppressed)
{
    AdapterHolder holder (makeLayout (LumoraParameterAdapter::createFloatParameter ("a", "A", 0.0f, 10.0f, 0.0f, "")));
    auto& adapter = *holder.adapter;

    // No callback installed: nothing happens beyond the change itself.
    adapter.setParameterValue ("a", 1.0f);
    // The flag records changes held back by suppression. A missing callback is not suppression, so
    // it stays false.
    EXPECT_FALSE (adapter.changePendingWhileSuppressed.load());
    EXPECT_FLOAT_EQ (adapter.getParameterValue ("a"), 1.0f);

    std::vector<std::pair<juce::String, float>> seen;
    {
        // The callback may be read by another thread, so it is replaced under the lock. The inner
        // scope releases the lock before the next write, because a JUCE SpinLock is not re-entrant
        // and a second attempt on the same thread would spin forever.
        const juce::SpinLock::ScopedLockType lock (adapter.callbackLock);
        adapter.parameterChangedCallback = [&] (const juce::String& id, float value) { seen.emplace_back (id, value); };
    }

    adapter.setParameterValue ("a", 4.0f);
    ASSERT_EQ (seen.size(), 1u);
    EXPECT_EQ (seen[0].first, "a");
    EXPECT_FLOAT_EQ (seen[0].second, 4.0f);

    // Suppression silences only the callback. The parameter still takes the value 5, and the
    // pending flag remembers that something was missed.
    adapter.notificationsSuppressed = true;
    adapter.setParameterValue ("a", 5.0f);
    EXPECT_EQ (seen.size(), 1u);
    EXPECT_TRUE (adapter.changePendingWhileSuppressed.load());
    adapter.notificationsSuppressed = false;

    // The value became 5 during suppression, so this write changes nothing. The count staying at 1
    // also shows that lifting the suppression does not replay the missed change.
    adapter.setParameterValue ("a", 5.0f);
    EXPECT_EQ (seen.size(), 1u) << "writing the value it already has reports nothing";
}

TEST (ParameterAdapterForwarding, CallbackThatClearsItselfFinishesAndLaterChangesReachNothing)
{
    AdapterHolder holder (makeLayout (LumoraParameterAdapter::createFloatParameter ("a", "A", 0.0f, 10.0f, 0.0f, "")));
    auto& adapter = *holder.adapter;
    int calls = 0;

    adapter.parameterChangedCallback = [&] (const juce::String&, float)
    {
        // Taking the lock inside the callback works only if the adapter has released it before
        // calling. If the adapter still held it, this line would never return.
        const juce::SpinLock::ScopedLockType lock (adapter.callbackLock);
        adapter.parameterChangedCallback = nullptr;
        ++calls; // the running copy stays alive after the member was cleared
    };

    adapter.setParameterValue ("a", 1.0f);
    // A real change from 1 to 2 that finds no callback any more, which is why the count stays at
    // 1.
    adapter.setParameterValue ("a", 2.0f);
    EXPECT_EQ (calls, 1);
    EXPECT_FALSE (adapter.parameterChangedCallback);
}

//==============================================================================
TEST (ParameterAdapterAccess, UnknownIdReadsLowestFloatAndWriteWarns)
{
    ScopedQuietLogSwitches quiet;
    AdapterHolder holder (makeLayout (LumoraParameterAdapter::createFloatParameter ("a", "A", 0.0f, 1.0f, 0.5f, "")));
    auto& adapter = *holder.adapter;
    const auto missing = uniqueParameterId ("missing");

    AdapterLogCapture log;
    // The lowest float marks an unknown id, so it cannot be confused with an ordinary 0. Reading
    // such an id stays silent, while writing to it warns.
    EXPECT_EQ ((double) adapter.getParameterValue (missing), -3.4028234663852886e+38);
    EXPECT_TRUE (log.lines().isEmpty());

    adapter.setParameterValue (missing, 1.0f);
    EXPECT_EQ (log.messages ("WARN"), juce::StringArray ("Parameter '" + missing + "' not found"));
    EXPECT_FLOAT_EQ (adapter.getParameterValue ("a"), 0.5f);
}

TEST (ParameterAdapterAccess, FloatReadsAreClampedAndInvalidValuesReplaced)
{
    ScopedQuietLogSwitches quiet;
    const auto id = uniqueParameterId ("f");
    AdapterHolder holder (makeLayout (LumoraParameterAdapter::createFloatParameter (id, "F", 0.0f, 1.0f, 0.5f, "")));
    auto& adapter = *holder.adapter;
    AdapterLogCapture log;

    // The stored 1.5 is beyond the upper end and reads as 1. A finite value is clamped to the
    // nearer end, while the NaN below has no nearer end and falls back to the range start.
    storeRaw (adapter, id, 1.5f);
    EXPECT_EQ (adapter.getParameterValue (id), 1.0f);
    EXPECT_EQ (log.messages ("WARN"), juce::StringArray ("Out-of-range value from parameter '" + id + "': 1.5 (clamped to 1)"));

    storeRaw (adapter, id, kNaN);
    EXPECT_EQ (adapter.getParameterValue (id), 0.0f);
    EXPECT_EQ (log.messages ("WARN")[1], "Invalid value from parameter '" + id + "': nan (using range start)");

    storeRaw (adapter, id, 0.25f);
    EXPECT_EQ (adapter.getParameterValue (id), 0.25f);
    // The valid 0.25 adds no line, so the total stays at the two warnings from before.
    EXPECT_EQ (log.lines().size(), 2);
}

TEST (ParameterAdapterAccess, FloatWritesAreClampedAndInvalidOnesUseTheRangeStart)
{
    ScopedQuietLogSwitches quiet;
    const auto id = uniqueParameterId ("f");
    const auto flat = uniqueParameterId ("flat");
    // The second range starts and ends at 3, so normalising a value in it divides zero by zero and
    // gives NaN.
    AdapterHolder holder (makeLayout (LumoraParameterAdapter::createFloatParameter (id, "F", 0.0f, 5.0f, 2.0f, ""),
                                      LumoraParameterAdapter::createFloatParameter (flat, "Flat", 3.0f, 3.0f, 3.0f, "")));
    auto& adapter = *holder.adapter;
    AdapterLogCapture log;

    adapter.setParameterValue (id, 7.0f);
    EXPECT_EQ (adapter.getParameterValue (id), 5.0f);
    EXPECT_TRUE (log.lines().isEmpty()) << "clamping a write is silent";

    adapter.setParameterValue (id, kNaN);
    EXPECT_EQ (adapter.getParameterValue (id), 0.0f);
    EXPECT_EQ (log.messages ("WARN"), juce::StringArray ("Invalid value for '" + id + "': nan (using range start)"));

    // A range whose start equals its end has no valid normalised value.
    adapter.setParameterValue (flat, 3.0f);
    // Fatal on purpose, because the next line indexes the second message.
    ASSERT_EQ (log.messages ("WARN").size(), 2);
    const auto message = log.messages ("WARN")[1];
    EXPECT_TRUE (message.startsWith ("Invalid normalized value for '" + flat + "': ")) << message;
    EXPECT_TRUE (message.endsWith ("nan (using 0.0)")) << message; // 0/0 may print as -nan
    // The fallback of 0.0 is a normalised value, and in this range it converts back to 3, so the
    // parameter keeps its only possible value.
    EXPECT_EQ (dynamic_cast<juce::AudioParameterFloat*> (holder.processor.getParameters()[1])->get(), 3.0f);
}

TEST (ParameterAdapterAccess, ChoiceWritesRoundHalfAwayAndClampSilently)
{
    ScopedQuietLogSwitches quiet;
    AdapterHolder holder (makeLayout (LumoraParameterAdapter::createChoiceParameter ("c", "C", { "A", "B", "C" }, 0),
                                      LumoraParameterAdapter::createChoiceParameter ("one", "One", { "Only" }, 0)));
    auto& adapter = *holder.adapter;
    AdapterLogCapture log;

    struct Case { float written; float expected; };
    // 0.5 going to 1 is what proves rounding away from zero, since rounding half to even would
    // give 0; 1.5 goes to 2 under both rules. Starting from index 0 the expected results are 2, 0,
    // 2, 1, 0, 1, so each write must change the parameter and one that did nothing would be
    // noticed.
    const Case cases[] = { { 1.5f, 2.0f }, { -4.0f, 0.0f }, { 9.0f, 2.0f }, { 0.5f, 1.0f }, { 0.49f, 0.0f }, { 1.0f, 1.0f } };

    for (const auto& c : cases)
    {
        adapter.setParameterValue ("c", c.written);
        EXPECT_EQ (adapter.getParameterValue ("c"), c.expected) << "written " << c.written;
        // Asks the JUCE parameter as well, so that the adapter's answer and the real index cannot
        // drift apart.
        EXPECT_EQ (dynamic_cast<juce::AudioParameterChoice*> (holder.processor.getParameters()[0])->getIndex(), (int) c.expected);
    }

    // With a single choice the highest index is 0, so a scale based on that index would divide by
    // zero. Whatever is written has to end at 0.
    for (const float written : { 0.0f, 3.0f, -2.0f, 0.7f })
    {
        adapter.setParameterValue ("one", written);
        EXPECT_EQ (adapter.getParameterValue ("one"), 0.0f);
    }

    EXPECT_TRUE (log.lines().isEmpty());
}

TEST (ParameterAdapterAccess, ChoiceReadsOutsideTheChoicesGiveZeroWithWarning)
{
    ScopedQuietLogSwitches quiet;
    const auto id = uniqueParameterId ("c");
    AdapterHolder holder (makeLayout (LumoraParameterAdapter::createChoiceParameter (id, "C", { "A", "B", "C" }, 1)));
    auto& adapter = *holder.adapter;
    AdapterLogCapture log;

    // Reads round differently from writes. Rounding 2.5 away from zero would give 3, which is
    // outside the three choices and would have come back as 0 with a warning.
    storeRaw (adapter, id, 2.5f);
    EXPECT_EQ (adapter.getParameterValue (id), 2.0f) << "a stored index rounds half to even";

    // A stored index out of range is not moved to the last choice, as a written 9 would be, but
    // replaced by 0 and reported.
    storeRaw (adapter, id, 5.0f);
    EXPECT_EQ (adapter.getParameterValue (id), 0.0f);
    EXPECT_EQ (log.messages ("WARN"), juce::StringArray ("Invalid choice index for '" + id + "': 5 (numChoices: 3)"));

    adapter.setParameterValue (id, kNaN);
    EXPECT_EQ (adapter.getParameterValue (id), 0.0f);
    EXPECT_EQ (log.messages ("WARN")[1], "Invalid choice index for '" + id + "': nan (using 0)");
}

TEST (ParameterAdapterAccess, BooleansAndIntegers)
{
    ScopedQuietLogSwitches quiet;
    const auto flag = uniqueParameterId ("flag");
    const auto count = uniqueParameterId ("count");
    AdapterHolder holder (makeLayout (makeBoolParameter (flag, true), makeIntParameter (count, 1, 8, 2)));
    auto& adapter = *holder.adapter;
    AdapterLogCapture log;

    // The flag starts as true, so reading 0 proves that the write took effect. A write counts as
    // true only above 0.5, whereas a raw stored value is already true at 0.5.
    adapter.setParameterValue (flag, 0.5f);
    EXPECT_EQ (adapter.getParameterValue (flag), 0.0f) << "a written 0.5 is false";
    adapter.setParameterValue (flag, 0.51f);
    EXPECT_EQ (adapter.getParameterValue (flag), 1.0f);
    storeRaw (adapter, flag, 0.5f);
    EXPECT_EQ (adapter.getParameterValue (flag), 1.0f) << "a stored 0.5 is true";

    struct Case { float written; float expected; };
    // 2.5 going to 3 shows rounding away from zero, and 0 and 12 are clamped to the ends 1 and 8.
    // Negative infinity gives 1, as clamping would, so only the warning checked below tells the
    // two cases apart.
    const Case cases[] = { { 3.5f, 4.0f }, { 2.5f, 3.0f }, { 0.0f, 1.0f }, { 12.0f, 8.0f }, { -kInf, 1.0f } };

    for (const auto& c : cases)
    {
        adapter.setParameterValue (count, c.written);
        EXPECT_EQ (adapter.getParameterValue (count), c.expected) << "written " << c.written;
    }

    // 4.5 reads as 4, although writing it would have given 5. Raw stores are needed to see this
    // because a write has already rounded.
    storeRaw (adapter, count, 4.5f);
    EXPECT_EQ (adapter.getParameterValue (count), 4.0f) << "a stored integer rounds half to even";
    storeRaw (adapter, count, 20.0f);
    EXPECT_EQ (adapter.getParameterValue (count), 20.0f) << "integer reads are not clamped";

    adapter.setParameterValue (flag, kNaN);
    EXPECT_EQ (adapter.getParameterValue (flag), 0.0f);

    // Exactly these two lines are expected: rounding and clamping, and the integer read of 20
    // outside its range, all pass in silence.
    EXPECT_EQ (log.messages ("WARN"), (juce::StringArray { "Invalid integer value for '" + count + "': -inf (using range start)",
                                                           "Invalid boolean value for '" + flag + "': nan (using false)" }));
}

TEST (ParameterAdapterAccess, RegisteredBooleanIntegersReadAndWriteAsBooleans)
{
    ScopedQuietLogSwitches quiet;
    // Both are integer parameters and only the first gets registered, so the second shows that
    // ordinary integer handling is left alone.
    AdapterHolder holder (makeLayout (makeIntParameter ("autoGain", 0, 1, 0), makeIntParameter ("steps", 0, 4, 0)));
    auto& adapter = *holder.adapter;
    AdapterLogCapture log;

    adapter.registerBooleanParameter ("autoGain");
    EXPECT_TRUE (adapter.isRegisteredBooleanParameter ("autoGain"));
    EXPECT_FALSE (adapter.isRegisteredBooleanParameter ("steps"));

    adapter.setParameterValue ("autoGain", 0.7f);
    EXPECT_EQ (adapter.getParameterValue ("autoGain"), 1.0f);
    EXPECT_EQ (storedRaw (adapter, "autoGain"), 1.0f);
    // This is the telling case: as a plain integer 0.5 would round to 1, as a boolean it is false.
    // The 0.7 before it gives 1 under both rules.
    adapter.setParameterValue ("autoGain", 0.5f);
    EXPECT_EQ (adapter.getParameterValue ("autoGain"), 0.0f);
    // Sets the value to 1 first so that the NaN has something to change; otherwise 0 could simply
    // be the old value.
    adapter.setParameterValue ("autoGain", 1.0f);
    adapter.setParameterValue ("autoGain", kNaN);
    EXPECT_EQ (adapter.getParameterValue ("autoGain"), 0.0f) << "NaN is false, without a warning";

    adapter.setParameterValue ("steps", 0.7f);
    EXPECT_EQ (adapter.getParameterValue ("steps"), 1.0f);
    adapter.setParameterValue ("steps", 3.0f);
    EXPECT_EQ (adapter.getParameterValue ("steps"), 3.0f);
    EXPECT_TRUE (log.lines().isEmpty());
}

TEST (ParameterAdapterAccess, RegisteringSwapsInAWholeNewSet)
{
    AdapterHolder holder (makeLayout (makeIntParameter ("a", 0, 1, 0)));
    auto& adapter = *holder.adapter;

    adapter.registerBooleanParameter ("first");
    // Keeps hold of the first set, as a reader in the middle of a lookup would. After the second
    // registration it must still have one entry while the adapter points to a new set with two.
    const auto before = adapter.booleanParameterIds;
    adapter.registerBooleanParameter ("second");

    EXPECT_NE (adapter.booleanParameterIds, before) << "the set a reader may hold is never changed in place";
    EXPECT_EQ (before->size(), 1u);
    EXPECT_EQ (adapter.booleanParameterIds->size(), 2u);
    EXPECT_EQ (adapter.booleanParameterIds->max_load_factor(), before->max_load_factor());

    // Readers on another thread while ids are registered always see a whole set.
    std::atomic<bool> stop { false };
    std::atomic<int> reads { 0 };
    // Counts lookups that fail to find "second". That id was registered before the thread started,
    // so a single miss would mean the reader saw an incomplete set.
    auto reader = std::async (std::launch::async, [&]
    {
        int missed = 0;
        while (! stop.load())
        {
            missed += adapter.isRegisteredBooleanParameter ("second") ? 0 : 1;
            juce::ignoreUnused (adapter.getParameterValue ("a"));
            ++reads;
        }
        return missed;
    });

    // Waits until the reader is really running. Otherwise the 200 registrations could be over
    // before its first lookup and nothing would overlap.
    while (reads.load() == 0)
        std::this_thread::yield();

    for (int i = 0; i < 200; ++i)
        adapter.registerBooleanParameter ("id" + juce::String (i));
    // Has to come before reader.get(), which waits for a loop that ends only on this flag.
    stop = true;

    EXPECT_EQ (reader.get(), 0);
    EXPECT_GT (reads.load(), 0);
    // The two ids from the start plus the 200 from the loop, so no registration was lost while
    // sets were being swapped.
    EXPECT_EQ (adapter.booleanParameterIds->size(), 202u);
}

TEST (ParameterAdapterAccess, WarningsAreRateLimitedAndNeverWrittenOffTheMessageThread)
{
    ScopedQuietLogSwitches quiet;
    const auto id = uniqueParameterId ("f");
    const auto other = uniqueParameterId ("g");
    AdapterHolder holder (makeLayout (LumoraParameterAdapter::createFloatParameter (id, "F", 0.0f, 1.0f, 0.5f, ""),
                                      LumoraParameterAdapter::createFloatParameter (other, "G", 0.0f, 1.0f, 0.5f, "")));
    auto& adapter = *holder.adapter;
    AdapterLogCapture log;

    adapter.setParameterValue (id, kNaN);
    adapter.setParameterValue (id, kNaN);
    EXPECT_EQ (log.lines().size(), 1) << "one line per key and minute";

    storeRaw (adapter, other, 7.0f);
    // The async policy forces a second thread; a deferred task would run inside get() on the test
    // thread and could write the warning. The value is still clamped from 7 to 1, so only the
    // logging depends on the thread.
    const float readElsewhere = std::async (std::launch::async, [&] { return adapter.getParameterValue (other); }).get();
    EXPECT_EQ (readElsewhere, 1.0f);
    EXPECT_EQ (log.lines().size(), 1) << "a processing thread writes no warning";

    EXPECT_EQ (adapter.getParameterValue (other), 1.0f);
    EXPECT_EQ (log.lines().size(), 2) << "the dropped warning did not use up its key";
}

//==============================================================================
TEST (ParameterConversion, FloatToNormalizedReturnsAStableValueWhenOneIsNear)
{
    using LumoraUtils::ParameterConversionHelpers::floatToNormalized;

    const juce::NormalisableRange<float> skewed (20.0f, 20000.0f, 0.0f, 0.2f, false);
    const juce::NormalisableRange<float> symmetric (-24.0f, 24.0f, 0.0f, 0.5f, true);
    int searched = 0;

    for (const auto* range : { &skewed, &symmetric })
    {
        // Stable means that converting a normalised value to a real one and back gives the same
        // float, bit for bit. Skewed ranges go through powers and logarithms, so a first estimate
        // often misses this by a few steps.
        const auto isStable = [range] (float c) { return range->convertTo0to1 (range->convertFrom0to1 (c)) == c; };

        for (int i = 1; i < 2000; ++i)
        {
            // The offset moves the value off the even grid, so the estimate is not simply the
            // number the value was made from. Leaving out both ends keeps the shifted values
            // inside the ranges.
            const float value = range->convertFrom0to1 ((float) i / 2000.0f) + 0.0137f;
            const float estimate = range->convertTo0to1 (value);
            const float n = floatToNormalized (value, *range);

            bool stableNearby = isStable (estimate);
            float down = estimate;
            float up = estimate;
            // Repeats the search independently: up to eight neighbouring floats on each side, one
            // step at a time. Aiming nextafter at 0 and 1 keeps the candidates within the
            // normalised range.
            for (int step = 0; step < 8 && ! stableNearby; ++step)
            {
                down = std::nextafter (down, 0.0f);
                up = std::nextafter (up, 1.0f);
                stableNearby = isStable (down) || isStable (up);
            }

            // Only stability is demanded, not a particular neighbour, as several may qualify. If
            // none is near, the plain estimate must come back unchanged.
            if (stableNearby)
                EXPECT_TRUE (isStable (n)) << "value " << value;
            else
                EXPECT_EQ (n, estimate) << "value " << value;

            // Counts the cases where the search made a difference. Without them the test could
            // pass even if floatToNormalized returned only the estimate.
            searched += (! isStable (estimate) && isStable (n)) ? 1 : 0;
        }
    }
    EXPECT_GT (searched, 0) << "some estimates needed the search";

    // The ends must map to exactly 0 and 1, and values beyond them are clamped there: -5 gives 0
    // and 1.0e9 gives 1.
    EXPECT_EQ (floatToNormalized (20.0f, skewed), 0.0f);
    EXPECT_EQ (floatToNormalized (20000.0f, skewed), 1.0f);
    EXPECT_EQ (floatToNormalized (-5.0f, skewed), 0.0f);
    EXPECT_EQ (floatToNormalized (1.0e9f, skewed), 1.0f);
}

TEST (ParameterConversion, WrittenValueReadBackAndWrittenAgainDoesNotDrift)
{
    juce::NormalisableRange<float> skewed (20.0f, 20000.0f);
    // Puts 1000 at the normalised middle, which makes "f" strongly curved, while "g" covers the
    // linear case.
    skewed.setSkewForCentre (1000.0f);
    AdapterHolder holder (makeLayout (LumoraParameterAdapter::createFloatParameter ("f", "F", skewed, 1000.0f, "Hz"),
                                      LumoraParameterAdapter::createFloatParameter ("g", "G", -60.0f, 12.0f, 0.0f, "dB")));
    auto& adapter = *holder.adapter;

    for (const auto& id : { juce::String ("f"), juce::String ("g") })
    {
        for (int i = 0; i <= 500; ++i)
        {
            const auto& range = adapter.valueTreeState.getParameter (id)->getNormalisableRange();
            // Scaling and shifting takes the value off the grid. At the lowest step of "f" this
            // gives 20 * 0.999 + 0.01 = 19.99, just below the range, so clamping is covered as
            // well.
            adapter.setParameterValue (id, range.convertFrom0to1 ((float) i / 500.0f) * 0.999f + 0.01f);

            // The first read may differ slightly from what was written. From then on the value has
            // to repeat exactly, or saving and restoring it again and again would make it creep.
            const float first = adapter.getParameterValue (id);
            adapter.setParameterValue (id, first);
            const float second = adapter.getParameterValue (id);
            adapter.setParameterValue (id, second);

            EXPECT_EQ (second, first) << id << " step " << i;
            EXPECT_EQ (adapter.getParameterValue (id), first) << id << " step " << i;
        }
    }
}

//==============================================================================
TEST (ParameterAdapterAccess, ReadsAllocateNothing)
{
    AdapterHolder holder (makeLayout (LumoraParameterAdapter::createFloatParameter ("f", "F", 0.0f, 1.0f, 0.5f, ""),
                                      LumoraParameterAdapter::createChoiceParameter ("c", "C", { "A", "B", "C" }, 1),
                                      makeBoolParameter ("b", true),
                                      makeIntParameter ("i", 0, 10, 3),
                                      makeIntParameter ("r", 0, 1, 1)));
    auto& adapter = *holder.adapter;
    // Registration builds a new set and so allocates, which is why it has to happen before
    // counting starts.
    adapter.registerBooleanParameter ("r");

    // The strings are made up front because constructing a juce::String from text allocates and
    // would be blamed on the reads. The unknown id is included so that the failed lookup is
    // measured too.
    const juce::String ids[] = { "f", "c", "b", "i", "r", "unknown" };
    const auto& parameters = holder.processor.getParameters();
    float sum = 0.0f;

    // Counting starts here, after the setup, so what follows in the loop must not touch the heap.
    ScopedAllocationCounter counter;
    for (int round = 0; round < 100; ++round)
    {
        for (const auto& id : ids)
            sum += adapter.getParameterValue (id);

        // The second way to read takes the parameter itself instead of an id and has to meet the
        // same rule.
        for (auto* parameter : parameters)
            sum += adapter.getDenormalizedParameterValue (*dynamic_cast<juce::RangedAudioParameter*> (parameter));
    }

    EXPECT_EQ (counter.getCount(), 0u);
    // Using the sum keeps the reads from being dropped as unused. The unknown id adds the lowest
    // float in each round, so the total runs to negative infinity, which still differs from 0.
    EXPECT_NE (sum, 0.0f);
}

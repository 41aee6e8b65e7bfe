/*
 * Tests a graph node that plays an exchangeable child node and fits the child's audio and MIDI to
 * the block it is asked to fill. The helpers make a child with a known constant in each channel,
 * prepare the source and run one block into a buffer that is dirty beforehand, so copied, silenced
 * and untouched channels can be told apart. The tests then cover a missing, empty, longer or
 * replaced child, and which threads may set one. The log counters read here are static and keep
 * their values from test to test, so the tests compare differences or first run the counters up to
 * their limit.
 */
#include <gtest/gtest.h>

#include "Support/FixedOutputNode.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/DynamicEditSource.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <thread>

namespace
{
using lumora::test::FixedOutputNode;

/** A child whose channel c holds the value c + 1 in every frame. */
std::unique_ptr<FixedOutputNode> makeChild (int channels, int frames)
{
    juce::AudioBuffer<float> content (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (content.getWritePointer (ch), (float) (ch + 1), frames);

    return std::make_unique<FixedOutputNode> (std::move (content));
}

// Prepares with 44100 Hz, which differs from the 48000 Hz a new source reports. The graph is empty
// and lives only for this call.
void prepare (DynamicEditSource& source, int blockSize = 512)
{
    lumora::graph::NodeGraph graph;
    source.prepareToPlay ({ 44100.0, blockSize, graph });
}

/** Runs one block into a context of the given size that starts filled with 9s
    (so that a cleared channel shows), with one MIDI event already in it. */
juce::AudioBuffer<float> runBlock (DynamicEditSource& source, int channels, int frames,
                                   lumora::graph::MidiMessageArray* midiOut = nullptr)
{
    juce::AudioBuffer<float> out (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (out.getWritePointer (ch), 9.0f, frames);

    lumora::graph::MidiMessageArray midi;
    midi.addMidiMessage (juce::MidiMessage::noteOn (1, 60, 0.5f), 0.0);
    // The context holds a view of the output buffer, so process writes straight into the samples
    // that are returned. The MIDI list serves as both the block's earlier content and its result.
    lumora::graph::Node::ProcessContext context { frames, { 0, frames }, { lumora::graph::AudioView (out), midi } };
    source.process (context);

    // The list is local to this function, so its content has to be copied out before returning.
    if (midiOut != nullptr)
        midiOut->copyFrom (midi);

    return out;
}

/** The value of a channel if it is constant over the frames, else NaN. */
float constantValue (const juce::AudioBuffer<float>& buffer, int channel)
{
    // Equal minimum and maximum mean one constant value. NaN compares unequal to everything,
    // itself included, so an uneven channel fails any EXPECT_EQ on the result.
    const auto range = juce::FloatVectorOperations::findMinAndMax (buffer.getReadPointer (channel), buffer.getNumSamples());
    return range.getStart() == range.getEnd() ? range.getStart() : std::numeric_limits<float>::quiet_NaN();
}
} // namespace

TEST (DynamicEditSourceTest, ChannelCountBelowOneBecomesTwoAndPropertiesWithoutChildAreItsOwn)
{
    struct Case { int requested; int reported; };

    // 0 and -3 are replaced by 2, while 1 and 6 are kept. Only counts below one are changed.
    for (const auto c : { Case { 0, 2 }, Case { -3, 2 }, Case { 1, 1 }, Case { 6, 6 } })
    {
        SCOPED_TRACE (c.requested);
        auto source = createDynamicEditSource (c.requested, 4242);
        const auto properties = source->getNodeProperties();

        EXPECT_EQ (properties.numberOfChannels, c.reported);
        EXPECT_TRUE (properties.hasAudio);
        EXPECT_TRUE (properties.hasMidi);
        EXPECT_EQ (properties.latencyNumSamples, 0);
        EXPECT_EQ (properties.nodeID, 4242u);
        EXPECT_TRUE (source->isReadyToProcess());
        EXPECT_TRUE (source->getDirectInputNodes().empty());
        // These are the values before any prepareToPlay call, which the isPrepared check below
        // confirms.
        EXPECT_EQ (source->getSampleRate(), 48000.0);
        EXPECT_EQ (source->getBlockSize(), 512);
        EXPECT_FALSE (source->isPrepared());
    }
}

TEST (DynamicEditSourceTest, ChildOutputIsAdaptedToTheContextChannels)
{
    // Expected value per output channel: child channel c carries c + 1; 0 is silence.
    struct Case { int childChannels; int contextChannels; std::vector<float> expected; };
    // A mono child is repeated on the first two channels only, so six outputs give 1, 1 and four
    // silent ones. Otherwise channels are matched by index: spare child channels are dropped
    // without being mixed in, so three into one gives 1 and not a sum, and spare outputs are
    // cleared from 9 to 0.
    const Case cases[] = {
        { 1, 2, { 1, 1 } },
        { 1, 6, { 1, 1, 0, 0, 0, 0 } },
        { 6, 2, { 1, 2 } },
        { 2, 4, { 1, 2, 0, 0 } },
        { 2, 2, { 1, 2 } },
        { 3, 1, { 1 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.childChannels) + " -> " + juce::String (c.contextChannels));
        // The source asks for two channels in every case; the context, not this number, decides
        // how many are filled.
        auto source = createDynamicEditSource (2, 7);
        auto child = makeChild (c.childChannels, 256);
        // The address is taken before the move, because afterwards the source owns the child and
        // the unique pointer here is empty.
        auto* childNode = child.get();
        source->setEditSourceNode (std::move (child));
        ASSERT_EQ (source->getDirectInputNodes(), std::vector<lumora::graph::Node*> { childNode });
        prepare (*source, 256);

        const auto out = runBlock (*source, c.contextChannels, 256);

        for (int ch = 0; ch < c.contextChannels; ++ch)
            EXPECT_EQ (constantValue (out, ch), c.expected[(size_t) ch]) << "output channel " << ch;
    }
}

TEST (DynamicEditSourceTest, ChildPropertiesCarryTheSourcesOwnNodeId)
{
    auto source = createDynamicEditSource (2, 99);
    auto child = makeChild (6, 64);
    source->setEditSourceNode (std::move (child));

    const auto properties = source->getNodeProperties();
    // The child's 6 channels replace the 2 the source was created with, while the node id stays
    // the source's 99.
    EXPECT_EQ (properties.numberOfChannels, 6);
    EXPECT_EQ (properties.nodeID, 99u);
}

TEST (DynamicEditSourceTest, ALongerChildBlockIsCutToTheContextFramesAndMidiIsPassedOn)
{
    auto source = createDynamicEditSource (2, 1);
    auto child = makeChild (2, 1024);
    // Note 64 differs from the note 60 that runBlock puts into the context, so the surviving event
    // shows where it came from.
    child->midi.addMidiMessage (juce::MidiMessage::noteOn (1, 64, 0.25f), 0.0);
    source->setEditSourceNode (std::move (child));
    prepare (*source, 1024);

    lumora::graph::MidiMessageArray midi;
    const auto out = runBlock (*source, 2, 100, &midi);

    EXPECT_EQ (constantValue (out, 0), 1.0f);
    EXPECT_EQ (constantValue (out, 1), 2.0f);
    ASSERT_EQ (midi.size(), 1); // the context's own event is cleared, the child's merged in
    EXPECT_EQ (midi[0].getNoteNumber(), 64);
}

TEST (DynamicEditSourceTest, AnUnpreparedSourceStillPassesItsChildOn)
{
    auto source = createDynamicEditSource (2, 1);
    // No prepare call follows on purpose. The mono child must still reach both output channels.
    source->setEditSourceNode (makeChild (1, 128));

    const auto out = runBlock (*source, 2, 128);
    EXPECT_EQ (constantValue (out, 0), 1.0f);
    EXPECT_EQ (constantValue (out, 1), 1.0f);
}

TEST (DynamicEditSourceTest, WithoutAChildTheOutputAndMidiAreClearedAndTheTraceStopsAfterTenCalls)
{
    // The logger is declared before the object that installs it and is therefore destroyed after
    // it, so it exists for as long as it is installed.
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installLogger (&logger);
    auto source = createDynamicEditSource (2, 1);
    prepare (*source);

    lumora::graph::MidiMessageArray midi;
    const auto out = runBlock (*source, 2, 64, &midi);
    EXPECT_EQ (constantValue (out, 0), 0.0f);
    EXPECT_EQ (constantValue (out, 1), 0.0f);
    EXPECT_TRUE (midi.isEmpty());

    // The counter is process-wide; run until the first ten calls are used up.
    while (DynamicEditSource::getNoChildCount() < 10)
        runBlock (*source, 2, 64);

    // The counter is now at ten or more. One further call must still raise it by one but add no
    // line to the log.
    const auto before = logger.getLines().size();
    const auto countBefore = DynamicEditSource::getNoChildCount();
    runBlock (*source, 2, 64);
    EXPECT_EQ (DynamicEditSource::getNoChildCount(), countBefore + 1);
    EXPECT_EQ (logger.getLines().size(), before);

    // Earlier calls in the same process may have used up the ten traces, in which case there are
    // no lines to examine and this passes trivially.
    for (const auto& line : logger.getLines())
        EXPECT_TRUE (line.startsWith ("DynamicEditSource(0x") && line.contains (")::process - no child, outputting silence (call "))
            << line;
}

TEST (DynamicEditSourceTest, AChildWithoutFramesGivesSilenceAndNamesItsChannelCount)
{
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installLogger (&logger);
    auto source = createDynamicEditSource (2, 1);
    source->setEditSourceNode (makeChild (2, 0));
    prepare (*source);

    // Read before the block runs, because the run itself can raise the counter. It tells whether
    // this run may still write its message.
    const bool withinLimit = DynamicEditSource::getInvalidLogCount() <= 3;
    const auto out = runBlock (*source, 2, 64);

    EXPECT_EQ (constantValue (out, 0), 0.0f);
    EXPECT_EQ (constantValue (out, 1), 0.0f);

    if (withinLimit)
    {
        EXPECT_TRUE (logger.getLines().contains ("DynamicEditSource::process - child output invalid (zero channels=2)"));
    }

    // Brings the counter to 4 whatever other tests have done before.
    while (DynamicEditSource::getInvalidLogCount() < 4)
        runBlock (*source, 2, 64);

    const auto before = logger.getLines().size();
    runBlock (*source, 2, 64);
    EXPECT_EQ (logger.getLines().size(), before);
    // Unlike the counter for a missing child, this one stops rising once the messages have ended.
    EXPECT_EQ (DynamicEditSource::getInvalidLogCount(), 4);
}

TEST (DynamicEditSourceTest, ReplacingTheChildOfAPreparedSourceIsReportedAndCarriedOut)
{
    auto source = createDynamicEditSource (2, 1);
    source->setEditSourceNode (makeChild (1, 64));
    // The count covers the whole process, so only its growth says something about this source.
    const int assertionsBefore = lumora::logging::getFailedAssertionCount();
    source->setEditSourceNode (makeChild (2, 64)); // not prepared yet: no report
    EXPECT_EQ (lumora::logging::getFailedAssertionCount(), assertionsBefore);

    prepare (*source, 64);
    auto replacement = makeChild (2, 64);
    // Channel 0 is changed to 0.5 so that it cannot be confused with the first or second child,
    // which both hold 1 there; channel 1 keeps its 2.
    juce::FloatVectorOperations::fill (replacement->storage.getWritePointer (0), 0.5f, 64);
    source->setEditSourceNode (std::move (replacement));

    // The report is a warning, not a refusal: the block below already carries the replacement's
    // samples.
    EXPECT_EQ (lumora::logging::getFailedAssertionCount(), assertionsBefore + 1);
    const auto out = runBlock (*source, 2, 64);
    EXPECT_EQ (constantValue (out, 0), 0.5f);
    EXPECT_EQ (constantValue (out, 1), 2.0f);
}

TEST (DynamicEditSourceTest, AWindowedSessionRefusesAChildFromAThreadThatMayNotTouchGraphs)
{
    // The refusal is expected of a windowed session only, so the headless switches are cleared
    // before the environment is examined.
    const lumora::test::ScopedEnv noHeadless ("LUMORA_HEADLESS", nullptr);
    const lumora::test::ScopedEnv noHeadlessRequest ("LUMORA_HEADLESS_REQUESTED", nullptr);

    if (! lumora::environment::detail::hasDisplaySession() || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        GTEST_SKIP() << "needs a display and a message manager";

    auto source = createDynamicEditSource (2, 1);
    // Joining at once makes sure that the attempt is over before its result is read.
    std::thread ([&] { source->setEditSourceNode (makeChild (1, 64)); }).join();
    EXPECT_EQ (source->getEditSourceNode(), nullptr);

    {
        const lumora::test::ScopedEnv headless ("LUMORA_HEADLESS", "1");
        // The same call from the same kind of thread succeeds, so the headless setting is what
        // makes the difference.
        std::thread ([&] { source->setEditSourceNode (makeChild (1, 64)); }).join();
    }
    EXPECT_NE (source->getEditSourceNode(), nullptr);

    // Without a display the session is headless as well, with no switch set.
    source->setEditSourceNode ({}); // from the message thread
    // The child has to be gone here, or the last check would pass on the one set before.
    ASSERT_EQ (source->getEditSourceNode(), nullptr);
    {
        const lumora::test::ScopedEnv noDisplay ("DISPLAY", nullptr);
        std::thread ([&] { source->setEditSourceNode (makeChild (1, 64)); }).join();
    }
    EXPECT_NE (source->getEditSourceNode(), nullptr);
}

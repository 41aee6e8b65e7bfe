/*
 * Exercises how a convolution node hands the loading of impulse responses to a background worker,
 * from a plain load through superseded, cleared and failed ones. Tests build their own node, mark
 * it interactive and start a load from a wav file written to the fixture's folder. Results come
 * back through posted messages, so the tests pump the message loop before they look at the
 * outcome. Where a job must be caught in flight, a static start hook is installed first; it holds
 * the first job at a gate or spoils the bytes before they are decoded.
 */
#include <gtest/gtest.h>

#include "Support/ConvolutionReverbTestSupport.h"
#include "Support/LoggingTestHelpers.h"

#include <atomic>
#include <chrono>
#include <cmath>

using lumora::test::ConvolutionNode;

namespace
{
/** Installs a hook that runs at the start of every worker job, removed on exit. */
class ScopedJobHook
{
public:
    explicit ScopedJobHook (std::function<void (juce::MemoryBlock&)> hook)
    {
        ConvolutionNode::setWorkerJobStartHookForTesting (std::move (hook));
    }

    // An empty hook is installed instead of the previous one being restored, so instances must not
    // be nested: leaving the inner one would also end the outer one's effect.
    ~ScopedJobHook() { ConvolutionNode::setWorkerJobStartHookForTesting ({}); }
};

/** Holds the first job at its start until released. */
struct JobGate
{
    // Counts each job that reaches the hook, held or not. Tests wait for a value above 0 to know
    // that a job is in flight.
    std::atomic<int> entered { 0 };
    std::atomic<bool> released { false };

    // The returned function captures this, so the gate must outlive the installed hook. Tests
    // declare gate, hook and node in that order, and destruction runs the other way round.
    std::function<void (juce::MemoryBlock&)> hook()
    {
        return [this] (juce::MemoryBlock&) {
            // fetch_add returns the count before the increment, so the job that reads 0 waits and
            // a follow-up job reads 1 and passes straight through. The exit check lets a stopping
            // worker leave a gate that nobody opens.
            if (entered.fetch_add (1) == 0)
                while (! released.load() && ! juce::Thread::currentThreadShouldExit())
                    juce::Thread::sleep (1);
        };
    }
};

bool waitForWorkerIdle (ConvolutionNode& node)
{
    // Being idle is not enough: messages may still be queued, and they have to run before a test
    // reads the node. The drain is skipped if the first wait fails.
    return lumora::test::pumpUntil ([&] { return ! node.isProcessingIR(); }) && lumora::test::drainPostedMessages();
}

/** Every node here is told that it serves an interactive run, and the tests run
    on the message thread: loads started here go to the worker. */
class ConvolutionReverbWorkerTests : public ::testing::Test
{
protected:
    lumora::test::TemporaryFolder folder;
};
} // namespace

TEST_F (ConvolutionReverbWorkerTests, AnInteractiveLoadNamesAtOnceAndArrivesFromTheWorker)
{
    const auto file = folder.writeWav ("Studio.wav", lumora::test::decayingNoise (2, 4800), 48000.0);
    ConvolutionNode node (1);
    node.setInteractiveRun (true);
    node.performCommonPreparation (48000.0, 512);

    ASSERT_TRUE (node.loadImpulseResponse (file));
    EXPECT_EQ (node.getCurrentIRName(), "Studio");

    // Starts the queued load by hand. No message is pumped before the two checks that follow, so a
    // result delivered by message cannot have arrived yet.
    node.applyQueuedParameterChanges();
    EXPECT_TRUE (node.isProcessingIR()) << "the message thread does not decode";
    EXPECT_FALSE (node.hasLoadedIR());

    ASSERT_TRUE (waitForWorkerIdle (node));
    EXPECT_TRUE (node.hasLoadedIR());
    EXPECT_EQ (node.getIRGeneration(), 1);
    EXPECT_EQ (node.getCurrentIRName(), "Studio");
    EXPECT_EQ (node.getProcessedIRNumSamples(), 4800);
}

TEST_F (ConvolutionReverbWorkerTests, ThreeQuickLoadsApplyOnlyTheLastWithItsName)
{
    ConvolutionNode node (1);
    node.setInteractiveRun (true);
    node.performCommonPreparation (48000.0, 512);
    // The three files differ in length (1000, 2000 and 3000 frames), so the final length tells
    // which response arrived, and the generation tells how many did.
    const int before = node.getIRGeneration();

    ASSERT_TRUE (node.loadImpulseResponse (folder.writeWav ("First.wav", lumora::test::decayingNoise (1, 1000), 48000.0)));
    ASSERT_TRUE (node.loadImpulseResponse (folder.writeWav ("Second.wav", lumora::test::decayingNoise (1, 2000), 48000.0)));
    ASSERT_TRUE (node.loadImpulseResponse (folder.writeWav ("Third.wav", lumora::test::decayingNoise (1, 3000), 48000.0)));

    // Idleness alone might be seen before the queued load has started, so the wait also asks for a
    // loaded response.
    ASSERT_TRUE (lumora::test::pumpUntil ([&] { return node.hasLoadedIR() && ! node.isProcessingIR(); }));
    ASSERT_TRUE (lumora::test::drainPostedMessages());

    EXPECT_EQ (node.getCurrentIRName(), "Third");
    EXPECT_EQ (node.getProcessedIRNumSamples(), 3000);
    EXPECT_EQ (node.getIRGeneration(), before + 1) << "no earlier result reached the convolution";
}

TEST_F (ConvolutionReverbWorkerTests, AResponseIsResampledToTheNodeRate)
{
    const int length = 4410;
    ConvolutionNode node (1);
    node.setInteractiveRun (true);
    node.performCommonPreparation (48000.0, 512);

    node.loadIRFromFile (folder.writeWav ("Cave.wav", lumora::test::decayingNoise (2, length), 44100.0), true);
    ASSERT_TRUE (node.isProcessingIR());
    ASSERT_TRUE (waitForWorkerIdle (node));

    // 4410 * 48000 / 44100 = 4800 frames. Rounding to the nearest integer keeps a quotient a hair
    // below 4800 from being cut to 4799.
    EXPECT_EQ (node.getProcessedIRNumSamples(), (int) std::nearbyint (length * 48000.0 / 44100.0));
    EXPECT_EQ (node.getProcessedIRSampleRate(), 48000.0);
    EXPECT_EQ (node.getProcessedIRNumChannels(), 2);
}

TEST_F (ConvolutionReverbWorkerTests, ARequestBeforeAnyPreparationKeepsTheResponseRate)
{
    ConvolutionNode node (1);
    node.setInteractiveRun (true);
    node.loadIRFromFile (folder.writeWav ("Hut.wav", lumora::test::decayingNoise (1, 2205), 44100.0), true);
    ASSERT_TRUE (waitForWorkerIdle (node));

    // Without a preparation there is no target rate, so the 2205 frames are expected back
    // unresampled at 44100 Hz.
    EXPECT_EQ (node.getProcessedIRNumSamples(), 2205);
    EXPECT_EQ (node.getProcessedIRSampleRate(), 44100.0);
}

TEST_F (ConvolutionReverbWorkerTests, ClearingDuringADecodeLeavesTheNodeEmpty)
{
    JobGate gate;
    const ScopedJobHook hook (gate.hook());

    ConvolutionNode node (1);

    node.setInteractiveRun (true);
    node.performCommonPreparation (48000.0, 512);
    node.loadIRFromFile (folder.writeWav ("Gone.wav", lumora::test::decayingNoise (2, 4800), 48000.0), true);
    ASSERT_TRUE (lumora::test::pumpUntil ([&] { return gate.entered.load() > 0; }));

    // Read while the job is still held, so a higher count later proves that this very job has
    // ended. isProcessingIR cannot show that, because clearing may already have reset it.
    const int jobsBefore = node.getWorkerCompletedJobCount();
    node.clearImpulseResponse();
    gate.released = true;

    ASSERT_TRUE (lumora::test::pumpUntil ([&] { return node.getWorkerCompletedJobCount() > jobsBefore; }));
    ASSERT_TRUE (lumora::test::drainPostedMessages());

    EXPECT_FALSE (node.hasLoadedIR());
    EXPECT_FALSE (node.isProcessingIR());
    EXPECT_EQ (node.getCurrentIRName(), "No IR Loaded");
    EXPECT_EQ (node.getProcessedIRNumSamples(), 0);
}

TEST_F (ConvolutionReverbWorkerTests, APreparationAtAnotherRateDuringAJobRunsANewJobAtThatRate)
{
    JobGate gate;
    const ScopedJobHook hook (gate.hook());
    const int length = 4800;

    ConvolutionNode node (1);

    node.setInteractiveRun (true);
    node.performCommonPreparation (48000.0, 512);
    node.loadIRFromFile (folder.writeWav ("Moved.wav", lumora::test::decayingNoise (1, length), 48000.0), true);
    ASSERT_TRUE (lumora::test::pumpUntil ([&] { return gate.entered.load() > 0; }));

    node.performCommonPreparation (96000.0, 512);
    EXPECT_EQ (node.getBackgroundRequestCount(), 1) << "a job is in flight: the preparation asks for none";
    gate.released = true;

    // The request count of 2 keeps the wait from ending in a pause between the two jobs. The
    // second job finds the gate's counter at 1 and is not held; it turns 4800 frames at 48000 Hz
    // into 9600 at 96000 Hz.
    ASSERT_TRUE (lumora::test::pumpUntil ([&] { return node.getBackgroundRequestCount() == 2 && ! node.isProcessingIR(); }));
    ASSERT_TRUE (lumora::test::drainPostedMessages());

    EXPECT_EQ (node.getProcessedIRSampleRate(), 96000.0);
    EXPECT_EQ (node.getProcessedIRNumSamples(), 2 * length);
    EXPECT_EQ (node.getIRGeneration(), 1) << "the 48000 Hz result was never loaded";
}

TEST_F (ConvolutionReverbWorkerTests, DestroyingANodeDuringADecodeReturnsAndNoResultReachesIt)
{
    JobGate gate; // never released: the worker leaves the gate when told to exit
    const ScopedJobHook hook (gate.hook());
    // The counter is static and may carry deliveries from earlier tests, so the test compares the
    // difference.
    const int orphansBefore = ConvolutionNode::getOrphanedWorkerDeliveryCount();

    auto node = std::make_unique<ConvolutionNode> (1);

    node->setInteractiveRun (true);
    node->performCommonPreparation (48000.0, 512);
    node->loadIRFromFile (folder.writeWav ("Doomed.wav", lumora::test::decayingNoise (2, 4800), 48000.0), true);
    ASSERT_TRUE (lumora::test::pumpUntil ([&] { return gate.entered.load() > 0; }));

    const auto start = std::chrono::steady_clock::now();
    node.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A generous bound, meant to tell a destructor that returns from one that hangs, not to
    // measure speed.
    EXPECT_LT (elapsed, std::chrono::seconds (30));

    // The job ends cancelled; its notice finds no node.
    ASSERT_TRUE (lumora::test::drainPostedMessages());
    EXPECT_EQ (ConvolutionNode::getOrphanedWorkerDeliveryCount(), orphansBefore + 1);
}

TEST_F (ConvolutionReverbWorkerTests, AFailedBackgroundLoadPutsThePreviousSourceBackAndLogsTheReason)
{
    const auto kept = folder.writeWav ("Kept.wav", lumora::test::decayingNoise (2, 1500), 48000.0);
    ConvolutionNode node (1);
    node.setInteractiveRun (true);
    // Loaded before the spoiling hook is installed, so this source decodes normally and there is
    // something to fall back to.
    lumora::test::loadFileSynchronously (node, kept);
    node.performCommonPreparation (48000.0, 512);
    const auto keptBytes = node.getIRData();
    ASSERT_TRUE (node.hasLoadedIR());

    // The new file passes the message-thread inspection; its decode on the worker fails.
    const ScopedJobHook hook ([] (juce::MemoryBlock& bytes) { bytes = juce::MemoryBlock ("not audio", 9); });
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);

    ASSERT_TRUE (node.loadImpulseResponse (folder.writeWav ("Broken.wav", lumora::test::decayingNoise (2, 900), 48000.0)));
    EXPECT_EQ (node.getCurrentIRName(), "Broken");
    node.applyQueuedParameterChanges();
    ASSERT_TRUE (waitForWorkerIdle (node));

    EXPECT_TRUE (node.hasLoadedIR()) << "the previous response keeps sounding";
    EXPECT_EQ (node.getProcessedIRNumSamples(), 1500);
    EXPECT_EQ (node.getCurrentIRName(), "Kept");
    EXPECT_EQ (node.getIRData(), keptBytes);

    // The saved state must pair the restored name with the restored bytes; a leftover "Broken"
    // here would label the wrong response after a reload.
    const auto saved = node.saveState();
    EXPECT_EQ (saved.getProperty ("irName").toString(), "Kept");
    EXPECT_EQ (*saved.getProperty ("irData").getBinaryData(), keptBytes);

    EXPECT_TRUE (logger.getLines().joinIntoString ("\n").contains (lumora::describe (lumora::IngestError::UnsupportedFormat)));
}

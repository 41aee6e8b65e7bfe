/*
 * Follows an impulse response from a file or a block of bytes into a node: which input is refused,
 * what the node keeps afterwards, on which thread the decoding runs and when nodes share a decoded
 * entry. loadFileSynchronously and loadBytesSynchronously finish the work in the call, while
 * loadImpulseResponse with a file is the queued entry, whose changes applyQueuedParameterChanges
 * drains. The two differ on a refused file: the synchronous path empties the node, the queued one
 * leaves it alone. The last test sends a reprocess to the worker and has to pump messages to see
 * it finish.
 */
#include <gtest/gtest.h>

#include "Support/ConvolutionReverbTestSupport.h"
#include "lumora_core/Models/LumoraNodes/IRCache.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <thread>
#include <vector>

using lumora::test::ConvolutionNode;

namespace
{
// The label appears in failure messages and also becomes the file name.
struct RejectedFile
{
    const char* label;
    juce::MemoryBlock bytes;
};
} // namespace

TEST (ConvolutionReverbLoadingTests, ResponsesOutsideTheIngestLimitsLeaveTheNodeWithoutOne)
{
    const lumora::test::TemporaryFolder folder;
    // Each case breaks one limit and keeps within the others. Two channels of 10 000 000 frames
    // are below the frame limit, but at 4 bytes a sample they take 80 000 000 bytes, more than the
    // 67 108 864 in 64 MiB.
    const RejectedFile cases[] = {
        { "17 channels", lumora::test::encodeWav (lumora::test::impulseBuffer (17, 16), 48000.0) },
        { "more than 11 520 000 frames", lumora::test::declaredOnlyWav (1, 11520001, 48000) },
        { "more than 64 MiB decoded", lumora::test::declaredOnlyWav (2, 10000000, 48000) },
        { "rate below 8000 Hz", lumora::test::encodeWav (lumora::test::impulseBuffer (1, 64), 4000.0) },
        { "rate above 384000 Hz", lumora::test::declaredOnlyWav (1, 8, 400000, 16) },
    };

    const auto good = folder.writeWav ("good.wav", lumora::test::decayingNoise (2, 800), 48000.0);

    for (const auto& c : cases)
    {
        const auto bad = folder.write (juce::String (c.label).replaceCharacter (' ', '_') + ".wav", c.bytes);

        ConvolutionNode node (1);
        // Loads a good response first, so that the refused one has something to remove.
        lumora::test::loadFileSynchronously (node, good);
        ASSERT_TRUE (node.hasLoadedIR()) << c.label;

        lumora::test::loadFileSynchronously (node, bad);
        EXPECT_FALSE (node.hasLoadedIR()) << c.label;
        EXPECT_EQ (node.getCurrentIRName(), "No IR Loaded") << c.label;
        EXPECT_TRUE (node.getIRData().isEmpty()) << c.label;

        // The queued entry inspects before it reads: it refuses and changes nothing.
        lumora::test::loadFileSynchronously (node, good);
        EXPECT_FALSE (node.loadImpulseResponse (bad)) << c.label;
        EXPECT_EQ (node.getCurrentIRName(), "good") << c.label;
    }
}

// A path that is no readable file differs from a file with refused contents: here even the
// synchronous path keeps the response and the name.
TEST (ConvolutionReverbLoadingTests, AMissingFileOrAFolderLeavesTheNodeAsItWas)
{
    const lumora::test::TemporaryFolder folder;
    const auto good = folder.writeWav ("kept.wav", lumora::test::decayingNoise (1, 500), 48000.0);

    for (bool loadedFirst : { false, true })
    {
        ConvolutionNode node (1);

        if (loadedFirst)
            lumora::test::loadFileSynchronously (node, good);

        // The second target is the folder itself, which exists but cannot be loaded as a file.
        for (const auto& target : { folder.get().getChildFile ("absent.wav"), folder.get() })
        {
            lumora::test::loadFileSynchronously (node, target);
            EXPECT_FALSE (node.loadImpulseResponse (target));
            EXPECT_EQ (node.hasLoadedIR(), loadedFirst);
            EXPECT_EQ (node.getCurrentIRName(), loadedFirst ? "kept" : "No IR Loaded");
        }
    }
}

TEST (ConvolutionReverbLoadingTests, BytesNameAnUnnamedNodeCustomIRAndKeepAnyOtherName)
{
    const auto bytes = lumora::test::encodeWav (lumora::test::impulseBuffer (1, 100), 48000.0);

    ConvolutionNode unnamed (1);
    // A null pointer and a size of 0 are each refused, and the name stays unset for the load that
    // follows.
    EXPECT_FALSE (unnamed.loadImpulseResponse (nullptr, 10, true));
    EXPECT_FALSE (unnamed.loadImpulseResponse (bytes.getData(), 0, true));
    ASSERT_TRUE (unnamed.loadImpulseResponse (bytes.getData(), bytes.getSize(), false));
    EXPECT_EQ (unnamed.getCurrentIRName(), "Custom IR");
    EXPECT_EQ (unnamed.getIRData(), bytes) << "the bytes are kept whatever the flag says";

    const lumora::test::TemporaryFolder folder;
    ConvolutionNode named (2);
    // The name comes from the file without its extension, and the bytes loaded next must not
    // replace it.
    lumora::test::loadFileSynchronously (named, folder.writeWav ("Plate.wav", lumora::test::impulseBuffer (1, 10), 48000.0));
    ASSERT_TRUE (named.loadImpulseResponse (bytes.getData(), bytes.getSize(), true));
    EXPECT_EQ (named.getCurrentIRName(), "Plate");
}

TEST (ConvolutionReverbLoadingTests, AHeadlessFileLoadCompletesBeforeTheCallReturns)
{
    const lumora::test::TemporaryFolder folder;
    const auto file = folder.writeWav ("Chamber.wav", lumora::test::decayingNoise (2, 1200), 44100.0);

    ConvolutionNode node (1);
    // Prepared at 48000 Hz while the file has 44100 Hz. Resampling would turn the 1200 frames into
    // about 1306, so the unchanged count and rate below show that none took place.
    node.performCommonPreparation (48000.0, 512);

    {
        // The variable is set inside these braces, so the load and the drain of the queue both
        // have to happen before they close.
        const lumora::test::ScopedEnvironmentVariable headless ("LUMORA_HEADLESS", "1");
        ASSERT_TRUE (node.loadImpulseResponse (file));
        EXPECT_EQ (node.getCurrentIRName(), "Chamber") << "named at once";
        node.applyQueuedParameterChanges();
    }

    EXPECT_TRUE (node.hasLoadedIR());
    EXPECT_FALSE (node.isProcessingIR());
    // No request was counted, so the worker had no part in the load.
    EXPECT_EQ (node.getBackgroundRequestCount(), 0);
    EXPECT_EQ (node.getProcessedIRNumSamples(), 1200) << "the synchronous path leaves resampling to the convolution";
    EXPECT_EQ (node.getProcessedIRSampleRate(), 44100.0);
    EXPECT_GT (node.getIRGeneration(), 0);
}

TEST (ConvolutionReverbLoadingTests, ARenderThreadWithExclusiveAccessLoadsSynchronously)
{
    const lumora::test::TemporaryFolder folder;
    const auto file = folder.writeWav ("Booth.wav", lumora::test::decayingNoise (1, 600), 48000.0);

    ConvolutionNode node (1);
    {
        // The exclusive access ends with the braces, so the load has to happen inside them.
        const lumora::message_loop::ScopedExclusiveAccessThread exclusive (true);
        node.loadIRFromFile (file, true);
    }

    EXPECT_TRUE (node.hasLoadedIR());
    EXPECT_FALSE (node.isProcessingIR());

    ConvolutionNode other (2);
    std::thread worker ([&] { other.loadIRFromFile (file, true); });
    // The join comes before the check, so the node is not read while the worker still writes to
    // it.
    worker.join();
    EXPECT_TRUE (other.hasLoadedIR()) << "any thread but the interactive message thread decodes on the spot";
}

TEST (ConvolutionReverbLoadingTests, NodesShareCacheEntriesByFileIdentityAndByContent)
{
    const lumora::test::TemporaryFolder folder;
    const auto response = lumora::test::decayingNoise (2, 4800, 21);
    const auto bytes = lumora::test::encodeWav (response, 48000.0);
    // Both files have the same name and the same bytes and differ in their folder alone, so a
    // separate entry can only come from the path.
    const auto fileA = folder.write ("one/Room.wav", bytes);
    const auto fileB = folder.write ("two/Room.wav", bytes);

    std::vector<std::unique_ptr<ConvolutionNode>> nodes;

    for (unsigned int id = 1; id <= 10; ++id)
    {
        nodes.push_back (std::make_unique<ConvolutionNode> (id));
        lumora::test::loadFileSynchronously (*nodes.back(), fileA);
    }

    const auto shared = nodes.front()->getCurrentIREntry();
    ASSERT_NE (shared, nullptr);

    for (const auto& node : nodes)
        EXPECT_EQ (node->getCurrentIREntry(), shared);

    // The cache holds no owning reference of its own, which would make the count 12. An entry
    // therefore lives as long as its nodes.
    EXPECT_EQ (shared.use_count(), 11) << "ten holders and this test";

    ConvolutionNode otherPath (11);
    lumora::test::loadFileSynchronously (otherPath, fileB);
    EXPECT_NE (otherPath.getCurrentIREntry(), shared);

    ConvolutionNode memoryA (12), memoryB (13);
    lumora::test::loadBytesSynchronously (memoryA, bytes);
    // Bytes have no path, so the entry is found by content and both nodes get the same one.
    lumora::test::loadBytesSynchronously (memoryB, bytes);
    ASSERT_NE (memoryA.getCurrentIREntry(), nullptr);
    EXPECT_EQ (memoryA.getCurrentIREntry(), memoryB.getCurrentIREntry());

    ConvolutionNode edited (14);
    // The edit is set before the load, because it is part of what decides which entry the node
    // gets.
    edited.setPitchShift (2.0f);
    lumora::test::loadBytesSynchronously (edited, bytes);
    EXPECT_NE (edited.getCurrentIREntry(), memoryA.getCurrentIREntry()) << "other edits, other entry";
}

TEST (ConvolutionReverbLoadingTests, DroppingEveryHolderFreesTheEntry)
{
    // A weak pointer lets the test watch the entry without keeping it alive.
    std::weak_ptr<const lumora::IRCache::Entry> watch;
    {
        ConvolutionNode a (1), b (2);
        const auto bytes = lumora::test::encodeWav (lumora::test::decayingNoise (1, 999, 77), 48000.0);
        lumora::test::loadBytesSynchronously (a, bytes);
        lumora::test::loadBytesSynchronously (b, bytes);
        watch = a.getCurrentIREntry();
        ASSERT_FALSE (watch.expired());
    }

    // Checked before purgeExpired is called, so the memory is released by the nodes' destruction
    // and does not depend on the purge.
    EXPECT_TRUE (watch.expired());
    lumora::IRCache::instance().purgeExpired();
}

TEST (ConvolutionReverbLoadingTests, ClearingEmptiesEverything)
{
    auto node = lumora::test::preparedNodeWithResponse (lumora::test::decayingNoise (2, 500), 48000.0);
    ASSERT_TRUE (node->hasLoadedIR());

    node->clearImpulseResponse();

    EXPECT_FALSE (node->hasLoadedIR());
    EXPECT_FALSE (node->isProcessingIR());
    EXPECT_EQ (node->getCurrentIRName(), "No IR Loaded");
    EXPECT_TRUE (node->getIRData().isEmpty());
    EXPECT_EQ (node->getLatencySamples(), 0);
    // The rate goes back to 44100 and does not keep the 48000 of the response that was cleared.
    EXPECT_EQ (node->getIRSampleRate(), 44100.0);
    EXPECT_EQ (node->getCurrentIREntry(), nullptr);
}

TEST (ConvolutionReverbLoadingTests, FivePitchChangesWithinTheDebounceStartOneReprocessWithTheLastValue)
{
    const int length = 9600;
    auto node = lumora::test::preparedNodeWithResponse (lumora::test::decayingNoise (1, length), 48000.0);
    node->setInteractiveRun (true); // so that a reprocess goes to the worker
    // Taken as a baseline, because the counter may already have moved while the node was set up.
    const int requestsBefore = node->getBackgroundRequestCount();
    juce::AudioBuffer<float> block (2, 256);

    for (float pitch : { 1.0f, 2.0f, 3.0f, 4.0f, 5.0f })
    {
        node->setPitchShift (pitch);
        block.clear();
        node->processAudioBuffer (block);     // the audio side notices the edit
        // Each round goes through the same steps: edit, block, drain. The request count must stand
        // still throughout, since each drain restarts the wait instead of starting a reprocess.
        node->applyQueuedParameterChanges();  // the drain (re)starts the debounce
        EXPECT_TRUE (node->isReprocessDebouncePending());
        EXPECT_EQ (node->getBackgroundRequestCount(), requestsBefore);
    }

    // Waits for both conditions: the count rises when the request is made, which is before its
    // result is in place.
    ASSERT_TRUE (lumora::test::pumpUntil ([&] { return node->getBackgroundRequestCount() > requestsBefore && ! node->isProcessingIR(); }));
    // Handles the messages still queued, so that a second request set off by one of them would
    // show in the count below.
    ASSERT_TRUE (lumora::test::drainPostedMessages());

    EXPECT_EQ (node->getBackgroundRequestCount(), requestsBefore + 1);
    EXPECT_FALSE (node->isReprocessDebouncePending());
    // The length follows from the original 9600 samples and the last value alone: 9600 / 2^(5/12)
    // gives 7191. Shifts applied on top of one another would add up to 15 semitones and leave
    // about 4036.
    EXPECT_EQ (node->getProcessedIRNumSamples(), (int) ((float) length / std::pow (2.0f, 5.0f / 12.0f)));
}

/*
 * Checks two parts of the input node: the fade gains it applies to audio, and the logger that
 * turns zero-copy fallback events into lines of text. The fade tests fill their buffers with ones,
 * so each sample read back is the gain itself. The logger tests hold the drain, overfill the ring,
 * read the drop count and then release the drain, so the number of kept events does not depend on
 * thread timing. LineSink gathers the written lines under a mutex and signals each arrival to the
 * waiting test.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/LumoraNodes/ZeroCopyFallbackLogger.h"
#include "lumora_core/dsp/FadeCurveLUT.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using LumoraNodes::LumoraInputNode;
using LumoraNodes::ZeroCopyFallbackEvent;
using LumoraNodes::ZeroCopyFallbackLogger;
using Curve = LumoraInputNode::FadeCurve;

namespace
{
/** Collects the logger's lines and lets a test wait for a line. */
class LineSink
{
public:
    ZeroCopyFallbackLogger::LineWriter writer()
    {
        // The returned function keeps a pointer to this sink, so the sink has to outlive the
        // logger. The tests ensure that by declaring the sink first.
        return [this] (const juce::String& line)
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                lines.add (line);
            }
            // Signalled after the lock's scope has closed, so a woken waiter does not block at
            // once on the mutex.
            changed.notify_all();
        };
    }

    bool waitForLineContaining (const juce::String& text)
    {
        std::unique_lock<std::mutex> lock (mutex);
        // The predicate is tested under the lock before the first wait, so a line that arrived
        // before this call also counts. Without a match the result is false after ten seconds.
        return changed.wait_for (lock, std::chrono::seconds (10), [&]
        {
            for (const auto& line : lines)
                if (line.contains (text))
                    return true;
            return false;
        });
    }

    juce::StringArray getLines()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return lines;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    juce::StringArray lines;
};

// Builds an event for an empty source in which only the id varies. startSeconds agrees with the
// sample position: 48000 / 48000.0 = 1.0.
ZeroCopyFallbackEvent makeEvent (std::uint32_t id)
{
    ZeroCopyFallbackEvent event;
    event.nodeId = id;
    event.sourceEmpty = true;
    event.startSample = 48000;
    event.rangeLength = 512;
    event.destCapacity = 512;
    event.destCh = 2;
    event.blockSamples = 512;
    event.sampleRate = 48000.0;
    event.startSeconds = 1.0;
    return event;
}

// Counts by prefix, which leaves the closing line about dropped events out of the total.
int countEventLines (const juce::StringArray& lines)
{
    int count = 0;
    for (const auto& line : lines)
        if (line.startsWith ("LumoraInputNode("))
            ++count;
    return count;
}
} // namespace

TEST (InputNodeFades, CurveGainsAtTheEndsAndTheMiddle)
{
    struct Case { Curve curve; float atHalf; };
    // At half way, Parabolic gives 0.5 squared = 0.25 and SquareRoot gives the root of 0.5 =
    // 0.7071. The positions -3 and 4 tried below must give the same gains as the ends, 0 and 1.
    const Case cases[] {
        { Curve::Linear, 0.5f }, { Curve::Logarithmic, 0.7404f }, { Curve::Exponential, 0.2689f },
        { Curve::SCurve, 0.5f }, { Curve::Cosine, 0.5f }, { Curve::EqualPower, 0.7071f },
        { Curve::Parabolic, 0.25f }, { Curve::SquareRoot, 0.7071f },
    };

    for (const auto& c : cases)
    {
        EXPECT_NEAR (LumoraInputNode::calculateFadeGain (0.5f, c.curve), c.atHalf, 1.0e-4f) << (int) c.curve;
        EXPECT_NEAR (LumoraInputNode::calculateFadeGain (0.0f, c.curve), 0.0f, 1.0e-6f) << (int) c.curve;
        EXPECT_NEAR (LumoraInputNode::calculateFadeGain (1.0f, c.curve), 1.0f, 1.0e-6f) << (int) c.curve;
        EXPECT_NEAR (LumoraInputNode::calculateFadeGain (-3.0f, c.curve), 0.0f, 1.0e-6f) << (int) c.curve;
        EXPECT_NEAR (LumoraInputNode::calculateFadeGain (4.0f, c.curve), 1.0f, 1.0e-6f) << (int) c.curve;
    }

    EXPECT_FLOAT_EQ (LumoraInputNode::calculateFadeGain (0.5f, (Curve) 12), 0.5f) << "an unknown curve is linear";
}

TEST (InputNodeFades, FadesLongerThanTheSourceShareItInProportion)
{
    // The curve tables are left to their own tests: filling them here would
    // take the formula path away from every later test of this process.
    {
        // An earlier test in the process may have filled the tables already. Results are then
        // allowed an error of 1e-3 instead of 1e-6.
        const bool withTables = LumoraDSP::FadeCurveLUT::s_initialized.load();
        LumoraInputNode node (1);
        // The source lasts 1000 ms but the fades ask for 600 + 600 = 1200 ms. Each is scaled by
        // 1000 / 1200 to 500 ms, which is 500 samples at the rate of 1000 Hz used here.
        node.sourceDurationSeconds.store (1.0);
        node.setFadeIn (600.0, Curve::Linear);
        node.setFadeOut (600.0, Curve::Linear);
        EXPECT_FLOAT_EQ (node.getParameterAdapter()->getParameterValue ("fadeInTime"), 600.0f) << "written back on the message thread";

        juce::AudioBuffer<float> audio (2, 1000);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (audio.getWritePointer (ch), 1.0f, 1000);

        node.applyFades (audio, 0, 1000, 1000.0);

        const float tolerance = withTables ? 1.0e-3f : 1.0e-6f;
        EXPECT_NEAR (audio.getSample (0, 0), 0.0f, tolerance);
        // A fade of 500 samples reaches its end value on its last sample, so the divisor is 499
        // and not 500: sample 250 has gain 250 / 499 = 0.501.
        EXPECT_NEAR (audio.getSample (1, 250), 250.0f / 499.0f, tolerance);
        EXPECT_NEAR (audio.getSample (0, 499), 1.0f, tolerance) << "the fade-in covers samples 0 to 499";
        EXPECT_NEAR (audio.getSample (0, 500), 1.0f, tolerance) << "the fade-out starts at sample 500";
        EXPECT_NEAR (audio.getSample (1, 750), 1.0f - 250.0f / 499.0f, tolerance);
        EXPECT_NEAR (audio.getSample (0, 999), 0.0f, tolerance);

        // This block starts at sample 1200, past the 1000 samples that the source lasts.
        juce::AudioBuffer<float> later (1, 10);
        juce::FloatVectorOperations::fill (later.getWritePointer (0), 1.0f, 10);
        node.applyFades (later, 1200, 10, 1000.0);
        EXPECT_EQ (later.findMinMax (0, 0, 10), juce::Range<float> (0.0f, 0.0f)) << "beyond the source stays silent";
    }
}

TEST (InputNodeFades, WithoutADurationOnlyTheFadeInApplies)
{
    LumoraInputNode node (1);
    node.setFadeIn (10.0, Curve::Linear);
    // Without a known duration there is no end to count back from, so this fade-out must leave the
    // audio alone. The fade-in takes 10 ms at 48000 Hz = 480 samples and reaches full gain at
    // sample 479.
    node.setFadeOut (10.0, Curve::Linear);

    juce::AudioBuffer<float> audio (1, 960);
    juce::FloatVectorOperations::fill (audio.getWritePointer (0), 1.0f, 960);
    node.applyFades (audio, 0, 960, 48000.0);

    EXPECT_FLOAT_EQ (audio.getSample (0, 0), 0.0f);
    EXPECT_NEAR (audio.getSample (0, 479), 1.0f, 1.0e-6f);
    EXPECT_FLOAT_EQ (audio.getSample (0, 959), 1.0f);
}

TEST (InputNodeZeroCopyLogger, FullRingDropsAndReportsTheRest)
{
    LineSink sink;
    ZeroCopyFallbackLogger logger (sink.writer());
    // With the drain held nothing leaves the ring. It takes 15 of the 20 events, and the other 5
    // are dropped.
    logger.holdDrain();

    for (std::uint32_t i = 0; i < 20; ++i)
        logger.enqueue (makeEvent (100 + i));

    EXPECT_EQ (logger.getDroppedCount(), 5u);
    logger.releaseDrain();

    // The line about the drops is written after the event lines, so once it is there the list is
    // complete.
    ASSERT_TRUE (sink.waitForLineContaining ("dropped"));
    const auto lines = sink.getLines();
    EXPECT_EQ (countEventLines (lines), 15);
    EXPECT_EQ (lines[lines.size() - 1], "Zero-copy diagnostics dropped 5 events (fallback queue full)");
    EXPECT_EQ (lines[0], "LumoraInputNode(100) zero-copy processed audio empty startSample=48000 (1.000s), rangeLength=512, "
                         "sourceFrames=0, sourceCh=0, destCapacity=512, destCh=2, blockSamples=512, sampleRate=48000.0");
    EXPECT_TRUE (lines[14].startsWith ("LumoraInputNode(114) "));
}

// Several render threads report at once: each event is either queued once or
// counted as dropped.
TEST (InputNodeZeroCopyLogger, ConcurrentProducersNeitherLoseNorDuplicateEvents)
{
    LineSink sink;
    ZeroCopyFallbackLogger logger (sink.writer());
    logger.holdDrain();

    constexpr int producers = 4;
    constexpr int perProducer = 40;
    std::vector<std::thread> threads;

    for (int p = 0; p < producers; ++p)
        threads.emplace_back ([&logger, p]
        {
            // Ids stay unique across threads because i stays below 1000: producer 2 sends 2000 to
            // 2039.
            for (int i = 0; i < perProducer; ++i)
                logger.enqueue (makeEvent ((std::uint32_t) (p * 1000 + i)));
        });

    // The drop count is final only when every producer has finished.
    for (auto& t : threads)
        t.join();

    // 4 * 40 = 160 events are sent and 15 fit, which leaves 145 dropped.
    EXPECT_EQ (logger.getDroppedCount(), (std::uint32_t) (producers * perProducer - 15));
    logger.releaseDrain();

    ASSERT_TRUE (sink.waitForLineContaining ("dropped"));
    const auto lines = sink.getLines();
    EXPECT_EQ (countEventLines (lines), 15);

    // Each entry is the text before the closing bracket, which ends in the event's id. An event
    // written twice would make the set smaller than 15.
    std::set<juce::String> distinct;
    for (const auto& line : lines)
        if (line.startsWith ("LumoraInputNode("))
            distinct.insert (line.upToFirstOccurrenceOf (")", false, false));
    EXPECT_EQ ((int) distinct.size(), 15);
    EXPECT_EQ (lines[lines.size() - 1], "Zero-copy diagnostics dropped " + juce::String (producers * perProducer - 15)
                                             + " events (fallback queue full)");
}

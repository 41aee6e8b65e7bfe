/*
 * A graph node that passes on the output of a replaceable child node, or silence while it has
 * none. setEditSourceNode swaps the child, prepareToPlay sizes a scratch buffer to suit it, and
 * process fetches the child's output, hands the audio to copyChildOutput and merges the MIDI. The
 * child may be swapped only in a headless process or on a thread the message loop gate allows.
 * Counters shared by all instances count childless blocks and limit the diagnostic lines, which
 * are not written on a thread marked as the audio device.
 */
#include "lumora_core/Models/DynamicEditSource.h"

#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_engine/devices/AudioDeviceThreadMark.h"

#include <cinttypes>
#include <cstdio>

namespace
{
std::atomic<std::uint64_t> g_noChildCount { 0 };
std::atomic<int> g_diagnosticBlocks { 0 };
std::atomic<int> g_invalidLogs { 0 };

bool mayWriteTraceLine() noexcept
{
    // Formatting a line allocates; the audio device thread never does.
    return ! lumora::engine::isCurrentThreadMarkedAsAudioDevice();
}

bool acceptsGraphChangesOnThisThread()
{
    if (lumora::environment::isHeadlessProcess())
        return true;

    return lumora::message_loop::isCurrentThreadAllowed();
}
} // namespace

// A channel count below 1 becomes 2, so 0 and -3 both give a stereo node while 1 stays mono.
DynamicEditSource::DynamicEditSource (int channels, size_t id)
    : numChannels (channels < 1 ? 2 : channels), nodeID (id)
{
}

DynamicEditSource::~DynamicEditSource() = default;

std::unique_ptr<DynamicEditSource> createDynamicEditSource (int numChannels, size_t nodeID)
{
    return std::make_unique<DynamicEditSource> (numChannels, nodeID);
}

std::uint64_t DynamicEditSource::getNoChildCount() noexcept   { return g_noChildCount.load(); }
int DynamicEditSource::getDiagnosticBlockCount() noexcept     { return g_diagnosticBlocks.load(); }
int DynamicEditSource::getInvalidLogCount() noexcept          { return g_invalidLogs.load(); }

// Takes ownership of the new child; null leaves the node silent. On a refused thread the current
// child stays in place.
void DynamicEditSource::setEditSourceNode (std::unique_ptr<lumora::graph::Node> newChild)
{
    if (! acceptsGraphChangesOnThisThread())
        return; // newChild is discarded here

    // Swapping after preparation is logged but still carried out. The scratch buffer keeps its old
    // size until the next prepareToPlay.
    if (child != nullptr && prepared)
        lumora_logCurrentAssertion ("Source/Modules/lumora_core/Models/DynamicEditSource", __LINE__);

    // The new child is installed before the old one is destroyed, so the member never points to a
    // node whose destructor is running.
    auto previous = std::exchange (child, std::move (newChild));
    previous.reset();
}

std::vector<lumora::graph::Node*> DynamicEditSource::getDirectInputNodes()
{
    if (child == nullptr)
        return {};

    return { child.get() };
}

lumora::graph::NodeProperties DynamicEditSource::getNodeProperties()
{
    if (child == nullptr)
        return { true, true, numChannels, 0, nodeID };

    auto properties = child->getCachedNodeProperties();
    // The child's properties are passed on under this node's own ID, so its identity does not
    // change with the child.
    properties.nodeID = nodeID;
    return properties;
}

bool DynamicEditSource::isReadyToProcess()
{
    // A node without a child is ready at once, because process can output silence without waiting
    // for anything.
    return child == nullptr || child->isReadyToProcess();
}

void DynamicEditSource::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    sampleRate = info.sampleRate;
    blockSize = info.blockSize;
    prepared = true;

    int copyChannels = numChannels;
    int copyFrames = juce::jmax (1, info.blockSize);

    if (child != nullptr)
    {
        // The buffer takes the largest of the known sizes: 2 channels and 512 frames here with a
        // child of 6 channels and capacity 1024 give 6 by 1024. Allocating now spares process from
        // doing so.
        copyChannels = juce::jmax (copyChannels, child->getOutputNumChannels(), child->getCachedNodeProperties().numberOfChannels);
        copyFrames = juce::jmax (copyFrames, child->getOutputCapacity());
    }

    blockCopy.setSize (juce::jmax (1, copyChannels), copyFrames, false, true, false);
}

void DynamicEditSource::process (ProcessContext& context)
{
    auto& destAudio = context.buffers.audio;
    auto& destMidi = context.buffers.midi;

    if (child == nullptr)
    {
        // fetch_add returns the count before this call, so n runs from 0 and the test below admits
        // the first ten childless blocks. The counter itself goes on rising for every such block.
        const auto n = g_noChildCount.fetch_add (1);
        lumora::graph::clearView (destAudio);
        destMidi.clear();

        if (n <= 9 && mayWriteTraceLine())
        {
            char line[160];
            std::snprintf (line, sizeof (line), "DynamicEditSource(0x%" PRIxPTR ")::process - no child, outputting silence (call %" PRIu64 ")",
                           (std::uintptr_t) this, (std::uint64_t) n);
            juce::Logger::writeToLog (line);
        }

        return;
    }

    auto childOutput = child->getProcessedOutput();
    const auto& sourceAudio = childOutput.audio;
    const bool valid = sourceAudio.getNumChannels() > 0 && sourceAudio.getNumSamples() > 0;

    if (valid)
    {
        copyChildOutput (sourceAudio, destAudio);
    }
    else
    {
        lumora::graph::clearView (destAudio);

        if (mayWriteTraceLine())
        {
            int seen = g_invalidLogs.load();

            // Values 0 to 3 pass, which allows four lines in the whole process. If another thread
            // changes the counter in between, the exchange fails and this line is skipped, so the
            // limit holds.
            if (seen <= 3 && g_invalidLogs.compare_exchange_strong (seen, seen + 1))
            {
                char line[120];
                std::snprintf (line, sizeof (line), "DynamicEditSource::process - child output invalid (zero channels=%d)",
                               (int) sourceAudio.getNumChannels());
                juce::Logger::writeToLog (line);
            }
        }
    }

    // MIDI is replaced even when the child's audio was invalid, so events still get through beside
    // a silent block.
    destMidi.clear();

    if (! childOutput.midi.isEmpty())
        destMidi.mergeFrom (childOutput.midi);
}

void DynamicEditSource::copyChildOutput (const lumora::graph::AudioView& source, const lumora::graph::AudioView& dest)
{
    const int sourceChannels = (int) source.getNumChannels();
    const int outputChannels = (int) dest.getNumChannels();
    const int frames = juce::jmin ((int) source.getNumSamples(), (int) dest.getNumSamples());

    // Clearing first leaves silence in output channels that have no source channel and in frames
    // beyond the shorter of the two blocks.
    lumora::graph::clearView (dest);

    if (sourceChannels == 0 || outputChannels == 0 || frames == 0)
        return;

    // The block is copied into the buffer prepared for it; a block that does not
    // fit (a source used before it was prepared) is read where it lies.
    const bool fitsCopy = sourceChannels <= blockCopy.getNumChannels() && frames <= blockCopy.getNumSamples();

    if (fitsCopy)
        for (int ch = 0; ch < sourceChannels; ++ch)
            juce::FloatVectorOperations::copy (blockCopy.getWritePointer (ch), source.getChannelPointer ((size_t) ch), frames);

    const auto sourceChannel = [&] (int ch) -> const float*
    {
        return fitsCopy ? blockCopy.getReadPointer (ch) : source.getChannelPointer ((size_t) ch);
    };

    int copied = 0;

    // A mono source feeds the first two outputs only; with four outputs, channels 2 and 3 stay
    // silent.
    if (sourceChannels == 1 && outputChannels > 1)
    {
        juce::FloatVectorOperations::copy (dest.getChannelPointer (0), sourceChannel (0), frames);
        juce::FloatVectorOperations::copy (dest.getChannelPointer (1), sourceChannel (0), frames);
        // This counts source channels, not outputs written, because the peak scan below uses it to
        // index the source.
        copied = 1;
    }
    else
    {
        copied = juce::jmin (sourceChannels, outputChannels);

        for (int ch = 0; ch < copied; ++ch)
            juce::FloatVectorOperations::copy (dest.getChannelPointer ((size_t) ch), sourceChannel (ch), frames);
    }

    if (g_diagnosticBlocks.load (std::memory_order_relaxed) < 12 && mayWriteTraceLine())
    {
        float peak = 0.0f;

        for (int ch = 0; ch < copied; ++ch)
        {
            const auto range = juce::FloatVectorOperations::findMinAndMax (sourceChannel (ch), frames);
            peak = juce::jmax (peak, std::abs (range.getStart()), std::abs (range.getEnd()));
        }

        // Several threads can pass the relaxed check above together, so each takes its own number
        // here and tests it again; only 0 to 11 are logged.
        const int k = g_diagnosticBlocks.fetch_add (1);

        if (k < 12)
        {
            char line[120];
            std::snprintf (line, sizeof (line), "DynamicEditSource: block %d peak=%.6f frames=%d", k, (double) peak, frames);
            juce::Logger::writeToLog (line);
        }
    }
}

/*
 * Mixes several upstream nodes into one output block, with one adapter for inputs grouped by pin
 * and one for inputs numbered by slot. Both report the largest latency among their inputs, wait
 * until each non-null input has processed, and delay the earlier inputs so that all line up.
 * Preparation builds the delay lines and sets the gain ramps; each process call then aligns the
 * inputs, reads the current gains from the mixer or summing node and adds the inputs sample by
 * sample. Delay lines and ramps carry over from block to block, so prepareToPlay has to run before
 * the first process call.
 */
#include "lumora_core/Models/UnifiedGraph/UnifiedGraphAdapters.h"

#include "lumora_core/Models/LumoraNodes/LumoraChannelMixerNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraSummingNode.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <cmath>

namespace lumora::unified
{
using lumora::graph::AudioView;
using lumora::graph::Node;
using lumora::graph::NodeProperties;

namespace
{
// A null input counts as zero latency, so an empty slot cannot raise the maximum the other inputs
// are aligned to.
int latencyOf (Node* node)
{
    return node != nullptr ? node->getCachedNodeProperties().latencyNumSamples : 0;
}

int channelsOf (Node* node)
{
    return node != nullptr ? node->getCachedNodeProperties().numberOfChannels : 0;
}

template <typename Smoother>
void resetSmoother (Smoother& smoother, double sampleRate, float value)
{
    // The ramp lasts 20 ms in whole samples: at 48000 Hz, 48000 * 0.02 gives 960 steps.
    smoother.reset ((int) std::floor (sampleRate * 0.02));
    // Current and target value are set together, so playback starts at this gain instead of
    // ramping to it from an earlier one.
    smoother.setCurrentAndTargetValue (value);
}

NodeProperties gatheringProperties (const std::vector<Node*>& inputs, int minimumChannels)
{
    NodeProperties p;
    p.hasAudio = true;
    p.hasMidi = false;
    p.nodeID = 0;
    // The minimum is a floor, so an adapter whose slots are all null still reports a usable
    // channel count.
    p.numberOfChannels = minimumChannels;

    for (auto* input : inputs)
    {
        if (input == nullptr)
            continue;

        const auto ip = input->getCachedNodeProperties();
        // The slowest input sets the latency of the whole node, since the faster ones are held
        // back to match it: inputs at 0, 64 and 256 samples give 256.
        p.latencyNumSamples = juce::jmax (p.latencyNumSamples, ip.latencyNumSamples);
        p.numberOfChannels = juce::jmax (p.numberOfChannels, ip.numberOfChannels);
    }

    return p;
}

// Null slots count as done, so an unconnected input does not hold the node up, and an empty list
// is ready at once.
bool allProcessed (const std::vector<Node*>& inputs)
{
    for (auto* input : inputs)
        if (input != nullptr && ! input->hasProcessed())
            return false;

    return true;
}
} // namespace

//==============================================================================
void LatencyAlignment::prepare (const std::vector<Node*>& inputs, double sampleRate, int blockSize)
{
    // The maximum must be known before any delay is worked out, because each delay is the distance
    // to it; hence two passes over the inputs.
    int maxLatency = 0;

    for (auto* input : inputs)
        maxLatency = juce::jmax (maxLatency, latencyOf (input));

    // Clearing before resizing destroys the old processors. With resize alone the slots that
    // already exist would keep theirs, along with the old delay and audio.
    processors.clear();
    processors.resize (inputs.size());
    alignedBuffers.clear();
    alignedBuffers.resize (inputs.size());
    alignedFrames.assign (inputs.size(), 0);

    for (size_t i = 0; i < inputs.size(); ++i)
    {
        // At least one channel and one frame, so that a null input's slot also holds a valid
        // buffer and the indices of all vectors stay in step.
        const int channels = juce::jmax (1, channelsOf (inputs[i]));
        alignedBuffers[i].setSize (channels, juce::jmax (1, blockSize), false, true, true);
        alignedBuffers[i].clear();

        if (inputs[i] == nullptr)
            continue;

        const int delay = maxLatency - latencyOf (inputs[i]);

        // Latencies of 100, 40 and 100 give delays of 0, 60 and 0, so only the second slot gets a
        // processor. The empty slots are what isDelayed tests, and their inputs are read directly.
        if (delay > 0)
        {
            auto processor = std::make_unique<lumora::graph::LatencyProcessor>();
            processor->setLatencyNumSamples (delay);
            processor->prepareToPlay (sampleRate, juce::jmax (1, blockSize), channels);
            processors[i] = std::move (processor);
        }
    }
}

void LatencyAlignment::alignBlock (const std::vector<Node*>& inputs, int blockLength) noexcept
{
    // The vectors share the input's index, so a list of another size than the prepared one is
    // refused; this also covers a call before prepare.
    if (inputs.empty() || processors.size() != inputs.size() || alignedBuffers.size() != inputs.size()
        || alignedFrames.size() != inputs.size())
        return;

    // Zero marks a slot with nothing aligned in this block. A delayed input that is skipped below
    // then gives an empty view in audioFor instead of the previous block's audio.
    std::fill (alignedFrames.begin(), alignedFrames.end(), 0u);

    for (size_t i = 0; i < inputs.size(); ++i)
    {
        if (processors[i] == nullptr || inputs[i] == nullptr || ! inputs[i]->hasProcessed())
            continue;

        const auto output = inputs[i]->getProcessedOutput();
        auto& aligned = alignedBuffers[i];

        if (output.audio.getNumChannels() == 0 || output.audio.getNumSamples() == 0
            || aligned.getNumChannels() == 0 || aligned.getNumSamples() == 0)
            continue;

        const int n = juce::jmin ((int) output.audio.getNumSamples(), blockLength);
        // Limited to the length the buffer was prepared with: a 600-frame block against 512
        // prepared frames passes 512.
        const int v = juce::jmin (n, aligned.getNumSamples());

        if (n <= 0)
            continue;

        const auto channels = std::min (output.audio.getNumChannels(), (size_t) aligned.getNumChannels());
        // Equal frame counts go in and out, so the amount of audio held back does not drift from
        // block to block. Channels are cut to those that both the input and the aligned buffer
        // have.
        processors[i]->writeAudio (lumora::graph::ConstAudioView (output.audio.getSubsetChannelBlock (0, channels)
                                                                       .getSubBlock (0, (size_t) v)));
        processors[i]->readAudioOverwriting (lumora::graph::makeView (aligned, v));
        alignedFrames[i] = (uint32_t) v;
    }
}

// Needs alignBlock to have run for the same block. The result is a view, not a copy, so a delayed
// input's audio is valid only until the next alignBlock or prepare.
AudioView LatencyAlignment::audioFor (size_t index, Node& input, int blockLength) noexcept
{
    if (isDelayed (index))
    {
        const int frames = juce::jmin (blockLength, (int) alignedFrames[index]);
        return lumora::graph::makeView (alignedBuffers[index], juce::jmax (0, frames));
    }

    const auto output = input.getProcessedOutput();
    return lumora::graph::subView (output.audio, 0, (size_t) juce::jmax (0, blockLength));
}

//==============================================================================
ChannelMixerDSPAdapter::ChannelMixerDSPAdapter (std::vector<PinnedInput> pins,
                                                std::shared_ptr<LumoraNodes::LumoraChannelMixerNode> mixer)
    : pinnedInputs (std::move (pins)), mixerNode (std::move (mixer))
{
    // A source may feed several pins but must own a single delay line, or its block would be
    // written more than once. Nulls and repeats are dropped in first-seen order, and the position
    // in uniqueInputs doubles as the slot number in the alignment.
    for (const auto& pinned : pinnedInputs)
        for (auto* source : pinned.sources)
            if (source != nullptr && std::find (uniqueInputs.begin(), uniqueInputs.end(), source) == uniqueInputs.end())
                uniqueInputs.push_back (source);
}

ChannelMixerDSPAdapter::~ChannelMixerDSPAdapter() = default;

NodeProperties ChannelMixerDSPAdapter::getNodeProperties()
{
    // The output is at least stereo, even when all sources are mono; process spreads a mono source
    // over the channels.
    return gatheringProperties (uniqueInputs, 2);
}

bool ChannelMixerDSPAdapter::isReadyToProcess()
{
    return allProcessed (uniqueInputs);
}

float ChannelMixerDSPAdapter::targetGainFor (int pin, bool bypassed) const noexcept
{
    if (bypassed || mixerNode == nullptr)
        return 1.0f;

    const auto* value = mixerNode->getCachedGainValue (pin);

    if (value == nullptr)
        return 1.0f;

    const auto gain = value->load (std::memory_order_relaxed);
    // A negative stored value falls back to unity: -1.0 gives 1.0, while 0.0 stays 0.0 and
    // silences the pin.
    return gain < 0.0f ? 1.0f : gain;
}

void ChannelMixerDSPAdapter::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    // The ramps start from the stored gains with bypass left out. If the mixer is bypassed, the
    // first processed block sets the target to unity and glides there.
    for (int pin = 0; pin < numPins; ++pin)
        resetSmoother (pinGainSmoothers[(size_t) pin], info.sampleRate, targetGainFor (pin, false));

    warnedPins.fill (false);
    alignment.prepare (uniqueInputs, info.sampleRate, info.blockSize);
}

// Logs once per pin until the next prepareToPlay, so a source that stays unprocessed does not
// write a line in every block.
void ChannelMixerDSPAdapter::warnUnprocessed (int pin)
{
    if (warnedPins[(size_t) pin])
        return;

    warnedPins[(size_t) pin] = true;
    lumora::logging::write (lumora::logging::Severity::Warn, "ChannelMixerDSPAdapter",
                            "ChannelMixer skipped unprocessed input on pin " + juce::String (pin));
}

void ChannelMixerDSPAdapter::process (ProcessContext& context)
{
    const auto& out = context.buffers.audio;
    // The loop below adds to the output, so it has to start from silence; the early return then
    // leaves silence as well.
    lumora::graph::clearView (out);
    context.buffers.midi.clear();

    if (mixerNode == nullptr || pinnedInputs.empty())
        return;

    const bool bypassed = mixerNode->getPersistedBypassState();
    const int blockLength = juce::jmin (context.numSamples, (int) out.getNumSamples());
    const auto outChannels = out.getNumChannels();

    // Runs once per block, ahead of the pins, because a source shared by two pins may pass through
    // its delay line only once.
    alignment.alignBlock (uniqueInputs, blockLength);

    for (const auto& pinned : pinnedInputs)
    {
        if (pinned.pin < 0 || pinned.pin >= numPins || pinned.sources.empty())
            continue;

        auto& smoother = pinGainSmoothers[(size_t) pinned.pin];
        const auto target = targetGainFor (pinned.pin, bypassed);

        // A pin is dropped only when both its target and its current gain are near zero. One that
        // was just turned down still has a higher current value, so its fade-out is played first.
        if (target < 0.0001f && smoother.getCurrentValue() < 0.0001f)
            continue;

        smoother.setTargetValue (target);

        for (auto* source : pinned.sources)
        {
            if (source == nullptr)
                continue;

            if (! source->hasProcessed())
            {
                warnUnprocessed (pinned.pin);
                continue;
            }

            // The search cannot miss, since the constructor put each non-null source into
            // uniqueInputs.
            const auto index = (size_t) std::distance (uniqueInputs.begin(),
                                                       std::find (uniqueInputs.begin(), uniqueInputs.end(), source));
            const auto audio = alignment.audioFor (index, *source, blockLength);
            const int frames = juce::jmin ((int) audio.getNumSamples(), blockLength);

            if (frames <= 0 || audio.getNumChannels() == 0)
                continue;

            // Every source of a pin gets the same gain sequence.
            auto gains = smoother;
            // A mono source goes to every output channel. Otherwise only the channels both sides
            // have are mixed: four into two adds the first two.
            const bool spread = audio.getNumChannels() == 1 && outChannels > 1;
            const auto channels = spread ? outChannels : std::min (audio.getNumChannels(), outChannels);

            for (int i = 0; i < frames; ++i)
            {
                const auto g = gains.getNextValue();

                for (size_t ch = 0; ch < channels; ++ch)
                    out.getChannelPointer (ch)[i] += g * audio.getChannelPointer (spread ? 0 : ch)[i];
            }
        }

        // The sources used copies, so the pin's own ramp is advanced here, once and by the whole
        // block, however many sources there were or frames they supplied.
        smoother.skip (blockLength);
    }
}

//==============================================================================
SummingDSPAdapter::SummingDSPAdapter (std::vector<Node*> in, std::shared_ptr<LumoraNodes::LumoraSummingNode> node)
    : inputs (std::move (in)), summingNode (std::move (node))
{
}

SummingDSPAdapter::~SummingDSPAdapter() = default;

std::vector<Node*> SummingDSPAdapter::getDirectInputNodes()
{
    // Leaves out the empty slots that inputs itself keeps, because there the position is the input
    // number used to look up gain, pan, mute and solo.
    std::vector<Node*> result;

    for (auto* input : inputs)
        if (input != nullptr)
            result.push_back (input);

    return result;
}

NodeProperties SummingDSPAdapter::getNodeProperties()
{
    return gatheringProperties (inputs, 1);
}

bool SummingDSPAdapter::isReadyToProcess()
{
    return allProcessed (inputs);
}

void SummingDSPAdapter::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    for (int i = 0; i < maxInputs; ++i)
    {
        // All sixteen slots are reset, but the node is asked only about those the input list
        // covers; the rest stay at unity.
        const bool known = summingNode != nullptr && i < (int) inputs.size();
        resetSmoother (inputGainSmoothers[(size_t) i], info.sampleRate, known ? summingNode->getInputLinearGain (i) : 1.0f);
        resetSmoother (leftPanSmoothers[(size_t) i], info.sampleRate, known ? summingNode->getInputLeftGain (i) : 1.0f);
        resetSmoother (rightPanSmoothers[(size_t) i], info.sampleRate, known ? summingNode->getInputRightGain (i) : 1.0f);
    }

    // Starts at unity because the number of active inputs is known only once a block is processed;
    // the first block then ramps towards the reduced gain.
    resetSmoother (autoGainSmoother, info.sampleRate, 1.0f);
    resetSmoother (outputGainSmoother, info.sampleRate, summingNode != nullptr ? summingNode->getOutputGainLinear() : 1.0f);
    alignment.prepare (inputs, info.sampleRate, info.blockSize);
}

void SummingDSPAdapter::process (ProcessContext& context)
{
    const auto& out = context.buffers.audio;
    lumora::graph::clearView (out);
    context.buffers.midi.clear();

    if (summingNode == nullptr || inputs.empty())
        return;

    // Comes before any setting is read, so that the whole block works from one refresh.
    summingNode->updateParametersFromCache();

    const int blockLength = juce::jmin (context.numSamples, (int) out.getNumSamples());
    const auto outChannels = out.getNumChannels();
    const bool anySolo = summingNode->isAnySoloActive();
    int active = 0;

    alignment.alignBlock (inputs, blockLength);

    // The smoother arrays have maxInputs entries, so the index must stop there even if the input
    // list is longer.
    for (int i = 0; i < juce::jmin (maxInputs, (int) inputs.size()); ++i)
    {
        auto* input = inputs[(size_t) i];

        if (input == nullptr)
            continue;

        auto& g = inputGainSmoothers[(size_t) i];
        auto& l = leftPanSmoothers[(size_t) i];
        auto& r = rightPanSmoothers[(size_t) i];
        g.setTargetValue (summingNode->getInputLinearGain (i));
        l.setTargetValue (summingNode->getInputLeftGain (i));
        r.setTargetValue (summingNode->getInputRightGain (i));

        // Solo outranks mute: once any input is soloed, a soloed input sounds even if it is muted,
        // and the others are silent whatever their mute says.
        const bool silenced = anySolo ? ! summingNode->isInputSoloed (i) : summingNode->isInputMuted (i);

        if (silenced)
        {
            // The ramps of a silenced input keep moving, so a gain change made meanwhile is not
            // replayed when the input comes back.
            g.skip (blockLength);
            l.skip (blockLength);
            r.skip (blockLength);
            continue;
        }

        const auto audio = alignment.audioFor ((size_t) i, *input, blockLength);
        const int frames = audio.getNumChannels() > 0 ? juce::jmin ((int) audio.getNumSamples(), blockLength) : 0;
        const auto channels = std::min (audio.getNumChannels(), outChannels);

        for (int n = 0; n < frames; ++n)
        {
            const auto gain = g.getNextValue();
            const auto left = l.getNextValue();
            const auto right = r.getNextValue();

            // Channel 0 takes the left pan gain and any further channel the right one. With gain
            // 0.5 and left 0.8, a sample of 1.0 adds 0.4 to channel 0.
            for (size_t ch = 0; ch < channels; ++ch)
                out.getChannelPointer (ch)[n] += gain * (ch == 0 ? left : right) * audio.getChannelPointer (ch)[n];
        }

        // An input that supplied less than a block still has its ramps moved by the full length:
        // after 300 of 512 frames, the other 212 are skipped.
        if (frames < blockLength)
        {
            g.skip (blockLength - frames);
            l.skip (blockLength - frames);
            r.skip (blockLength - frames);
        }

        // Counts inputs that delivered frames, even if those frames hold silence. Muted inputs,
        // and unsoloed ones during a solo, have already left the loop.
        if (frames > 0)
            ++active;
    }

    // Four active inputs give 1 / sqrt(4) = 0.5. One or none gives unity, which also keeps the
    // division away from zero. The change goes through the smoother, so an input that drops out
    // causes no jump.
    const float autoTarget = summingNode->isAutoGainOn() && active > 1 ? 1.0f / std::sqrt ((float) active) : 1.0f;
    autoGainSmoother.setTargetValue (autoTarget);
    outputGainSmoother.setTargetValue (summingNode->getOutputGainLinear());

    for (int n = 0; n < blockLength; ++n)
    {
        // Both ramps advance on each sample, before the unity test, so skipping the multiplication
        // does not stall them.
        const auto factor = autoGainSmoother.getNextValue() * outputGainSmoother.getNextValue();

        if (factor != 1.0f)
            for (size_t ch = 0; ch < outChannels; ++ch)
                out.getChannelPointer (ch)[n] *= factor;
    }
}
} // namespace lumora::unified

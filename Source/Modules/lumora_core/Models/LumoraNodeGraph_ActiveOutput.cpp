/*
 * Answers what rendering and preview need to know about the graph's nodes: the active output's
 * settings, a node's channel traits, loudness needs, dither suppression and tail lengths. Most
 * methods look a node up by id, find its role with dynamic_cast and copy values into a plain
 * result, so an id that does not resolve gives a default result or no action. Calls that change
 * the word length or the render settings write to the Output node first and then hand that node
 * its processing core, so the core is configured after the node. The core comes from the current
 * generation and may be null.
 */
#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/LoudnessConsumer.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelMixerNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraPannerNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraSummingNode.h"
#include "lumora_core/Models/LumoraNodes/OutputDitheringSuppression.h"
#include "lumora_core/Models/NodeRegistry.h"

#include <algorithm>
#include <cmath>

namespace
{
// A NaN candidate leaves the running value as it was. The running value itself must not be NaN,
// since no comparison would then replace it; the callers start from 0.0, so negative candidates
// are dropped too.
double maxIgnoringNaN (double running, double candidate) noexcept
{
    return (! std::isnan (candidate) && candidate > running) ? candidate : running;
}
} // namespace

//==============================================================================
// The active output

namespace
{
// Gives null both when no output is active (id 0) and when the id names a missing node or one of
// another type, so callers need a single check.
LumoraNodes::LumoraOutputNode* resolveActiveOutput (const LumoraNodeGraph& graph)
{
    const auto id = graph.getActiveOutputNode();
    if (id == 0)
        return nullptr;

    return dynamic_cast<LumoraNodes::LumoraOutputNode*> (graph.getNode (id));
}
} // namespace

// Without an active output the caller gets a default-constructed result, not an error.
lumora::OutputRenderSettings LumoraNodeGraph::getActiveOutputSettings() const
{
    lumora::OutputRenderSettings result;

    auto* output = resolveActiveOutput (*this);
    if (output == nullptr)
        return result;

    const auto settings = output->getRenderSettings();
    const auto format = static_cast<int> (settings.fileFormat);

    result.nodeId = output->getNodeId();
    result.displayName = output->getDisplayName();
    result.filenameTemplate = settings.filenameTemplate;
    // A format number outside 1 to 4 falls back to "wav", so fileFormatWord is asked only about
    // numbers in that range.
    result.fileExtension = (format >= 1 && format <= 4) ? LumoraNodes::RenderSettings::fileFormatWord (format) : juce::String ("wav");
    result.sampleRate = LumoraNodes::RenderSettings::sampleRateForOption (settings.sampleRate);
    result.renderSettings = settings;
    result.bitDepth = LumoraNodes::RenderSettings::bitsForOption (settings.bitDepth);
    result.isLossy = format == LumoraNodes::RenderSettings::OggVorbis || format == LumoraNodes::RenderSettings::MP3;

    // encoderQuality has two meanings: the bitrate for an MP3 with an explicit one, otherwise a
    // figure from 0 to 100. A reader has to look at the format and hasMp3Bitrate to tell them
    // apart.
    if (format == LumoraNodes::RenderSettings::MP3 && settings.hasMp3Bitrate)
    {
        result.encoderQuality = settings.mp3Bitrate;
    }
    else if (result.isLossy)
    {
        const auto quality = settings.quality;
        // Quality from 0 to 1 becomes a whole percentage, cut and not rounded: 0.756 gives 75, and
        // 1.5 is capped first and gives 100. NaN is caught before the cast because converting it
        // to int is undefined.
        result.encoderQuality = (std::isnan (quality) || quality < 0.0f) ? 0 : static_cast<int> (std::min (quality, 1.0f) * 100.0f);
    }

    result.outputChannels = std::max (0, output->getNumInputChannels());
    return result;
}

void LumoraNodeGraph::setActiveOutputChannelCount (int channels)
{
    // A count below one is ignored, so the node keeps the channel count it has.
    if (channels < 1)
        return;

    if (auto* output = resolveActiveOutput (*this))
        output->setOutputChannelCount (channels);
}

void LumoraNodeGraph::setActiveOutputSourceBitDepth (int bits)
{
    auto* output = resolveActiveOutput (*this);
    if (output == nullptr)
        return;

    // The node must take the new word length first: the call that configures the core is given the
    // core alone, without the number of bits.
    output->setSourceBitDepth (bits);

    // The dither runs in the unified graph's Output core; where nothing is attached
    // to the node, the word length goes to that core, so a render is never
    // dithered at a word length other than the file's.
    output->updateCoreDitherConfiguration (getProcessingCore (output->getNodeId()));
}

// Works on any Output node, not just the active one. The result is false only when the id does not
// lead to an Output node; true does not mean that a core was there to update. The change message
// goes out even if the settings are the same as before.
bool LumoraNodeGraph::setOutputRenderSettings (NodeID nodeId, const LumoraNodes::RenderSettings& settings)
{
    auto* output = dynamic_cast<LumoraNodes::LumoraOutputNode*> (getUnifiedNode (nodeId));
    if (output == nullptr)
        return false;

    output->setRenderSettings (settings);
    output->updateCoreDitherConfiguration (getProcessingCore (nodeId));
    sendChangeMessage (ChangeType::RenderSettings, ChangeOrigin::External);
    return true;
}

// Works in two stages: the chain of casts sets at most one role flag, then audio nodes also get
// their channel figures. What does not apply to the node keeps its default.
lumora::NodeChannelTraits LumoraNodeGraph::getNodeChannelTraits (NodeID nodeId) const
{
    lumora::NodeChannelTraits traits;

    auto* node = getNode (nodeId);
    if (node == nullptr)
        return traits;

    if (auto* converter = dynamic_cast<LumoraNodes::LumoraChannelConverterNode*> (node))
    {
        traits.isChannelConverter = true;
        traits.converterOutputChannels = converter->getNumOutputChannels();
    }
    else if (dynamic_cast<LumoraNodes::LumoraSummingNode*> (node) != nullptr)
    {
        traits.isSummingNode = true;
    }
    else if (auto* panner = dynamic_cast<LumoraNodes::LumoraPannerNode*> (node))
    {
        traits.isPanner = true;
        traits.pannerStateVersion = panner->getStateVersion();

        // Panners with a state version below 2 leave pannerOutputChannels at its default; from
        // version 2 the count follows the layout parameter.
        if (traits.pannerStateVersion >= 2)
        {
            static constexpr int layoutChannels[] = { 2, 3, 4, 6, 8, 12 };
            const auto* adapter = panner->getParameterAdapter();
            const auto* raw = adapter != nullptr ? adapter->valueTreeState.getRawParameterValue ("outputLayout") : nullptr;
            // The parameter holds an index into the table: 3 gives 6 channels, and 9 is clamped to
            // 5 and gives 12. The clamp keeps the read inside the six entries. Without an adapter
            // or the parameter the answer is stereo.
            traits.pannerOutputChannels = raw != nullptr ? layoutChannels[juce::jlimit (0, 5, static_cast<int> (raw->load()))] : 2;
        }
    }
    else if (dynamic_cast<LumoraNodes::LumoraBandSplitterNode*> (node) != nullptr)
    {
        traits.isBandSplitter = true;
    }
    else if (dynamic_cast<LumoraNodes::LumoraChannelSplitterNode*> (node) != nullptr)
    {
        traits.isChannelSplitter = true;
    }
    else if (dynamic_cast<LumoraNodes::LumoraChannelMixerNode*> (node) != nullptr)
    {
        traits.isChannelMixer = true;
    }
    else if (dynamic_cast<LumoraNodes::LumoraOutputNode*> (node) != nullptr)
    {
        traits.isOutputNode = true;
    }

    // A node that is not an audio node returns here with the role flag it may already have.
    auto* audioNode = dynamic_cast<LumoraNodes::LumoraAudioNode*> (node);
    if (audioNode == nullptr)
        return traits;

    traits.isAudioNode = true;
    traits.minimumOutputChannels = audioNode->getMinimumOutputChannels();

    if (dynamic_cast<LumoraNodes::LumoraInputNode*> (node) != nullptr)
    {
        traits.isInputNode = true;
        const auto channels = audioNode->getNodeProperties().numberOfChannels;
        // A source whose channel count is not yet positive leaves inputSourceChannels at its
        // default.
        if (channels >= 1)
            traits.inputSourceChannels = channels;
    }

    // These fields describe the core of the current generation, so they stay at their defaults
    // until a generation holds a core for this node.
    if (const auto core = getProcessingCore (nodeId))
    {
        const auto n = core->getNumOutputChannels();
        // Routing needs both a positive channel count and a routing core; the minimum below is
        // taken from the core in either case.
        if (n > 0 && core->isRoutingCore())
        {
            traits.coreIsRouting = true;
            traits.routingCoreOutputChannels = n;
        }
        traits.coreMinimumOutputChannels = core->getMinimumOutputChannels();
    }

    return traits;
}

bool LumoraNodeGraph::anyLoudnessConsumerNeedsData() const
{
    for (const auto id : getAllNodeIds())
        if (auto* consumer = dynamic_cast<LoudnessConsumer*> (getNode (id)))
            if (consumer->needsLoudnessData())
                return true;

    return false;
}

// Consumers that need no data are skipped, so a graph without a needy consumer answers true. Use
// anyLoudnessConsumerNeedsData to tell "all measured" from "nothing to measure".
bool LumoraNodeGraph::allLoudnessConsumersHaveValidSourceLoudness() const
{
    for (const auto id : getAllNodeIds())
        if (auto* consumer = dynamic_cast<LoudnessConsumer*> (getNode (id)))
            if (consumer->needsLoudnessData() && ! consumer->hasValidSourceLoudnessForRender())
                return false;

    return true;
}

lumora::IRenderPipelineGraph::ScopedDitheringSuppressor LumoraNodeGraph::acquireDitheringSuppressor()
{
    // A core attached to the Output node comes first; where its slot is empty the
    // node's core in the current generation, the one that dithers the render.
    const auto coreOf = [this] (NodeID id) -> std::shared_ptr<OutputProcessingCore>
    {
        auto* output = dynamic_cast<LumoraNodes::LumoraOutputNode*> (getNode (id));
        if (output == nullptr)
            return nullptr;

        auto core = output->getAttachedProcessingCore();
        if (core == nullptr)
            core = getProcessingCore (id);

        // A core of another type turns into null here and counts as no core.
        return std::dynamic_pointer_cast<OutputProcessingCore> (core);
    };

    std::vector<LumoraNodes::OutputCoreEntry> outputs;
    // Output nodes without a core are listed too, with a null entry. The shared pointers keep the
    // cores alive while the list is in use.
    for (const auto id : getOutputNodes())
        outputs.push_back ({ id, coreOf (id) });

    // If none of the outputs has a core there is nothing to suppress, and the caller gets a
    // default suppressor.
    const bool anyCore = std::any_of (outputs.begin(), outputs.end(), [] (const auto& entry) { return entry.core != nullptr; });
    if (! anyCore)
        return {};

    return ScopedDitheringSuppressor (LumoraNodes::acquireDitheringSuppressor (outputs, getActiveOutputNode()));
}

// Gives 0.0 for a graph without audio nodes. There is no upper limit here: an infinite tail from
// one node makes the result infinite, and the preview method does the capping.
double LumoraNodeGraph::getMaxUnifiedTailLengthSeconds() const
{
    double longest = 0.0;

    for (const auto id : getAllNodeIds())
        if (auto* audioNode = dynamic_cast<LumoraNodes::LumoraAudioNode*> (getUnifiedNode (id)))
            longest = maxIgnoringNaN (longest, audioNode->getTailLengthSeconds());

    return longest;
}

double LumoraNodeGraph::getEffectivePreviewTailLengthSeconds() const
{
    double longest = 0.0;

    for (const auto id : getOutputNodes())
    {
        auto* output = dynamic_cast<LumoraNodes::LumoraOutputNode*> (getNode (id));
        if (output == nullptr)
            continue;

        // Outputs with tail rendering turned off add nothing, so the result is 0.0 when it is off
        // for all of them.
        const auto settings = output->getRenderSettings();
        if (! settings.enableTailRendering)
            continue;

        auto tail = settings.tailLengthSeconds;
        // Written as a negated test so that NaN, like zero and negative lengths, falls back to the
        // longest tail in the graph. A set length of 2.5 is kept even if the graph's own tail is
        // longer.
        if (! (tail > 0.0))
            tail = getMaxUnifiedTailLengthSeconds();

        // The limit also turns an infinite tail into maximumTailSeconds.
        if (! std::isnan (tail))
            longest = maxIgnoringNaN (longest, juce::jlimit (0.0, LumoraNodes::RenderSettings::maximumTailSeconds, tail));
    }

    return longest;
}

/*
 * Keeps a gate node's parameters in step with the core's own and runs the node on each audio
 * block. A change is limited by the parameter table, stored in the core and then mirrored into the
 * node; a replay takes the same route. For a block, parameters are synchronised first, and
 * processWithNode then chooses between the template's path and the keyed path. The keyed path
 * gates a scratch copy against a cleaned copy of the source's output and writes the result back.
 * Preparation must come first, since it sizes the key buffer for the block length.
 */
#include "lumora_core/Models/LumoraNodes/LumoraGateProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/GateParameters.h"
#include "lumora_core/dsp/NonFiniteSamples.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <cmath>

namespace
{
namespace Table = LumoraNodes::EffectParameters;
namespace Parameters = LumoraNodes::GateParameters;
} // namespace

LumoraGateProcessingCore::LumoraGateProcessingCore (unsigned int nodeIdToUse, float)
    : LumoraDelegatingProcessingCore<LumoraNodes::LumoraGateNode> (nodeIdToUse, createLayout())
{
}

LumoraGateProcessingCore::~LumoraGateProcessingCore()
{
    // Called here, while this class's members and overrides still exist; in a base destructor,
    // virtual calls would no longer reach them.
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraGateProcessingCore::createLayout()
{
    return Table::makeCoreLayout (Parameters::core);
}

bool LumoraGateProcessingCore::prepareProcessing (double sampleRate, int blockSize)
{
    LumoraDelegatingProcessingCore<LumoraNodes::LumoraGateNode>::prepareProcessing (sampleRate, blockSize);

    // Resized only when the shape differs, so preparing again with the same block size leaves the
    // buffer alone. All 16 channels are reserved because the key's width is known only when a
    // block arrives.
    if (sidechainBuffer.getNumChannels() != LumoraNodes::LumoraGateNode::maxChannels || sidechainBuffer.getNumSamples() != blockSize)
        sidechainBuffer.setSize (LumoraNodes::LumoraGateNode::maxChannels, juce::jmax (0, blockSize), false, true, true);

    return true;
}

void LumoraGateProcessingCore::processBuffer (const BufferView& block)
{
    syncFromSourceParameters();
    LumoraDelegatingProcessingCore<LumoraNodes::LumoraGateNode>::processBuffer (block);
}

void LumoraGateProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    // A NaN passes the limit unchanged; the parameter states validate it.
    value = Table::limit (Parameters::core, parameterId, value);
    // Both writes take the limited value, so an out-of-range request cannot leave the core and the
    // node clamped differently.
    LumoraProcessingCore::setParameterImpl (parameterId, value);
    Table::mirrorIntoNode (getActiveNode(), parameterId, value);
}

float LumoraGateProcessingCore::getParameter (const juce::String& parameterId) const
{
    return Table::readStored (Parameters::core, getParameterAdapter(), parameterId);
}

uint32_t LumoraGateProcessingCore::getSidechainNodeId() const
{
    auto* node = getActiveNode();
    return node != nullptr ? node->getSidechainNodeId() : 0u;
}

void LumoraGateProcessingCore::replayParametersToNode()
{
    // Going through setParameterImpl limits each stored value again and writes it back to the core
    // before the node receives it.
    Table::replayIntoNode (Parameters::core, getParameterAdapter(),
                           [this] (const juce::String& id, float value) { setParameterImpl (id, value); });
}

void LumoraGateProcessingCore::configureNodeBeforePrepare (LumoraNodes::LumoraGateNode* node)
{
    if (node != nullptr)
        node->updateChannelConfiguration (getMaxProcessingChannels(), getMaxProcessingChannels());
}

std::shared_ptr<LumoraNodes::LumoraGateNode> LumoraGateProcessingCore::createInternalNode()
{
    return std::make_shared<LumoraNodes::LumoraGateNode> ((unsigned int) getNodeId(), Parameters::thresholdSpec.defaultValue);
}

void LumoraGateProcessingCore::processWithNode (const BufferView& block, int numChannels, LumoraNodes::LumoraGateNode* node)
{
    using Base = LumoraDelegatingProcessingCore<LumoraNodes::LumoraGateNode>;

    if (node == nullptr)
        return;

    // Id 0 means no source, so a side-chain that is switched on but unnamed still keys the gate
    // from its own input.
    if (! node->getSidechainEnabled() || node->getSidechainNodeId() == 0)
    {
        Base::processWithNode (block, numChannels, node);
        return;
    }

    const int blockChannels = (int) block.getNumChannels();
    const int numFrames = (int) block.getNumSamples();
    // The smallest of the three limits wins: 2 requested channels in an 8-channel block give 2,
    // and channels 2 to 7 are silenced at the end.
    const int channels = juce::jmax (0, juce::jmin (numChannels, blockChannels, getMaxProcessingChannels()));

    if (channels < 1 || numFrames == 0)
        return;

    const auto source = node->getSidechainNodeId();
    lumora::graph::Node* found = nullptr;

    {
        const LumoraNodes::LumoraAudioNode::InputSnapshotReader reader (*node);

        for (auto* input : reader.get())
        {
            // An input that has not processed this cycle is skipped, because its output is not
            // ready to serve as a key. The first match ends the search.
            if (input != nullptr && input->hasProcessed() && input->getNodeProperties().nodeID == (size_t) source)
            {
                found = input;
                break;
            }
        }
    }

    if (found == nullptr)
    {
        Base::processWithNode (block, numChannels, node);
        return;
    }

    // Growing here may allocate on the processing thread, so it is logged; without it the copies
    // below would run past the buffer.
    if (scratchBuffer.getNumChannels() < channels || scratchBuffer.getNumSamples() < numFrames)
    {
        lumora_logCurrentAssertion (__FILE__, __LINE__);
        scratchBuffer.setSize (channels, numFrames, false, true, true);
    }

    for (int ch = 0; ch < channels; ++ch)
        scratchBuffer.copyFrom (ch, 0, block.getChannelPointer ((size_t) ch), numFrames);

    const auto keyAudio = found->getProcessedOutput().audio;
    const int keyChannels = (int) keyAudio.getNumChannels();
    const int keyFrames = (int) keyAudio.getNumSamples();
    const int usedChannels = juce::jmin (channels, keyChannels);
    // A 256-frame key for a 512-frame block copies 256 frames; the loop zeroes the other 256, so
    // an earlier block's key cannot open the gate.
    const int copiedFrames = juce::jmin (numFrames, keyFrames);

    if (sidechainBuffer.getNumChannels() < usedChannels || sidechainBuffer.getNumSamples() < numFrames)
    {
        lumora_logCurrentAssertion (__FILE__, __LINE__);
        sidechainBuffer.setSize (juce::jmax (usedChannels, 1), numFrames, false, true, true);
    }

    for (int ch = 0; ch < usedChannels; ++ch)
    {
        // The key comes straight from another node's output and feeds the
        // detector's state, so it is cleaned like the core's own input.
        LumoraDSP::Samples::copyZeroingNonFinite (sidechainBuffer.getWritePointer (ch),
                                                  keyAudio.getChannelPointer ((size_t) ch), copiedFrames);

        if (copiedFrames < numFrames)
            sidechainBuffer.clear (ch, copiedFrames, numFrames - copiedFrames);
    }

    {
        // Both refer to the core's buffers; the pointer tables stay inline below 32 channels.
        juce::AudioBuffer<float> main (scratchBuffer.getArrayOfWritePointers(), channels, numFrames);
        juce::AudioBuffer<float> key (sidechainBuffer.getArrayOfWritePointers(), juce::jmax (usedChannels, 1), numFrames);
        node->processAudioBufferWithSidechain (main, &key);
    }

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::copy (block.getChannelPointer ((size_t) ch), scratchBuffer.getReadPointer (ch), numFrames);

    for (int ch = channels; ch < blockChannels; ++ch)
        juce::FloatVectorOperations::clear (block.getChannelPointer ((size_t) ch), numFrames);
}

/*
 * Converts blocks of audio from one channel count to another through a gain matrix, working in
 * place or from an input block into a separate output block. Both processing paths first sync
 * parameters and compare the live counts with the prepared ones, then pass the samples through an
 * input scratch buffer, the matrix converter and an output scratch buffer. Preparation must come
 * first, because it sizes those buffers and records the counts and piece length that the paths
 * rely on. Connecting a node, loading state and construction all install their matrix through the
 * same setter, which keeps a copy for saving beside the one the converter uses.
 */
#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/dsp/NonFiniteSamples.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

namespace
{
namespace Parameters = LumoraNodes::ChannelConverterParameters;

const juce::String inputChannelsId (Parameters::inputChannels);
const juce::String outputChannelsId (Parameters::outputChannels);
const juce::Identifier matrixDataType ("MatrixData");

/** A count read from a parameter value: truncated towards zero, limited to the count's range. */
int truncatedCount (float value) noexcept
{
    // For example, 6.9 gives 6, 0.4 is raised to 1 and 80 is lowered to 64.
    return (int) LumoraNodes::EffectParameters::limitWhole (Parameters::inputCount, value);
}

// Brings two matrices into the same cell order, so that they can be compared index by index
// however their cells were added. The stable sort keeps cells with the same input and output in
// their existing order.
std::vector<LumoraDSP::SparseMatrix::Cell> cellsByInputThenOutput (const LumoraDSP::SparseMatrix& matrix)
{
    auto cells = matrix.getCells();
    std::stable_sort (cells.begin(), cells.end(), [] (const auto& a, const auto& b)
    {
        return std::tie (a.input, a.output) < std::tie (b.input, b.output);
    });
    return cells;
}

bool equalWithinTolerance (const LumoraDSP::SparseMatrix& a, const LumoraDSP::SparseMatrix& b, float tolerance)
{
    // Equal sizes also make it valid to index the right-hand list with the left-hand one's
    // positions below.
    if (a.getCells().size() != b.getCells().size())
        return false;

    const auto left = cellsByInputThenOutput (a);
    const auto right = cellsByInputThenOutput (b);

    for (size_t i = 0; i < left.size(); ++i)
    {
        if (left[i].input != right[i].input || left[i].output != right[i].output)
            return false;

        // Written as a negated "within tolerance" so that a NaN difference counts as unequal; a
        // plain "greater than" test would let it through. With a tolerance of 0.0001, gains 0.5
        // and 0.50005 match, while 0.5 and 0.5002 do not.
        if (! (std::abs (left[i].gain - right[i].gain) <= tolerance))
            return false;
    }

    return true;
}

// Silences one channel from fromFrame to its end; 0 clears the whole channel. A start at or past
// the end does nothing, and the check also keeps the unsigned subtraction from wrapping.
void clearChannelRange (const lumora::graph::AudioView& view, size_t channel, size_t fromFrame) noexcept
{
    const auto frames = view.getNumSamples();

    if (fromFrame < frames)
        juce::FloatVectorOperations::clear (view.getChannelPointer (channel) + fromFrame, (int) (frames - fromFrame));
}
} // namespace

//==============================================================================
LumoraChannelConverterProcessingCore::LumoraChannelConverterProcessingCore (uint32_t id)
    : LumoraProcessingCore (id, createParameterLayout())
{
    if (auto* adapter = getParameterAdapter())
    {
        // The value pointers are looked up once here, so reading a count during processing is a
        // plain atomic load without a search by id. Without an adapter they stay null and both
        // counts read as 0.
        inputChannelsValue = adapter->valueTreeState.getRawParameterValue (inputChannelsId);
        outputChannelsValue = adapter->valueTreeState.getRawParameterValue (outputChannelsId);
    }

    // Gives the converter a stereo matrix to work with until a connection or a state load replaces
    // it.
    setMatrix (LumoraDSP::SparseMatrix::createFromITUConversion (2, 2, dsp::MonoDownmixMode::EqualPower));
}

LumoraChannelConverterProcessingCore::~LumoraChannelConverterProcessingCore()
{
    beginDestruction();
    // The raw pointer is cleared before the reference that keeps its node alive is dropped, the
    // same order as in disconnectFromUnifiedNode.
    connectedNodePtr.store (nullptr, std::memory_order_release);
    connectedNode.reset();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraChannelConverterProcessingCore::createParameterLayout()
{
    return LumoraNodes::EffectParameters::makeCoreLayout (Parameters::core);
}

int LumoraChannelConverterProcessingCore::readCount (const std::atomic<float>* value) const noexcept
{
    // An unbound parameter gives 0, which is below the smallest real count of 1, so the processing
    // paths can recognise it and skip the matrix.
    if (value == nullptr)
        return 0;

    return truncatedCount (value->load (std::memory_order_relaxed));
}

//==============================================================================
bool LumoraChannelConverterProcessingCore::prepareProcessing (double sampleRate, int blockSize)
{
    const auto inputs = currentInputCount();
    const auto outputs = currentOutputCount();
    const auto frames = std::max (0, blockSize);

    // Room for every channel count at this block size: a later count change
    // re-sizes within it and never allocates on the processing thread.
    if (frames > scratchCapacity)
    {
        // Allocates for the maximum width, not the current one. Capacity grows only when a larger
        // block size arrives: after 512 frames, a preparation for 256 reuses the same storage.
        inputScratch.setSize (maximumChannels, frames, false, true, false);
        outputScratch.setSize (maximumChannels, frames, false, true, false);
        scratchCapacity = frames;
    }

    if (frames != inputScratch.getNumSamples() || inputs != inputScratch.getNumChannels())
    {
        // The last argument tells JUCE to keep the existing allocation when the new shape fits.
        // Changing from 2 to 6 channels at a prepared block size therefore just re-divides the
        // 64-channel storage.
        inputScratch.setSize (inputs, frames, false, true, true);
        inputScratch.clear();
    }

    if (frames != outputScratch.getNumSamples() || outputs != outputScratch.getNumChannels())
    {
        outputScratch.setSize (outputs, frames, false, true, true);
        outputScratch.clear();
    }

    // The counts are published after the scratch buffers have their new shape, with release stores
    // that pair with the acquire loads in the processing paths.
    preparedInputChannels.store (inputs, std::memory_order_release);
    preparedOutputChannels.store (outputs, std::memory_order_release);
    preparedScratchBlockSize = frames;

    // An unusable rate falls back to the recorded one, then to 44100. A call with 0 after a
    // preparation at 48000 keeps 48000.
    const auto rate = sampleRate > 0.0 ? sampleRate : (preparedSampleRate > 0.0 ? preparedSampleRate : 44100.0);

    // A re-preparation from inside a block keeps rate and block size; the
    // recorded values are then left untouched for readers on other threads.
    if (! isPrepared() || rate != preparedSampleRate || blockSize != preparedBlockSize)
        markPrepared (rate, blockSize);

    return true;
}

void LumoraChannelConverterProcessingCore::rePrepareIfChannelCountChanged()
{
    // A mismatch in either count is enough. Passing the recorded rate and block size back in means
    // that the buffers and counts change but markPrepared is not called again.
    if (preparedInputChannels.load (std::memory_order_acquire) != currentInputCount()
        || preparedOutputChannels.load (std::memory_order_acquire) != currentOutputCount())
        prepareProcessing (preparedSampleRate, preparedBlockSize);
}

// Callers must keep inCount within the prepared input channels and frames within
// preparedScratchBlockSize, since nothing is checked here. The result stays in outputScratch until
// the next call, so each piece must be copied out before the next is converted.
void LumoraChannelConverterProcessingCore::convertIntoScratch (const lumora::graph::ConstAudioView& input,
                                                               int inCount, int frames) noexcept
{
    // The input is cleaned on its way into the scratch buffer (the transform's
    // input is another node's output and stays untouched).
    for (int ch = 0; ch < inCount; ++ch)
        LumoraDSP::Samples::copyZeroingNonFinite (inputScratch.getWritePointer (ch), input.getChannelPointer ((size_t) ch), frames);

    // Prepared input channels that this block does not carry are silent, never
    // the samples of an earlier block.
    for (int ch = inCount; ch < inputScratch.getNumChannels(); ++ch)
        juce::FloatVectorOperations::clear (inputScratch.getWritePointer (ch), frames);

    // The samples were written through raw pointers, so the buffer must not still be flagged as
    // cleared, or JUCE buffer operations could treat it as silence.
    inputScratch.setNotClear();
    matrixConverter.process (inputScratch, outputScratch, frames);
}

//==============================================================================
void LumoraChannelConverterProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    // Cleaned first: no NaN or infinity of the input reaches any state or leaves the core.
    LumoraDSP::Samples::zeroNonFinite (block);

    // An unprepared core outputs silence, not the unconverted input.
    if (! isPrepared() || block.getNumSamples() == 0)
    {
        lumora::graph::clearView (block);
        return;
    }

    // Syncing comes before the count check, so that a count changed by it takes effect in this
    // same block.
    syncFromSourceParameters();
    rePrepareIfChannelCountChanged();

    // The block already holds its input, now free of non-finite samples, so bypass needs no
    // copying.
    if (isBypassed())
        return;

    processWithSharedDSP (block);
}

void LumoraChannelConverterProcessingCore::processWithSharedDSP (const lumora::graph::AudioView& block)
{
    const auto viewChannels = (int) block.getNumChannels();
    // The smallest of the three counts bounds the reads from the block and the writes to the
    // scratch. With a 2-channel block and a count of 6, two channels are copied and the other four
    // scratch channels are zeroed.
    const auto inCount = std::min ({ viewChannels, currentInputCount(), (int) preparedInputChannels.load (std::memory_order_acquire) });
    const auto outCount = std::min ((int) preparedOutputChannels.load (std::memory_order_acquire), currentOutputCount());
    const auto totalFrames = (int) block.getNumSamples();

    // A zero piece length must not reach the loop below, whose start would then never advance.
    if (inCount <= 0 || outCount <= 0 || preparedScratchBlockSize <= 0)
        return;

    // Outputs beyond the block's own width have nowhere to go: converting 2 to 6 channels in a
    // 4-channel block keeps the first four.
    const auto written = std::min (outCount, viewChannels);

    // A block longer than prepared is converted in pieces of the prepared length.
    for (int start = 0; start < totalFrames; start += preparedScratchBlockSize)
    {
        // With 512 prepared frames, a block of 1200 is converted as 512, 512 and 176.
        const auto frames = std::min (preparedScratchBlockSize, totalFrames - start);
        const auto piece = lumora::graph::subView (block, (size_t) start, (size_t) frames);

        // Input and output share memory here. Because the whole piece is read into the scratch
        // before any result is copied back, no output overwrites input that is still needed.
        convertIntoScratch (lumora::graph::ConstAudioView (piece), inCount, frames);

        for (int ch = 0; ch < written; ++ch)
            juce::FloatVectorOperations::copy (piece.getChannelPointer ((size_t) ch), outputScratch.getReadPointer (ch), frames);

        // These channels still hold input samples, which would otherwise leak out beside the
        // converted ones: going from 6 to 2 channels clears the last four.
        for (int ch = written; ch < viewChannels; ++ch)
            juce::FloatVectorOperations::clear (piece.getChannelPointer ((size_t) ch), frames);
    }
}

bool LumoraChannelConverterProcessingCore::isChannelTransformCore() const { return true; }

void LumoraChannelConverterProcessingCore::processChannelTransform (const lumora::graph::ConstAudioView& input,
                                                                    const lumora::graph::AudioView& output)
{
    const auto outputChannels = output.getNumChannels();

    if (! isPrepared() || input.getNumSamples() == 0)
    {
        lumora::graph::clearView (output);
        return;
    }

    syncFromSourceParameters();
    rePrepareIfChannelCountChanged();

    if (isBypassed())
    {
        // Bypass copies channel to channel without the matrix. With 2 inputs and 6 outputs,
        // channels 0 and 1 are copied and 2 to 5 are silenced.
        const auto shared = std::min (input.getNumChannels(), outputChannels);
        const auto frames = std::min (input.getNumSamples(), output.getNumSamples());

        for (size_t ch = 0; ch < shared; ++ch)
        {
            if (frames > 0)
                LumoraDSP::Samples::copyZeroingNonFinite (output.getChannelPointer (ch), input.getChannelPointer (ch), (int) frames);

            // Covers an output block that is longer than the input; with equal lengths it does
            // nothing.
            clearChannelRange (output, ch, frames);
        }

        for (size_t ch = shared; ch < outputChannels; ++ch)
            clearChannelRange (output, ch, 0);

        return;
    }

    // Input and output are separate blocks here, so each count is limited by the width of its own
    // block.
    const auto inCount = std::min ((int) preparedInputChannels.load (std::memory_order_acquire), (int) input.getNumChannels());
    const auto outCount = std::min ((int) preparedOutputChannels.load (std::memory_order_acquire), (int) outputChannels);
    const auto frames = std::min ((int) input.getNumSamples(), (int) output.getNumSamples());

    if (inCount <= 0 || outCount <= 0 || frames <= 0 || preparedScratchBlockSize <= 0)
    {
        // Unlike the in-place path, which leaves its block alone in this case, the output must be
        // cleared because it may hold unrelated samples.
        lumora::graph::clearView (output);
        return;
    }

    // A block longer than prepared is converted in pieces of the prepared length.
    for (int start = 0; start < frames; start += preparedScratchBlockSize)
    {
        const auto length = std::min (preparedScratchBlockSize, frames - start);
        // Only the input is cut into a view; the copy below adds the same start offset to the
        // output pointer, so both sides stay aligned.
        convertIntoScratch (lumora::graph::subView (input, (size_t) start, (size_t) length), inCount, length);

        for (int ch = 0; ch < outCount; ++ch)
            juce::FloatVectorOperations::copy (output.getChannelPointer ((size_t) ch) + start, outputScratch.getReadPointer (ch), length);
    }

    // Every output sample is written: what the matrix produced, then silence, so
    // nothing of an earlier block survives in the output.
    for (int ch = 0; ch < outCount; ++ch)
        clearChannelRange (output, (size_t) ch, (size_t) frames);

    for (auto ch = (size_t) outCount; ch < outputChannels; ++ch)
        clearChannelRange (output, ch, 0);
}

//==============================================================================
void LumoraChannelConverterProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    auto* adapter = getParameterAdapter();

    if (adapter == nullptr)
        return;

    // Counts are made whole before they are stored, so the parameter holds the same number that
    // readCount returns: setting 2.7 stores 2.
    if (parameterId == inputChannelsId || parameterId == outputChannelsId)
        adapter->setParameterValue (parameterId, (float) truncatedCount (value));
    else
        adapter->setParameterValue (parameterId, value);
}

float LumoraChannelConverterProcessingCore::getParameter (const juce::String& parameterId) const
{
    if (parameterId == inputChannelsId)
        return (float) currentInputCount();

    if (parameterId == outputChannelsId)
        return (float) currentOutputCount();

    return 0.0f;
}

int LumoraChannelConverterProcessingCore::getNumInputChannels() const  { return currentInputCount(); }
int LumoraChannelConverterProcessingCore::getNumOutputChannels() const { return currentOutputCount(); }

bool LumoraChannelConverterProcessingCore::isBypassed() const
{
    if (LumoraProcessingCore::isBypassed())
        return true;

    // Reads the atomic pointer and not connectedNode, because the message thread may be replacing
    // that shared pointer while a block is being processed.
    if (auto* node = connectedNodePtr.load (std::memory_order_acquire))
        return node->getPersistedBypassState();

    return false;
}

juce::String LumoraChannelConverterProcessingCore::getCoreType() const { return "ChannelConverter"; }
bool LumoraChannelConverterProcessingCore::isRoutingCore() const { return true; }

//==============================================================================
void LumoraChannelConverterProcessingCore::setMatrix (const LumoraDSP::SparseMatrix& matrix)
{
    // The kept copy and the converter are updated together, so what is saved matches what is
    // heard. The copy has no lock and belongs to the message thread.
    installedMatrix = matrix;
    matrixConverter.setMatrix (installedMatrix);
}

LumoraDSP::SparseMatrix LumoraChannelConverterProcessingCore::copyActiveMatrix() const
{
    return installedMatrix;
}

void LumoraChannelConverterProcessingCore::onConnectedToUnifiedNode (std::shared_ptr<LumoraNodes::LumoraNode> node)
{
    // The cast gives null for a null node or another node type, and the existing connection then
    // stays as it was.
    auto converterNode = std::dynamic_pointer_cast<LumoraNodes::LumoraChannelConverterNode> (node);

    if (converterNode == nullptr)
        return;

    // The processing thread sees the new node before the previous one is released.
    auto previous = std::exchange (connectedNode, converterNode);
    connectedNodePtr.store (converterNode.get(), std::memory_order_release);
    previous.reset();

    const auto nodeInputs = juce::jlimit (minimumChannels, maximumChannels, converterNode->getInputChannels());
    const auto nodeOutputs = juce::jlimit (minimumChannels, maximumChannels, converterNode->getOutputChannels());

    if (auto* adapter = getParameterAdapter())
    {
        // The counts go into the core's own parameters, which prepareProcessing and the processing
        // paths read; without this step the re-preparation below would use the old widths.
        adapter->setParameterValue (inputChannelsId, (float) nodeInputs);
        adapter->setParameterValue (outputChannelsId, (float) nodeOutputs);
    }

    setMatrix (converterNode->copyInstalledMatrix());

    // A core that is not yet prepared needs nothing more, since its first preparation reads the
    // counts stored above.
    if (isPrepared()
        && (preparedInputChannels.load (std::memory_order_acquire) != nodeInputs
            || preparedOutputChannels.load (std::memory_order_acquire) != nodeOutputs))
    {
        // This re-preparation is started by a connection and not by one of the core's own blocks,
        // so it has to hold the prepare scope while the buffers change shape.
        auto scope = enterPrepareScope();
        prepareProcessing (preparedSampleRate, preparedBlockSize);
    }
}

void LumoraChannelConverterProcessingCore::disconnectFromUnifiedNode()
{
    // The counts and the matrix taken from the node stay in force after disconnecting; what ends
    // is the node's influence on bypass.
    connectedNodePtr.store (nullptr, std::memory_order_release);
    connectedNode.reset();
}

void LumoraChannelConverterProcessingCore::saveAdditionalState (juce::ValueTree& state) const
{
    const auto matrix = copyActiveMatrix();

    // An empty matrix adds no child, and a state without that child loads as the ITU matrix.
    if (! matrix.isEmpty() && state.isValid())
        state.appendChild (matrix.toValueTree(), nullptr);
}

void LumoraChannelConverterProcessingCore::loadAdditionalState (const juce::ValueTree& state)
{
    // These come from the live parameters, so the saved counts must already be restored when this
    // runs; otherwise the range check and the ITU matrix would be based on the wrong widths.
    const auto inputs = currentInputCount();
    const auto outputs = currentOutputCount();
    auto itu = LumoraDSP::SparseMatrix::createFromITUConversion (inputs, outputs, dsp::MonoDownmixMode::EqualPower);

    const auto saved = state.getChildWithName (matrixDataType);

    if (! saved.isValid())
    {
        setMatrix (itu);
        return;
    }

    LumoraDSP::SparseMatrix loaded;
    loaded.fromValueTree (saved);

    const auto& cells = loaded.getCells();
    const bool outOfRange = std::any_of (cells.begin(), cells.end(), [inputs, outputs] (const auto& cell)
    {
        // Channel indices start at 0, so with 2 inputs a cell naming input 2 is already outside.
        // One such cell rejects the whole saved matrix.
        return (int) cell.input >= inputs || (int) cell.output >= outputs;
    });

    const bool sameAsItu = equalWithinTolerance (loaded, itu, ituGainTolerance);

    // A near match is replaced by the exact ITU matrix, which drops small gain differences picked
    // up in the saved copy.
    setMatrix (outOfRange || sameAsItu ? itu : loaded);
}

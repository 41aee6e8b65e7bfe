/*
 * Converts a block between channel counts in place by multiplying it with a sparse gain matrix,
 * which is either an ITU conversion for the current counts and downmix mode or one set by the
 * user. The setters and process compare the parameters with the counts last seen; a change asks
 * for a new ITU matrix, unless a user matrix is active, and for a graph rebuild. Requests made off
 * the message thread are posted to it, at most one of a kind pending at a time. stateMutex guards
 * each installation of a matrix, and a generation number lets setMatrix and loadState overtake an
 * update that is still on its way. prepareProcessing has to run before process converts anything,
 * because it sizes the scratch buffers.
 */
#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterNode.h"

#include "lumora_core/Models/INodeGraphServices.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace LumoraNodes
{
namespace
{
const juce::String inputChannelsId (ChannelConverterParameters::inputChannels);
const juce::String outputChannelsId (ChannelConverterParameters::outputChannels);
const juce::String monoDownmixModeId (ChannelConverterParameters::monoDownmixMode);
const juce::Identifier versionProperty ("channelConverterVersion");
const juce::Identifier inputChannelsProperty ("inputChannels");
const juce::Identifier outputChannelsProperty ("outputChannels");
const juce::Identifier monoDownmixModeProperty ("monoDownmixMode");
const juce::Identifier userCustomMatrixProperty ("userCustomMatrix");
// The child type loadState looks for; it has to match the type of the tree that
// SparseMatrix::toValueTree produces, or a saved user matrix is not found again.
const juce::Identifier matrixDataType ("MatrixData");

// Upper bound of the wait in the destructor; once it has passed, destruction goes on whatever the
// outcome.
constexpr auto destructionWaitLimit = std::chrono::milliseconds (2000);
// Largest gain difference at which two cells still count as equal, so that rounding in a stored
// matrix does not make it look like a user matrix.
constexpr float gainTolerance = 0.0001f;

int clampCount (int count) noexcept
{
    return juce::jlimit (LumoraChannelConverterNode::minimumChannels, LumoraChannelConverterNode::maximumChannels, count);
}

// Cuts towards zero, so 2.9 gives 2 and -0.7 gives 0. NaN and infinity give 0, and the limit of
// 1000 either way is applied before the cast because converting an out-of-range float to int is
// undefined.
int truncated (float value) noexcept
{
    if (! std::isfinite (value))
        return 0;

    return (int) std::trunc (juce::jlimit (-1000.0f, 1000.0f, value));
}

// The value is truncated before the cast, so 1.9 selects mode 1 and a value that is not finite
// selects mode 0.
dsp::MonoDownmixMode modeOf (float value) noexcept
{
    return static_cast<dsp::MonoDownmixMode> (truncated (value));
}

// Mixes v into h. The result depends on the order of the calls, so callers have to feed their
// values in a fixed order.
std::uint64_t combine (std::uint64_t h, std::uint64_t v) noexcept
{
    return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 12) + (h >> 4));
}

// Returns a sorted copy, since the order of the cells within a matrix carries no meaning. Sorting
// by input and then output, or the reverse, gives comparison and hashing a stable sequence.
std::vector<LumoraDSP::SparseMatrix::Cell> sortedCells (const LumoraDSP::SparseMatrix& matrix, bool byInputFirst)
{
    auto cells = matrix.getCells();
    std::sort (cells.begin(), cells.end(), [byInputFirst] (const auto& a, const auto& b)
    {
        if (byInputFirst)
            return a.input != b.input ? a.input < b.input : a.output < b.output;

        return a.output != b.output ? a.output < b.output : a.input < b.input;
    });
    return cells;
}

bool sameCells (const LumoraDSP::SparseMatrix& a, const LumoraDSP::SparseMatrix& b)
{
    if (a.getCells().size() != b.getCells().size())
        return false;

    const auto left = sortedCells (a, true);
    const auto right = sortedCells (b, true);

    for (size_t i = 0; i < left.size(); ++i)
        if (left[i].input != right[i].input || left[i].output != right[i].output
            || std::abs (left[i].gain - right[i].gain) > gainTolerance)
            return false;

    return true;
}
} // namespace

//==============================================================================
LumoraChannelConverterNode::LumoraChannelConverterNode (unsigned int nodeIdToUse, int inputChannels, int outputChannels)
    : LumoraAudioNode (nodeIdToUse, "ChannelConverter", createChannelConverterParameterLayout(), false),
      quiesceState (std::make_shared<lumora::threading::WeakRefDispatchHelper::QuiesceState>())
{
    const auto in = clampCount (inputChannels);
    const auto out = clampCount (outputChannels);

    // Needed before the counts are used: the count getters read the parameters through these
    // pointers and fall back on the stored counts while they are null.
    resolveParameterValues();
    inputChannelCount.store (in);
    outputChannelCount.store (out);
    // Set to the same counts as the parameters, so that the first process call sees no change and
    // schedules neither a matrix update nor a rebuild.
    lastInputChannels = (float) in;
    lastOutputChannels = (float) out;

    // The parameters leave their default of 2 directly: the ITU matrix for the
    // counts is installed below and the base count set at the end, so nothing
    // needs to be posted from a node that is still being built.
    if (in != defaultChannels)
        parameterAdapter->setParameterValue (inputChannelsId, (float) in);

    if (out != defaultChannels)
        parameterAdapter->setParameterValue (outputChannelsId, (float) out);

    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        matrixGeneration.fetch_add (1, std::memory_order_acq_rel);
        matrixUpdatePending.store (false);
        installActiveMatrix (LumoraDSP::SparseMatrix::createFromITUConversion (in, out, dsp::MonoDownmixMode::EqualPower));
    }

    channelCount = out;
}

LumoraChannelConverterNode::~LumoraChannelConverterNode()
{
    // Raised first, so that a posted callback starting from now on returns before it touches the
    // matrix or the graph services.
    quiesceState->isBeingDestroyed.store (true, std::memory_order_release);
    matrixUpdatePending.store (false);
    topologyNotificationPending.store (false);

    // Waits for callbacks already under way. The wait is skipped on the thread those callbacks are
    // dispatched to, because blocking it would hold up the very calls being waited for.
    if (! lumora::threading::WeakRefDispatchHelper::isCurrentThreadAsyncDispatchTarget())
        lumora::threading::WeakRefDispatchHelper::cvWaitUntilZero (quiesceState, destructionWaitLimit);

    // Holding the message thread while the weak references are cleared keeps a callback there from
    // resolving its reference just as the node goes away.
    const lumora::message_loop::ScopedMessageThreadLock lock (lumora::message_loop::Interruptibility::NonInterruptible);
    masterReference.clear();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraChannelConverterNode::createChannelConverterParameterLayout()
{
    return EffectParameters::makeNodeLayout (ChannelConverterParameters::table);
}

// Caches the raw parameter values so that process can read them without a lookup by name. Without
// an adapter all three are null, and each reader checks for that. Preparation and flushing call
// this again to refresh the pointers.
void LumoraChannelConverterNode::resolveParameterValues()
{
    if (parameterAdapter == nullptr)
    {
        inputChannelsValue = outputChannelsValue = monoDownmixModeValue = nullptr;
        return;
    }

    auto& state = parameterAdapter->valueTreeState;
    inputChannelsValue = state.getRawParameterValue (inputChannelsId);
    outputChannelsValue = state.getRawParameterValue (outputChannelsId);
    monoDownmixModeValue = state.getRawParameterValue (monoDownmixModeId);
}

//==============================================================================
int LumoraChannelConverterNode::readCount (const std::atomic<float>* value, int fallback) const
{
    // The fallback is returned as it stands, while a parameter value is truncated and clamped: 2.9
    // reads as 2, and a value below the minimum reads as the minimum.
    if (value == nullptr)
        return fallback;

    return clampCount (truncated (value->load()));
}

int LumoraChannelConverterNode::getInputChannels() const
{
    return readCount (inputChannelsValue, inputChannelCount.load (std::memory_order_acquire));
}

int LumoraChannelConverterNode::getOutputChannels() const
{
    return readCount (outputChannelsValue, outputChannelCount.load (std::memory_order_acquire));
}

// The request is clamped before the comparison, so asking for more than the maximum while already
// at the maximum changes nothing. The comparison uses the parameter, not the stored count.
void LumoraChannelConverterNode::setInputChannels (int numChannels)
{
    const auto count = clampCount (numChannels);

    if (count == getInputChannels())
        return;

    inputChannelCount.store (count, std::memory_order_release);
    parameterAdapter->setParameterValue (inputChannelsId, (float) count);

    // A user matrix stays in place when the counts change; only the ITU matrix follows them.
    if (! userCustomMatrixActive.load (std::memory_order_acquire))
        scheduleMatrixUpdate (count, outputChannelCount.load(), currentMonoDownmixMode.load());

    scheduleTopologyNotification();
}

// Works like setInputChannels, but also moves the base class's channel count, which follows the
// output side only.
void LumoraChannelConverterNode::setOutputChannels (int numChannels)
{
    const auto count = clampCount (numChannels);

    if (count == getOutputChannels())
        return;

    outputChannelCount.store (count, std::memory_order_release);
    parameterAdapter->setParameterValue (outputChannelsId, (float) count);
    setDynamicChannelCountOnMessageThread (count);

    if (! userCustomMatrixActive.load (std::memory_order_acquire))
        scheduleMatrixUpdate (inputChannelCount.load(), count, currentMonoDownmixMode.load());

    scheduleTopologyNotification();
}

//==============================================================================
void LumoraChannelConverterNode::installActiveMatrix (const LumoraDSP::SparseMatrix& matrix)
{
    // Each caller holds stateMutex, which keeps this copy and the converter in step. The copy is
    // what getMatrix hands out for saving and hashing.
    activeMatrix = matrix;
    matrixConverter.setMatrix (activeMatrix);
}

// Raising the generation makes an ITU update already posted stale, and clearing the pending flag
// lets a later request post again. Flag, generation and matrix change under one lock, so a
// deferred update sees either none of this or all of it. The channel counts stay as they are.
void LumoraChannelConverterNode::setMatrix (const LumoraDSP::SparseMatrix& matrix)
{
    const std::lock_guard<std::mutex> lock (stateMutex);
    matrixGeneration.fetch_add (1, std::memory_order_acq_rel);
    matrixUpdatePending.store (false, std::memory_order_release);
    userCustomMatrixActive.store (true, std::memory_order_release);
    installActiveMatrix (matrix);
}

LumoraDSP::SparseMatrix LumoraChannelConverterNode::getMatrix() const
{
    const std::lock_guard<std::mutex> lock (stateMutex);

    // A converter that is switched off is reported as an empty matrix, which saveState then leaves
    // out. The result is a copy, so the caller can use it after the lock is released.
    if (! matrixConverter.isEnabled())
        return {};

    return activeMatrix;
}

bool LumoraChannelConverterNode::setInputNodeId (NodeID id)
{
    inputNodeId.store (id, std::memory_order_release);
    return true;
}

//==============================================================================
juce::ValueTree LumoraChannelConverterNode::saveState() const
{
    auto tree = LumoraAudioNode::saveState();
    tree.setProperty (versionProperty, CHANNEL_CONVERTER_NODE_VERSION, nullptr);
    tree.setProperty (inputChannelsProperty, getInputChannels(), nullptr);
    tree.setProperty (outputChannelsProperty, getOutputChannels(), nullptr);

    // The parameter is preferred, because the stored mode only catches up with it in process or in
    // a flush.
    const auto mode = monoDownmixModeValue != nullptr ? monoDownmixModeValue->load() : currentMonoDownmixMode.load();
    tree.setProperty (monoDownmixModeProperty, truncated (mode), nullptr);

    // An ITU matrix is not written, as loadState can rebuild it from the two counts and the mode.
    // The flag is written together with the matrix, so that a user matrix which happens to equal
    // the ITU one is still recognised.
    if (userCustomMatrixActive.load (std::memory_order_acquire))
    {
        const auto matrix = getMatrix();

        if (! matrix.isEmpty())
        {
            tree.appendChild (matrix.toValueTree(), nullptr);
            tree.setProperty (userCustomMatrixProperty, true, nullptr);
        }
    }

    return tree;
}

// Settles the counts first, then the mode, then the matrix, because the ITU matrix depends on the
// first two and the stored matrix is judged against it. Counts saved as properties win over the
// parameters; a tree with neither property takes them from the parameters the base class has just
// loaded.
bool LumoraChannelConverterNode::loadState (const juce::ValueTree& tree)
{
    int in = 0;
    int out = 0;

    if (tree.hasProperty (inputChannelsProperty) || tree.hasProperty (outputChannelsProperty))
    {
        in = clampCount ((int) tree.getProperty (inputChannelsProperty, inputChannelCount.load()));
        // When only one of the two properties is present, the other count keeps its current value.
        out = clampCount ((int) tree.getProperty (outputChannelsProperty, outputChannelCount.load()));
        inputChannelCount.store (in, std::memory_order_release);
        outputChannelCount.store (out, std::memory_order_release);

        if (! LumoraAudioNode::loadState (tree))
            return false;
    }
    else
    {
        if (! LumoraAudioNode::loadState (tree))
            return false;

        in = clampCount (inputChannelsValue != nullptr ? truncated (inputChannelsValue->load()) : inputChannelCount.load());
        out = clampCount (outputChannelsValue != nullptr ? truncated (outputChannelsValue->load()) : outputChannelCount.load());
    }

    // A state without a mode loads as mode 0.
    const int mode = (int) tree.getProperty (monoDownmixModeProperty, 0);
    currentMonoDownmixMode.store ((float) mode);
    parameterAdapter->setParameterValue (monoDownmixModeId, (float) mode);

    auto chosen = LumoraDSP::SparseMatrix::createFromITUConversion (in, out, static_cast<dsp::MonoDownmixMode> (mode));
    bool useStored = false;

    const auto matrixData = tree.getChildWithName (matrixDataType);

    if (matrixData.isValid())
    {
        LumoraDSP::SparseMatrix stored;
        stored.fromValueTree (matrixData);
        const bool userFlag = tree.getProperty (userCustomMatrixProperty, false);

        // Cell indices start at 0, so each must be below its count. With 2 inputs and 1 output, a
        // cell for output 1 is out of range and the whole stored matrix is rejected in favour of
        // the ITU one.
        const bool outOfRange = std::any_of (stored.getCells().begin(), stored.getCells().end(), [in, out] (const auto& c)
        {
            return (int) c.input >= in || (int) c.output >= out;
        });

        const bool equal = sameCells (stored, chosen);
        // A matrix that fits is kept if it differs from the ITU matrix or carries the user flag.
        // One that equals the ITU matrix without the flag is treated as automatic, so it goes on
        // following later count changes.
        useStored = ! (outOfRange || (equal && ! userFlag));

        if (useStored)
            chosen = stored;
    }

    userCustomMatrixActive.store (useStored, std::memory_order_release);

    // Keeps the two setters from scheduling an ITU update for counts that are only half loaded;
    // the matrix for the final counts is installed below. Their topology notification is still
    // sent.
    suppressMatrixScheduling = true;
    setInputChannels (in);
    setOutputChannels (out);
    suppressMatrixScheduling = false;

    {
        // Whichever matrix the state chose overtakes a deferred ITU update posted
        // before the load: that update is dropped when it arrives.
        const std::lock_guard<std::mutex> lock (stateMutex);
        matrixGeneration.fetch_add (1, std::memory_order_acq_rel);
        matrixUpdatePending.store (false, std::memory_order_release);
        // Stored again under the lock: a setMatrix call since the first store would have set the
        // flag to true, and it has to describe the matrix installed on the next line.
        userCustomMatrixActive.store (useStored, std::memory_order_release);
        installActiveMatrix (chosen);
    }

    // Brings the last seen counts and the mode level with the parameters, so that the next process
    // call does not take the loaded values for a change.
    flushPendingParameterChangesForRender();
    return true;
}

//==============================================================================
std::uint64_t LumoraChannelConverterNode::computeParameterHash() const
{
    auto h = LumoraAudioNode::computeParameterHash();
    h = combine (h, (std::uint64_t) (std::int64_t) getInputChannels());
    h = combine (h, (std::uint64_t) (std::int64_t) getOutputChannels());

    // Fetched through getMatrix, which takes stateMutex itself, so the hash must not be computed
    // by a caller that holds it.
    const auto matrix = getMatrix();
    h = combine (h, (std::uint64_t) matrix.getCells().size());

    // Sorted so that two matrices with the same cells in a different order hash alike.
    for (const auto& c : sortedCells (matrix, false))
    {
        h = combine (h, (std::uint64_t) c.input);
        h = combine (h, (std::uint64_t) c.output);
        // Gains enter in steps of 0.0001: 0.70711 becomes 7071.1 and is rounded to 7071. The
        // signed step in the cast carries negative gains over in a defined way.
        h = combine (h, (std::uint64_t) (std::int64_t) std::llround ((double) c.gain * 10000.0));
    }

    return h;
}

MacroParamClass LumoraChannelConverterNode::classifyParameter (const juce::String& parameterId) const
{
    // A change of either count asks for a graph rebuild, so macros are kept off both; other
    // parameters follow the base class.
    if (parameterId == inputChannelsId || parameterId == outputChannelsId)
        return { MacroBindability::NotBindable, MacroSafety::Blocked };

    return LumoraAudioNode::classifyParameter (parameterId);
}

juce::String LumoraChannelConverterNode::getDescription() const
{
    const auto in = inputChannelCount.load (std::memory_order_acquire);
    const auto out = outputChannelCount.load (std::memory_order_acquire);
    juce::String text;

    // Only these pairs have names; another pair is written as numbers, for instance "3 to 2".
    if (in == 1 && out == 1)      text = "Mono Pass-through";
    else if (in == 2 && out == 2) text = "Stereo Pass-through";
    else if (in == 2 && out == 1) text = "Stereo to Mono";
    else if (in == 1 && out == 2) text = "Mono to Stereo";
    else if (in == 6 && out == 2) text = "5.1 to Stereo";
    else if (in == 4 && out == 2) text = "Quad to Stereo";
    else                          text = juce::String (in) + " to " + juce::String (out);

    return "Channel Converter: " + text;
}

lumora::graph::NodeProperties LumoraChannelConverterNode::getNodeProperties()
{
    auto props = LumoraAudioNode::getNodeProperties();
    props.hasAudio = true;
    // The conversion runs in place, so the buffer has to hold the input before it and the output
    // after it: 6 to 2 needs 6 channels, 1 to 2 needs 2.
    props.numberOfChannels = std::max (getInputChannels(), getOutputChannels());
    props.latencyNumSamples = 0;
    return props;
}

//==============================================================================
bool LumoraChannelConverterNode::prepareProcessing (double newSampleRate, int newBlockSize)
{
    sampleRate = newSampleRate;
    blockSize = newBlockSize;

    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (! (newSampleRate > 0.0) || newBlockSize < 1)
        return false;

    resolveParameterValues();

    if (inputChannelsValue != nullptr)
        lastInputChannels = inputChannelsValue->load();

    if (outputChannelsValue != nullptr)
        lastOutputChannels = outputChannelsValue->load();

    const auto in = getInputChannels();
    const auto out = getOutputChannels();
    inputChannelCount.store (in);
    outputChannelCount.store (out);

    // The scratch buffer is reallocated only when its size differs, so preparing again with the
    // same settings costs no allocation.
    if (inputScratch.getNumChannels() != in || inputScratch.getNumSamples() != blockSize)
    {
        inputScratch.setSize (in, blockSize, false, true, false);
        inputScratch.clear();
    }

    if (outputScratch.getNumChannels() != out || outputScratch.getNumSamples() != blockSize)
    {
        outputScratch.setSize (out, blockSize, false, true, false);
        outputScratch.clear();
    }

    const std::lock_guard<std::mutex> lock (stateMutex);

    // A matrix that is already installed survives preparation, a user matrix included. The ITU
    // matrix is built only when the converter is off or the matrix is empty.
    if (matrixConverter.isEnabled() && ! activeMatrix.isEmpty())
        return true;

    const auto mode = monoDownmixModeValue != nullptr ? monoDownmixModeValue->load() : 0.0f;
    installActiveMatrix (LumoraDSP::SparseMatrix::createFromITUConversion (in, out, modeOf (mode)));
    return true;
}

void LumoraChannelConverterNode::flushPendingParameterChangesForRender()
{
    // The base class goes first, so that the values copied below are the ones it leaves in the
    // parameters.
    LumoraAudioNode::flushPendingParameterChangesForRender();
    resolveParameterValues();

    if (inputChannelsValue != nullptr)
        lastInputChannels = inputChannelsValue->load();

    if (outputChannelsValue != nullptr)
        lastOutputChannels = outputChannelsValue->load();

    if (monoDownmixModeValue != nullptr)
        currentMonoDownmixMode.store (monoDownmixModeValue->load());

    inputChannelCount.store (getInputChannels());
    outputChannelCount.store (getOutputChannels());
    channelCount = outputChannelCount.load();
}

void LumoraChannelConverterNode::process (lumora::graph::Node::ProcessContext& context)
{
    auto in = inputChannelCount.load (std::memory_order_relaxed);
    auto out = outputChannelCount.load (std::memory_order_relaxed);

    if (inputChannelsValue != nullptr && outputChannelsValue != nullptr)
    {
        const auto pi = truncated (inputChannelsValue->load (std::memory_order_relaxed));
        const auto po = truncated (outputChannelsValue->load (std::memory_order_relaxed));
        const auto mode = monoDownmixModeValue != nullptr ? monoDownmixModeValue->load (std::memory_order_relaxed) : 0.0f;
        const bool userMatrix = userCustomMatrixActive.load (std::memory_order_acquire);

        // Compared as whole numbers: a parameter gliding from 2.2 to 2.8 is no change, while
        // passing 3.0 is one.
        if (pi != truncated (lastInputChannels) || po != truncated (lastOutputChannels))
        {
            lastInputChannels = (float) pi;
            lastOutputChannels = (float) po;

            // A value outside the range is remembered as seen, so it is not handled again on each
            // block, but the count in use stays as it was.
            if (pi >= minimumChannels && pi <= maximumChannels)
            {
                in = pi;
                inputChannelCount.store (in, std::memory_order_relaxed);
            }

            if (po >= minimumChannels && po <= maximumChannels)
            {
                out = po;
                outputChannelCount.store (out, std::memory_order_relaxed);
            }

            if (! userMatrix)
                scheduleMatrixUpdate (in, out, mode);

            scheduleTopologyNotification();

            // Taken over here too, since the update above already carried the mode; otherwise the
            // next block would schedule a second one for it.
            if (mode != currentMonoDownmixMode.load (std::memory_order_relaxed))
                currentMonoDownmixMode.store (mode, std::memory_order_relaxed);
        }
        else if (mode != currentMonoDownmixMode.load (std::memory_order_relaxed))
        {
            currentMonoDownmixMode.store (mode, std::memory_order_relaxed);

            if (! userMatrix)
                scheduleMatrixUpdate (in, out, mode);
        }
    }

    auto& view = context.buffers.audio;

    if (! pullInputToOutputOrClear (view))
        return;

    // Has to come before isBypassed, so that a switch requested since the last block takes effect
    // in this one.
    applyPendingBypassChanges();

    const auto viewChannels = (int) view.getNumChannels();
    const auto viewSamples = (int) view.getNumSamples();

    if (isBypassed())
    {
        // Bypass leaves the input channels untouched and silences the rest: with 1 input in a
        // 2-channel view, channel 0 passes and channel 1 is cleared.
        for (int ch = in; ch < viewChannels; ++ch)
            juce::FloatVectorOperations::clear (view.getChannelPointer ((size_t) ch), viewSamples);

        onBypassedProcess();
        return;
    }

    if (viewChannels == 0 || viewSamples == 0)
        return;

    // The scratch buffers keep their size from the last preparation, while the counts and the view
    // may have changed since. Prepared for 2 outputs and now set to 4, nOut stays 2 until the node
    // is prepared again.
    const auto nIn = std::min (inputScratch.getNumChannels(), viewChannels);
    const auto nOut = std::min (outputScratch.getNumChannels(), out);
    const auto chunk = std::min (inputScratch.getNumSamples(), outputScratch.getNumSamples());

    if (nIn == 0 || nOut == 0 || chunk == 0)
        return;

    // Scratch channels the view does not cover hold no signal.
    for (int ch = nIn; ch < inputScratch.getNumChannels(); ++ch)
        inputScratch.clear (ch, 0, chunk);

    // Converted channels the view has no room for are dropped.
    const auto written = std::min (nOut, viewChannels);

    // A block longer than the prepared length is converted piece by piece.
    for (int start = 0; start < viewSamples; start += chunk)
    {
        // With 1000 samples and a chunk of 512, the passes take 512 and then 488 samples.
        const auto n = std::min (chunk, viewSamples - start);

        for (int ch = 0; ch < nIn; ++ch)
            juce::FloatVectorOperations::copy (inputScratch.getWritePointer (ch), view.getChannelPointer ((size_t) ch) + start, n);

        // Input and output use separate buffers because an output channel may draw on several
        // inputs; writing straight into the view would overwrite inputs still to be read.
        matrixConverter.process (inputScratch, outputScratch, n);

        for (int ch = 0; ch < written; ++ch)
            juce::FloatVectorOperations::copy (view.getChannelPointer ((size_t) ch) + start, outputScratch.getReadPointer (ch), n);

        // Clears what is left of the input: after a 6 to 2 conversion, channels 2 to 5 would
        // otherwise still carry it.
        for (int ch = written; ch < viewChannels; ++ch)
            juce::FloatVectorOperations::clear (view.getChannelPointer ((size_t) ch) + start, n);
    }
}

//==============================================================================
void LumoraChannelConverterNode::scheduleMatrixUpdate (int inputChannels, int outputChannels, float mode)
{
    if (suppressMatrixScheduling)
        return;

    // The values are stored before the flag is tested, so a request that finds an update already
    // pending leaves its newer values for that update to pick up and needs no post of its own.
    pendingInputChannels.store (inputChannels, std::memory_order_relaxed);
    pendingOutputChannels.store (outputChannels, std::memory_order_relaxed);
    pendingMonoDownmixMode.store (mode, std::memory_order_relaxed);

    bool expected = false;

    if (! matrixUpdatePending.compare_exchange_strong (expected, true, std::memory_order_acq_rel))
        return;

    const auto generation = matrixGeneration.load (std::memory_order_acquire);

    // On the message thread the update is applied at once. It locks stateMutex, which is not
    // recursive, so no caller may hold that mutex here.
    if (lumora::message_loop::isJuceMessageThread())
    {
        applyDeferredMatrixUpdate (generation);
        return;
    }

    const bool posted = lumora::threading::WeakRefDispatchHelper::postWeakRefAsync (
        this, quiesceState, [generation] (LumoraChannelConverterNode* node) { node->applyDeferredMatrixUpdate (generation); });

    // The counter covers successful posts only, not updates applied directly. After a failed post
    // the flag is dropped, or later requests would wait for an update that is not coming.
    if (posted)
        matrixUpdatePosts.fetch_add (1, std::memory_order_relaxed);
    else
        matrixUpdatePending.store (false, std::memory_order_release);
}

void LumoraChannelConverterNode::applyDeferredMatrixUpdate (std::uint32_t generation)
{
    if (quiesceState->isBeingDestroyed.load (std::memory_order_acquire))
        return;

    const std::lock_guard<std::mutex> lock (stateMutex);

    // A user matrix or a load installed since this update was asked for: it is
    // stale, and whoever overtook it has already cleared the pending flag.
    if (generation != matrixGeneration.load (std::memory_order_acquire))
        return;

    // The generation alone would not stop a request tagged just after setMatrix raised it; this
    // check keeps the user's matrix in that case as well.
    if (userCustomMatrixActive.load (std::memory_order_acquire))
        return;

    // The flag drops before the values are read: a request recorded from now on
    // posts an update of its own instead of being folded into this one.
    if (! matrixUpdatePending.exchange (false, std::memory_order_acq_rel))
        return;

    const auto in = clampCount (pendingInputChannels.load (std::memory_order_relaxed));
    const auto out = clampCount (pendingOutputChannels.load (std::memory_order_relaxed));
    const auto mode = pendingMonoDownmixMode.load (std::memory_order_relaxed);

    // Runs between reading the values and installing the matrix, with stateMutex held, so a hook
    // must not call anything that takes it, such as getMatrix or setMatrix.
    if (pendingValuesReadHook != nullptr)
        pendingValuesReadHook();

    installActiveMatrix (LumoraDSP::SparseMatrix::createFromITUConversion (in, out, modeOf (mode)));
}

void LumoraChannelConverterNode::scheduleTopologyNotification()
{
    auto* services = getNodeGraphServices();

    // No rebuild is requested without a graph, while the graph is being torn down or during an
    // offline render.
    if (services == nullptr || services->isNodeGraphBeingDestroyed() || services->isOfflineRenderingMode())
        return;

    bool expected = false;

    if (! topologyNotificationPending.compare_exchange_strong (expected, true, std::memory_order_acq_rel))
        return;

    // Counted before posting, so that the callback cannot run ahead of its own count; a failed
    // post takes the count back and frees the flag for the next attempt.
    topologyNotificationPosts.fetch_add (1, std::memory_order_relaxed);

    const bool posted = lumora::threading::WeakRefDispatchHelper::postWeakRefAsync (
        this, quiesceState, [] (LumoraChannelConverterNode* node) { node->runTopologyNotification(); });

    if (! posted)
    {
        topologyNotificationPosts.fetch_sub (1, std::memory_order_relaxed);
        topologyNotificationPending.store (false, std::memory_order_release);
    }
}

void LumoraChannelConverterNode::runTopologyNotification()
{
    if (quiesceState->isBeingDestroyed.load (std::memory_order_acquire))
        return;

    // Updated before the rebuild is requested, so that the rebuild finds the new output count.
    channelCount = outputChannelCount.load (std::memory_order_acquire);

    if (auto* services = getNodeGraphServices())
        services->requestGraphTopologyRebuild ([] (bool) {});

    topologyNotificationPending.store (false, std::memory_order_release);
}

// Writes the base count directly on the message thread and otherwise posts the write there. The
// count travels by value, so the callback does not depend on the caller's variables.
void LumoraChannelConverterNode::setDynamicChannelCountOnMessageThread (int outputChannels)
{
    if (lumora::message_loop::isJuceMessageThread())
    {
        channelCount = outputChannels;
        return;
    }

    lumora::threading::WeakRefDispatchHelper::postWeakRefAsync (this, quiesceState, [outputChannels] (LumoraChannelConverterNode* node)
    {
        node->channelCount = outputChannels;
    });
}
} // namespace LumoraNodes

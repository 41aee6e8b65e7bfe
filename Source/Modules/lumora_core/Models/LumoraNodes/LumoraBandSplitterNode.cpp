/*
 * Splits the input into frequency bands and lays them out as consecutive channel groups of the
 * output. The node holds the parameters and the processing core does the filtering, so each
 * parameter change ends in syncParametersToCore. An edit through setParameterValue either becomes
 * an undo action, which writes the value in apply, or is written directly; both ways lead to
 * handleParameterMutation, which also resizes the outputs when the band count changes. Rewiring,
 * preparing and resetting the core take its prepare scope, while process asks for admission and
 * leaves the input in the block if refused.
 */
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterNode.h"

#include "lumora_core/Models/ILumoraGraphInterfaces.h"
#include "lumora_core/Models/INodeGraphServices.h"
#include "lumora_core/Models/RenderLifecycleController.h"
#include "lumora_core/utils/IUndoHost.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace LumoraNodes
{
namespace
{
using Core = LumoraBandSplitterProcessingCore;

const juce::String numBandsId (BandSplitterParameters::numBands);

/** The id of a crossover position below Core::maxCrossovers. */
juce::String crossoverId (int index)
{
    return BandSplitterParameters::crossoverIds[(size_t) index];
}

// Parameters other than the band count and the crossovers are written directly, with no undo step.
bool isUndoableParameter (const juce::String& id)
{
    return id == numBandsId || id.startsWith ("crossover");
}

constexpr float undoThreshold = 0.001f;
constexpr float fallbackCrossover = 1000.0f;
constexpr float minimumSpacing = Core::minimumCrossoverSpacing;
} // namespace

//==============================================================================
LumoraBandSplitterNode::LumoraBandSplitterNode (unsigned int nodeIdToUse, int initialInputChannels)
    : LumoraAudioNode (nodeIdToUse, "Band Splitter", Core::createLayout(), false),
      numInputChannels (juce::jlimit (minInputChannels, maxInputChannels, initialInputChannels)),
      processingCore (std::make_shared<Core> (nodeIdToUse))
{
    processingCore->setResolvedInputChannelCount (getNumInputChannels());

    if (parameterAdapter != nullptr)
    {
        auto scope = processingCore->enterPrepareScope();
        processingCore->wireSourceParameters (&parameterAdapter->valueTreeState);
    }

    // Hands the starting band count and crossovers to the core before anything prepares it.
    syncParametersToCore();
}

LumoraBandSplitterNode::~LumoraBandSplitterNode()
{
    // Comes first because a pending update would call back through the dispatcher's owner pointer
    // into a node that is being destroyed.
    outputsChangedDispatcher.cancelPendingUpdate();

    if (processingCore != nullptr)
    {
        // Another holder of the core must not keep reading this node's parameters.
        {
            // The inner braces end the prepare scope before the reset below, which may destroy the
            // core.
            auto scope = processingCore->enterPrepareScope();
            processingCore->wireSourceParameters (nullptr);
        }

        processingCore.reset();
    }
}

//==============================================================================
float LumoraBandSplitterNode::readParameter (const juce::String& id) const
{
    // The 0 returned without an adapter reads as a band count of 0, which makes the two crossover
    // lookups below return early.
    return parameterAdapter != nullptr ? parameterAdapter->getParameterValue (id) : 0.0f;
}

void LumoraBandSplitterNode::writeParameter (const juce::String& id, float value)
{
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (id, value);
}

int LumoraBandSplitterNode::getNumBands() const
{
    if (parameterAdapter == nullptr)
        return 3;

    const float value = readParameter (numBandsId);
    // The fraction is cut off before the limits apply, so 2.9 counts as 2. A value that isn't
    // finite gives 3, as a missing adapter does.
    return std::isfinite (value) ? juce::jlimit (minBands, maxBands, (int) value) : 3;
}

void LumoraBandSplitterNode::setNumInputChannels (int count) noexcept
{
    // The node and the core get the same limited count, so both divide the channels into equal
    // groups.
    const int channels = juce::jlimit (minInputChannels, maxInputChannels, count);
    numInputChannels.store (channels, std::memory_order_release);

    if (processingCore != nullptr)
        processingCore->setResolvedInputChannelCount (channels);
}

//==============================================================================
void LumoraBandSplitterNode::setParameterValue (const juce::String& parameterId, float value)
{
    // setNumBands and the undo action hold this flag while they write. A call arriving meanwhile
    // only stores its value: the holder runs handleParameterMutation itself, and no further undo
    // action may be created.
    if (applyingParameterChange)
    {
        writeParameter (parameterId, value);
        return;
    }

    auto* target = dynamic_cast<lumora::IUndoableGraphEditTarget*> (getNodeGraphServices());

    if (target != nullptr && isUndoableParameter (parameterId))
    {
        const float current = readParameter (parameterId);

        // A change of 0.001 or less falls through to the direct write: it is applied but leaves no
        // undo step.
        if (std::abs (value - current) > undoThreshold)
        {
            // The write is left to the action, whose apply also runs handleParameterMutation, so
            // nothing is written here.
            target->getUndoHost().perform (new BandSplitterParameterChangeAction (*target, getNodeId(), parameterId,
                                                                                 current, value),
                                           {});
            return;
        }
    }

    writeParameter (parameterId, value);
    handleParameterMutation (parameterId);
}

void LumoraBandSplitterNode::handleParameterMutation (const juce::String& parameterId)
{
    if (parameterId == numBandsId)
    {
        const int inputs = getNumInputChannels();
        // Two inputs and four bands need 2 * 4 = 8 outputs. The base version is called by name
        // because the input count hasn't changed; the override would set it again.
        LumoraAudioNode::updateChannelConfiguration (inputs, std::max (inputs * getNumBands(), 0));
        requestOutputsChangedNotification();
    }

    syncParametersToCore();
}

// Changes the band count without an undo step, which is what loadState needs. An unchanged count
// returns early, with no resize and no notification.
void LumoraBandSplitterNode::setNumBands (int count)
{
    const int bands = juce::jlimit (minBands, maxBands, count);

    if (bands == (int) readParameter (numBandsId))
        return;

    // The earlier flag value is put back rather than false, so a call nested in another change
    // doesn't end the outer one's protection.
    const bool previous = std::exchange (applyingParameterChange, true);
    writeParameter (numBandsId, (float) bands);
    handleParameterMutation (numBandsId);
    applyingParameterChange = previous;
}

// Copies the band count and the crossovers in use from the node's parameters to the core;
// crossovers beyond the band count are left as the core has them.
void LumoraBandSplitterNode::syncParametersToCore()
{
    if (processingCore == nullptr || parameterAdapter == nullptr)
        return;

    const int bands = (int) readParameter (numBandsId);

    if (auto* coreAdapter = processingCore->getParameterAdapter())
        coreAdapter->setParameterValue (numBandsId, (float) juce::jlimit (minBands, maxBands, bands));

    // N bands have N - 1 crossovers: four bands visit indices 0 to 2, and one band visits none.
    // Limiting to maxBands keeps the index inside the id table.
    for (int index = 0; index <= std::min (bands, maxBands) - 2; ++index)
    {
        const float value = readParameter (crossoverId (index));

        // An unusable frequency is skipped, and the core keeps the one it had.
        if (std::isfinite (value) && value > 0.0f)
            processingCore->setParameterImpl (crossoverId (index), value);
    }
}

//==============================================================================
float LumoraBandSplitterNode::getCrossoverFrequency (int sortedPosition) const
{
    // Crossovers may be stored in any order, so the frequency at a position is found by
    // collecting, limiting, sorting and spacing the values. Positions without a crossover give 0.
    const int bands = (int) readParameter (numBandsId);

    if (bands <= 1 || sortedPosition < 0 || sortedPosition >= bands - 1)
        return 0.0f;

    const int count = std::min (bands - 1, (int) Core::maxCrossovers);
    std::array<float, Core::maxCrossovers> values {};
    const double rate = processingCore != nullptr ? processingCore->getPreparedSampleRate() : 0.0;
    // At 48000 Hz the limit is 0.45 * 48000 = 21600 Hz, so a stored 22000 is returned as 21600.
    // Before the core is prepared the rate is 0 and no limit applies.
    const auto limit = (float) (0.45 * rate);

    for (int i = 0; i < count; ++i)
    {
        float value = readParameter (crossoverId (i));

        if (processingCore != nullptr)
        {
            // Replaced before sorting, since a NaN has no place in an order and std::sort requires
            // one.
            if (! std::isfinite (value))
                value = fallbackCrossover;

            if (rate > 0.0 && limit > 20.0f && value > limit)
                value = limit;
        }

        values[(size_t) i] = value;
    }

    std::sort (values.begin(), values.begin() + count);

    // Runs upwards so that each value is measured against its already corrected neighbour. If the
    // ratio were 1.5, then 100, 120 and 130 would become 100, 150 and 225. Two bands have a single
    // crossover and nothing to space.
    if (bands != 2)
        for (int i = 1; i < count; ++i)
            if (values[(size_t) i] < values[(size_t) i - 1] * minimumSpacing)
                values[(size_t) i] = values[(size_t) i - 1] * minimumSpacing;

    return sortedPosition < count ? values[(size_t) sortedPosition] : 0.0f;
}

// Tells which stored crossover sits at a sorted position, so that an edit there reaches the right
// parameter. With three bands and crossovers 2000 and 500, position 0 gives index 1. A position
// out of range comes back unchanged.
int LumoraBandSplitterNode::getParamIndexForSortedCrossover (int sortedPosition) const
{
    const int bands = (int) readParameter (numBandsId);

    if (sortedPosition < 0 || bands <= 1 || sortedPosition >= bands - 1)
        return sortedPosition;

    const int count = std::min (bands - 1, (int) Core::maxCrossovers);
    std::array<std::pair<float, int>, Core::maxCrossovers> pairs {};

    for (int i = 0; i < count; ++i)
        pairs[(size_t) i] = { readParameter (crossoverId (i)), i };

    // Pairs compare by frequency first and index second, so equal frequencies keep their parameter
    // order.
    std::sort (pairs.begin(), pairs.begin() + count);
    return sortedPosition < count ? pairs[(size_t) sortedPosition].second : sortedPosition;
}

juce::String LumoraBandSplitterNode::getOutputPinName (int outputChannel) const
{
    const int inputs = getNumInputChannels();
    const int bands = getNumBands();

    if (inputs < 1 || outputChannel < 0 || outputChannel >= inputs * bands)
        return {};

    // Uses the channel grouping that process writes: with two inputs, output 3 is in group 3 / 2 =
    // 1 and is named "Band 2".
    return "Band " + juce::String (std::min (outputChannel / inputs, bands - 1) + 1);
}

//==============================================================================
juce::ValueTree LumoraBandSplitterNode::saveState() const
{
    auto tree = LumoraAudioNode::saveState();
    tree.setProperty (numBandsId, (int) readParameter (numBandsId), nullptr);
    tree.setProperty ("numInputChannels", getNumInputChannels(), nullptr);
    return tree;
}

bool LumoraBandSplitterNode::loadState (const juce::ValueTree& tree)
{
    const bool loaded = LumoraAudioNode::loadState (tree);

    if (! loaded)
        return loaded;

    // The band count is restored before the input count because the output count below is computed
    // from it. A property missing from the tree leaves the current setting alone.
    if (tree.hasProperty (numBandsId))
        setNumBands ((int) tree.getProperty (numBandsId));

    if (tree.hasProperty ("numInputChannels"))
    {
        const int inputs = juce::jlimit (minInputChannels, maxInputChannels, (int) tree.getProperty ("numInputChannels"));
        updateChannelConfiguration (inputs, inputs * getNumBands());
    }

    // Still needed after setNumBands, which returns early when the count already matches and would
    // then leave loaded crossovers out of the core.
    syncParametersToCore();
    return loaded;
}

lumora::graph::NodeProperties LumoraBandSplitterNode::getNodeProperties()
{
    lumora::graph::NodeProperties properties;
    properties.hasAudio = true;
    properties.hasMidi = false;
    properties.numberOfChannels = getNumOutputChannels();
    properties.latencyNumSamples = 0;
    properties.nodeID = (size_t) getNodeId();
    return properties;
}

std::uint64_t LumoraBandSplitterNode::computeParameterHash() const
{
    const std::uint64_t h = LumoraAudioNode::computeParameterHash();
    const auto count = (std::uint64_t) std::max (getNumInputChannels(), 0);
    // Mixes in the input count, so two nodes with the same base hash but different input counts
    // get different results.
    return h ^ (count + 0x9e3779b97f4a7c15ULL + (h << 12) + (h >> 4));
}

MacroParamClass LumoraBandSplitterNode::classifyParameter (const juce::String& parameterId) const
{
    // The band count is Blocked, unlike the rest: changing it alters the number of output
    // channels.
    if (parameterId == numBandsId)
        return { MacroBindability::NotBindable, MacroSafety::Blocked };

    return { MacroBindability::NotBindable, MacroSafety::RenderOnly };
}

juce::String LumoraBandSplitterNode::getDescription() const
{
    return "Splits audio input into multiple frequency bands using crossover filters";
}

bool LumoraBandSplitterNode::prepareProcessing (double sampleRate, int blockSize)
{
    // Runs before the core is prepared, so that it is set up with the current band count and
    // crossovers.
    syncParametersToCore();

    if (processingCore != nullptr)
    {
        processingCore->setResolvedInputChannelCount (getNumInputChannels());
        auto scope = processingCore->enterPrepareScope();
        processingCore->prepareProcessing (sampleRate, blockSize);
    }

    // Succeeds even without a core; process then outputs silence.
    return true;
}

void LumoraBandSplitterNode::updateChannelConfiguration (int numInputs, int numOutputs)
{
    LumoraAudioNode::updateChannelConfiguration (numInputs, numOutputs);
    // Stores the limited input count and passes it to the core, which the base call knows nothing
    // of.
    setNumInputChannels (numInputs);
    requestOutputsChangedNotification();
}

void LumoraBandSplitterNode::syncProcessingCoreBypass()
{
    if (processingCore != nullptr)
        processingCore->setBypassed (isBypassed());
}

void LumoraBandSplitterNode::reset()
{
    if (processingCore == nullptr)
        return;

    // Keeps process out of the core while the filter coefficients are rewritten; a block arriving
    // meanwhile passes its input through.
    auto scope = processingCore->enterPrepareScope();
    processingCore->updateAllFilterCoefficients (true, 0.0);
}

//==============================================================================
void LumoraBandSplitterNode::process (lumora::graph::Node::ProcessContext& context)
{
    auto& block = context.buffers.audio;
    const auto numChannels = block.getNumChannels();
    const auto numFrames = block.getNumSamples();

    if (numChannels == 0 || numFrames == 0)
        return;

    if (! isProcessingPrepared() || processingCore == nullptr)
    {
        block.clear();
        return;
    }

    {
        // The braces release the input snapshot before filtering starts. Only the first input is
        // used; without one, the block goes to the core as it came in.
        const InputSnapshotReader reader (*this);
        const auto& inputs = reader.get();

        if (! inputs.empty() && inputs.front() != nullptr)
        {
            auto* input = inputs.front();

            // An empty output is treated like an input that hasn't processed: it is reported and
            // the block is silenced.
            if (! input->hasProcessed() || input->getProcessedOutput().audio.getNumSamples() == 0)
            {
                reportUnprocessedInput();
                block.clear();
                return;
            }

            pullInputToOutputOrClear (block);
        }
    }

    applyPendingBypassChanges();

    const LumoraProcessingCore::ScopedProcessAdmission admission (*processingCore);

    // While the core is being prepared the block keeps the input.
    if (! admission.isAdmitted())
        return;

    processingCore->processBuffer (block);

    // Without separate band buffers there is nothing to spread, and the block stays as the core
    // left it.
    if (! processingCore->hasFanOutData())
        return;

    // The core hands band 0 back in the first channels; the other bands follow
    // in their channel groups.
    const int inputs = getNumInputChannels();
    // Asks the core, not the parameter, because the band buffers read below belong to the core.
    const int bands = processingCore->getNumBands();

    for (int band = 1; band < bands; ++band)
    {
        const auto& source = processingCore->getBandBuffer (band);
        // A band buffer may be shorter than the block, and reading must stop at its end.
        const auto frames = (size_t) std::min ((int) numFrames, source.getNumSamples());

        for (int ch = 0; ch < inputs; ++ch)
        {
            // With two inputs, channel 1 of band 2 goes to output 2 * 2 + 1 = 5.
            const auto destination = (size_t) (band * inputs + ch);

            // The block can have fewer channels than bands times inputs; the surplus is dropped
            // rather than written past the end.
            if (destination >= numChannels)
                break;

            auto* out = block.getChannelPointer (destination);

            // An input channel the band buffer lacks is silenced, or the output would keep what
            // the block held there.
            if (ch < source.getNumChannels())
                juce::FloatVectorOperations::copy (out, source.getReadPointer (ch), (int) frames);
            else
                juce::FloatVectorOperations::clear (out, (int) frames);
        }
    }
}

//==============================================================================
void LumoraBandSplitterNode::requestOutputsChangedNotification()
{
    if (! outputsChangedCallback)
        return;

    bool expected = false;

    // Only the call that turns the flag from false to true triggers the update, so several changes
    // in a row share one notification.
    if (outputsChangePending.compare_exchange_strong (expected, true, std::memory_order_acq_rel))
        outputsChangedDispatcher.triggerAsyncUpdate();
}

void LumoraBandSplitterNode::OutputsChangedDispatcher::handleAsyncUpdate()
{
    // The flag is lowered before the callback runs, so a change made inside the callback can
    // request another notification.
    if (owner->outputsChangePending.exchange (false, std::memory_order_acq_rel) && owner->outputsChangedCallback)
        owner->outputsChangedCallback();
}

//==============================================================================
LumoraBandSplitterNode::BandSplitterParameterChangeAction::BandSplitterParameterChangeAction (
    lumora::IUndoableGraphEditTarget& targetToUse, NodeID id, const juce::String& parameter, float before, float after)
    : target (targetToUse), nodeId (id), parameterId (parameter), oldValue (before), newValue (after)
{
}

bool LumoraBandSplitterNode::BandSplitterParameterChangeAction::apply (float value)
{
    // The node is looked up by id on each run because it may have been removed since the action
    // was created; the action then fails instead of using a dead pointer.
    auto* node = dynamic_cast<LumoraBandSplitterNode*> (target.getUnifiedNode (nodeId));

    if (node == nullptr)
        return false;

    // The flag keeps the write from being recorded as a new undo action while this one is running.
    const bool previous = std::exchange (node->applyingParameterChange, true);
    node->writeParameter (parameterId, value);
    node->handleParameterMutation (parameterId);
    node->applyingParameterChange = previous;

    if (auto* controller = target.getRenderLifecycleController())
        controller->handleGraphChangedExternal (RenderLifecycleController::GraphChangeIntent::UndoRedo);

    return true;
}

bool LumoraBandSplitterNode::BandSplitterParameterChangeAction::perform()
{
    return apply (newValue);
}

bool LumoraBandSplitterNode::BandSplitterParameterChangeAction::undo()
{
    return apply (oldValue);
}

int LumoraBandSplitterNode::BandSplitterParameterChangeAction::getSizeInUnits()
{
    // The size grows with the id: ten characters give 40 + 2 * 10 = 60 units.
    return 40 + 2 * parameterId.length();
}

juce::UndoableAction* LumoraBandSplitterNode::BandSplitterParameterChangeAction::createCoalescedAction (juce::UndoableAction* nextAction)
{
    auto* next = dynamic_cast<BandSplitterParameterChangeAction*> (nextAction);

    if (next == nullptr || next->nodeId != nodeId || next->parameterId != parameterId)
        return nullptr;

    // Keeps the first old value and the last new one: 500 to 600 followed by 600 to 800 becomes
    // 500 to 800, and one undo returns to 500. Actions on another node or parameter stay separate.
    return new BandSplitterParameterChangeAction (target, nodeId, parameterId, oldValue, next->newValue);
}
} // namespace LumoraNodes

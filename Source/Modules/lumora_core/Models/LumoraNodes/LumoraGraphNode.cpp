/*
 * Adapts a processing core to the graph: it resolves channel counts from the connected inputs,
 * hands those inputs to the core and lets the core fill each output block. Counts flow downstream,
 * because setInputNodes reads what the upstream nodes report; connect upstream nodes first, or
 * they report their unresolved defaults. The generation id should also be set before the inputs,
 * as it is passed on with them. During a block, a guard counts the call into its generation, the
 * output is filled or cleared as the inputs require, and the core then runs if it admits the call.
 */
#include "lumora_core/Models/LumoraNodes/LumoraGraphNode.h"

#include "lumora_core/utils/LumoraLogging.h"

#include <algorithm>
#include <stdexcept>

//==============================================================================
/** Counts a call into the generation unless the generation is being retired. */
class LumoraGraphNode::GenerationGuard
{
public:
    explicit GenerationGuard (LumoraGraphNode& owner) noexcept
    {
        // Without a counter the guard does nothing: the call is not counted and isRetired stays
        // false, so a node outside any generation works normally.
        counter = owner.generationCallCounter.load (std::memory_order_acquire);

        if (counter != nullptr && ! owner.destroying.load (std::memory_order_acquire))
        {
            // The flag is tested again after counting because retirement may start between the
            // first test and the increment. In that case the count is taken back and the call is
            // treated as retired.
            counter->fetch_add (1, std::memory_order_acq_rel);
            std::atomic_thread_fence (std::memory_order_seq_cst);

            if (owner.destroying.load (std::memory_order_acquire))
                counter->fetch_sub (1, std::memory_order_acq_rel);
            else
                held = true;
        }
    }

    ~GenerationGuard() noexcept
    {
        // Only a held guard decrements; one that backed out in the constructor has already
        // restored the count.
        if (held)
            counter->fetch_sub (1, std::memory_order_acq_rel);
    }

    /** True for a node of a generation that is being retired. */
    bool isRetired() const noexcept { return counter != nullptr && ! held; }

    // A copy would decrement a second time for a single increment.
    GenerationGuard (const GenerationGuard&) = delete;
    GenerationGuard& operator= (const GenerationGuard&) = delete;

private:
    std::atomic<int32_t>* counter = nullptr;
    bool held = false;
};

//==============================================================================
int LumoraGraphNode::channelCeilingForCoreType (const juce::String& coreType)
{
    // Exact names are tested before the substring rules. "SurroundReverb" gets 32 through the
    // substring, "Reverb" gets 16, and "Gate" matches nothing and gets 8.
    if (coreType == "ChannelSplitter" || coreType == "ChannelMixer"
        || coreType == "ChannelConverter" || coreType == "Output")
        return 64;

    if (coreType.containsIgnoreCase ("Surround") || coreType.containsIgnoreCase ("Ambisonic"))
        return 32;

    if (coreType == "Reverb" || coreType == "Delay")
        return 16;

    return 8;
}

LumoraGraphNode::LumoraGraphNode (std::shared_ptr<LumoraProcessingCore> coreToRun, uint32_t id)
    : core (std::move (coreToRun)), nodeId (id)
{
    if (core == nullptr)
    {
        lumora_logCurrentAssertion (__FILE__, __LINE__);
        throw std::invalid_argument ("LumoraGraphNode cannot be constructed with null core");
    }

    // A shared_ptr made by aliasing an empty one can be non-null yet own nothing, which the null
    // test alone would let through.
    if (core.use_count() <= 0)
    {
        lumora_logCurrentAssertion (__FILE__, __LINE__);
        throw std::invalid_argument ("LumoraGraphNode constructor received core with invalid reference count");
    }

    try
    {
        maxChannels = channelCeilingForCoreType (core->getCoreType());
    }
    catch (const std::exception& e)
    {
        lumora_logCurrentAssertion (__FILE__, __LINE__);
        throw std::invalid_argument (std::string ("LumoraGraphNode constructor received invalid core: ") + e.what());
    }
}

LumoraGraphNode::~LumoraGraphNode() = default;

//==============================================================================
void LumoraGraphNode::setInputNodes (const std::vector<lumora::graph::Node*>& nodes)
{
    std::vector<lumora::graph::Node*> kept;
    kept.reserve (nodes.size());
    int widestInput = 0;

    for (auto* node : nodes)
    {
        // Dropping nulls here is what lets process dereference the stored inputs without testing
        // them.
        if (node == nullptr)
            continue;

        kept.push_back (node);
        // With a ceiling of 8, a 12-channel input counts as 8 and an input reporting 0 counts as
        // 1.
        const auto channels = juce::jlimit (1, maxChannels, node->getNodeProperties().numberOfChannels);
        widestInput = std::max (widestInput, channels);
    }

    std::vector<lumora::graph::Node*> handedToCore;
    uint64_t generation = 0;

    {
        const std::lock_guard<std::mutex> lock (inputsMutex);
        inputNodes = std::move (kept);
        // Extras belong to the previous wiring, so addExtraResolvedInputNode has to be called
        // after this method, not before it.
        extraResolvedInputs.clear();

        int inputChannels = 2;
        int outputChannels = 2;
        const int coreOutputs = core->getNumOutputChannels();

        // An unconnected source has no inputs and uses its core's output count, or 2 if the core
        // names none. Other unconnected cores keep 2 in and 2 out.
        if (inputNodes.empty())
        {
            if (core->isSourceCore())
            {
                inputChannels = 0;
                outputChannels = coreOutputs < 1 ? 2 : std::min (coreOutputs, maxChannels);
            }
        }
        else
        {
            inputChannels = juce::jlimit (1, maxChannels, widestInput);
            // For a 6-channel input and a ceiling of 8, a core reporting -1 outputs gives 6 and
            // one reporting 2 gives 2; the core's minimum may then raise either.
            outputChannels = coreOutputs > 0 ? std::min (coreOutputs, maxChannels) : inputChannels;
            outputChannels = std::max (outputChannels, std::min (core->getMinimumOutputChannels(), maxChannels));
        }

        resolvedInputChannels.store (inputChannels, std::memory_order_release);
        resolvedOutputChannels.store (outputChannels, std::memory_order_release);
        // Stored last with release, so a reader that sees true through its acquire load also sees
        // both counts.
        channelsResolved.store (true, std::memory_order_release);

        // Copied under the lock but handed over after its release, so the core may call
        // getDirectInputNodes without deadlocking on this mutex.
        handedToCore = inputNodes;
        generation = generationId;
    }

    if (widestInput >= 1)
        core->setResolvedInputChannelCount (widestInput);

    core->propagateResolvedInputsToUnifiedNode (handedToCore, generation);
}

// Makes a node known to the core as an input without changing the resolved channel counts or the
// audio that process copies. A node already listed is ignored, and the core is not notified again.
void LumoraGraphNode::addExtraResolvedInputNode (lumora::graph::Node* node)
{
    if (node == nullptr)
        return;

    std::vector<lumora::graph::Node*> combined;

    {
        const std::lock_guard<std::mutex> lock (inputsMutex);

        if (std::find (inputNodes.begin(), inputNodes.end(), node) != inputNodes.end()
            || std::find (extraResolvedInputs.begin(), extraResolvedInputs.end(), node) != extraResolvedInputs.end())
            return;

        extraResolvedInputs.push_back (node);
        combined = inputNodes;
        combined.insert (combined.end(), extraResolvedInputs.begin(), extraResolvedInputs.end());
    }

    core->propagateResolvedInputsToUnifiedNode (combined, generationId);
}

std::vector<lumora::graph::Node*> LumoraGraphNode::getDirectInputNodes()
{
    GenerationGuard guard (*this);

    if (guard.isRetired())
        return {};

    const std::lock_guard<std::mutex> lock (inputsMutex);
    auto result = inputNodes;

    // Extras are reported as inputs too, although process never reads their audio itself.
    for (auto* extra : extraResolvedInputs)
        if (std::find (result.begin(), result.end(), extra) == result.end())
            result.push_back (extra);

    return result;
}

lumora::graph::NodeProperties LumoraGraphNode::getNodeProperties()
{
    lumora::graph::NodeProperties properties;
    properties.hasAudio = true;
    properties.hasMidi = false;
    properties.nodeID = (size_t) nodeId;

    int channels = 0;

    if (channelsResolved.load (std::memory_order_acquire))
    {
        channels = resolvedOutputChannels.load (std::memory_order_acquire);
    }
    else
    {
        // Used until setInputNodes has run. A core reporting -1 both ways, as the gate does, ends
        // up with 2 channels.
        channels = core->getNumOutputChannels();

        if (channels == -1)
            channels = core->getNumInputChannels();

        if (channels <= 0)
            channels = 2;
    }

    if (core->isChannelTransformCore())
    {
        const auto coreOutputs = core->getNumOutputChannels();

        // A transform core's own width can raise the count, even past maxChannels: 2 resolved
        // channels with 6 core outputs report 6.
        if (coreOutputs > 0)
            channels = std::max (channels, coreOutputs);
    }

    properties.numberOfChannels = std::max (0, channels);
    properties.latencyNumSamples = std::max (0, core->getLatencySamples());
    return properties;
}

// The guard ends on return, so the answer holds only for that moment; process takes its own guard.
bool LumoraGraphNode::isReadyToProcess()
{
    GenerationGuard guard (*this);
    return ! guard.isRetired();
}

void LumoraGraphNode::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    if (core == nullptr)
        return;

    // Named so that the scope lasts until prepareProcessing returns; a temporary would end at
    // once.
    auto scope = core->enterPrepareScope();
    core->prepareProcessing (info.sampleRate, info.blockSize);
}

void LumoraGraphNode::process (ProcessContext& context)
{
    GenerationGuard guard (*this);
    const auto& output = context.buffers.audio;
    auto& midi = context.buffers.midi;

    // A retired node outputs silence without touching its inputs or its core.
    if (guard.isRetired())
    {
        lumora::graph::clearView (output);
        midi.clear();
        return;
    }

    const bool isTransform = core->isChannelTransformCore();
    const auto numInputs = inputNodes.size();
    lumora::graph::AudioView firstInputAudio;

    if (numInputs == 0)
    {
        if (core->isSourceCore())
            lumora::graph::clearView (output);

        midi.clear();
    }
    else if (numInputs == 1)
    {
        auto input = inputNodes.front()->getProcessedOutput();
        firstInputAudio = input.audio;

        // An ordinary core works in place, so the input is copied into the output first; a
        // transform core reads the input directly.
        if (! isTransform)
        {
            const auto outputChannels = output.getNumChannels();
            const auto outputFrames = output.getNumSamples();
            const auto commonChannels = std::min (input.audio.getNumChannels(), outputChannels);
            const auto commonFrames = std::min (input.audio.getNumSamples(), outputFrames);

            if (outputFrames > 0)
            {
                for (size_t ch = 0; ch < commonChannels; ++ch)
                {
                    auto* dest = output.getChannelPointer (ch);

                    if (commonFrames > 0)
                        juce::FloatVectorOperations::copy (dest, input.audio.getChannelPointer (ch), (int) commonFrames);

                    // A shorter input must not leave the previous block's audio behind.
                    if (commonFrames < outputFrames)
                        juce::FloatVectorOperations::clear (dest + commonFrames, (int) (outputFrames - commonFrames));
                }

                // A mono input to a stereo output fills channel 0 and leaves channel 1 silent; it
                // is not duplicated.
                for (size_t ch = commonChannels; ch < outputChannels; ++ch)
                    juce::FloatVectorOperations::clear (output.getChannelPointer (ch), (int) outputFrames);
            }
        }

        midi.clear();
        midi.mergeFrom (input.midi);
    }
    else
    {
        // Several inputs are not mixed here. An ordinary core starts from silence, with its inputs
        // known through setInputNodes; a transform core receives only the first input's audio.
        lumora::graph::clearView (output);
        midi.clear();
        firstInputAudio = inputNodes.front()->getProcessedOutput().audio;
    }

    LumoraProcessingCore::ScopedProcessAdmission admission (*core);

    // If the core refuses the call, an ordinary core's single input passes through unprocessed,
    // and several inputs give silence.
    if (! admission.isAdmitted())
        return;

    if (isTransform && numInputs >= 1)
        core->processChannelTransform (lumora::graph::ConstAudioView (firstInputAudio), output);
    else
        core->processBuffer (output);
}

//==============================================================================
namespace lumora::graph
{
// An expired handle locks to null, which leaves the node without a counter or flag. Nodes of other
// types are left unchanged.
void applyGenerationIdToNode (Node* node, uint64_t generationId,
                              const std::weak_ptr<std::atomic<int32_t>>& callCounter,
                              const std::weak_ptr<std::atomic<bool>>& destroyingFlag)
{
    if (auto* graphNode = dynamic_cast<LumoraGraphNode*> (node))
    {
        graphNode->setGenerationId (generationId);
        // The generation owns the counter and outlives its nodes' calls.
        graphNode->setGenerationCallCounter (callCounter.lock().get());
        return;
    }

    if (auto* guarded = dynamic_cast<GenerationGuardedNode*> (node))
    {
        // Only raw pointers are kept and the ownership gained by lock() ends with each statement,
        // so the counter and flag must be kept alive elsewhere while the node uses them.
        guarded->generationReaderCount.store (callCounter.lock().get(), std::memory_order_seq_cst);
        guarded->generationRetiredFlag.store (destroyingFlag.lock().get(), std::memory_order_seq_cst);
    }
}
} // namespace lumora::graph

/*
 * Implements what audio nodes share: parameter state, queued bypass, channel counts, resolved
 * inputs and preparation. Control threads store a bypass request or a new input list and the
 * processing side picks it up: beginInPlaceBlock pulls the first input's output, applies a queued
 * bypass and only then hands out channel pointers. Input lists pass from resolvedInputs, guarded
 * by a shared mutex, into immutable snapshots read without a lock through InputSnapshotReader.
 * Channels should be configured before prepareToPlay, which sizes the dry buffer from
 * channelCount. Many virtual operations here are neutral defaults for node types to override.
 */
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"

#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/ValueTreeKeys.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace LumoraNodes
{
namespace
{
constexpr const char* kMixId = ParameterIds::mix;
// This is the id of a parameter inside the parameters child, while the two names below are
// properties of the node's own tree. All three are written into saved state, so changing one stops
// existing states from being read back correctly.
constexpr const char* kBypassId = "bypass";
constexpr const char* kBypassedProperty = "bypassed";
constexpr const char* kUserBypassedProperty = "userBypassed";
// Ramp length of the mix smoother; at 48000 Hz it is about 960 samples.
constexpr double kMixRampSeconds = 0.02;
constexpr int kDefaultDryChannels = 16;
constexpr int kMinimumDryFrames = 8192;

/** Parameter state that could not be destroyed safely: kept reachable for the
    rest of the process (never freed). */
struct AbandonedParameterState
{
    std::unique_ptr<DummyProcessor> processor;
    std::unique_ptr<LumoraParameterAdapter> adapter;
};

void abandonParameterState (std::unique_ptr<DummyProcessor> processor, std::unique_ptr<LumoraParameterAdapter> adapter)
{
    static std::mutex abandonedLock;
    // Allocated with new and never deleted, so that static destruction at process exit does not
    // run the destructors this list exists to avoid.
    static auto* abandoned = new std::vector<AbandonedParameterState>();

    const std::lock_guard<std::mutex> lock (abandonedLock);
    abandoned->push_back ({ std::move (processor), std::move (adapter) });
}

/** Waits up to 250 ms for its event; when the wait times out it asks the deadline
    thread to exit, which aborts a message-thread lock attempt bound to it. */
class DestructorWatchdog : public juce::Thread
{
public:
    DestructorWatchdog (juce::Thread& deadlineToSignal, juce::WaitableEvent& doneEvent)
        : juce::Thread ("LumoraAudioNode dtor MML watchdog"), deadline (deadlineToSignal), done (doneEvent)
    {
    }

    void run() override
    {
        // The wait returns true as soon as the destructor signals that it is finished, and then
        // the deadline is left alone. Only a timeout raises the exit flag.
        if (! done.wait (250))
            deadline.signalThreadShouldExit();
    }

private:
    juce::Thread& deadline;
    juce::WaitableEvent& done;
};

/** Never started: only its exit flag is used, as the abort signal of a lock attempt. */
class DeadlineThread : public juce::Thread
{
public:
    DeadlineThread() : juce::Thread ("LumoraAudioNode dtor MML deadline") {}
    void run() override {}
};

// The result depends on the order of the calls, so the same values combined in another order
// normally give another hash.
std::uint64_t combineHash (std::uint64_t h, std::uint64_t v) noexcept
{
    constexpr std::uint64_t k = 0x9e3779b97f4a7c15ULL;
    return h ^ (v + k + (h << 12) + (h >> 4));
}

// Walks the characters in place, so no string is built. Each step multiplies by 101 and adds the
// character code: "ab" gives 97 * 101 + 98 = 9895, whereas "ba" gives 98 * 101 + 97 = 9995. An
// empty id gives 0.
std::uint64_t hashParameterId (const juce::String& id) noexcept
{
    std::uint64_t hash = 0;

    for (auto p = id.getCharPointer(); ! p.isEmpty();)
        hash = hash * 101u + (std::uint64_t) p.getAndAdvance();

    return hash;
}

juce::ValueTree findParametersChild (const juce::ValueTree& tree)
{
    // The first type name in list order that has a child wins, even if the tree holds several.
    // Without a match the caller gets an invalid tree and has to test isValid.
    for (auto* typeName : ParameterSerializationHelpers::PARAMETERS_VARIANTS)
    {
        const auto child = tree.getChildWithName (typeName);

        if (child.isValid())
            return child;
    }

    return {};
}
} // namespace

// Stands in for the list until the first snapshot is published, so that a reader can hand out a
// reference without a null case.
const LumoraAudioNode::InputList LumoraAudioNode::s_emptyInputSnapshot {};

//==============================================================================
LumoraAudioNode::LumoraAudioNode (unsigned int nodeIdToUse,
                                  const juce::String& typeName,
                                  juce::AudioProcessorValueTreeState::ParameterLayout layout,
                                  bool withMixParameter)
    : LumoraNode (nodeIdToUse, NodeType::Audio, typeName),
      dummyProcessor (std::make_unique<DummyProcessor>()),
      nodeTypeName (typeName),
      hasMixParameter (withMixParameter)
{
    // Has to happen before the layout is moved into the adapter below, because the parameter state
    // takes its set of parameters from that layout when it is constructed.
    if (withMixParameter)
        EffectParameters::addNodeParameter (layout, EffectParameters::mix, EffectParameters::mix.defaultValue);

    parameterAdapter = std::make_unique<LumoraParameterAdapter> (*dummyProcessor, std::move (layout), nullptr, false);

    // Looked up once: the audio thread must not build strings to find it.
    hasBypassParameter = parameterAdapter->valueTreeState.getParameter (kBypassId) != nullptr;
}

LumoraAudioNode::~LumoraAudioNode()
{
    destroyParameterStateSafely();
}

void LumoraAudioNode::destroyParameterStateSafely()
{
    if (parameterAdapter == nullptr)
        return;

    // Asks for the message manager without creating one, since a destructor may run after it has
    // been shut down or in a process that never had one.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm == nullptr || mm->isThisTheMessageThread())
    {
        // Only the adapter is destroyed here. The processor follows with the other members after
        // the destructor body, so the parameter objects outlive the value tree state that refers
        // to them.
        parameterAdapter.reset();
        return;
    }

    bool lockGained = false;

    {
        // The order of these three matters: the watchdog holds references to the other two, and
        // being declared last it is destroyed first.
        DeadlineThread deadline;
        juce::WaitableEvent done;
        DestructorWatchdog watchdog (deadline, done);

        // Without a running watchdog nothing would end a lock attempt that cannot succeed, for
        // example while the message thread is itself waiting for this thread. The lock is then not
        // tried at all and the state is abandoned below.
        if (! watchdog.startThread())
        {
            lumora_logCurrentAssertion (__FILE__, __LINE__);
        }
        else
        {
            try
            {
                // Blocks until the message thread yields the lock or the watchdog signals the
                // deadline, so lockWasGained has to be checked. The lock is held until the end of
                // the try block and so covers the reset.
                const juce::MessageManagerLock lock (&deadline);

                if (lock.lockWasGained())
                {
                    lockGained = true;
                    parameterAdapter.reset();
                }
            }
            catch (...)
            {
                lumora_logCurrentAssertion (__FILE__, __LINE__);
                lockGained = false;
            }

            // Reached on success, timeout and exception alike. It wakes the watchdog at once
            // instead of letting it use up its 250 ms, and the unlimited stopThread makes sure its
            // run has ended before the objects it refers to go out of scope.
            done.signal();
            watchdog.stopThread (-1);
        }
    }

    if (! lockGained)
    {
        // The adapter's value tree state still refers to the parameter objects the
        // processor owns, and its timer may still fire on the message thread, so
        // both stay allocated together.
        lumora_logCurrentAssertion (__FILE__, __LINE__);
        // Both pointers are null after the move, so the destruction of the members that follows
        // has nothing left to free.
        abandonParameterState (std::move (dummyProcessor), std::move (parameterAdapter));
    }
}

//==============================================================================
juce::ValueTree LumoraAudioNode::saveState() const
{
    auto tree = LumoraNode::saveState();
    auto parameters = parameterAdapter != nullptr ? parameterAdapter->saveState() : juce::ValueTree();

    if (parameters.isValid())
    {
        // Loading accepts several type names for this child, but saving writes only the canonical
        // one. A ValueTree cannot change its type, so a tree with another accepted name is rebuilt
        // under the new one.
        const juce::Identifier canonical (ParameterSerializationHelpers::CANONICAL_PARAMETERS_TYPE);

        if (parameters.getType() != canonical
            && ParameterSerializationHelpers::isParametersType (parameters.getType()))
        {
            juce::ValueTree renamed (canonical);
            renamed.copyPropertiesFrom (parameters, nullptr);

            // Children are copied because a ValueTree child can have only one parent; adding the
            // original would take it out of the tree this loop is walking.
            for (const auto& child : parameters)
                renamed.appendChild (child.createCopy(), nullptr);

            parameters = renamed;
        }

        // A queued change reaches the parameter only when applyPendingBypassChanges runs. Without
        // this step a save made between setBypass and the next block would store the old value,
        // and loadState would restore it, as it prefers the parameter to the property.
        if (bypassPending.load (std::memory_order_acquire))
        {
            const bool queued = pendingBypassValue.load (std::memory_order_acquire);

            for (auto child : parameters)
            {
                if (ParameterSerializationHelpers::isParamType (child.getType())
                    && child.getProperty (ParameterSerializationHelpers::PARAM_ID_PROPERTY).toString() == kBypassId)
                {
                    child.setProperty (ParameterSerializationHelpers::PARAM_VALUE_PROPERTY, queued ? 1.0 : 0.0, nullptr);
                    break;
                }
            }
        }

        tree.appendChild (parameters, nullptr);
    }

    tree.setProperty (kBypassedProperty, isBypassed(), nullptr);
    tree.setProperty (kUserBypassedProperty, getPersistedBypassState(), nullptr);
    return tree;
}

bool LumoraAudioNode::loadState (const juce::ValueTree& tree)
{
    if (! LumoraNode::loadState (tree))
        return false;

    const auto parameters = findParametersChild (tree);

    // A tree without a parameters child leaves the adapter's current values in place; the bypass
    // state below is then taken from those.
    if (parameters.isValid() && parameterAdapter != nullptr)
        parameterAdapter->loadState (parameters);

    if (hasBypassParameter && parameterAdapter != nullptr)
    {
        // Read after the adapter has loaded, so this is the restored value. The comparison is
        // strict: exactly 0.5 counts as not bypassed.
        const bool state = parameterAdapter->getParameterValue (kBypassId) > 0.5f;
        const bool old = bypassed.load (std::memory_order_acquire);
        bypassed.store (state, std::memory_order_release);
        pendingBypassValue.store (state, std::memory_order_release);
        // Drops a change queued before the load; otherwise the next block would apply it over the
        // restored state.
        bypassPending.store (false, std::memory_order_release);
        syncProcessingCoreBypass();

        if (old != state)
            onBypassChanged (state);
    }
    else
    {
        bypassed.store ((bool) tree.getProperty (kBypassedProperty, false), std::memory_order_release);
        bypassPending.store (false, std::memory_order_release);
    }

    // The queued flag has just been cleared, so the main purpose here is to let
    // onParametersUpdatedForRender see the loaded values.
    flushPendingParameterChangesForRender();
    return true;
}

//==============================================================================
int LumoraAudioNode::getMinimumOutputChannels() const { return 0; }

lumora::graph::NodeProperties LumoraAudioNode::getNodeProperties()
{
    lumora::graph::NodeProperties props;
    props.hasAudio = true;
    props.hasMidi = acceptsMidiInput() || producesMidiOutput();
    const int outputs = getNumOutputChannels();
    // A negative count from an override means it gives no number of its own, and the configured
    // channel count is reported; 0 is passed on as a real answer.
    props.numberOfChannels = outputs < 0 ? channelCount : outputs;
    props.latencyNumSamples = getLatencySamples();
    props.nodeID = (size_t) getNodeId();
    return props;
}

bool LumoraAudioNode::isReadyToProcess()
{
    const InputSnapshotReader reader (*this);

    // Null entries do not hold the node back, and a node without inputs is ready at once.
    for (auto* input : reader.get())
        if (input != nullptr && ! input->hasProcessed())
            return false;

    return true;
}

std::vector<lumora::graph::Node*> LumoraAudioNode::getDirectInputNodes()
{
    auto inputs = getResolvedInputNodePointers();
    // Removing the nulls closes the gaps, so a position in this list need not match the position
    // in resolvedInputs.
    inputs.erase (std::remove (inputs.begin(), inputs.end(), nullptr), inputs.end());
    return inputs;
}

void LumoraAudioNode::process (lumora::graph::Node::ProcessContext& context)
{
    lumora::graph::clearView (context.buffers.audio);
    context.buffers.midi.clear();
}

void LumoraAudioNode::flushPendingParameterChangesForRender()
{
    // Bypass goes first, so that the hook already finds the new state and the updated "bypass"
    // parameter.
    applyPendingBypassChanges();
    onParametersUpdatedForRender();
}

void LumoraAudioNode::onParametersUpdatedForRender() {}

std::uint64_t LumoraAudioNode::computeParameterHash() const
{
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;

    for (auto* parameter : dummyProcessor->getParameters())
    {
        if (auto* ranged = dynamic_cast<const juce::RangedAudioParameter*> (parameter))
        {
            h = combineHash (h, hashParameterId (ranged->getParameterID()));
            // Truncating to steps of 1/10000 makes tiny differences vanish: 0.50004 and 0.50006
            // both become 5000 and hash alike. A change that must alter the hash therefore has to
            // cross such a step.
            const float scaled = ranged->getValue() * 10000.0f;
            h = combineHash (h, (std::uint64_t) (std::int64_t) scaled);
        }
    }

    // isBypassed includes a queued change, so the hash changes as soon as setBypass is called and
    // not only when a block applies it.
    return combineHash (h, isBypassed() ? 1u : 2u);
}

MacroParamClass LumoraAudioNode::classifyParameter (const juce::String& parameterId) const
{
    // Both conditions count: a "mix" parameter that came in through the layout, on a node built
    // without withMixParameter, is not bindable here.
    if (hasMixParameter && parameterId == kMixId)
        return { MacroBindability::Bindable, MacroSafety::RtSafe };

    return { MacroBindability::NotBindable, MacroSafety::RenderOnly };
}

bool LumoraAudioNode::isSinkNode() const { return false; }
bool LumoraAudioNode::isVisualizationNode() const { return false; }
bool LumoraAudioNode::isOutputNode() const { return false; }
void LumoraAudioNode::onBypassChanged (bool) {}
void LumoraAudioNode::onBypassedProcess() {}
bool LumoraAudioNode::isBypassable() const { return true; }

void LumoraAudioNode::signalWorkerThreadsToExit() {}

void LumoraAudioNode::copyParametersTo (LumoraAudioNode& target) const
{
    if (parameterAdapter != nullptr && target.parameterAdapter != nullptr)
        target.parameterAdapter->loadState (parameterAdapter->saveState());

    // The adapter state alone would miss a change still queued on this node, since that has not
    // reached the parameter yet.
    target.setBypass (isBypassed());
    target.channelCount = channelCount;

    {
        const std::unique_lock<std::shared_mutex> lock (target.inputsMutex);
        target.resolvedInputs.clear();
    }

    // 0 is also the value a newly built node starts with.
    target.resolvedInputsGenerationId.store (0, std::memory_order_release);
}

int LumoraAudioNode::getNumInputChannels() const { return channelCount; }
int LumoraAudioNode::getNumOutputChannels() const { return channelCount; }
bool LumoraAudioNode::acceptsMidiInput() const { return false; }
bool LumoraAudioNode::producesMidiOutput() const { return false; }
int LumoraAudioNode::getLatencySamples() const { return 0; }
double LumoraAudioNode::getTailLengthSeconds() const { return 0.0; }

juce::String LumoraAudioNode::getDescription() const
{
    return getDisplayName();
}

void LumoraAudioNode::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    rebuildCachedInputNodes();
    performCommonPreparation (info.sampleRate, info.blockSize);
}

OfflineRenderCapabilities LumoraAudioNode::getOfflineRenderCapabilities() const { return {}; }
bool LumoraAudioNode::prepareProcessing (double, int) { return true; }
int LumoraAudioNode::getMaximumSupportedChannels() const { return -1; }

void LumoraAudioNode::updateChannelConfiguration (int numInputChannels, int numOutputChannels)
{
    int inputs = numInputChannels;
    int outputs = numOutputChannels;

    // A pair of zeros is not negative and stays as it is. (-1, 0) becomes 2 and 2, while (-1, 6)
    // becomes 0 and 6.
    if (! (inputs >= 0 && outputs >= 0))
    {
        if (inputs <= 0 && outputs <= 0)
        {
            inputs = 2;
            outputs = 2;
        }
        else
        {
            inputs = juce::jmax (0, inputs);
            outputs = juce::jmax (0, outputs);
        }
    }

    const int limit = getMaximumSupportedChannels();
    // With a limit of 2 and 6 inputs, processing is 2, channelLimitActive is set and
    // requestedInputChannels still says 6. Outputs are recorded as requested but do not affect the
    // processing count.
    const int processing = limit > 0 ? juce::jmin (inputs, limit) : inputs;
    channelLimitActive.store (limit > 0 && inputs > limit);

    requestedInputChannels = inputs;
    processingChannelCount = processing;
    activeChannelCount.store (processing);
    requestedOutputChannels.store (outputs);
    channelCount = processing;
}

bool LumoraAudioNode::getPersistedBypassState() const { return isBypassed(); }

OfflineRenderPreparationResult LumoraAudioNode::prepareForOfflineRender (const OfflineRenderPreparationContext&)
{
    return OfflineRenderPreparationResult::skipped ("default no-op");
}

void LumoraAudioNode::syncProcessingCoreBypass() {}
bool LumoraAudioNode::usesEqualPowerCrossfade() const { return false; }
bool LumoraAudioNode::sanitizesProcessingInput() const { return false; }
bool LumoraAudioNode::delayCompensatesFastPathDry() const { return false; }

//==============================================================================
void LumoraAudioNode::setBypass (bool shouldBeBypassed)
{
    // Compares with the effective state, including a queued change. Going from off to on and back
    // before a block therefore queues off over on, and applying it finds old equal to now and does
    // not call onBypassChanged.
    if (shouldBeBypassed == isBypassed())
        return;

    // The value is stored before the flag is raised. With release here and acquire in the readers,
    // whoever sees the flag also sees the value that belongs to it.
    pendingBypassValue.store (shouldBeBypassed, std::memory_order_release);
    bypassPending.store (true, std::memory_order_release);
    syncProcessingCoreBypass();
}

bool LumoraAudioNode::applyPendingBypassChanges()
{
    if (! bypassPending.load (std::memory_order_acquire))
        return false;

    const bool old = bypassed.load (std::memory_order_acquire);
    const bool now = pendingBypassValue.load (std::memory_order_acquire);
    // Stored before the flag is lowered, so that isBypassed, once it finds the flag cleared, reads
    // the new state and not the old one.
    bypassed.store (now, std::memory_order_release);
    bypassPending.store (false, std::memory_order_release);

    if (hasBypassParameter && parameterAdapter != nullptr)
    {
        // Static so that the string is built on the first call only and not for each applied
        // change on the processing thread.
        static const juce::String bypassId (kBypassId);
        parameterAdapter->setParameterValue (bypassId, now ? 1.0f : 0.0f);
    }

    syncProcessingCoreBypass();

    if (old != now)
        onBypassChanged (now);

    return true;
}

bool LumoraAudioNode::isBypassed() const noexcept
{
    if (bypassPending.load (std::memory_order_acquire))
        return pendingBypassValue.load (std::memory_order_acquire);

    return bypassed.load (std::memory_order_acquire);
}

//==============================================================================
void LumoraAudioNode::performCommonPreparation (double sampleRate, int blockSize)
{
    // Written as a negated comparison so that a NaN rate is rejected as well. The stored rate and
    // block size keep their earlier values.
    if (! (sampleRate > 0.0) || blockSize < 1)
    {
        processingPrepared.store (false, std::memory_order_release);
        return;
    }

    preparedSampleRate = sampleRate;
    preparedBlockSize = blockSize;

    const int channels = juce::jmax (channelCount, 1);
    int highWater = preparedChannelHighWater.load();

    // Raises the mark without ever lowering it. A failed exchange reloads highWater, so the loop
    // also ends when another thread has already stored a value at least as large.
    while (highWater < channels && ! preparedChannelHighWater.compare_exchange_weak (highWater, channels))
    {
    }

    if (hasMixParameter)
    {
        // Points at the atomic inside the parameter state, so it is valid only while the adapter
        // lives. Keeping it spares the audio thread a lookup by name.
        mixValue = parameterAdapter != nullptr ? parameterAdapter->valueTreeState.getRawParameterValue (kMixId) : nullptr;

        const int limit = getMaximumSupportedChannels();
        // With 2 channels this gives 16 without a limit and 2 with a limit of 2; with 24 channels
        // and no limit it gives 24.
        const int dryChannels = juce::jmax (channelCount, limit > 0 ? limit : kDefaultDryChannels);
        // Room for two blocks, but not less than the minimum: a block of 512 gives 8192 frames, a
        // block of 8192 gives 16384.
        const int dryFrames = juce::jmax (2 * blockSize, kMinimumDryFrames);
        dryBuffer.setSize (dryChannels, dryFrames, false, true, false);

        mixSmoother.reset (sampleRate, kMixRampSeconds);
        // Jumps straight to the current mix, so that playback does not start with a ramp from an
        // earlier value. Without a parameter value it is 1.
        mixSmoother.setCurrentAndTargetValue (mixValue != nullptr ? mixValue->load() : 1.0f);

        dryDelay.writePosition = 0;
        dryDelay.currentDelay = 0;
    }

    // Stored last and with release, so that a thread which sees the node as prepared also sees the
    // rate, sizes and buffers set above.
    processingPrepared.store (prepareProcessing (sampleRate, blockSize), std::memory_order_release);
}

//==============================================================================
LumoraAudioNode::InputList LumoraAudioNode::getResolvedInputNodePointers() const
{
    const std::shared_lock<std::shared_mutex> lock (inputsMutex);
    return resolvedInputs;
}

void LumoraAudioNode::setResolvedInputs (InputList inputs, std::uint64_t generationId)
{
    {
        const std::unique_lock<std::shared_mutex> lock (inputsMutex);
        resolvedInputs = std::move (inputs);
        resolvedInputsGenerationId.store (generationId, std::memory_order_release);
    }

    // Must come after the exclusive lock has been released: it takes inputsMutex again as a shared
    // lock, which would block this thread on itself.
    rebuildCachedInputNodes();
}

void LumoraAudioNode::rebuildCachedInputNodes()
{
    std::unique_ptr<const InputList> list;

    {
        const std::shared_lock<std::shared_mutex> lock (inputsMutex);
        // The list is copied before snapshotMutex is taken, so the two mutexes are not held
        // together here and need no locking order.
        list = std::make_unique<const InputList> (resolvedInputs);
    }

    const InputList* published = list.get();

    const std::lock_guard<std::mutex> lock (snapshotMutex);
    // Ownership is secured before the pointer is published; if push_back throws, readers keep the
    // previous list and not a pointer to a freed one.
    retainedSnapshots.push_back (std::move (list));

    // Sequentially consistent on both sides: a reader raises the reader count
    // before it loads the pointer, the publisher exchanges the pointer before it
    // reads the count. When the count reads 0, every later reader loads this list
    // (or a newer one), so no older list can still be in use.
    inputSnapshot.exchange (published, std::memory_order_seq_cst);

    // A reader may hold any older list, so nothing is freed this time. The surplus stays until a
    // later rebuild finds no reader.
    if (activeSnapshotReaders.load (std::memory_order_seq_cst) != 0)
        return;

    // Drops the oldest entries first: with 12 lists the first 4 go. The list just published is at
    // the back and is therefore kept.
    if (retainedSnapshots.size() > retainedSnapshotLimit)
        retainedSnapshots.erase (retainedSnapshots.begin(),
                                 retainedSnapshots.end() - (std::ptrdiff_t) retainedSnapshotLimit);
}

size_t LumoraAudioNode::getRetainedSnapshotCount() const
{
    const std::lock_guard<std::mutex> lock (snapshotMutex);
    return retainedSnapshots.size();
}

LumoraAudioNode::InputSnapshotReader::InputSnapshotReader (const LumoraAudioNode& node) noexcept
    : owner (node)
{
    owner.activeSnapshotReaders.fetch_add (1, std::memory_order_seq_cst);
    const auto* current = owner.inputSnapshot.load (std::memory_order_seq_cst);
    list = current != nullptr ? current : &s_emptyInputSnapshot;
}

LumoraAudioNode::InputSnapshotReader::~InputSnapshotReader() noexcept
{
    // Release orders the reader's accesses to the list before the decrement, so a publisher that
    // reads 0 may free the list.
    owner.activeSnapshotReaders.fetch_sub (1, std::memory_order_release);
}

int LumoraAudioNode::beginInPlaceBlock (lumora::graph::AudioView& block, float** channels, int maximumChannels)
{
    const int numChannels = (int) block.getNumChannels();
    const int numFrames = (int) block.getNumSamples();

    if (numChannels == 0 || numFrames == 0)
        return 0;

    {
        const InputSnapshotReader reader (*this);
        const auto& inputs = reader.get();

        // A missing or null first input is not an error here: the block keeps its contents and is
        // processed as it stands.
        if (! inputs.empty() && inputs.front() != nullptr)
        {
            if (! inputs.front()->hasProcessed())
                reportUnprocessedInput();

            // On this early return, as on the one for an empty block, a queued bypass change stays
            // queued for a later block.
            if (! pullInputToOutputOrClear (block))
                return 0;
        }
    }

    applyPendingBypassChanges();

    if (isBypassed())
    {
        // The block already holds the input's audio at this point, so returning 0 passes it
        // through unprocessed.
        onBypassedProcess();
        return 0;
    }

    const int processedChannels = juce::jmin (numChannels, maximumChannels);

    for (int ch = 0; ch < processedChannels; ++ch)
        channels[ch] = block.getChannelPointer ((size_t) ch);

    return processedChannels;
}

bool LumoraAudioNode::pullInputToOutputOrClear (lumora::graph::AudioView& output)
{
    const InputSnapshotReader reader (*this);
    const auto& inputs = reader.get();

    if (! inputs.empty() && inputs.front() != nullptr && inputs.front()->hasProcessed())
    {
        const auto upstream = inputs.front()->getProcessedOutput();
        const auto& input = upstream.audio;
        const size_t inputFrames = input.getNumSamples();

        // An input that has processed but delivers no frames is treated like a missing one: the
        // output is cleared and false returned.
        if (inputFrames > 0)
        {
            const size_t outputFrames = output.getNumSamples();
            const size_t outputChannels = output.getNumChannels();
            const size_t copiedChannels = std::min (outputChannels, input.getNumChannels());
            // With an output of 4 channels and 512 frames and an input of 2 channels and 256
            // frames, channels 0 and 1 get 256 frames and 256 zeros, and channels 2 and 3 are
            // cleared whole. Input beyond the output's size is ignored.
            const size_t copiedFrames = std::min (outputFrames, inputFrames);

            for (size_t ch = 0; ch < copiedChannels; ++ch)
            {
                auto* dest = output.getChannelPointer (ch);
                juce::FloatVectorOperations::copy (dest, input.getChannelPointer (ch), (int) copiedFrames);

                // Frames the input does not cover must not keep an older block's audio.
                if (outputFrames > copiedFrames)
                    juce::FloatVectorOperations::clear (dest + copiedFrames, (int) (outputFrames - copiedFrames));
            }

            for (size_t ch = copiedChannels; ch < outputChannels && outputFrames > 0; ++ch)
                juce::FloatVectorOperations::clear (output.getChannelPointer (ch), (int) outputFrames);

            return true;
        }
    }

    lumora::graph::clearView (output);
    return false;
}

//==============================================================================
OfflineRenderPreparationResult LumoraAudioNode::runOfflineRenderPreparation (const OfflineRenderPreparationContext& context)
{
    // Counted before the hook runs, so a call that throws is counted too.
    offlinePreparationCallCount.fetch_add (1);

    OfflineRenderPreparationResult result;

    try
    {
        result = prepareForOfflineRender (context);
    }
    catch (const std::exception& e)
    {
        result = OfflineRenderPreparationResult::fatal (juce::String ("hook threw std::exception: ") + e.what());
    }
    catch (...)
    {
        result = OfflineRenderPreparationResult::fatal ("hook threw unknown exception");
    }

    // Done after the catch blocks, so that fatal results also name their node. An id or type the
    // hook filled in itself is kept.
    if (result.nodeId.isEmpty())
        result.nodeId = juce::String (getNodeId());

    if (result.nodeType.isEmpty())
        result.nodeType = nodeTypeName;

    return result;
}

//==============================================================================
void LumoraAudioNode::initializeParametersToDefaults()
{
    if (parameterAdapter != nullptr)
        parameterAdapter->initializeParametersToDefaults();
}

void LumoraAudioNode::beginParameterChangeGesture (const juce::String& parameterId)
{
    // An id the node does not have is ignored. Each gesture begun has to be ended with
    // endParameterChangeGesture for the same id.
    if (parameterAdapter != nullptr)
        if (auto* parameter = parameterAdapter->valueTreeState.getParameter (parameterId))
            parameter->beginChangeGesture();
}

void LumoraAudioNode::endParameterChangeGesture (const juce::String& parameterId)
{
    if (parameterAdapter != nullptr)
        if (auto* parameter = parameterAdapter->valueTreeState.getParameter (parameterId))
            parameter->endChangeGesture();
}

void LumoraAudioNode::stopOwnTimers()
{
    LumoraNode::stopOwnTimers();

    if (parameterAdapter != nullptr)
        parameterAdapter->stopStateTimer();
}

} // namespace LumoraNodes

/*
 * Holds the convolution reverb's parameter access, its saved state and the background path that
 * turns encoded impulse response bytes into a processed buffer. A request goes into the worker's
 * single slot; the worker decodes, edits and resamples it and posts the outcome to the message
 * thread, where a handler installs it or restores the previous source. A generation number ties
 * each outcome to its request, so results of replaced or cancelled requests are dropped. The
 * response's source, name and processed buffer are shared between threads under irStateLock, while
 * the worker's request slot has its own lock. Teardown stops the timer and the worker before the
 * objects they refer to go away.
 */
#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbNode.h"
#include "lumora_core/utils/CrashHandler.h"

#include "lumora_core/Models/INodeGraphServices.h"
#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbNodeInternals.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <cmath>
#include <cstring>

namespace LumoraNodes
{
namespace
{
namespace EP = EffectParameters;
namespace Parameters = ConvolutionReverbParameters;

const juce::String gainId (Parameters::reverbGain);
const juce::String lowCutId (Parameters::lowCutFreq);
const juce::String highCutId (Parameters::highCutFreq);
const juce::String slopeId (Parameters::filterSlope);
const juce::String pitchId (Parameters::pitchShift);
const juce::String attackId (Parameters::attack);
const juce::String holdId (Parameters::hold);
const juce::String decayId (Parameters::decay);
const juce::String releaseId (Parameters::release);
const juce::String preDelayId (Parameters::preDelay);
const juce::String reverseId (Parameters::reverse);
const juce::String mixId (ParameterIds::mix);

// Doubles as a marker: loadState falls back to it when no name is saved, and computeParameterHash
// treats it like an empty name.
const juce::String noIRName ("No IR Loaded");
const juce::String customIRName ("Custom IR");
const juce::String sourceName ("Source/Modules/lumora_core/Models/LumoraNodes/LumoraConvolutionReverbNode");

// Mixes v into h. The result depends on the order of the calls, so reordering the folds in
// computeParameterHash changes the hash of an unchanged node.
std::uint64_t fold (std::uint64_t h, std::uint64_t v) noexcept
{
    return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 12) + (h >> 4));
}

/** A number property: a string of digits counts as its number. */
double readNumber (const juce::ValueTree& tree, const juce::Identifier& key, double fallback)
{
    if (! tree.hasProperty (key))
        return fallback;

    const auto& value = tree.getProperty (key);

    // Text without a leading number gives 0 here, not the fallback; the fallback is for a missing
    // property or one of another type, such as binary data.
    if (value.isString())
        return value.toString().getDoubleValue();

    if (value.isDouble() || value.isInt() || value.isInt64() || value.isBool())
        return (double) value;

    return fallback;
}

// Counts results and failures that reached the message thread after their node was gone. It is
// shared by all nodes of the process.
std::atomic<int> orphanedDeliveries { 0 };

// Guards jobHook(), whose setter and the worker run on different threads. Both are function-local
// statics, so they are constructed on first use whatever the order of static initialisation.
std::mutex& jobHookMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void (juce::MemoryBlock&)>& jobHook()
{
    static std::function<void (juce::MemoryBlock&)> hook;
    return hook;
}
} // namespace

//==============================================================================
// Construction

LumoraConvolutionReverbNode::LumoraConvolutionReverbNode (unsigned int nodeIdToUse)
    : LumoraAudioNode (nodeIdToUse, "Convolution Reverb", createConvolutionReverbParameterLayout(), true)
{
    // Every channel filter of a stage shares one set of coefficients, written in place.
    *processorChain.get<1>().state = Coefficients (1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    *processorChain.get<2>().state = Coefficients (1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    // Without a ramp, a gain set on this stage takes effect at once.
    processorChain.get<3>().setRampDurationSeconds (0.0);

    // These are the same values the getters fall back to without an adapter; setting current and
    // target together means no glide is under way at the start.
    gainSmoother.setCurrentAndTargetValue (0.0f);
    lowCutSmoother.setCurrentAndTargetValue (20.0f);
    highCutSmoother.setCurrentAndTargetValue (20000.0f);
    filterSlopeSmoother.setCurrentAndTargetValue (0.707f);

    refreshRawParameterValues();

    // The helpers keep a reference to this node, so they come last here and are taken down
    // explicitly in the destructor. Creating the worker object does not start its thread; the
    // first postRequest does.
    messageThreadInvoker = std::make_unique<MessageThreadInvoker> (*this);
    irProcessingThread = std::make_unique<IRProcessingThread> (*this);
    debounceTimer = std::make_unique<IRReprocessDebounceTimer> (*this);

    // The result is not needed. The call obtains the shared format manager on this thread before
    // the worker asks for it in run().
    juce::ignoreUnused (lumora::LumoraFormatManager::shared());
}

// The order matters: the flag turns away late deliveries, then the timer and updater stop, then
// the worker, and only after that are the objects released. Clearing masterReference makes
// messages still in the queue find no node.
LumoraConvolutionReverbNode::~LumoraConvolutionReverbNode()
{
    {
        const lumora::message_loop::ScopedMessageThreadLock lock (lumora::message_loop::Interruptibility::NonInterruptible);
        const bool onMessageThread = lumora::message_loop::isJuceMessageThread();

        // Reports the case in which a message manager exists but this thread neither is its thread
        // nor got its lock; the timer and updater are then left unstopped in this block.
        if (! onMessageThread && juce::MessageManager::getInstanceWithoutCreating() != nullptr && ! lock.lockWasGained())
            lumora_logCurrentAssertion (sourceName.toRawUTF8(), __LINE__);

        nodeBeingDestroyed.store (true);

        // The timer and the updater belong to the message thread; with the lock
        // held (or on that thread) they can be stopped here.
        if (onMessageThread || lock.lockWasGained() || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        {
            debounceTimer->stopTimer();
            messageThreadInvoker->cancelPendingUpdate();
        }
    }

    // Outside the message-thread lock: a slow job never stalls that thread while it is held.
    irProcessingThread->shutDown (workerStopTimeoutMs);

    {
        const juce::ScopedLock lock (parameterChangeQueueLock);
        parameterChangeQueue.clear();
    }

    clearPreparedSpec();

    debounceTimer.reset();
    irProcessingThread.reset();
    masterReference.clear();
    messageThreadInvoker.reset();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraConvolutionReverbNode::createConvolutionReverbParameterLayout()
{
    // The core's generator: continuous entries, and the bool keeps its version hint.
    return EP::makeCoreLayout (Parameters::layout);
}

//==============================================================================
// State

juce::ValueTree LumoraConvolutionReverbNode::saveState() const
{
    auto tree = LumoraAudioNode::saveState();

    juce::String name;
    juce::MemoryBlock data;
    {
        // Name and bytes are copied under one lock so that the saved pair belongs together; the
        // tree is filled after the lock is released.
        const juce::ScopedLock lock (irStateLock);
        name = irName;
        data = juce::MemoryBlock (irSourceData);
    }

    auto value = [this] (const juce::String& id) { return (double) (parameterAdapter != nullptr ? parameterAdapter->getParameterValue (id) : 0.0f); };

    tree.setProperty (mixId, value (mixId), nullptr);
    tree.setProperty (gainId, value (gainId), nullptr);
    tree.setProperty (lowCutId, value (lowCutId), nullptr);
    tree.setProperty (highCutId, value (highCutId), nullptr);
    tree.setProperty (slopeId, value (slopeId), nullptr);
    tree.setProperty ("irName", name, nullptr);
    tree.setProperty (pitchId, value (pitchId), nullptr);
    tree.setProperty (attackId, value (attackId), nullptr);
    tree.setProperty (holdId, value (holdId), nullptr);
    tree.setProperty (decayId, value (decayId), nullptr);
    tree.setProperty (releaseId, value (releaseId), nullptr);
    tree.setProperty (preDelayId, value (preDelayId), nullptr);
    tree.setProperty (reverseId, isReversed(), nullptr);

    // The property is left out when there is no source, and loadState then finds no binary data to
    // take over.
    if (! data.isEmpty())
        tree.setProperty ("irData", juce::var (std::move (data)), nullptr);

    return tree;
}

bool LumoraConvolutionReverbNode::loadState (const juce::ValueTree& tree)
{
    if (! LumoraAudioNode::loadState (tree))
        return false;

    // Saved values are limited to the parameter's range again, so a tree with out-of-range numbers
    // loads with the nearest permitted ones.
    auto set = [this] (const juce::String& id, double v) {
        if (parameterAdapter != nullptr)
            parameterAdapter->setParameterValue (id, limitToRange (id, (float) v));
    };

    double mix = readNumber (tree, mixId, 1.0);

    // A mix above 1 is read as a percentage: 35 becomes 0.35, while 0.5 stays 0.5 and exactly 1
    // stays fully wet.
    if (mix > 1.0)
        mix *= 0.01;

    set (mixId, mix);
    // The property "gain" supplies the default: it counts only when the parameter's own id is
    // missing or holds no usable type, and 0 applies when both are.
    set (gainId, readNumber (tree, gainId, readNumber (tree, "gain", 0.0)));
    set (lowCutId, readNumber (tree, lowCutId, 20.0));
    set (highCutId, readNumber (tree, highCutId, 20000.0));
    set (slopeId, readNumber (tree, slopeId, (double) 0.707f));

    {
        const juce::ScopedLock lock (irStateLock);
        irName = tree.hasProperty ("irName") ? tree.getProperty ("irName").toString() : noIRName;
    }

    set (pitchId, readNumber (tree, pitchId, 0.0));
    set (attackId, readNumber (tree, attackId, 0.0));
    set (holdId, readNumber (tree, holdId, 1.0));
    set (decayId, readNumber (tree, decayId, 1.0));
    set (releaseId, readNumber (tree, releaseId, 0.0));
    set (preDelayId, readNumber (tree, preDelayId, 0.0));
    setReversed ((bool) tree.getProperty (reverseId, false));

    const auto& saved = tree.getProperty ("irData");

    if (saved.isBinaryData())
    {
        const auto* bytes = saved.getBinaryData();

        // Checked before the bytes are hashed or copied. Oversized data is skipped with a warning,
        // and the rest of the load goes on and can still succeed.
        if (bytes->getSize() > maxSavedIRDataBytes)
        {
            lumora::logging::write (lumora::logging::Severity::Warn, "ConvolutionReverb",
                                    "Saved impulse response of " + juce::String ((juce::int64) bytes->getSize())
                                        + " bytes exceeds the limit of " + juce::String ((juce::int64) maxSavedIRDataBytes)
                                        + " bytes and is ignored");
        }
        else
        {
            // Hashing may take a while for a large response, so it happens before the lock is
            // taken.
            const auto hash = lumora::IRCache::hashEncodedBytes (*bytes);
            const juce::ScopedLock lock (irStateLock);
            irSourceData = juce::MemoryBlock (*bytes);
            irSourceHash = hash;
            // Dropped because the restored bytes are now the source; otherwise a later failure
            // would put back the one from before this load.
            pendingRestore.reset();
        }
    }

    // An unprepared node just keeps the bytes. A prepared one loads them now, from a copy, so that
    // irStateLock is not held during the call.
    if (isProcessingPrepared())
    {
        juce::MemoryBlock copy;
        {
            const juce::ScopedLock lock (irStateLock);
            copy = juce::MemoryBlock (irSourceData);
        }

        if (! copy.isEmpty())
            loadIRFromMemoryData (copy, false);
    }

    return true;
}

//==============================================================================
// Overrides

lumora::graph::NodeProperties LumoraConvolutionReverbNode::getNodeProperties()
{
    // Queued changes are applied on the message thread only, and before the properties are read,
    // so that the answer reflects them.
    if (lumora::message_loop::isJuceMessageThread())
        applyQueuedParameterChanges();

    lumora::graph::NodeProperties props;
    props.hasAudio = true;
    props.hasMidi = false;
    props.numberOfChannels = juce::jmax (getMinimumOutputChannels(), numInputChannels.load());
    props.latencyNumSamples = getLatencySamples();
    props.nodeID = (size_t) getNodeId();
    return props;
}

bool LumoraConvolutionReverbNode::isReadyToProcess()
{
    // The acquire loads make whatever was written before the flags were released visible to the
    // thread that goes on to process.
    return isProcessingPrepared()
        && ! processingSuspended.load (std::memory_order_acquire)
        && ! chainBusy.load (std::memory_order_acquire)
        && LumoraAudioNode::isReadyToProcess();
}

void LumoraConvolutionReverbNode::onBypassChanged (bool)
{
    // While a suspension is pending, a bypass change in either direction counts as its
    // acknowledgement; without one it has no effect here.
    if (processingSuspended.load (std::memory_order_acquire))
        suspendAcknowledged.store (true);
}

juce::String LumoraConvolutionReverbNode::getDescription() const
{
    return "Convolution Reverb (ID: " + juce::String (getNodeId()) + ")";
}

std::uint64_t LumoraConvolutionReverbNode::computeParameterHash() const
{
    std::uint64_t h = LumoraAudioNode::computeParameterHash();

    std::uint64_t sourceHash = 0;
    lumora::FileIdentity identity;
    juce::String name;
    {
        // Hash, identity and name are taken together, so that they cannot come from two different
        // responses.
        const juce::ScopedLock lock (irStateLock);
        sourceHash = irSourceHash;
        identity = m_irIdentity;
        name = irName;
    }

    // Raising DSP_VERSION changes the hash of every node, even with equal parameters and the same
    // response.
    h = fold (h, (std::uint64_t) DSP_VERSION);

    // The most exact description of the source wins: the hash of its bytes, then the file
    // identity, then the bare name. Exactly one of them is folded in, or none if nothing is known.
    if (sourceHash != 0)
        h = fold (h, sourceHash);
    else if (identity.size >= 1)
        h = fold (h, identity.toHash());
    else if (name.isNotEmpty() && name != noIRName)
        h = fold (h, (std::uint64_t) name.hashCode64());

    // Whether a response is loaded counts too, so the hash changes once a pending response arrives
    // although its source stays the same.
    return fold (h, hasLoadedIR() ? 1u : 0u);
}

MacroParamClass LumoraConvolutionReverbNode::classifyParameter (const juce::String& id) const
{
    // The mix qualifies only if the node has one; otherwise its id falls through to the last
    // return.
    if (id == gainId || id == lowCutId || id == highCutId || (id == mixId && hasMix()))
        return { MacroBindability::Bindable, MacroSafety::RtSafe };

    if (id == pitchId || id == reverseId || id == preDelayId)
        return { MacroBindability::NotBindable, MacroSafety::Blocked };

    // Slope, attack, hold, decay and release end here, and so does any unknown id.
    return { MacroBindability::NotBindable, MacroSafety::RenderOnly };
}

double LumoraConvolutionReverbNode::getTailLengthSeconds() const
{
    if (! hasLoadedIR())
        return 0.0;

    const double fallbackRate = irSampleRate.load();
    double tail = 0.0;
    {
        const juce::ScopedLock lock (irStateLock);

        if (processedIR != nullptr && processedIR->getNumSamples() > 0)
        {
            // The processed buffer's own rate comes first, then the rate read before the lock,
            // then 48000. With 96000 samples at 48000 the tail is 2 seconds.
            const double rate = processedIRSampleRate > 0.0 ? processedIRSampleRate
                              : fallbackRate > 0.0          ? fallbackRate
                                                            : 48000.0;
            tail = processedIR->getNumSamples() / rate;
        }
    }

    return tail > 0.0 ? tail : 0.0;
}

//==============================================================================
// Parameters

namespace
{
// The fallback stands in only for a missing adapter, not for an unknown id.
float adapterValue (const LumoraParameterAdapter* adapter, const juce::String& id, float fallback)
{
    return adapter != nullptr ? adapter->getParameterValue (id) : fallback;
}

void adapterSet (LumoraParameterAdapter* adapter, const juce::String& id, float value)
{
    if (adapter == nullptr)
        return;

    // A value that is not a number passes the clamp; the adapter rejects it.
    adapter->setParameterValue (id, LumoraConvolutionReverbNode::limitToRange (id, value));
}
} // namespace

float LumoraConvolutionReverbNode::getGain() const { return adapterValue (parameterAdapter.get(), gainId, 0.0f); }
float LumoraConvolutionReverbNode::getLowCutFreq() const { return adapterValue (parameterAdapter.get(), lowCutId, 20.0f); }
float LumoraConvolutionReverbNode::getHighCutFreq() const { return adapterValue (parameterAdapter.get(), highCutId, 20000.0f); }
float LumoraConvolutionReverbNode::getFilterSlope() const { return adapterValue (parameterAdapter.get(), slopeId, 0.707f); }
float LumoraConvolutionReverbNode::getPitchShift() const { return adapterValue (parameterAdapter.get(), pitchId, 0.0f); }
float LumoraConvolutionReverbNode::getAttack() const { return adapterValue (parameterAdapter.get(), attackId, 0.0f); }
float LumoraConvolutionReverbNode::getHold() const { return adapterValue (parameterAdapter.get(), holdId, 1.0f); }
float LumoraConvolutionReverbNode::getDecay() const { return adapterValue (parameterAdapter.get(), decayId, 1.0f); }
float LumoraConvolutionReverbNode::getRelease() const { return adapterValue (parameterAdapter.get(), releaseId, 0.0f); }
float LumoraConvolutionReverbNode::getPreDelay() const { return adapterValue (parameterAdapter.get(), preDelayId, 0.0f); }
float LumoraConvolutionReverbNode::getMix() const { return adapterValue (parameterAdapter.get(), mixId, 1.0f); }

float LumoraConvolutionReverbNode::limitToRange (const juce::String& id, float value) noexcept
{
    // The mix is limited by its own entry, the other ids through the reverb's table.
    return id == mixId ? EP::mix.limit (value) : EP::limit (Parameters::table, id, value);
}

void LumoraConvolutionReverbNode::setGain (float v) { adapterSet (parameterAdapter.get(), gainId, v); }
void LumoraConvolutionReverbNode::setLowCutFreq (float v) { adapterSet (parameterAdapter.get(), lowCutId, v); }
void LumoraConvolutionReverbNode::setHighCutFreq (float v) { adapterSet (parameterAdapter.get(), highCutId, v); }
void LumoraConvolutionReverbNode::setFilterSlope (float v) { adapterSet (parameterAdapter.get(), slopeId, v); }
void LumoraConvolutionReverbNode::setPitchShift (float v) { adapterSet (parameterAdapter.get(), pitchId, v); }
void LumoraConvolutionReverbNode::setAttack (float v) { adapterSet (parameterAdapter.get(), attackId, v); }
void LumoraConvolutionReverbNode::setHold (float v) { adapterSet (parameterAdapter.get(), holdId, v); }
void LumoraConvolutionReverbNode::setDecay (float v) { adapterSet (parameterAdapter.get(), decayId, v); }
void LumoraConvolutionReverbNode::setRelease (float v) { adapterSet (parameterAdapter.get(), releaseId, v); }
void LumoraConvolutionReverbNode::setPreDelay (float v) { adapterSet (parameterAdapter.get(), preDelayId, v); }
void LumoraConvolutionReverbNode::setMix (float v) { adapterSet (parameterAdapter.get(), mixId, v); }

bool LumoraConvolutionReverbNode::isReversed() const
{
    // The cached atomic is the quick path, with neither a lock nor a lookup by id. The lookup
    // below serves while that pointer is null.
    if (const auto* raw = rawParameterValues[rawReverse])
        return raw->load (std::memory_order_relaxed) >= 0.5f;

    if (parameterAdapter == nullptr)
        return false;

    // The cast to the base class is needed because AudioParameterBool declares getValue private.
    // The value is normalised, so 0.5 and above means on.
    if (auto* parameter = dynamic_cast<juce::AudioParameterBool*> (parameterAdapter->valueTreeState.getParameter (reverseId)))
        return static_cast<const juce::AudioProcessorParameter*> (parameter)->getValue() >= 0.5f;

    return false;
}

void LumoraConvolutionReverbNode::setReversed (bool reversed)
{
    if (parameterAdapter == nullptr)
        return;

    // Uses the notifying setter so that the host and listeners learn of the change. If the id is
    // not a bool parameter, nothing happens.
    if (auto* parameter = dynamic_cast<juce::AudioParameterBool*> (parameterAdapter->valueTreeState.getParameter (reverseId)))
        parameter->setValueNotifyingHost (reversed ? 1.0f : 0.0f);
}

//==============================================================================
// Accessors

juce::String LumoraConvolutionReverbNode::getCurrentIRName() const
{
    const juce::ScopedLock lock (irStateLock);
    return irName;
}

juce::MemoryBlock LumoraConvolutionReverbNode::getIRData() const
{
    const juce::ScopedLock lock (irStateLock);
    // A copy of the encoded source bytes, not of the processed samples.
    return irSourceData;
}

int LumoraConvolutionReverbNode::getProcessedIRNumSamples() const
{
    const juce::ScopedLock lock (irStateLock);
    return processedIR != nullptr ? processedIR->getNumSamples() : 0;
}

int LumoraConvolutionReverbNode::getProcessedIRNumChannels() const
{
    const juce::ScopedLock lock (irStateLock);
    return processedIR != nullptr ? processedIR->getNumChannels() : 0;
}

double LumoraConvolutionReverbNode::getProcessedIRSampleRate() const
{
    const juce::ScopedLock lock (irStateLock);
    return processedIRSampleRate;
}

lumora::IRCache::EntryPtr LumoraConvolutionReverbNode::getCurrentIREntry() const
{
    const juce::ScopedLock lock (irStateLock);
    return currentIREntry;
}

int LumoraConvolutionReverbNode::getCurrentConvolutionIRSize() const noexcept
{
    // Asks the convolution stage itself and not processedIR, so the two sizes can differ while a
    // new response is being taken over.
    return processorChain.get<0>().getCurrentIRSize();
}

int LumoraConvolutionReverbNode::getWorkerCompletedJobCount() const noexcept
{
    // The worker is null until the constructor creates it and after the destructor resets it,
    // hence the check.
    return irProcessingThread != nullptr ? irProcessingThread->getCompletedJobCount() : 0;
}

int LumoraConvolutionReverbNode::getWorkerRequestGeneration() const noexcept
{
    return irProcessingThread != nullptr ? irProcessingThread->getRequestGeneration() : 0;
}

void LumoraConvolutionReverbNode::setWorkerJobStartHookForTesting (std::function<void (juce::MemoryBlock&)> hook)
{
    IRProcessingThread::setJobStartHookForTesting (std::move (hook));
}

int LumoraConvolutionReverbNode::getOrphanedWorkerDeliveryCount() noexcept
{
    return IRProcessingThread::getOrphanedDeliveryCount();
}

bool LumoraConvolutionReverbNode::isReprocessDebouncePending() const
{
    return debounceTimer != nullptr && debounceTimer->isTimerRunning();
}

//==============================================================================
// Worker thread

LumoraConvolutionReverbNode::IRProcessingThread::IRProcessingThread (LumoraConvolutionReverbNode& ownerNode)
    : juce::Thread ("IR Processing"), nodeReference (&ownerNode)
{
}

LumoraConvolutionReverbNode::IRProcessingThread::~IRProcessingThread()
{
    // The thread must have ended before the members that run() uses are destroyed. After the
    // node's own shutDown this finds it already stopped.
    shutDown (workerStopTimeoutMs);
}

void LumoraConvolutionReverbNode::IRProcessingThread::wake()
{
    {
        // The flag is set under the mutex: without it, the notification could fall between the
        // worker's check of the flag and its going to sleep, and be lost.
        const std::lock_guard<std::mutex> lock (wakeMutex);
        wakeRequested.store (true);
    }

    wakeCondition.notify_all();
}

// Replaces whatever is waiting: of three requests posted during a long job, only the third is
// processed. The running job is asked to stop and its outcome is made stale.
void LumoraConvolutionReverbNode::IRProcessingThread::postRequest (juce::MemoryBlock bytes, double targetSampleRate,
                                                                   const juce::String& name, const IRModParams& params)
{
    // Raised before waiting for the lock, so that a running job can stop early. It is lowered
    // again under the lock for the new request; a job that misses this short window is caught by
    // the generation number.
    cancelRequested.store (true);
    {
        const juce::ScopedLock lock (requestLock);
        requestGeneration.fetch_add (1, std::memory_order_acq_rel);
        pendingBytes = std::move (bytes);
        pendingTargetRate = targetSampleRate;
        pendingName = name;
        pendingParams = params;
        hasPendingRequest = true;
        cancelRequested.store (false);
    }

    // The thread starts with the first request. The wake flag persists, so it does not matter if
    // wake() runs before the new thread starts waiting.
    if (! isThreadRunning())
        startThread (juce::Thread::Priority::normal);

    wake();
}

// Drops the waiting request and makes the outcome of a running one stale, failures included. The
// cancel flag stays up until the next postRequest lowers it.
void LumoraConvolutionReverbNode::IRProcessingThread::cancel()
{
    cancelRequested.store (true);
    {
        const juce::ScopedLock lock (requestLock);
        requestGeneration.fetch_add (1, std::memory_order_acq_rel);
        hasPendingRequest = false;
        pendingBytes.reset();
    }

    wake();
}

void LumoraConvolutionReverbNode::IRProcessingThread::shutDown (int timeoutMs)
{
    // The exit signal must precede wake(), because the worker checks it right after waking.
    // stopThread alone would not end the wait, as its notification does not reach wakeCondition. A
    // worker still running after the timeout is ended by force.
    cancelRequested.store (true);
    signalThreadShouldExit();
    wake();
    stopThread (timeoutMs);
}

void LumoraConvolutionReverbNode::IRProcessingThread::setJobStartHookForTesting (std::function<void (juce::MemoryBlock&)> hook)
{
    const std::lock_guard<std::mutex> lock (jobHookMutex());
    jobHook() = std::move (hook);
}

int LumoraConvolutionReverbNode::IRProcessingThread::getOrphanedDeliveryCount() noexcept
{
    return orphanedDeliveries.load();
}

juce::AudioBuffer<float> LumoraConvolutionReverbNode::IRProcessingThread::resample (const juce::AudioBuffer<float>& input,
                                                                                    double fromRate, double toRate)
{
    // Input samples consumed per output sample. From 96000 to 48000 the ratio is 2, so 1000
    // samples become 500; the length is at least 1.
    const double ratio = fromRate / toRate;
    const int inputLength = input.getNumSamples();
    const int newLength = juce::jmax (1, (int) std::nearbyint ((double) inputLength / ratio));

    juce::AudioBuffer<float> result (input.getNumChannels(), newLength);
    // The 16 zeros cover reads past the end. With 3 samples and ratio 2 the length 1.5 rounds to
    // 2, which asks for 4 input samples.
    juce::AudioBuffer<float> padded (1, inputLength + 16);

    for (int ch = 0; ch < input.getNumChannels(); ++ch)
    {
        padded.clear();
        padded.copyFrom (0, 0, input, ch, 0, inputLength);

        // A fresh interpolator per channel, so that no filter history leaks from one channel into
        // the next.
        juce::Interpolators::WindowedSinc interpolator;
        interpolator.reset();
        interpolator.process (ratio, padded.getReadPointer (0), result.getWritePointer (ch), newLength);
    }

    return result;
}

void LumoraConvolutionReverbNode::IRProcessingThread::run()
{
    // Decodes files from outside: a crash here leaves its record too.
    CrashHandler::prepareThreadForCrashes();
    const lumora::SafeAudioIngestor ingestor (lumora::LumoraFormatManager::shared(),
                                              lumora::SafeAudioIngestor::ReaderSource::SharedRegistry);

    while (! threadShouldExit())
    {
        {
            std::unique_lock<std::mutex> lock (wakeMutex);
            wakeCondition.wait (lock, [this] { return wakeRequested.load(); });
            // Cleared before the request slot is examined: a request posted from here on sets it
            // again and so gets another pass.
            wakeRequested.store (false);
        }

        if (threadShouldExit())
            break;

        juce::MemoryBlock bytes;
        juce::String name;
        IRModParams params;
        double targetRate = 0.0;
        int generation = 0;
        {
            const juce::ScopedLock lock (requestLock);

            // Happens after cancel(), which wakes the worker without leaving a request.
            if (! hasPendingRequest)
                continue;

            bytes = std::move (pendingBytes);
            pendingBytes = {};
            name = pendingName;
            params = pendingParams;
            targetRate = pendingTargetRate;
            hasPendingRequest = false;
            // Read under the lock that postRequest holds while raising it, so this number belongs
            // to exactly the request just taken.
            generation = requestGeneration.load (std::memory_order_acquire);
        }

        {
            std::function<void (juce::MemoryBlock&)> hook;
            {
                const std::lock_guard<std::mutex> lock (jobHookMutex());
                // The hook is copied and then called without the mutex, so replacing it does not
                // wait for a running one. It may alter the bytes before they are decoded.
                hook = jobHook();
            }

            if (hook)
                hook (bytes);
        }

        // The messages below carry this weak reference and not the thread object, because both
        // node and worker may be gone when they run.
        auto reference = nodeReference;

        auto postFailure = [this, reference, generation] (const juce::String& text) {
            // A replaced or cancelled job reports nothing. The handler checks again, since the
            // generation can also change while the message is queued.
            if (requestGeneration.load (std::memory_order_acquire) != generation)
                return;

            juce::MessageManager::callAsync ([reference, generation, text] {
                if (auto* node = reference.get())
                    node->handleBackgroundFailure (generation, text);
                else
                    orphanedDeliveries.fetch_add (1);
            });
        };

        auto decoded = ingestor.loadWholeFromMemory (std::move (bytes), getIngestLimits(), &cancelRequested);

        if (! decoded.ok)
        {
            postFailure (decoded.message);
            completedJobs.fetch_add (1, std::memory_order_acq_rel);
            continue;
        }

        const double decodedRate = decoded.value.sampleRate;
        // The edits work at the decoded rate; resampling comes afterwards, on the edited result.
        auto edited = processIRWithModifications (decoded.value.buffer, decodedRate, params, &cancelRequested);
        double rate = decodedRate;

        // A target of 0 keeps the decoded rate, and differences up to 0.01 are not worth a
        // resampling.
        if (targetRate > 0.0 && std::abs (targetRate - decodedRate) > 0.01 && edited.getNumSamples() > 0)
        {
            edited = resample (edited, decodedRate, targetRate);
            rate = targetRate;
        }

        // An empty buffer is reported as a cancellation. If the request has been replaced
        // meanwhile, postFailure drops the report.
        if (edited.getNumSamples() == 0)
        {
            postFailure (lumora::describe (lumora::IngestError::Cancelled));
        }
        else if (requestGeneration.load (std::memory_order_acquire) == generation)
        {
            // callAsync stores a copyable function, so the buffer travels in a shared pointer; the
            // handler then moves the samples out without copying them.
            auto shared = std::make_shared<juce::AudioBuffer<float>> (std::move (edited));

            juce::MessageManager::callAsync ([reference, shared, rate, name, params, generation] {
                if (auto* node = reference.get())
                    node->handleBackgroundResult (std::move (*shared), rate, name, params, generation);
                else
                    orphanedDeliveries.fetch_add (1);
            });
        }

        // Counts jobs that have finished, including failed and stale ones. The message with the
        // outcome may still be queued at this point.
        completedJobs.fetch_add (1, std::memory_order_acq_rel);
    }
}

//==============================================================================
// Delivery of background outcomes (message thread)

void LumoraConvolutionReverbNode::handleBackgroundResult (juce::AudioBuffer<float>&& ir, double rate, const juce::String& name,
                                                          const IRModParams& params, int generation)
{
    if (nodeBeingDestroyed.load() || irProcessingThread == nullptr)
        return;

    // The request may have been replaced or cancelled while the message waited. The in-flight flag
    // is left alone then, as it no longer belongs to this outcome.
    if (irProcessingThread->getRequestGeneration() != generation)
        return;

    // The node may have been prepared at another rate since the request: a result made for 48000
    // is discarded when the node now runs at 44100, and the source is processed again.
    if (getPreparedSampleRate() > 0.0 && std::abs (getPreparedSampleRate() - rate) > 0.01)
    {
        requestBackgroundIRReprocess();
    }
    else
    {
        cacheAndLoadProcessedIR (std::move (ir), rate, params.hash, IRConvolutionLoadMode::UpdatePreparedSpec);

        {
            // The name changes only now that the response is in place, and the kept predecessor is
            // no longer needed.
            const juce::ScopedLock lock (irStateLock);
            irName = name;
            pendingRestore.reset();
        }

        notifyMetadataChanged();
    }

    // Checked again because the branch above may have posted a new request, which is then the one
    // in flight and must keep the flag set.
    if (irProcessingThread->getRequestGeneration() == generation)
        irProcessingInFlight.store (false);
}

void LumoraConvolutionReverbNode::handleBackgroundFailure (int generation, const juce::String& errorText)
{
    if (nodeBeingDestroyed.load() || irProcessingThread == nullptr)
        return;

    if (irProcessingThread->getRequestGeneration() != generation)
        return;

    // The previous response keeps sounding: its source comes back with it, so that
    // a save stores what is heard.
    {
        const juce::ScopedLock lock (irStateLock);

        // Without a kept predecessor, source and name stay as they are. Otherwise bytes, name,
        // identity and hash go back together, since the parameter hash and a save rely on their
        // matching.
        if (pendingRestore != nullptr)
        {
            irSourceData = std::move (pendingRestore->sourceData);
            irName = pendingRestore->name;
            m_irIdentity = pendingRestore->identity;
            irSourceHash = pendingRestore->sourceHash;
            pendingRestore.reset();
        }
    }

    lumora::logging::write (lumora::logging::Severity::Warn, "ConvolutionReverb",
                            "Impulse response could not be loaded: " + errorText);

    // Nothing in this handler posts a new request, so the flag is cleared without the second
    // generation check that handleBackgroundResult makes.
    irProcessingInFlight.store (false);
    notifyMetadataChanged();
}
} // namespace LumoraNodes

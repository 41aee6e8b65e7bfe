/*
 * Sums the processed output of the input nodes, hands the sum with the gain, limiter and dither
 * values to an attached processing core, and copies the result through a staging buffer into a
 * ring of four slots. Parameter changes reach the processing thread as a snapshot guarded by a
 * sequence number. Bigger buffers are allocated outside the block processing, published as pending
 * and adopted by the processing thread at a later block, so it need not wait for them.
 * prepareToPlay has to run before process can stage anything. Render settings sit behind their own
 * lock and decide the dither word length.
 */
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/utils/CrashHandler.h"

#include "lumora_core/Models/LumoraNodes/LumoraOutputProcessingCore.h"

#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <algorithm>
#include <new>
#include <cmath>

namespace LumoraNodes
{
namespace
{
// Built once at load time, so the processing thread never constructs an id.
const juce::String outputGainId ("outputGain");
const juce::String limiterEnableId ("limiterEnable");
const juce::String limiterThresholdId ("limiterThreshold");
const juce::String limiterReleaseId ("limiterRelease");
const juce::String ditheringEnableId ("ditheringEnable");
// Holds addresses, not copies: syncParametersToCore recognises the two switches by comparing
// pointers, so the entries must point at these very constants.
const juce::String* const parameterIds[] = { &outputGainId, &limiterEnableId, &limiterThresholdId, &limiterReleaseId, &ditheringEnableId };

// The assertion report of a non-finite parameter change names this source and line.
constexpr const char* assertionSourcePath = "Source/Modules/lumora_core/Models/LumoraNodes/LumoraOutputNode";
constexpr int nonFiniteParameterLine = 1716;

// The two switches are float parameters from 0 to 1 as well; the code that reads them turns them
// into on or off around 0.5.
juce::AudioProcessorValueTreeState::ParameterLayout createOutputLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (LumoraParameterAdapter::createFloatParameter ("outputGain", "Output Gain", -60.0f, 12.0f, 0.0f, "dB"));
    layout.add (LumoraParameterAdapter::createFloatParameter ("limiterEnable", "Limiter Enable", 0.0f, 1.0f, 0.0f, {}));
    layout.add (LumoraParameterAdapter::createFloatParameter ("limiterThreshold", "Limiter Threshold", -30.0f, 0.0f, -0.3f, "dB"));
    layout.add (LumoraParameterAdapter::createFloatParameter ("limiterRelease", "Limiter Release", 1.0f, 1000.0f, 50.0f, "ms"));
    layout.add (LumoraParameterAdapter::createFloatParameter ("ditheringEnable", "Dithering Enable", 0.0f, 1.0f, 0.0f, {}));
    return layout;
}

// The result depends on the order of the calls, so reordering them changes the hash. The added
// constant makes a zero count too: h = 0 with v = 0 gives the constant, not 0.
uint64_t hashCombine (uint64_t h, uint64_t v) noexcept
{
    return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 12) + (h >> 4));
}

// Fixes a value to whole steps before it is hashed, so differences below half a step do not show.
// With factor 100, -14.0 and -14.004 both become -1400; the cast by way of int64_t lets negative
// numbers wrap in a defined way.
uint64_t scaled (double value, double factor) noexcept
{
    return static_cast<uint64_t> (static_cast<int64_t> (std::llround (value * factor)));
}

LumoraOutputNode::ZeroedSamples zeroedBuffer (size_t count)
{
    // calloc may return null for a size of zero, so at least one sample is requested; a null
    // result then can only mean that memory ran out.
    auto* samples = static_cast<float*> (std::calloc (std::max<size_t> (count, 1), sizeof (float)));
    if (samples == nullptr)
        throw std::bad_alloc();
    return LumoraOutputNode::ZeroedSamples (samples);
}
} // namespace

//==============================================================================
LumoraOutputNode::LumoraOutputNode (unsigned int nodeIdToUse, float initialGainDb, lumora::ISettingsStore* store)
    : LumoraAudioNode (nodeIdToUse, "Output", createOutputLayout(), false),
      settingsStore (store)
{
    jassert (settingsStore != nullptr);
    setDisplayName ("Output");

    // Publishes a complete set of default values before the worker starts and before a listener
    // can patch single fields.
    writeSnapshot (ParameterSnapshot {});

    resizeWorker = std::make_unique<ResizeWorkerThread> (*this);
    resizeWorker->startThread (juce::Thread::Priority::low);
    // JUCE's startThread returns before the new thread has run its entry code;
    // a node made just before the process ends would otherwise leave that code
    // racing with JUCE's static destructors (the first thread of a process sets
    // up JUCE's shared thread record there).
    resizeWorker->running.wait (2000);

    if (auto* adapter = getParameterAdapter())
    {
        // A NaN goes to the adapter as it is, while other values are limited first: 20 dB becomes
        // 12 dB.
        adapter->setParameterValue ("outputGain", std::isnan (initialGainDb) ? initialGainDb : juce::jlimit (-60.0f, 12.0f, initialGainDb));
        adapter->setParameterValue ("limiterEnable", 0.0f);
        adapter->setParameterValue ("limiterThreshold", -0.3f);
        adapter->setParameterValue ("limiterRelease", 50.0f);
        adapter->setParameterValue ("ditheringEnable", 0.0f);
    }

    // Attached after the starting values are set, so those do not pass through parameterChanged.
    // They enter the snapshot when updateSeqlockParameters next reads the adapter, at the latest
    // in prepareToPlay.
    if (auto* adapter = getParameterAdapter())
        for (const auto* id : parameterIds)
            adapter->valueTreeState.addParameterListener (*id, this);

    if (settingsStore != nullptr)
    {
        // The store is asked before the lock is taken, and an empty template leaves the built-in
        // one in place.
        const auto filename = settingsStore->getDefaultFilenameTemplate();
        const auto path = settingsStore->getDefaultPathTemplate();
        const std::lock_guard<std::recursive_mutex> guard (renderSettingsLock);
        if (filename.isNotEmpty())
            renderSettings.filenameTemplate = filename;
        if (path.isNotEmpty())
            renderSettings.pathTemplate = path;
    }
}

LumoraOutputNode::LumoraOutputNode (unsigned int nodeIdToUse)
    : LumoraOutputNode (nodeIdToUse, 0.0f, &lumora::DefaultSettingsStore::shared())
{
}

LumoraOutputNode::~LumoraOutputNode()
{
    // Raised before anything is torn down: the worker loop ends on it, process only clears its
    // output, and allocateStagingBufferOnce gives up instead of publishing a new buffer.
    shutdownRequested.store (true, std::memory_order_release);
    stagingResizeRequested.store (false, std::memory_order_release);
    ringResizeRequested.store (false, std::memory_order_release);

    // Stop the worker while the pointer to it is still valid, then destroy it.
    if (resizeWorker != nullptr)
        resizeWorker->stopThread (-1);
    resizeWorker.reset();

    if (auto* adapter = getParameterAdapter())
        for (const auto* id : parameterIds)
            adapter->valueTreeState.removeParameterListener (*id, this);

    {
        // The raw pointers are cleared before their owners free the memory, so none of them is
        // left pointing at a released buffer. The mutex keeps an allocation from publishing in
        // between.
        const std::lock_guard<std::mutex> guard (stagingMutex);
        activeStaging.store (nullptr, std::memory_order_release);
        pendingStaging.store (nullptr, std::memory_order_release);
        pendingSwapReady.store (false, std::memory_order_release);
        ownedRetired.reset();
        ownedPending.reset();
        ownedActive.reset();
    }

    masterReference.clear();
}

// Asks the worker to stop and wakes it from its 100 ms wait, but does not wait for it to finish;
// the destructor does that. Both calls can be made early to shorten the later join.
void LumoraOutputNode::signalWorkerThreadsToExit()
{
    if (resizeWorker != nullptr)
    {
        resizeWorker->signalThreadShouldExit();
        resizeWorker->notify();
    }
}

//==============================================================================
// Parameters and their snapshot

void LumoraOutputNode::copySnapshotValues (const ParameterSnapshot& from, ParameterSnapshot& to) noexcept
{
    // Copied field by field because the sequence number must stay out of it: overwriting that
    // would break the check in readParameterSnapshot.
    to.gainDb = from.gainDb;
    to.limiterEnabled = from.limiterEnabled;
    to.limiterThresholdDb = from.limiterThresholdDb;
    to.limiterReleaseMs = from.limiterReleaseMs;
    to.ditheringEnabled = from.ditheringEnabled;
}

void LumoraOutputNode::writeSnapshot (const ParameterSnapshot& values) const
{
    // Two writers at once could both start from the same sequence number and leave it even during
    // a write, so they take turns here.
    const std::lock_guard<std::mutex> writer (snapshotWriterMutex);
    writeSnapshotWhileLocked (values);
}

// The caller must hold snapshotWriterMutex. The sequence is odd while the fields change and even
// again afterwards, for example 4, then 5, then 6, so each write moves it on by two.
void LumoraOutputNode::writeSnapshotWhileLocked (const ParameterSnapshot& values) const
{
    const auto s = parameterSnapshot.sequence.load (std::memory_order_relaxed);
    parameterSnapshot.sequence.store (s + 1, std::memory_order_relaxed);
    // Keeps the field writes from becoming visible ahead of the odd number. Otherwise a reader
    // could pick up new fields and still find the old even number at both ends.
    std::atomic_thread_fence (std::memory_order_seq_cst);
    copySnapshotValues (values, parameterSnapshot);
    parameterSnapshot.sequence.store (s + 2, std::memory_order_release);
}

// Makes one attempt without waiting, which suits the processing thread. False means a write was
// under way or finished during the copy (say 4 before and 6 after); the target may then hold a
// mixture of old and new fields and must not be used.
bool LumoraOutputNode::readParameterSnapshot (ParameterSnapshot& into) const noexcept
{
    const auto before = parameterSnapshot.sequence.load (std::memory_order_acquire);
    if ((before & 1u) != 0)
        return false;

    copySnapshotValues (parameterSnapshot, into);
    // Holds the second look at the sequence behind the field reads; if it could move ahead of
    // them, a write during the copy would go unnoticed.
    std::atomic_thread_fence (std::memory_order_acquire);

    return parameterSnapshot.sequence.load (std::memory_order_relaxed) == before;
}

void LumoraOutputNode::parameterChanged (const juce::String& parameterID, float newValue)
{
    // Non-finite values are logged and kept out of the snapshot, which goes on holding the last
    // finite value for that parameter.
    if (! std::isfinite (newValue))
    {
        lumora_logCurrentAssertion (assertionSourcePath, nonFiniteParameterLine);
        return;
    }

    // Writers are serialised, so the read-patch-write runs under the writer lock
    // and never meets a write in progress: no retry loop is needed.
    const std::lock_guard<std::mutex> writer (snapshotWriterMutex);
    // Starts from the current fields, so that changing one parameter carries the other four over.
    // An unknown id returns before the write and leaves the sequence number alone.
    ParameterSnapshot values;
    copySnapshotValues (parameterSnapshot, values);

    if (parameterID == "outputGain")
        values.gainDb = newValue;
    else if (parameterID == "limiterEnable")
        values.limiterEnabled = newValue >= 0.5f;
    else if (parameterID == "limiterThreshold")
        values.limiterThresholdDb = newValue;
    else if (parameterID == "limiterRelease")
        values.limiterReleaseMs = newValue;
    else if (parameterID == "ditheringEnable")
        values.ditheringEnabled = newValue >= 0.5f;
    else
        return;

    writeSnapshotWhileLocked (values);
}

// Rebuilds the whole snapshot from the adapter, where parameterChanged patches one field. The
// numbers are published without a finite check; process makes that check before it hands them to
// the core.
void LumoraOutputNode::updateSeqlockParameters() const
{
    auto* adapter = getParameterAdapter();
    if (adapter == nullptr)
        return;

    ParameterSnapshot values;
    values.gainDb = adapter->getParameterValue ("outputGain");
    values.limiterEnabled = adapter->getParameterValue ("limiterEnable") > 0.5f;
    values.limiterThresholdDb = adapter->getParameterValue ("limiterThreshold");
    values.limiterReleaseMs = adapter->getParameterValue ("limiterRelease");
    values.ditheringEnabled = adapter->getParameterValue ("ditheringEnable") > 0.5f;
    writeSnapshot (values);
}

void LumoraOutputNode::setLimiterEnabled (bool shouldBeEnabled)
{
    if (auto* adapter = getParameterAdapter())
        adapter->setParameterValue ("limiterEnable", shouldBeEnabled ? 1.0f : 0.0f);

    // Refreshes the snapshot on the caller's thread, then also deals with outstanding buffer
    // requests there, so this call can allocate and does not belong on the processing thread.
    updateSeqlockParameters();
    checkAndHandleResizeRequest();
}

bool LumoraOutputNode::isLimiterEnabled() const
{
    auto* adapter = getParameterAdapter();
    return adapter != nullptr && adapter->getParameterValue ("limiterEnable") >= 0.5f;
}

void LumoraOutputNode::setDitheringEnabled (bool shouldBeEnabled)
{
    if (auto* adapter = getParameterAdapter())
        adapter->setParameterValue ("ditheringEnable", shouldBeEnabled ? 1.0f : 0.0f);

    updateSeqlockParameters();
}

bool LumoraOutputNode::isDitheringEnabled() const
{
    auto* adapter = getParameterAdapter();
    return adapter != nullptr && adapter->getParameterValue ("ditheringEnable") >= 0.5f;
}

void LumoraOutputNode::handValueToCore (LumoraProcessingCore& core, const juce::String& id, float value) const
{
    if (id == "bypass")
        core.setBypassed (value >= 0.5f);
    else
        core.setParameterImpl (id, value);
}

void LumoraOutputNode::syncParametersToCore()
{
    const auto core = processingCore.load (std::memory_order_acquire);
    auto* adapter = getParameterAdapter();
    if (core == nullptr || adapter == nullptr)
        return;

    // Switches are handed over as exactly 0 or 1, so a NaN there counts as off because the
    // comparison fails. A non-finite gain, threshold or release is skipped, and the core keeps the
    // value it had.
    for (const auto* id : parameterIds)
    {
        const auto value = adapter->getParameterValue (*id);

        if (id == &limiterEnableId || id == &ditheringEnableId)
            handValueToCore (*core, *id, value >= 0.5f ? 1.0f : 0.0f);
        else if (std::isfinite (value))
            handValueToCore (*core, *id, value);
    }
}

//==============================================================================
// Render settings

LumoraOutputNode::RenderSettings LumoraOutputNode::getRenderSettings() const
{
    // Returns a copy made under the lock, so callers can read it at leisure; changes to the copy
    // take effect only through setRenderSettings.
    const std::lock_guard<std::recursive_mutex> guard (renderSettingsLock);
    return renderSettings;
}

void LumoraOutputNode::setRenderSettings (const RenderSettings& newSettings)
{
    auto copy = newSettings;

    // Remembers the last concrete rate for when the choice goes back to "same". That memory
    // travels in the settings passed in, not in the stored ones: a caller that wants to keep it
    // should start from getRenderSettings. Without one, 44100 is filled in and the flag stays
    // false.
    if (copy.sampleRate != RenderSettings::SampleRateSame)
    {
        copy.hasLastExplicitSampleRate = true;
        copy.lastExplicitSampleRate = copy.sampleRate;
    }
    else if (! copy.hasLastExplicitSampleRate)
    {
        copy.lastExplicitSampleRate = RenderSettings::SampleRate44100;
    }

    // Follows the same rule as the sample rate, with 24 bit as the value filled in.
    if (copy.bitDepth != RenderSettings::BitDepthSame)
    {
        copy.hasLastExplicitBitDepth = true;
        copy.lastExplicitBitDepth = copy.bitDepth;
    }
    else if (! copy.hasLastExplicitBitDepth)
    {
        copy.lastExplicitBitDepth = RenderSettings::BitDepth24;
    }

    // While the original format is preserved, the dither switch is not recorded as the user's
    // explicit choice, so the earlier choice survives that mode.
    if (! copy.preserveOriginalFormat)
        copy.lastExplicitDitheringState = copy.enableDithering;

    // NaN is caught separately because the limiter's comparisons would let it through. A negative
    // length becomes 0.
    copy.tailLengthSeconds = std::isnan (copy.tailLengthSeconds)
                                 ? 0.0
                                 : juce::jlimit (0.0, RenderSettings::maximumTailSeconds, copy.tailLengthSeconds);

    {
        const std::lock_guard<std::recursive_mutex> guard (renderSettingsLock);
        renderSettings = copy;
    }

    // Must follow the store above, since it reads the settings back through getRenderSettings.
    updateCoreDitherConfiguration();
}

// Chooses the word length for dither. With a 16-bit source and an option worth 24 bits, preserving
// the format gives 16 and not preserving it gives 24. If the option names no depth, the source
// decides, and with an unknown source (below 1) the result is 32.
void LumoraOutputNode::updateCoreDitherConfiguration (const std::shared_ptr<LumoraProcessingCore>& coreWhenNoneAttached)
{
    const auto source = sourceBitDepth.load (std::memory_order_acquire);
    const auto settings = getRenderSettings();

    int wordLength = 32;
    if (settings.preserveOriginalFormat && source >= 1)
        wordLength = source;
    else if (const auto bits = RenderSettings::bitsForOption (settings.bitDepth); bits > 0)
        wordLength = bits;
    else
        wordLength = source >= 1 ? source : 32;

    ditherBitDepth.store (wordLength, std::memory_order_release);

    // An attached core takes precedence; the argument serves callers that have a core in hand but
    // have not attached it yet.
    auto core = processingCore.load (std::memory_order_acquire);
    if (core == nullptr)
        core = coreWhenNoneAttached;

    // Cores of another type, or none, are passed over, and the value above stays stored. The core
    // is told 32 at most: a 64-bit source is kept as 64 in ditherBitDepth and passed on as 32.
    if (auto* outputCore = dynamic_cast<OutputProcessingCore*> (core.get()))
        outputCore->setDitherBitDepth (std::min (wordLength, 32));
}

//==============================================================================
// Node state and description

juce::ValueTree LumoraOutputNode::saveState() const
{
    auto tree = LumoraAudioNode::saveState();

    // Removes every RenderSettings child the base state may carry, because loadState reads only
    // the first one and an old copy ahead of the new would win.
    for (auto child = tree.getChildWithName ("RenderSettings"); child.isValid(); child = tree.getChildWithName ("RenderSettings"))
        tree.removeChild (child, nullptr);

    const auto settingsTree = getRenderSettings().toValueTree();
    if (settingsTree.isValid())
        tree.appendChild (settingsTree, nullptr);

    return tree;
}

bool LumoraOutputNode::loadState (const juce::ValueTree& tree)
{
    if (! LumoraAudioNode::loadState (tree))
        return false;

    // A state without this child still loads and leaves the present render settings as they are.
    // With it, the values go through setRenderSettings, so they are limited and the dither depth
    // is updated as for a change by hand.
    const auto child = tree.getChildWithName ("RenderSettings");
    if (child.isValid())
    {
        RenderSettings loaded;
        loaded.fromValueTree (child);
        setRenderSettings (loaded);
    }

    return true;
}

juce::String LumoraOutputNode::getDescription() const
{
    return "Lumora " + getDisplayName() + " Node (ID: " + juce::String (getNodeId()) + ")";
}

// Extends the base hash with render settings, so a change to one of those listed gives a different
// hash as far as its step allows: 0.01 for the target, 0.1 s for the tail, 0.001 for quality.
// Tails of 2.0 and 2.04 s both count as 20. The file name and path templates are not added here.
std::uint64_t LumoraOutputNode::computeParameterHash() const
{
    auto h = LumoraAudioNode::computeParameterHash();
    const auto s = getRenderSettings();

    const auto asInt = [] (int64_t v) { return static_cast<uint64_t> (v); };

    h = hashCombine (h, asInt (s.sampleRate));
    h = hashCombine (h, asInt (s.bitDepth));
    h = hashCombine (h, asInt (s.fileFormat));
    h = hashCombine (h, asInt (s.channelCount));
    h = hashCombine (h, s.enableDithering ? 1u : 0u);
    h = hashCombine (h, s.enableTailRendering ? 1u : 0u);
    h = hashCombine (h, s.preserveOriginalFormat ? 1u : 0u);
    h = hashCombine (h, asInt (static_cast<int> (s.normalizationType)));
    h = hashCombine (h, scaled (s.targetLoudness, 100.0));
    h = hashCombine (h, scaled (s.tailLengthSeconds, 10.0));
    h = hashCombine (h, scaled (s.quality, 1000.0));
    h = hashCombine (h, asInt (s.mp3Bitrate));
    h = hashCombine (h, s.hasMp3Bitrate ? 1u : 0u);
    return h;
}

lumora::graph::NodeProperties LumoraOutputNode::getNodeProperties()
{
    lumora::graph::NodeProperties properties;
    properties.hasAudio = true;
    properties.hasMidi = false;
    properties.numberOfChannels = getNumInputChannels();
    properties.latencyNumSamples = 0;
    properties.nodeID = 0;
    return properties;
}

bool LumoraOutputNode::isReadyToProcess()
{
    // The published snapshot of the inputs: no lock and no copy on the processing thread.
    const InputSnapshotReader reader (*this);

    // Null entries do not hold the node up, and with no inputs it is ready at once.
    for (auto* input : reader.get())
        if (input != nullptr && ! input->hasProcessed())
            return false;

    return true;
}

std::vector<lumora::graph::Node*> LumoraOutputNode::getDirectInputNodes()
{
    return LumoraAudioNode::getDirectInputNodes();
}

bool LumoraOutputNode::setInputNodeId (unsigned int newInputNodeId)
{
    // Records the id only; what process sums comes from the input snapshot, not from this number.
    inputNodeId.store (newInputNodeId, std::memory_order_release);
    return true;
}

unsigned int LumoraOutputNode::getInputNodeId() const
{
    return inputNodeId.load (std::memory_order_acquire);
}

//==============================================================================
// Processing

void LumoraOutputNode::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    rebuildCachedInputNodes();
    performCommonPreparation (info.sampleRate, info.blockSize);

    // Has to come before the first block: stageOutputBlock returns without copying until a staging
    // buffer exists.
    prepareStaging (info.blockSize);

    if (const auto core = processingCore.load (std::memory_order_acquire))
    {
        {
            // While this scope is open, process sees the core as preparing and leaves it out. The
            // scope closes before the parameters are synced.
            const auto scope = core->enterPrepareScope();
            core->prepareProcessing (info.sampleRate, info.blockSize, std::max (getNumInputChannels(), 1));
        }
        syncParametersToCore();
    }

    // Brings the snapshot level with the adapter, including starting values that no listener
    // reported.
    updateSeqlockParameters();
}

void LumoraOutputNode::process (lumora::graph::Node::ProcessContext& context)
{
    const juce::ScopedNoDenormals noDenormals;
    auto& output = context.buffers.audio;

    if (shutdownRequested.load (std::memory_order_acquire))
    {
        lumora::graph::clearView (output);
        return;
    }

    const InputSnapshotReader reader (*this);
    const auto& inputs = reader.get();

    // The inputs are added to what the buffer holds, so it must start at silence; with no inputs
    // it stays silent.
    lumora::graph::clearView (output);

    const auto outChannels = output.getNumChannels();
    const auto outFrames = output.getNumSamples();

    for (size_t i = 0; i < inputs.size(); ++i)
    {
        auto* input = inputs[i];
        if (input == nullptr)
            continue;

        // A node listed more than once is summed once: look for it among the
        // earlier entries of the same list (no allocation, whole list).
        bool seenBefore = false;
        for (size_t j = 0; j < i && ! seenBefore; ++j)
            seenBefore = inputs[j] == input;
        if (seenBefore)
            continue;

        auto inputOutput = input->getProcessedOutput();
        // Only the part both sides have is added. A mono input of 256 frames into a stereo block
        // of 512 reaches channel 0, frames 0 to 255, and nothing else.
        const auto channels = std::min (outChannels, inputOutput.audio.getNumChannels());
        const auto frames = std::min (outFrames, inputOutput.audio.getNumSamples());

        for (size_t ch = 0; ch < channels; ++ch)
        {
            auto* dest = output.getChannelPointer (ch);
            const auto* src = inputOutput.audio.getChannelPointer (ch);
            for (size_t n = 0; n < frames; ++n)
                dest[n] += src[n];
        }

        for (const auto& message : inputOutput.midi)
            context.buffers.midi.addMidiMessage (message);
    }

    // Without a prepared core the plain sum is what goes out and is staged.
    if (const auto core = processingCore.load (std::memory_order_acquire); core != nullptr && core->isPrepared())
    {
        ParameterSnapshot values;
        // If a writer got in the way, the values are read from the adapter instead of trying
        // again, so the core still gets current values for this block.
        if (readParameterSnapshot (values))
        {
            if (std::isfinite (values.gainDb))
                core->setParameterImpl (outputGainId, values.gainDb);
            core->setParameterImpl (limiterEnableId, values.limiterEnabled ? 1.0f : 0.0f);
            if (std::isfinite (values.limiterThresholdDb))
                core->setParameterImpl (limiterThresholdId, values.limiterThresholdDb);
            if (std::isfinite (values.limiterReleaseMs))
                core->setParameterImpl (limiterReleaseId, values.limiterReleaseMs);
            core->setParameterImpl (ditheringEnableId, values.ditheringEnabled ? 1.0f : 0.0f);
        }
        else
        {
            syncParametersToCore();
        }

        // Preparation may begin right after this test, so the admission object is asked as well.
        // If either says no, the block keeps the unprocessed sum.
        if (! core->isPreparing())
        {
            const LumoraProcessingCore::ScopedProcessAdmission admission (*core);
            if (admission.isAdmitted())
                core->processBuffer (output);
        }
    }

    // Runs after the core, so the staged samples are the same ones the graph receives.
    stageOutputBlock (output);
}

//==============================================================================
// Staging

void LumoraOutputNode::prepareStaging (int blockSize) const
{
    // Leaves room for four blocks. With 512 frames per block the ring slots get 2048 frames, and
    // the staging buffer, enlarged by four again in allocateStagingBufferOnce, gets 8192.
    const auto frames = 4 * std::max (blockSize, 1);
    ringBuffer.initialize (minimumStagingChannels, frames);
    allocateStagingBufferOnce (minimumStagingChannels, frames);

    if (! stagingAllocated.load (std::memory_order_acquire) && juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        allocateStagingBufferOnce (minimumStagingChannels, frames);
}

void LumoraOutputNode::allocateStagingBufferOnce (int channels, int frames) const
{
    if (stagingAllocated.load (std::memory_order_acquire)
        && (int64_t) stagingChannels.load (std::memory_order_acquire) * stagingFrames.load (std::memory_order_acquire)
               >= (int64_t) channels * frames)
        return;

    // Allocation is allowed on the message thread and on the worker, or on whichever thread calls
    // when no message manager exists, as in a process without one. Elsewhere the call returns
    // without a buffer.
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    const bool permitted = messageManager == nullptr
                        || messageManager->isThisTheMessageThread()
                        || (resizeWorker != nullptr && resizeWorker->workerThreadId.load() == std::this_thread::get_id());
    if (! permitted)
        return;

    // The frame capacity does not shrink: a smaller request keeps the present row length.
    const auto newChannels = std::max (channels, minimumStagingChannels);
    const auto newFrames = std::max (4 * frames, stagingFrames.load (std::memory_order_acquire));
    // Allocated before the lock is taken, to keep the locked part short. On the early returns
    // below the local owner frees it.
    auto buffer = zeroedBuffer ((size_t) newChannels * (size_t) newFrames);

    const std::lock_guard<std::mutex> guard (stagingMutex);
    // Checked under the mutex that the destructor takes to clear the buffers, so nothing is
    // published after that clearing.
    if (shutdownRequested.load (std::memory_order_acquire))
        return;

    // Notes the request for a later pass of the worker. Taking the larger of old and new sizes
    // merges several requests, so a small one cannot replace a bigger one.
    const auto defer = [&]
    {
        requestedChannels.store (std::max (requestedChannels.load(), channels));
        requestedFrames.store (std::max (requestedFrames.load(), frames));
        stagingResizeRequested.store (true, std::memory_order_release);
    };

    // Only one buffer may be in transit. Until the processing thread has acknowledged it and
    // checkAndHandleResizeRequest has moved its ownership on, a further request has to wait.
    if (pendingSwapReady.load() || swapRequest.load() != swapAck.load() || pendingStaging.load() != nullptr || ownedPending != nullptr)
    {
        defer();
        return;
    }

    float* expected = nullptr;
    if (! pendingStaging.compare_exchange_strong (expected, buffer.get(), std::memory_order_acq_rel))
    {
        defer();
        return;
    }

    ownedPending = std::move (buffer);
    pendingSwapReady.store (true, std::memory_order_release);
    pendingChannels = newChannels;
    pendingFrames = newFrames;

    // Once a buffer is in use, only the processing thread may switch to another, so the new one is
    // just announced. The first buffer can be installed right here, because stageOutputBlock
    // touches no staging memory until stagingAllocated is true.
    if (stagingAllocated.load (std::memory_order_acquire))
    {
        // This release increment is the signal to adopt. It must come after pendingChannels and
        // pendingFrames are set, as the processing thread reads them once it sees the new number.
        swapRequest.fetch_add (1, std::memory_order_release);
        ringRequestedChannels.store (newChannels);
        ringRequestedFrames.store (newFrames);
        ringResizeRequested.store (true, std::memory_order_release);
    }
    else
    {
        activeStaging.store (ownedPending.get(), std::memory_order_release);
        ownedRetired = std::move (ownedActive);
        ownedActive = std::move (ownedPending);
        stagingChannels.store (newChannels, std::memory_order_release);
        stagingFrames.store (newFrames, std::memory_order_release);
        pendingStaging.store (nullptr, std::memory_order_release);
        pendingChannels = 0;
        pendingFrames = 0;
        // Set after the pointer and both sizes, so a block that sees true also sees a complete
        // buffer.
        stagingAllocated.store (true, std::memory_order_release);
        swapAck.store (swapRequest.load());
        pendingSwapReady.store (false, std::memory_order_release);
    }
}

void LumoraOutputNode::checkAndHandleResizeRequest() const
{
    if (shutdownRequested.load (std::memory_order_acquire))
        return;

    // Equal counters mean no swap is outstanding, so ownership can follow the adopted pointer. The
    // buffer just replaced stays alive in ownedRetired until the next swap, and the one retired
    // before it is freed here instead of in stageOutputBlock.
    if (swapRequest.load (std::memory_order_acquire) == swapAck.load (std::memory_order_acquire))
    {
        const std::lock_guard<std::mutex> guard (stagingMutex);
        if (pendingSwapReady.load() && ownedPending != nullptr && pendingStaging.load (std::memory_order_acquire) == nullptr)
        {
            ownedRetired = std::move (ownedActive);
            ownedActive = std::move (ownedPending);
            pendingSwapReady.store (false, std::memory_order_release);
            pendingChannels = 0;
            pendingFrames = 0;
        }
    }

    if (stagingResizeRequested.load (std::memory_order_acquire))
    {
        if (shutdownRequested.load (std::memory_order_acquire))
            return;

        const auto channels = requestedChannels.load();
        const auto frames = requestedFrames.load();
        // Cleared before the attempt, not after: if allocateStagingBufferOnce defers, it sets the
        // flag again, and that request must survive for the next pass.
        stagingResizeRequested.store (false, std::memory_order_release);
        if (channels >= 1 && frames >= 1)
            allocateStagingBufferOnce (channels, frames);
    }

    if (ringResizeRequested.load (std::memory_order_acquire) && ! shutdownRequested.load (std::memory_order_acquire))
    {
        const auto channels = ringRequestedChannels.load();
        const auto frames = ringRequestedFrames.load();
        ringResizeRequested.store (false, std::memory_order_release);
        if (channels >= 1 && frames >= 1)
            ringBuffer.initialize (channels, frames);
    }
}

void LumoraOutputNode::stageOutputBlock (const lumora::graph::AudioView& block) const
{
    static std::atomic<int> logCounter { 0 };

    // Adopt a pending buffer.
    const auto request = swapRequest.load (std::memory_order_acquire);
    if (request != swapAck.load (std::memory_order_acquire))
    {
        // Takes over the raw pointer only; ownership remains in ownedPending until
        // checkAndHandleResizeRequest moves it.
        if (auto* adopted = pendingStaging.exchange (nullptr, std::memory_order_acq_rel))
        {
            activeStaging.store (adopted, std::memory_order_release);
            stagingChannels.store (pendingChannels, std::memory_order_release);
            stagingFrames.store (pendingFrames, std::memory_order_release);
            stagingAllocated.store (true, std::memory_order_release);
        }
        // Acknowledged last, because checkAndHandleResizeRequest may reset the pending sizes as
        // soon as the counters match.
        swapAck.store (request, std::memory_order_release);
    }

    const auto numChannels = (int) block.getNumChannels();
    const auto numFrames = (int) block.getNumSamples();
    if (numChannels < 1 || numFrames < 1 || ! stagingAllocated.load (std::memory_order_acquire))
        return;

    auto* staging = activeStaging.load (std::memory_order_acquire);
    const auto capacityChannels = stagingChannels.load (std::memory_order_acquire);
    const auto capacityFrames = stagingFrames.load (std::memory_order_acquire);

    int stagedChannels = numChannels;
    int stagedFrames = numFrames;
    bool truncated = false;

    if (staging == nullptr || capacityChannels < numChannels || capacityFrames < numFrames)
    {
        // Nothing is allocated here; the block only leaves a request for the worker. Frames are
        // asked for at four times the block within 8192 to 32768: 512 frames ask for 8192, 10000
        // frames for 32768.
        requestedChannels.store (juce::jlimit (minimumStagingChannels, maximumStagingChannels, numChannels));
        requestedFrames.store (juce::jlimit (8192, 32768, 4 * numFrames));
        stagingResizeRequested.store (true, std::memory_order_release);
        logCounter.fetch_add (1, std::memory_order_relaxed);

        // A block more than four times over the capacity is dropped. With room for 8192 frames,
        // 40000 are skipped, while 20000 are cut to the first 8192.
        if (numFrames > 4 * capacityFrames || numChannels > 4 * capacityChannels)
            return;

        stagedChannels = std::min (capacityChannels, numChannels);
        stagedFrames = std::min (capacityFrames, numFrames);
        // Only a cut in time needs the fade below; left-out channels cause no jump in the ones
        // that are kept.
        truncated = capacityFrames < numFrames;
    }

    if (staging == nullptr)
        return;

    for (int ch = 0; ch < stagedChannels; ++ch)
    {
        // Channels lie one after another, a full row of capacityFrames apart: with 8192 frames,
        // channel 1 starts at sample 8192 however short the block is.
        auto* dest = staging + (size_t) ch * (size_t) capacityFrames;
        std::copy_n (block.getChannelPointer ((size_t) ch), stagedFrames, dest);

        if (truncated)
        {
            // Fades out the last quarter, 64 frames at most, so the cut does not end in a click.
            // With 64 frames the factors run from 1 down to 1/64. Below 4 staged frames the length
            // is 0 and the loop, with its division, does not run.
            const int fadeLength = std::min (stagedFrames / 4, 64);
            auto* fade = dest + (stagedFrames - fadeLength);
            for (int j = 0; j < fadeLength; ++j)
                fade[j] *= 1.0f - (float) j / (float) fadeLength;
        }

        // Clears the rest of the row, so samples of an earlier, longer block do not remain behind
        // this one.
        if (stagedFrames < capacityFrames)
            std::fill (dest + stagedFrames, dest + capacityFrames, 0.0f);
    }

    writeRingSlot (stagedChannels, stagedFrames);
}

void LumoraOutputNode::writeRingSlot (int stagedChannels, int stagedFrames) const
{
    // A running count shared by all output nodes, not a clock time: it orders blocks but says
    // nothing about how far apart they are.
    static std::atomic<int64_t> audioThreadTimestamp { 0 };
    const auto stamp = audioThreadTimestamp.fetch_add (1, std::memory_order_relaxed);

    auto& ring = ringBuffer;
    const auto generation = ring.storageGeneration.load (std::memory_order_acquire);
    // New storage is taken over here, between two writes, so a slot is not exchanged while it is
    // being filled. Counting restarts at 0 with it.
    if (generation != ring.appliedGeneration.load (std::memory_order_acquire))
    {
        if (auto adopted = ring.pendingStorage.exchange (nullptr, std::memory_order_acq_rel))
        {
            ring.writeIndex.store (0, std::memory_order_release);
            ring.storage.store (std::move (adopted), std::memory_order_release);
        }
        ring.appliedGeneration.store (generation, std::memory_order_release);
    }

    const auto storage = ring.storage.load (std::memory_order_acquire);
    if (storage == nullptr)
        return;

    // Writes to the slot after the last published one, leaving that one untouched. The mask cycles
    // through four slots: after index 3 comes 4, which is slot 0 again.
    const auto w = ring.writeIndex.load (std::memory_order_acquire) + 1;
    auto& slot = *storage->slots[(size_t) (w & 3)];

    // Withdrawn before the contents change and set again only when they are complete, so the flag
    // is false while the slot is half written.
    slot.ready.store (false, std::memory_order_release);
    // The slot may be smaller than the staged block, for instance before a ring resize is adopted;
    // then only the part that fits is copied.
    const auto nC = std::min (slot.maxChannels, stagedChannels);
    const auto nF = std::min (slot.maxFrames, stagedFrames);
    const bool valid = nC > 0 && nF > 0;

    const auto* staging = activeStaging.load (std::memory_order_acquire);
    const auto stride = stagingFrames.load (std::memory_order_acquire);

    if (valid && staging != nullptr)
    {
        for (int ch = 0; ch < nC; ++ch)
        {
            auto* dest = slot.data.get() + (size_t) ch * (size_t) slot.maxFrames;
            // Source and target rows have different lengths: staging uses its own frame capacity,
            // the slot uses maxFrames.
            std::copy_n (staging + (size_t) ch * (size_t) (stride > 0 ? stride : nF), nF, dest);
            std::fill (dest + nF, dest + slot.maxFrames, 0.0f);
        }
    }
    else
    {
        std::fill_n (slot.data.get(), (size_t) slot.maxChannels * (size_t) slot.maxFrames, 0.0f);
    }

    slot.numChannels = nC;
    slot.numSamples = nF;
    slot.timestamp = stamp;
    // A slot without usable audio has been zeroed and stays not ready, yet the index below still
    // moves on.
    slot.ready.store (valid && staging != nullptr, std::memory_order_release);
    std::atomic_thread_fence (std::memory_order_seq_cst);
    // Published last, so that the index names a slot whose contents and ready flag are already
    // written.
    ring.writeIndex.store (w, std::memory_order_release);
}

//==============================================================================
LumoraOutputNode::RTSafeRingBuffer::~RTSafeRingBuffer()
{
    pendingStorage.store (nullptr);
    storage.store (nullptr);
}

void LumoraOutputNode::RTSafeRingBuffer::initialize (int channels, int frames)
{
    const auto current = storage.load (std::memory_order_acquire);
    // An unchanged size keeps the storage and the audio in it, so preparing again with the same
    // block size costs nothing.
    if (current != nullptr && current->channels == channels && current->frames == frames)
        return;

    auto fresh = std::make_shared<SlotStorage>();
    fresh->channels = channels;
    fresh->frames = frames;

    for (auto& slot : fresh->slots)
    {
        slot = std::make_unique<PreAllocatedAudioSlot>();
        slot->data = zeroedBuffer ((size_t) channels * (size_t) frames);
        slot->maxChannels = channels;
        slot->maxFrames = frames;
    }

    if (current != nullptr)
    {
        // Storage in use is not replaced here; writeRingSlot picks up the new one when it sees the
        // raised generation. The storage is therefore put in place before the generation changes.
        // A second resize before that simply replaces the waiting storage.
        pendingStorage.store (std::move (fresh), std::memory_order_release);
        storageGeneration.fetch_add (1, std::memory_order_release);
    }
    else
    {
        // With no storage yet there is nothing to hand over, so it is installed directly and the
        // generations are made equal, which keeps writeRingSlot from looking for a pending one.
        writeIndex.store (0, std::memory_order_release);
        storage.store (std::move (fresh), std::memory_order_release);
        appliedGeneration.store (storageGeneration.load(), std::memory_order_release);
    }
}

//==============================================================================
LumoraOutputNode::ResizeWorkerThread::ResizeWorkerThread (LumoraOutputNode& ownerNode)
    : juce::Thread ("LumoraOutputNodeResize"), owner (ownerNode)
{
}

LumoraOutputNode::ResizeWorkerThread::~ResizeWorkerThread()
{
    // JUCE requires a thread to have stopped before its object goes away; -1 waits without a time
    // limit.
    stopThread (-1);
}

void LumoraOutputNode::ResizeWorkerThread::run()
{
    CrashHandler::prepareThreadForCrashes();
    // Stored before the signal, so once the constructor's wait has been answered,
    // allocateStagingBufferOnce can recognise this thread as one that may allocate.
    workerThreadId.store (std::this_thread::get_id());
    running.signal();

    while (! threadShouldExit() && ! owner.shutdownRequested.load (std::memory_order_acquire))
    {
        owner.checkAndHandleResizeRequest();
        // Requests are picked up by polling, at most about 100 ms apart plus the work itself; a
        // notify ends the wait early.
        wait (100);
    }

    // Thread ids can be reused after a thread ends, so a later thread must not be mistaken for the
    // worker.
    workerThreadId.store (std::thread::id {});
}
} // namespace LumoraNodes

/*
 * Holds the control side of the algorithmic reverb: parameters, preparation, stored states and
 * what the graph asks about the node. Setters write the parameter and a relaxed cached copy, then
 * raise a flag; the next block picks the changes up, so the engines and the pre-delay line are not
 * altered beside a running block. Algorithm changes travel separately, as a pending request.
 * Preparation sizes the buffers, refreshes the cache from the live values and pushes it to the
 * active engine. Loading first rewrites older forms in a copy of the state, then lets the base
 * class apply it.
 */
#include "lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbNode.h"
#include "lumora_core/utils/ValueTreeKeys.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
namespace Parameters = AlgorithmicReverbParameters;

const juce::String decayTimeId (Parameters::decayTime);
const juce::String dampingId (Parameters::damping);
const juce::String diffusionId (Parameters::diffusion);
const juce::String widthId (Parameters::width);
const juce::String preDelayId (Parameters::preDelay);
const juce::String modulationId (Parameters::modulation);
const juce::String bassDecayId (Parameters::bassDecay);
const juce::String mixId (ParameterIds::mix);
const juce::String algorithmId (Parameters::algorithm);
const juce::String roomSizeId ("room_size");
const juce::String roomSizeFractionId ("roomSize");

/** Ids in slot order: the seven continuous parameters, "mix", "algorithm". */
const juce::String* const slotIds[] { &decayTimeId, &dampingId, &diffusionId, &widthId, &preDelayId,
                                      &modulationId, &bassDecayId, &mixId, &algorithmId };

// The child found shares its data with the given tree, so edits made through it change that tree.
// When several spellings are present, the first one in the variants list wins.
juce::ValueTree findParametersChild (const juce::ValueTree& state)
{
    for (const char* type : ParameterSerializationHelpers::PARAMETERS_VARIANTS)
    {
        auto child = state.getChildWithName (type);

        if (child.isValid())
            return child;
    }

    return {};
}

bool isParameterEntry (const juce::ValueTree& child)
{
    for (const char* type : ParameterSerializationHelpers::PARAM_VARIANTS)
        if (child.hasType (type))
            return true;

    return false;
}
} // namespace

//==============================================================================
LumoraAlgorithmicReverbNode::LumoraAlgorithmicReverbNode (std::uint32_t nodeIdToUse)
    : LumoraAudioNode (nodeIdToUse, "Algorithmic Reverb", createParameterLayout(), true)
{
    // The continuous slots are the table's first entries, in its order.
    for (int slot = 0; slot < numContinuous; ++slot)
        storeCached (slot, Parameters::table[slot].defaultValue);

    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (algorithmId, 0.0f);

    cachedAlgorithm.store (0, std::memory_order_relaxed);
    // Replaces the initial -1, which stands for no request, with a request for Hall.
    pendingAlgorithm.store (0, std::memory_order_release);
    parametersDirty.store (true, std::memory_order_release);
    cacheRawParameterPointers();
    // Live values replace the table defaults stored above; a slot without a live value keeps its
    // default.
    copyRawValuesIntoCache();
}

LumoraAlgorithmicReverbNode::~LumoraAlgorithmicReverbNode() = default;

juce::AudioProcessorValueTreeState::ParameterLayout LumoraAlgorithmicReverbNode::createParameterLayout()
{
    // The core's generator: the node keeps the entries' steps too.
    return EffectParameters::makeCoreLayout (Parameters::nodeLayout);
}

//==============================================================================
void LumoraAlgorithmicReverbNode::setAndCache (const juce::String& parameterId, int slot, float value)
{
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (parameterId, value);

    // The cache has room for the continuous slots alone. The mix slot equals numContinuous, so
    // setDryWet must skip this store or it would write past the end of the array.
    if (slot < numContinuous)
        storeCached (slot, value);

    // Raised after the value is stored, with release order, so that a reader taking the flag with
    // acquire also sees the new value.
    parametersDirty.store (true, std::memory_order_release);
}

void LumoraAlgorithmicReverbNode::setDecayTime (float seconds)   { setAndCache (decayTimeId, decayTimeSlot, Parameters::decay.limit (seconds)); }
void LumoraAlgorithmicReverbNode::setDamping (float percent)     { setAndCache (dampingId, dampingSlot, Parameters::dampingAmount.limit (percent)); }
void LumoraAlgorithmicReverbNode::setDiffusion (float percent)   { setAndCache (diffusionId, diffusionSlot, Parameters::diffusionAmount.limit (percent)); }
void LumoraAlgorithmicReverbNode::setWidth (float percent)       { setAndCache (widthId, widthSlot, Parameters::stereoWidth.limit (percent)); }
void LumoraAlgorithmicReverbNode::setModulation (float percent)  { setAndCache (modulationId, modulationSlot, Parameters::modulationDepth.limit (percent)); }
void LumoraAlgorithmicReverbNode::setBassDecay (float ratio)     { setAndCache (bassDecayId, bassDecaySlot, Parameters::bassRatio.limit (ratio)); }
void LumoraAlgorithmicReverbNode::setDryWet (float fraction)     { setAndCache (mixId, mixSlot, EffectParameters::mix.limit (fraction)); }

void LumoraAlgorithmicReverbNode::setPreDelay (float milliseconds)
{
    // The line is re-aimed by the next block rather than here, where a block
    // may be reading it at the same time.
    setAndCache (preDelayId, preDelaySlot, Parameters::delayBeforeTail.limit (milliseconds));
    // Set after the cached value, so the block that sees this flag finds the new delay already in
    // place.
    preDelayChanged.store (true, std::memory_order_release);
}

void LumoraAlgorithmicReverbNode::setAlgorithm (Algorithm algorithm)
{
    const int value = (int) algorithm;

    // A negative value would read as "no request" on the processing side while
    // the parameter moved to Hall; it is ignored instead.
    if (value < 0)
        return;

    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (algorithmId, (float) value);

    // Updating the cached value as well keeps onParametersUpdatedForRender from seeing a
    // difference and requesting the same algorithm a second time.
    cachedAlgorithm.store (value, std::memory_order_relaxed);
    pendingAlgorithm.store (value, std::memory_order_release);
    parametersDirty.store (true, std::memory_order_release);
}

float LumoraAlgorithmicReverbNode::getCachedParameter (const juce::String& parameterId) const noexcept
{
    for (int slot = 0; slot < numContinuous; ++slot)
        if (*slotIds[slot] == parameterId)
            return loadCached (slot);

    return 0.0f;
}

//==============================================================================
void LumoraAlgorithmicReverbNode::cacheRawParameterPointers()
{
    // Covers the mix and algorithm slots too. A null pointer marks a value that is not available,
    // and copyRawValuesIntoCache skips it.
    for (int slot = 0; slot < numSlots; ++slot)
        rawParameterValues[(size_t) slot] = parameterAdapter != nullptr
                                                ? parameterAdapter->valueTreeState.getRawParameterValue (*slotIds[slot])
                                                : nullptr;
}

void LumoraAlgorithmicReverbNode::copyRawValuesIntoCache() noexcept
{
    for (int slot = 0; slot < numContinuous; ++slot)
        if (auto* raw = rawParameterValues[(size_t) slot])
            storeCached (slot, raw->load (std::memory_order_relaxed));
}

// Hands the cached values to the active engine alone; the other engine gets nothing here.
// Percentages become fractions, so a diffusion of 70 is passed as 0.7, while decay time stays in
// seconds and bass decay stays a ratio. The pre-delay is left out because it belongs to the delay
// line, which aimPreDelay sets.
void LumoraAlgorithmicReverbNode::pushParameters() noexcept
{
    if (activeEngine == nullptr)
        return;

    activeEngine->setDecayTime (loadCached (decayTimeSlot));
    activeEngine->setDamping (loadCached (dampingSlot) / 100.0f);
    activeEngine->setDiffusion (loadCached (diffusionSlot) / 100.0f);
    activeEngine->setWidth (loadCached (widthSlot) / 100.0f);
    activeEngine->setModulation (loadCached (modulationSlot) / 100.0f);
    activeEngine->setBassDecayRatio (loadCached (bassDecaySlot));
}

void LumoraAlgorithmicReverbNode::aimPreDelay (float milliseconds) noexcept
{
    if (preDelayLine == nullptr)
        return;

    // Rounds to whole samples, so that the line's linear interpolation has no fraction to blend
    // between neighbouring samples. At 48000 Hz, 20 ms gives 960 samples. The limit keeps the
    // delay inside the line's capacity, so the maximum must be set before this is called.
    const double samples = std::nearbyint (preparedSampleRate * (double) (milliseconds * 0.001f));
    const double limit = (double) preDelayLine->getMaximumDelayInSamples();
    preDelayLine->setDelay ((float) juce::jlimit (0.0, limit, samples));
}

int LumoraAlgorithmicReverbNode::getPreDelaySamples() const noexcept
{
    return preDelayLine != nullptr ? (int) preDelayLine->getDelay() : 0;
}

//==============================================================================
bool LumoraAlgorithmicReverbNode::prepareProcessing (double sampleRate, int blockSize)
{
    tailFinished = false;
    silentBlockCount = 0;
    // The engine cross-fade lasts 20 ms: 960 samples at 48000 Hz.
    engineCrossfadeLength = (int) (sampleRate * 0.02);

    fdnEngine.prepare (sampleRate, blockSize);
    plateEngine.prepare (sampleRate, blockSize);

    // An engine chosen earlier survives a new preparation, so preparing again does not fall back
    // to the network.
    if (activeEngine == nullptr)
        activeEngine = &fdnEngine;

    cacheRawParameterPointers();
    copyRawValuesIntoCache();

    // Buffers hold at least 8192 frames: a block size of 512 still gives 8192, while 16384 gives
    // 16384.
    const int frames = juce::jmax (blockSize, minimumBufferFrames);

    if (wetBuffer.getNumChannels() != 2 || wetBuffer.getNumSamples() != frames)
        wetBuffer.setSize (2, frames);

    wetBuffer.clear();
    crossfadeScratchLeft.resize ((size_t) frames, 0.0f);
    crossfadeScratchRight.resize ((size_t) frames, 0.0f);

    if (preDelayLine == nullptr)
        preDelayLine = std::make_unique<PreDelayLine>();

    // Room for eight channels is reserved even when fewer are configured, so a later change within
    // eight does not outgrow the line.
    const int delayChannels = juce::jmax (configuredInputChannels, maximumChannels);
    // Capacity is 200 ms plus one block: at 48000 Hz with blocks of 512 that is 9600 + 512 = 10112
    // samples. This must come before aimPreDelay, which clamps to the capacity.
    preDelayLine->setMaximumDelayInSamples (blockSize + (int) (sampleRate * 0.2f));
    preDelayLine->prepare ({ sampleRate, (juce::uint32) blockSize, (juce::uint32) delayChannels });
    preDelayChannels = delayChannels;

    if (preDelayScratch.getNumChannels() != delayChannels || preDelayScratch.getNumSamples() != frames)
        preDelayScratch.setSize (delayChannels, frames);

    const float preDelayMs = parameterAdapter != nullptr ? parameterAdapter->getParameterValue (preDelayId) : loadCached (preDelaySlot);
    aimPreDelay (preDelayMs);
    preDelayLine->reset();

    pushParameters();
    fdnEngine.reset();
    plateEngine.reset();
    return true;
}

void LumoraAlgorithmicReverbNode::updateChannelConfiguration (int numInputChannels, int numOutputChannels)
{
    LumoraAudioNode::updateChannelConfiguration (numInputChannels, numOutputChannels);
    configuredInputChannels = numInputChannels;

    // Makes up for a wet buffer that is not stereo once a block size is known. A buffer that is
    // already stereo keeps its size and contents, whatever the new channel counts are, because the
    // engines work in stereo.
    if (wetBuffer.getNumChannels() != 2 && preparedBlockSize > 0)
    {
        wetBuffer.setSize (2, juce::jmax (preparedBlockSize, minimumBufferFrames));
        wetBuffer.clear();
    }
}

void LumoraAlgorithmicReverbNode::reset()
{
    fdnEngine.reset();
    plateEngine.reset();
    wetBuffer.clear();
    tailFinished = false;
    silentBlockCount = 0;
    // Clearing the counter and the previous engine together ends a cross-fade at once. The active
    // engine stays selected.
    engineCrossfadeRemaining = 0;
    previousEngine = nullptr;

    if (preDelayLine != nullptr)
    {
        preDelayLine->reset();

        // Without a prepared rate the delay would come out as 0 samples, so the line is aimed only
        // once a rate is known.
        if (preparedSampleRate > 0.0 && parameterAdapter != nullptr)
            aimPreDelay (parameterAdapter->getParameterValue (preDelayId));
    }
}

void LumoraAlgorithmicReverbNode::flushPendingParameterChangesForRender()
{
    // The live-value pointers stay valid for the adapter's lifetime; they were
    // looked up at construction and are looked up again by every preparation.
    if (parameterAdapter != nullptr)
    {
        // The mix is absent because it has no cache slot, and the algorithm because
        // onParametersUpdatedForRender turns it into a request.
        for (int slot : { decayTimeSlot, dampingSlot, diffusionSlot, widthSlot, modulationSlot, bassDecaySlot, preDelaySlot })
            storeCached (slot, parameterAdapter->getParameterValue (*slotIds[slot]));
    }

    // Raised without comparing values, so the next block aims the line again even if the pre-delay
    // is unchanged.
    preDelayChanged.store (true, std::memory_order_release);
    parametersDirty.store (true, std::memory_order_release);

    // Applies queued bypass changes, then onParametersUpdatedForRender.
    LumoraAudioNode::flushPendingParameterChangesForRender();
}

void LumoraAlgorithmicReverbNode::onParametersUpdatedForRender()
{
    copyRawValuesIntoCache();

    // A loaded or rendered algorithm that differs from the one running is
    // requested, so that the engine follows the parameter. The engines
    // themselves are updated by the next block, never beside a running one.
    if (parameterAdapter != nullptr)
    {
        const int algorithm = (int) parameterAdapter->getParameterValue (algorithmId);

        // The exchange stores the new value and returns the old one in a single step. With 0
        // cached and a parameter of 2, Plate is requested; a second call finds 2 and requests
        // nothing. A negative value is cached but not requested.
        if (cachedAlgorithm.exchange (algorithm, std::memory_order_relaxed) != algorithm && algorithm >= 0)
            pendingAlgorithm.store (algorithm, std::memory_order_release);
    }

    parametersDirty.store (true, std::memory_order_release);
}

//==============================================================================
bool LumoraAlgorithmicReverbNode::loadState (const juce::ValueTree& state)
{
    // The conversions below edit this deep copy, so the caller's tree stays as it was.
    auto copy = state.createCopy();
    auto parameters = findParametersChild (copy);

    if (parameters.isValid())
    {
        const juce::Identifier idProperty (ParameterSerializationHelpers::PARAM_ID_PROPERTY);
        const juce::Identifier valueProperty (ParameterSerializationHelpers::PARAM_VALUE_PROPERTY);

        // The search runs to the end, so among entries with the same id the last one is returned.
        // An invalid tree means that there is none.
        auto entryFor = [&] (const juce::String& id)
        {
            juce::ValueTree found;

            for (auto child : parameters)
                if (isParameterEntry (child) && child.getProperty (idProperty).toString() == id)
                    found = child;

            return found;
        };

        // Room size is consulted only when no decay time is stored, so a state holding both keeps
        // its decay time. The percentage form is tried before the fraction.
        if (! entryFor (decayTimeId).isValid())
        {
            auto legacy = entryFor (roomSizeId);
            float roomSize = 0.0f;

            if (legacy.isValid())
            {
                roomSize = (float) legacy.getProperty (valueProperty) / 100.0f;
            }
            else
            {
                legacy = entryFor (roomSizeFractionId);
                roomSize = legacy.isValid() ? (float) legacy.getProperty (valueProperty) : 0.0f;
            }

            if (legacy.isValid())
            {
                // Maps a room size of 0 to 1 onto 0.2 to 5 seconds before the limit, along a
                // square curve. A stored "room_size" of 50 becomes 0.5 and then 0.2 + 4.8 x 0.25 =
                // 1.4 s. The old entry is renamed in place, so it now counts as the decay time.
                const float decay = Parameters::decay.limit (0.2f + 4.8f * roomSize * roomSize);
                legacy.setProperty (idProperty, decayTimeId, nullptr);
                legacy.setProperty (valueProperty, (double) decay, nullptr);
            }
        }

        if (auto algorithm = entryFor (algorithmId); algorithm.isValid())
        {
            int index = (int) (double) algorithm.getProperty (valueProperty);

            // An index above Chamber falls back to Hall, so 7 becomes 0. This differs from
            // setAlgorithm, where a value above Chamber runs the Chamber preset.
            if (index > 3)
                index = 0;

            algorithm.setProperty (valueProperty, (double) index, nullptr);

            // A stored index or name of the choice would win over the value.
            algorithm.removeProperty (ParameterSerializationHelpers::PARAM_CHOICE_INDEX_PROPERTY, nullptr);
            algorithm.removeProperty (ParameterSerializationHelpers::PARAM_CHOICE_NAME_PROPERTY, nullptr);
        }

        if (auto width = entryFor (widthId); width.isValid())
        {
            const double value = width.getProperty (valueProperty);

            // Widths above 100 are read on a doubled scale: 150 becomes 75, while 100 and 80 stay
            // as they are. A converted value of 100 or less is not halved again when it is saved
            // and reloaded.
            if (value > 100.0)
                width.setProperty (valueProperty, value * 0.5, nullptr);
        }

        const std::pair<const juce::String*, double> defaultsForMissing[] { { &diffusionId, 70.0 },
                                                                              { &modulationId, 30.0 },
                                                                              { &bassDecayId, 1.0 } };

        // Adds explicit entries for parameters that the state lacks, so that loading sets them to
        // these values instead of depending on how the base class treats a missing entry. Entries
        // already present are kept.
        for (const auto& [id, value] : defaultsForMissing)
        {
            if (entryFor (*id).isValid())
                continue;

            juce::ValueTree entry (ParameterSerializationHelpers::CANONICAL_PARAM_TYPE);
            entry.setProperty (idProperty, *id, nullptr);
            entry.setProperty (valueProperty, value, nullptr);
            parameters.appendChild (entry, nullptr);
        }
    }

    // A state without a parameters child reaches the base class unconverted. If the base class
    // refuses the state, the engines are not marked for an update.
    if (! LumoraAudioNode::loadState (copy))
        return false;

    parametersDirty.store (true, std::memory_order_release);
    return true;
}

//==============================================================================
int LumoraAlgorithmicReverbNode::getNumOutputChannels() const
{
    // A mono input still yields two outputs, because the wet signal is stereo; six inputs yield
    // six.
    return juce::jmax (getMinimumOutputChannels(), configuredInputChannels);
}

lumora::graph::NodeProperties LumoraAlgorithmicReverbNode::getNodeProperties()
{
    lumora::graph::NodeProperties props;
    props.hasAudio = true;
    props.hasMidi = false;
    props.numberOfChannels = getNumOutputChannels();
    props.latencyNumSamples = 0;
    props.nodeID = (size_t) getNodeId();
    return props;
}

std::uint64_t LumoraAlgorithmicReverbNode::computeParameterHash() const
{
    constexpr std::uint64_t goldenRatio = 0x9e3779b97f4a7c15ULL;
    const std::uint64_t h = LumoraAudioNode::computeParameterHash();
    // Derived from the base hash alone, so a value that the base does not cover cannot change the
    // result. The sums wrap modulo 2^64, which is well defined for unsigned integers.
    return h ^ ((h << 12) + (h >> 4) + 4u + goldenRatio);
}

MacroParamClass LumoraAlgorithmicReverbNode::classifyParameter (const juce::String& parameterId) const
{
    // The pre-delay, the mix and the algorithm are not in this list; the base class classifies
    // them.
    for (const auto* id : { &decayTimeId, &dampingId, &diffusionId, &widthId, &modulationId, &bassDecayId })
        if (parameterId == *id)
            return { MacroBindability::Bindable, MacroSafety::RtSafe };

    return LumoraAudioNode::classifyParameter (parameterId);
}

double LumoraAlgorithmicReverbNode::getTailLengthSeconds() const
{
    if (parameterAdapter == nullptr)
        return 0.0;

    const double preDelay = parameterAdapter->getParameterValue (preDelayId);
    const double decay = parameterAdapter->getParameterValue (decayTimeId);
    const double bass = parameterAdapter->getParameterValue (bassDecayId);
    // A bass ratio below 1 does not shorten the tail, since the other frequencies still ring for
    // the full decay time. With 20 ms, 2 s and a ratio of 1.5 the result is 0.02 + 3 + 0.1 = 3.12
    // s; a ratio of 0.5 gives 2.12 s.
    return juce::jmax (0.0, preDelay * 0.001 + juce::jmax (bass, 1.0) * decay + 0.1);
}

juce::String LumoraAlgorithmicReverbNode::getDescription() const
{
    return "High-quality algorithmic reverb with FDN and Dattorro Plate engines";
}

// Accepts any id without looking it up in the graph and reports success each time; 0 means no
// input.
bool LumoraAlgorithmicReverbNode::setInputNodeId (NodeID id)
{
    inputNodeId.store (id);
    return true;
}
} // namespace LumoraNodes

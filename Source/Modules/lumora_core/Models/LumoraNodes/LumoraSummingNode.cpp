/*
 * Turns the gain, pan, mute and solo parameters of the inputs into atomic tables of linear
 * factors, and decides when pans are spread automatically. Preparation and addInput first cache
 * the parameter pointers, then set the table length, then compute the values;
 * updateParametersFromCache relies on that order, as it visits only cached inputs and writes only
 * entries below the length. The setters write parameters and leave the tables to the next update,
 * while loadState writes both. establishedPanCount ties these paths together: it holds the input
 * count for which the pans are settled, or zero when none are.
 */
#include "lumora_core/Models/LumoraNodes/LumoraSummingNode.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
const juce::String outputGainId ("outputGain");
const juce::String autoGainId ("autoGain");

// Saved-state names of the two node-wide values, which differ from their parameter ids; per-input
// values are saved under the parameter ids themselves. loadState skips a property it does not
// find, so renaming one silently drops that value from existing states.
const juce::Identifier outputGainDbProperty ("outputGainDb");
const juce::Identifier autoGainEnabledProperty ("autoGainEnabled");
const juce::Identifier storedInputCountProperty ("storedInputCount");

// The lowest gain is quiet but not silent: -60 dB becomes a factor of 0.001, since
// decibelsToLinear returns zero only from -100 dB down.
constexpr float minimumGainDb = -60.0f;
constexpr float maximumGainDb = 12.0f;
constexpr float panLimit = 100.0f;

/** The pans that keep a restored or placed pan are this close to their target. */
constexpr float panMatchTolerance = 1.0f;

using IdTable = std::array<juce::String, LumoraSummingNode::maxInputs>;

// Ids count from zero, "input0Gain" to "input15Gain", whereas the display names made in
// createLayout count from one.
IdTable makeIds (const char* suffix)
{
    IdTable ids;

    for (int i = 0; i < LumoraSummingNode::maxInputs; ++i)
        ids[(size_t) i] = "input" + juce::String (i) + suffix;

    return ids;
}

bool isValidIndex (int index) noexcept
{
    return index >= 0 && index < LumoraSummingNode::maxInputs;
}

// Needs a count of at least 2, as it divides by count - 1; callers treat a single input
// separately. Four inputs give -100, -33.3, 33.3 and 100. The pan parameter has a step of 1, so
// -33.3 may read back as -33, which panMatchTolerance still accepts.
float spreadPosition (int index, int count) noexcept
{
    return -100.0f + 200.0f * (float) index / (float) (count - 1);
}

bool within (float value, float target, float tolerance) noexcept
{
    return std::abs (value - target) <= tolerance;
}
} // namespace

// The table is built once, on first use, and the returned reference stays valid from then on.
// createLayout calls all four id functions during construction, so later calls on the audio thread
// find the strings ready and allocate nothing.
const juce::String& LumoraSummingNode::gainId (int index)
{
    static const IdTable ids = makeIds ("Gain");
    return ids[(size_t) juce::jlimit (0, maxInputs - 1, index)];
}

const juce::String& LumoraSummingNode::panId (int index)
{
    static const IdTable ids = makeIds ("Pan");
    return ids[(size_t) juce::jlimit (0, maxInputs - 1, index)];
}

const juce::String& LumoraSummingNode::muteId (int index)
{
    static const IdTable ids = makeIds ("Mute");
    return ids[(size_t) juce::jlimit (0, maxInputs - 1, index)];
}

const juce::String& LumoraSummingNode::soloId (int index)
{
    static const IdTable ids = makeIds ("Solo");
    return ids[(size_t) juce::jlimit (0, maxInputs - 1, index)];
}

// Only the side away from the pan is turned down. A pan of -50 gives p = -0.5, so left is min(1.5,
// 1) = 1 and right is min(0.5, 1) = 0.5; at 100 the left factor is 0.
std::pair<float, float> LumoraSummingNode::panFactors (float pan) noexcept
{
    const float p = juce::jlimit (-1.0f, 1.0f, pan / 100.0f);
    return { juce::jmin (1.0f - p, 1.0f), juce::jmin (1.0f + p, 1.0f) };
}

float LumoraSummingNode::decibelsToLinear (float gainDb) noexcept
{
    return gainDb > -100.0f ? std::pow (10.0f, 0.05f * gainDb) : 0.0f;
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraSummingNode::createLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    // Every float parameter defaults to 0, which is unity gain or centre pan, so a range passed
    // here must contain 0.
    auto addFloat = [&layout] (const juce::String& id, const juce::String& name, float low, float high, float step, const juce::String& unit)
    {
        layout.add (LumoraParameterAdapter::createFloatParameter (id, name, juce::NormalisableRange<float> (low, high, step), 0.0f, unit));
    };

    auto addSwitch = [&layout] (const juce::String& id, const juce::String& name)
    {
        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { id, 0 }, name, false));
    };

    addFloat (outputGainId, "Output Gain", minimumGainDb, maximumGainDb, 0.1f, "dB");
    addSwitch (autoGainId, "Auto Gain");

    for (int i = 0; i < maxInputs; ++i)
    {
        const auto prefix = "Input " + juce::String (i + 1) + " ";
        addFloat (gainId (i), prefix + "Gain", minimumGainDb, maximumGainDb, 0.1f, "dB");
        addFloat (panId (i), prefix + "Pan", -panLimit, panLimit, 1.0f, "%");
        addSwitch (muteId (i), prefix + "Mute");
        addSwitch (soloId (i), prefix + "Solo");
    }

    return layout;
}

LumoraSummingNode::LumoraSummingNode (unsigned int nodeIdToUse)
    : LumoraAudioNode (nodeIdToUse, "Summing", createLayout(), false)
{
    // The defaults are set before the listener is registered, so these writes do not reach it; the
    // first snapshot is therefore taken explicitly.
    initializeParametersToDefaults();
    updateCustomDataSnapshot();

    if (parameterAdapter == nullptr)
        return;

    auto& state = parameterAdapter->valueTreeState;
    // One listener serves all the parameters and refreshes only the custom data. The tables do not
    // follow from it; they wait for updateParametersFromCache.
    parameterListener = std::make_unique<ParameterListener> (*this);

    state.addParameterListener (outputGainId, parameterListener.get());
    state.addParameterListener (autoGainId, parameterListener.get());

    for (int i = 0; i < maxInputs; ++i)
        for (const auto* id : { &gainId (i), &panId (i), &muteId (i), &soloId (i) })
            state.addParameterListener (*id, parameterListener.get());

    parameterAdapter->registerBooleanParameter (autoGainId);

    for (int i = 0; i < maxInputs; ++i)
    {
        parameterAdapter->registerBooleanParameter (muteId (i));
        parameterAdapter->registerBooleanParameter (soloId (i));
    }
}

// The parameter state keeps raw listener pointers, so each registration made in the constructor
// has to be undone here before the listener is destroyed. A parameter added to one list must be
// added to the other.
LumoraSummingNode::~LumoraSummingNode()
{
    if (parameterListener != nullptr && parameterAdapter != nullptr)
    {
        auto& state = parameterAdapter->valueTreeState;
        state.removeParameterListener (outputGainId, parameterListener.get());
        state.removeParameterListener (autoGainId, parameterListener.get());

        for (int i = 0; i < maxInputs; ++i)
            for (const auto* id : { &gainId (i), &panId (i), &muteId (i), &soloId (i) })
                state.removeParameterListener (*id, parameterListener.get());
    }

    parameterListener.reset();
}

//==============================================================================
std::vector<lumora::graph::Node*> LumoraSummingNode::getInputList() const
{
    auto resolved = getResolvedInputNodePointers();
    return resolved.empty() ? addedInputs : resolved;
}

// With no inputs known the count is 16, so every input has cached parameters and a table entry
// before any connection exists. applyDefaultPanPositionsIfNeeded uses the list's own size instead,
// and so places nothing for an empty list.
int LumoraSummingNode::getTableCount() const
{
    const auto count = (int) getInputList().size();
    return count == 0 ? maxInputs : count;
}

float LumoraSummingNode::readFloat (const juce::AudioParameterFloat* parameter, const std::atomic<float>* raw, const juce::String& id) const noexcept
{
    if (parameter != nullptr)
    {
        // A non-finite value becomes the low end of the range, -60 dB for a gain or -100 for a
        // pan. A non-finite raw value, further down, falls through to the adapter instead.
        const auto& range = parameter->range;
        const float value = parameter->get();
        return std::isfinite (value) ? juce::jlimit (range.start, range.end, value) : range.start;
    }

    if (raw != nullptr)
    {
        const float value = raw->load (std::memory_order_relaxed);

        if (std::isfinite (value))
            return value;
    }

    return parameterAdapter != nullptr ? parameterAdapter->getParameterValue (id) : 0.0f;
}

bool LumoraSummingNode::readSwitch (const juce::String& id) const noexcept
{
    return parameterAdapter != nullptr && parameterAdapter->getParameterValue (id) > 0.5f;
}

// The index is not checked: callers must keep it below cacheLength.
float LumoraSummingNode::cachedPanAt (int index) const noexcept
{
    return cachedInputPans[(size_t) index].load (std::memory_order_relaxed);
}

void LumoraSummingNode::resizeTables (int count) noexcept
{
    const int length = juce::jlimit (0, tableCapacity, count);
    // Only entries from the old length upwards are filled, so growing from 2 to 4 resets entries 2
    // and 3 and leaves 0 and 1 playing unchanged. Shrinking touches no entry, but growing again
    // resets the ones that were cut off.
    const int previous = tableLength.load (std::memory_order_acquire);

    for (int i = previous; i < length; ++i)
    {
        linearGains[(size_t) i].store (1.0f, std::memory_order_relaxed);
        leftGains[(size_t) i].store (1.0f, std::memory_order_relaxed);
        rightGains[(size_t) i].store (1.0f, std::memory_order_relaxed);
        muted[(size_t) i].store (false, std::memory_order_relaxed);
        soloed[(size_t) i].store (false, std::memory_order_relaxed);
    }

    // Published last, with release order: a reader that sees the new length through the acquire
    // load also sees the filled entries.
    tableLength.store (length, std::memory_order_release);
}

//==============================================================================
float LumoraSummingNode::getInputLinearGain (int index) const noexcept
{
    return index >= 0 && index < getTableLength() ? linearGains[(size_t) index].load (std::memory_order_relaxed) : 1.0f;
}

// Each factor is a separate atomic, so a reader running alongside an update may combine a new left
// factor with an old right one, but never reads a half-written value.
float LumoraSummingNode::getInputLeftGain (int index) const noexcept
{
    return index >= 0 && index < getTableLength() ? leftGains[(size_t) index].load (std::memory_order_relaxed) : 1.0f;
}

float LumoraSummingNode::getInputRightGain (int index) const noexcept
{
    return index >= 0 && index < getTableLength() ? rightGains[(size_t) index].load (std::memory_order_relaxed) : 1.0f;
}

bool LumoraSummingNode::isInputMuted (int index) const noexcept
{
    return index >= 0 && index < getTableLength() && muted[(size_t) index].load (std::memory_order_relaxed);
}

bool LumoraSummingNode::isInputSoloed (int index) const noexcept
{
    return index >= 0 && index < getTableLength() && soloed[(size_t) index].load (std::memory_order_relaxed);
}

//==============================================================================
void LumoraSummingNode::initializeParameterCaching()
{
    // Looks up the float parameters by id once, so that the per-block update can use plain
    // pointers. The casts give null for a missing parameter or one of another type, and readFloat
    // then tries its next source.
    const int count = juce::jmin (getTableCount(), tableCapacity);
    auto* state = parameterAdapter != nullptr ? &parameterAdapter->valueTreeState : nullptr;

    for (int i = 0; i < count; ++i)
    {
        auto* gain = state != nullptr ? dynamic_cast<juce::AudioParameterFloat*> (state->getParameter (gainId (i))) : nullptr;
        auto* pan = state != nullptr ? dynamic_cast<juce::AudioParameterFloat*> (state->getParameter (panId (i))) : nullptr;
        const auto* gainRaw = state != nullptr ? state->getRawParameterValue (gainId (i)) : nullptr;
        const auto* panRaw = state != nullptr ? state->getRawParameterValue (panId (i)) : nullptr;

        inputGainParameters[(size_t) i].store (gain, std::memory_order_relaxed);
        inputPanParameters[(size_t) i].store (pan, std::memory_order_relaxed);
        inputGainRawValues[(size_t) i].store (gainRaw, std::memory_order_relaxed);
        inputPanRawValues[(size_t) i].store (panRaw, std::memory_order_relaxed);
        // Seeds the cached pan from the parameter, because addInput and
        // applyDefaultPanPositionsIfNeeded judge the placement by this cache and not by the
        // parameters.
        cachedInputPans[(size_t) i].store (readFloat (pan, panRaw, panId (i)), std::memory_order_relaxed);
    }

    // The release store makes the pointers written above visible to an update that loads this
    // length with acquire order.
    cacheLength.store (count, std::memory_order_release);
}

void LumoraSummingNode::updateParametersFromCache() noexcept
{
    const float outputDb = readFloat (outputGainParameter.load (std::memory_order_acquire),
                                      outputGainRawValue.load (std::memory_order_acquire), outputGainId);
    outputGainLinear.store (decibelsToLinear (outputDb), std::memory_order_release);
    autoGainOn.store (readSwitch (autoGainId), std::memory_order_release);

    const int count = cacheLength.load (std::memory_order_acquire);
    const int length = tableLength.load (std::memory_order_acquire);
    const bool panEstablished = establishedPanCount.load (std::memory_order_acquire) != 0;
    // Collected locally and stored once after the loop, so a reader never sees the flag drop to
    // false while the inputs are being scanned.
    bool solo = false;

    for (int i = 0; i < count; ++i)
    {
        const auto index = (size_t) i;
        const float gainDb = readFloat (inputGainParameters[index].load (std::memory_order_relaxed),
                                        inputGainRawValues[index].load (std::memory_order_relaxed), gainId (i));
        float pan = readFloat (inputPanParameters[index].load (std::memory_order_relaxed),
                               inputPanRawValues[index].load (std::memory_order_relaxed), panId (i));

        // A pan parameter at exactly centre while the pans are established keeps
        // the pan the tables last applied.
        const float cachedPan = cachedPanAt (i);

        // A cached pan of 50 outlasts a parameter reading 0, but a reading of 1 replaces it.
        // initializeParameterCaching reseeds the cache, after which a centred parameter counts as
        // centre.
        if (panEstablished && std::abs (pan) < 0.001f && std::abs (cachedPan) > 0.01f)
            pan = cachedPan;

        cachedInputPans[index].store (pan, std::memory_order_relaxed);

        const bool isSoloed = readSwitch (soloId (i));
        solo = solo || isSoloed;

        // The cache and the tables get their lengths in separate steps, so the cache can be longer
        // for a while. An input beyond the table length still counts towards the solo flag, but
        // its entries are left alone until they are published.
        if (i < length)
        {
            const auto [left, right] = panFactors (pan);
            linearGains[index].store (decibelsToLinear (gainDb), std::memory_order_relaxed);
            leftGains[index].store (left, std::memory_order_relaxed);
            rightGains[index].store (right, std::memory_order_relaxed);
            muted[index].store (readSwitch (muteId (i)), std::memory_order_relaxed);
            soloed[index].store (isSoloed, std::memory_order_relaxed);
        }
    }

    anySoloActive.store (solo, std::memory_order_release);
}

// Works from the cached pans, so initializeParameterCaching has to run first. Returning early when
// the count matches is what protects pans that were set or restored for this number of inputs.
void LumoraSummingNode::applyDefaultPanPositionsIfNeeded()
{
    const int count = (int) getInputList().size();

    if (count == 0 || establishedPanCount.load() == (unsigned int) count)
        return;

    const int cached = cacheLength.load (std::memory_order_acquire);

    // The cache holds at most 16 inputs, so a longer list gets no placement; its count is still
    // recorded at the end.
    if (cached >= count)
    {
        if (count == 1)
        {
            if (within (cachedPanAt (0), -100.0f, panMatchTolerance))
                setInputPan (0, 0.0f);
        }
        else
        {
            // Centred pans count as untouched only while nothing is established; later they are
            // taken as chosen. Two fresh inputs at 0 and 0 go to -100 and 100. If a third arrives
            // at a preparation with two established, the pans -100, 100 and 0 match neither test
            // and stay.
            bool allCentred = establishedPanCount.load() == 0;
            bool atSpread = true;

            for (int i = 0; i < count; ++i)
            {
                allCentred = allCentred && within (cachedPanAt (i), 0.0f, panMatchTolerance);
                atSpread = atSpread && within (cachedPanAt (i), spreadPosition (i, count), panMatchTolerance);
            }

            if (atSpread || allCentred)
                for (int i = 0; i < juce::jmin (count, maxInputs); ++i)
                    setInputPan (i, spreadPosition (i, count));
        }
    }

    // Has to follow the setInputPan calls, which store the number of added inputs. That number is
    // 0 when the inputs come only from the graph, so the count used here must be written last.
    establishedPanCount.store ((unsigned int) count, std::memory_order_release);
}

// Runs from the constructor, the setters, the parameter listener, preparation and loadState. The
// "activeInputs" value counts inputs given to addInput and not those resolved by the graph.
void LumoraSummingNode::updateCustomDataSnapshot()
{
    auto data = getCustomDataCopy();
    const bool autoGain = readSwitch (autoGainId);
    // Read through the adapter, as the cached output gain pointers are null until
    // prepareProcessing has run.
    const float outputDb = parameterAdapter != nullptr ? parameterAdapter->getParameterValue (outputGainId) : 0.0f;

    data->setProperty ("schemaVersion", 1);
    data->setProperty ("category", "Analysis/Utility");
    data->setProperty ("mixingMode", "Summing");
    data->setProperty ("maxInputs", maxInputs);
    data->setProperty ("activeInputs", getNumAddedInputs());
    data->setProperty ("autoGainEnabled", autoGain);
    data->setProperty ("outputGainDb", (double) outputDb);
    data->setProperty ("supportsSolo", true);
    data->setProperty ("supportsMute", true);

    setCustomData (juce::var (data.get()));
}

//==============================================================================
void LumoraSummingNode::setInputGain (int index, float gainDb)
{
    // The setters refuse a bad index instead of relying on the id functions, which clamp: index 20
    // would otherwise change input 15.
    if (! isValidIndex (index) || parameterAdapter == nullptr)
        return;

    parameterAdapter->setParameterValue (gainId (index), gainDb);
    updateCustomDataSnapshot();
}

void LumoraSummingNode::setInputPan (int index, float pan)
{
    if (! isValidIndex (index) || parameterAdapter == nullptr)
        return;

    parameterAdapter->setParameterValue (panId (index), juce::jlimit (-panLimit, panLimit, pan));
    // For a node fed through addInput this equals the count that applyDefaultPanPositionsIfNeeded
    // compares, so the next preparation leaves the chosen pan in place.
    establishedPanCount.store ((unsigned int) addedInputs.size(), std::memory_order_release);
    updateCustomDataSnapshot();
}

void LumoraSummingNode::setInputMute (int index, bool shouldBeMuted)
{
    if (! isValidIndex (index) || parameterAdapter == nullptr)
        return;

    parameterAdapter->setParameterValue (muteId (index), shouldBeMuted ? 1.0f : 0.0f);
    updateCustomDataSnapshot();
}

void LumoraSummingNode::setInputSolo (int index, bool shouldBeSoloed)
{
    if (! isValidIndex (index) || parameterAdapter == nullptr)
        return;

    parameterAdapter->setParameterValue (soloId (index), shouldBeSoloed ? 1.0f : 0.0f);
    updateCustomDataSnapshot();
}

// Keeps the raw pointer without owning it or checking it. A null entry still takes up an input
// position, and the same node added twice takes two.
void LumoraSummingNode::addInput (lumora::graph::Node* node)
{
    const bool wasPrepared = isProcessingPrepared();
    const auto previous = addedInputs.size();
    // Must be worked out before the list grows, since the cached pans are compared with the spread
    // for the previous count. It starts out true only if the pans were established for exactly
    // that count.
    bool spreadIntact = previous >= 1 && previous == (size_t) establishedPanCount.load();

    if (spreadIntact)
    {
        const int cached = cacheLength.load (std::memory_order_acquire);

        if (previous == 1)
            spreadIntact = cached == 0 || within (cachedPanAt (0), -100.0f, panMatchTolerance);
        else
            for (int i = 0; i < juce::jmin ((int) previous, cached); ++i)
                spreadIntact = spreadIntact && within (cachedPanAt (i), spreadPosition (i, (int) previous), panMatchTolerance);
    }

    addedInputs.push_back (node);
    addedInputCount.store ((int) addedInputs.size(), std::memory_order_release);

    // The order matters: the parameters are cached, the tables grow with neutral entries, and only
    // then are real values computed for the new input. From the 17th input on the list still
    // grows, but the tables stay at 16.
    initializeParameterCaching();
    resizeTables ((int) addedInputs.size());
    updateParametersFromCache();

    // Before the first preparation the established count is left as it is, and prepareProcessing
    // decides about the pans.
    if (wasPrepared)
    {
        if (spreadIntact)
        {
            // Zero gets past the early return in applyDefaultPanPositionsIfNeeded, so the pans are
            // examined again. In the other branch they are accepted as they stand for the new
            // count.
            establishedPanCount.store (0, std::memory_order_release);
            applyDefaultPanPositionsIfNeeded();
        }
        else
        {
            establishedPanCount.store ((unsigned int) addedInputs.size(), std::memory_order_release);
        }
    }

    updateCustomDataSnapshot();
}

//==============================================================================
void LumoraSummingNode::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    // Starting at 2 leaves room for the left and right pan factors even when every input is mono.
    // Inputs with 1 and 6 channels give 6.
    int widest = 2;

    for (auto* input : getInputList())
        if (input != nullptr)
            widest = juce::jmax (widest, input->getNodeProperties().numberOfChannels);

    channelCount = widest;
    rebuildCachedInputNodes();
    performCommonPreparation (info.sampleRate, info.blockSize);
}

bool LumoraSummingNode::prepareProcessing (double, int)
{
    auto* state = parameterAdapter != nullptr ? &parameterAdapter->valueTreeState : nullptr;
    // Null until the first preparation, during which time readFloat gets the output gain from the
    // adapter. Release order pairs with the acquire loads in updateParametersFromCache.
    outputGainParameter.store (state != nullptr ? dynamic_cast<juce::AudioParameterFloat*> (state->getParameter (outputGainId)) : nullptr,
                               std::memory_order_release);
    outputGainRawValue.store (state != nullptr ? state->getRawParameterValue (outputGainId) : nullptr, std::memory_order_release);

    initializeParameterCaching();
    resizeTables (getTableCount());

    // Comes after caching, which supplies the pans it examines, and before the update, so that a
    // new spread reaches the tables within this call.
    applyDefaultPanPositionsIfNeeded();
    updateParametersFromCache();
    updateCustomDataSnapshot();
    return true;
}

//==============================================================================
juce::ValueTree LumoraSummingNode::saveState() const
{
    auto tree = LumoraAudioNode::saveState();

    if (parameterAdapter == nullptr)
        return tree;

    tree.setProperty (outputGainDbProperty, (double) parameterAdapter->getParameterValue (outputGainId), nullptr);
    tree.setProperty (autoGainEnabledProperty, readSwitch (autoGainId), nullptr);

    // Counts only inputs given to addInput. With none added it is 0 and no per-input property is
    // written here.
    const int stored = juce::jmin ((int) addedInputs.size(), maxInputs);
    tree.setProperty (storedInputCountProperty, stored, nullptr);

    for (int i = 0; i < stored; ++i)
    {
        tree.setProperty (juce::Identifier (gainId (i)), (double) parameterAdapter->getParameterValue (gainId (i)), nullptr);
        tree.setProperty (juce::Identifier (panId (i)), (double) parameterAdapter->getParameterValue (panId (i)), nullptr);
        tree.setProperty (juce::Identifier (muteId (i)), readSwitch (muteId (i)), nullptr);
        tree.setProperty (juce::Identifier (soloId (i)), readSwitch (soloId (i)), nullptr);
    }

    return tree;
}

bool LumoraSummingNode::loadState (const juce::ValueTree& tree)
{
    // If the base class rejects the tree, nothing below runs and the parameters handled here are
    // left alone.
    if (! LumoraAudioNode::loadState (tree))
        return false;

    if (parameterAdapter == nullptr)
        return true;

    if (tree.hasProperty (outputGainDbProperty))
        parameterAdapter->setParameterValue (outputGainId, (float) (double) tree.getProperty (outputGainDbProperty));

    if (tree.hasProperty (autoGainEnabledProperty))
        parameterAdapter->setParameterValue (autoGainId, (bool) tree.getProperty (autoGainEnabledProperty) ? 1.0f : 0.0f);

    // A tree without the property falls back to the number of added inputs, and the limit keeps a
    // damaged count within the 16 parameter sets.
    const int loadedCount = juce::jlimit (0, maxInputs, (int) tree.getProperty (storedInputCountProperty, (int) addedInputs.size()));
    bool anyPan = false;

    for (int i = 0; i < loadedCount; ++i)
    {
        const juce::Identifier gain (gainId (i)), pan (panId (i)), mute (muteId (i)), solo (soloId (i));

        if (tree.hasProperty (gain))
            parameterAdapter->setParameterValue (gainId (i), (float) (double) tree.getProperty (gain));

        if (tree.hasProperty (pan))
        {
            parameterAdapter->setParameterValue (panId (i), (float) (double) tree.getProperty (pan));
            anyPan = true;
        }

        if (tree.hasProperty (mute))
            parameterAdapter->setParameterValue (muteId (i), (bool) tree.getProperty (mute) ? 1.0f : 0.0f);

        if (tree.hasProperty (solo))
            parameterAdapter->setParameterValue (soloId (i), (bool) tree.getProperty (solo) ? 1.0f : 0.0f);
    }

    // Writes the tables directly. Going through updateParametersFromCache could hold on to an old
    // cached pan wherever the restored one is 0.
    outputGainLinear.store (decibelsToLinear (parameterAdapter->getParameterValue (outputGainId)), std::memory_order_release);
    autoGainOn.store (readSwitch (autoGainId), std::memory_order_release);

    // Only inputs that already have table entries are refreshed. Loading four inputs into a new
    // node with empty tables sets the parameters and refreshes none; preparation fills the tables
    // later.
    const int refreshed = juce::jmin (getTableLength(), loadedCount);
    const int cached = cacheLength.load (std::memory_order_acquire);
    bool solo = false;

    for (int i = 0; i < refreshed; ++i)
    {
        const auto index = (size_t) i;
        const float pan = parameterAdapter->getParameterValue (panId (i));
        const auto [left, right] = panFactors (pan);
        const bool isSoloed = readSwitch (soloId (i));

        linearGains[index].store (decibelsToLinear (parameterAdapter->getParameterValue (gainId (i))), std::memory_order_relaxed);
        leftGains[index].store (left, std::memory_order_relaxed);
        rightGains[index].store (right, std::memory_order_relaxed);
        muted[index].store (readSwitch (muteId (i)), std::memory_order_relaxed);
        soloed[index].store (isSoloed, std::memory_order_relaxed);

        // The cache has to follow as well, or the next update could bring back the pan from before
        // the load.
        if (i < cached)
            cachedInputPans[index].store (pan, std::memory_order_relaxed);

        solo = solo || isSoloed;
    }

    anySoloActive.store (solo, std::memory_order_release);
    updateCustomDataSnapshot();
    // Restored pans count as settled for the loaded number of inputs: two pans saved at centre
    // stay there when two inputs are prepared. Without any saved pan, zero leaves the next
    // preparation free to spread them.
    establishedPanCount.store (anyPan ? (unsigned int) loadedCount : 0u, std::memory_order_release);
    return true;
}
} // namespace LumoraNodes

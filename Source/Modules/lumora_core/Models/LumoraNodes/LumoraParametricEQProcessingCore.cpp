/*
 * Connects the equaliser's parameters, bypass state and audio blocks to the node currently held in
 * activeNode, which may be null. Parameter changes from the setters, from replay and from
 * migration all pass through setParameterImpl, which informs the base class first and then picks
 * the matching band setter of the node. Audio takes a separate path: a block is cleaned, admitted
 * and filtered in place, or left as it is when the core is bypassed, unprepared or without a node.
 * Each method loads the node pointer once and works with that copy, so a null test holds for the
 * rest of the call.
 */
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQProcessingCore.h"
#include "lumora_core/dsp/NonFiniteSamples.h"

#include <cmath>

namespace
{
using Node = LumoraNodes::LumoraParametricEQNode;
using Factory = LumoraNodes::ParametricEQParameterFactory;

/** The band setters in the order ids are matched. */
constexpr std::array<const char*, 8> dispatchStems { "freq", "gain", "q", "enable", "mute", "solo", "type", "slope" };

/** The replay order of a band's parameters. */
constexpr std::array<const char*, 8> replayStems { "freq", "gain", "q", "enable", "type", "slope", "mute", "solo" };

juce::String bandId (const char* stem, int bandNumber)
{
    // Takes the one-based band number, unlike ParameterStringUtils::getBandParameterId, which
    // takes the zero-based index. Band index 2 is therefore bandId ("freq", 3), "freq3".
    return juce::String (stem) + juce::String (bandNumber);
}

juce::String olderKey (int bandNumber, const char* suffix)
{
    return "band" + juce::String (bandNumber) + suffix;
}
} // namespace

LumoraParametricEQProcessingCore::LumoraParametricEQProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<Node> (nodeIdToUse, Factory::createParameterLayout())
{
}

LumoraParametricEQProcessingCore::~LumoraParametricEQProcessingCore()
{
    // Called from this destructor because the overrides of this class are still in place here;
    // once the base destructor runs, virtual calls no longer reach them.
    beginDestruction();
}

//==============================================================================
void LumoraParametricEQProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    // Cleaned first: no NaN or infinity of the input reaches any state or leaves the core.
    LumoraDSP::Samples::zeroNonFinite (block);

    // A local object, so the admission lasts until the function returns and covers the node call
    // at the end. The node pointer is loaded only after admission.
    ScopedProcessAdmission admission (*this);

    if (! admission.isAdmitted())
        return;

    auto* node = activeNode.load (std::memory_order_acquire);

    if (! isPrepared() || node == nullptr || block.getNumSamples() == 0)
        return;

    // Processing is in place, so returning early passes the cleaned input on as the output.
    if (isBypassed())
        return;

    // With 40 channels the node gets the first 32, and channels 33 to 40 pass through unfiltered.
    const int channels = std::min ((int) block.getNumChannels(), maxWrappedChannels);

    if (channels == 0)
        return;

    // The node filters the block's own memory; a view holds only the channel
    // pointers (a juce::AudioBuffer of 32 channels would allocate its table).
    node->processAudioBlock (block.getSubsetChannelBlock (0, (size_t) channels));
}

void LumoraParametricEQProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    // Runs before the checks below, so the base class receives the value even when no node is
    // attached or the value is not finite.
    LumoraProcessingCore::setParameterImpl (parameterId, value);

    auto* node = activeNode.load (std::memory_order_acquire);

    // A value that is not finite would reach the band glides and coefficients.
    if (node == nullptr || ! std::isfinite (value))
        return;

    // Searches by building each candidate id and comparing the whole text: "freq3" matches at
    // number 3 and calls setBandFrequency with index 2. Ids outside the bands, such as
    // "outputGain", match nothing and end here without a node call.
    for (int number = 1; number <= Node::numBands; ++number)
    {
        for (const auto* stem : dispatchStems)
        {
            if (parameterId != bandId (stem, number))
                continue;

            const int band = number - 1;
            const juce::String s (stem);

            // A stem needs both an entry in dispatchStems and a branch here. Switches count as on
            // above 0.5, while type and slope drop the fraction, so 4.0 selects index 4.
            if (s == "freq")        node->setBandFrequency (band, value);
            else if (s == "gain")   node->setBandGain (band, value);
            else if (s == "q")      node->setBandQ (band, value);
            else if (s == "enable") node->setBandEnabled (band, value > 0.5f);
            else if (s == "mute")   node->setBandMuted (band, value > 0.5f);
            else if (s == "solo")   node->setBandSoloed (band, value > 0.5f);
            else if (s == "type")   node->setBandType (band, (Node::FilterType) (int) value);
            else if (s == "slope")  node->setBandSlope (band, (int) value);

            return;
        }
    }
}

float LumoraParametricEQProcessingCore::getParameter (const juce::String& parameterId) const
{
    auto* adapter = getParameterAdapter();

    if (adapter == nullptr)
        return 0.0f;

    const float value = adapter->getParameterValue (parameterId);
    // An unknown id reads as 0, which callers can't tell apart from a parameter whose value really
    // is 0.
    return value == LumoraNodes::LumoraParameterAdapter::unknownParameterValue ? 0.0f : value;
}

void LumoraParametricEQProcessingCore::setBypassed (bool shouldBeBypassed)
{
    // Stored before the node is looked up, so the core's own flag is set even with no node
    // attached.
    bypassed.store (shouldBeBypassed, std::memory_order_release);

    auto* node = activeNode.load (std::memory_order_acquire);

    if (node == nullptr)
        return;

    const bool previous = node->applyBypassImmediately (shouldBeBypassed);
    node->syncProcessingCoreBypass();

    // Notifies only when the state returned by applyBypassImmediately differs from the requested
    // one, so repeating a request causes no second notification.
    if (previous != shouldBeBypassed)
        node->onBypassChanged (shouldBeBypassed);
}

void LumoraParametricEQProcessingCore::replayParametersToNode()
{
    if (activeNode.load (std::memory_order_acquire) == nullptr)
        return;

    auto* adapter = getParameterAdapter();

    for (int number = 1; number <= Node::numBands; ++number)
    {
        for (const auto* stem : replayStems)
        {
            const auto id = bandId (stem, number);
            const float value = adapter != nullptr ? adapter->getParameterValue (id) : 0.0f;

            // Goes through the ordinary parameter path, so replayed values get the same id
            // matching and conversions as live changes.
            if (std::isfinite (value))
                setParameterImpl (id, value);
        }
    }
}

void LumoraParametricEQProcessingCore::migrateLoadedState (const juce::ValueTree& state)
{
    // A missing property would read as 0, a plausible value, so each use is preceded by a
    // hasProperty test.
    const auto read = [&] (const juce::String& key) { return (float) (double) state.getProperty (key); };

    for (int number = 1; number <= Node::numBands; ++number)
    {
        const int band = number - 1;

        // The current key wins over both older spellings, and "_frequency" wins over "_freq". For
        // number 3, "band3_frequency" goes to band index 2 and ends up as "freq3".
        if (! state.hasProperty (bandId ("freq", number)))
        {
            if (state.hasProperty (olderKey (number, "_frequency")))
                setFrequency (band, read (olderKey (number, "_frequency")));
            else if (state.hasProperty (olderKey (number, "_freq")))
                setFrequency (band, read (olderKey (number, "_freq")));
        }

        if (state.hasProperty (olderKey (number, "_gain")) && ! state.hasProperty (bandId ("gain", number)))
            setGain (band, read (olderKey (number, "_gain")));

        if (state.hasProperty (olderKey (number, "_q")) && ! state.hasProperty (bandId ("q", number)))
            setQ (band, read (olderKey (number, "_q")));

        if (state.hasProperty (olderKey (number, "_enabled")) && ! state.hasProperty (bandId ("enable", number)))
            setEnabled (band, (bool) state.getProperty (olderKey (number, "_enabled")));

        const std::array<std::pair<const char*, const char*>, 4> pairs { { { "_type", "type" },
                                                                           { "_slope", "slope" },
                                                                           { "_muted", "mute" },
                                                                           { "_soloed", "solo" } } };

        for (const auto& [suffix, stem] : pairs)
        {
            if (! state.hasProperty (olderKey (number, suffix)) || state.hasProperty (bandId (stem, number)))
                continue;

            // These values skip the limiting setters, so the finite check those setters make is
            // done here.
            const float value = read (olderKey (number, suffix));

            if (std::isfinite (value))
                setParameterImpl (bandId (stem, number), value);
        }
    }
}

//==============================================================================
void LumoraParametricEQProcessingCore::setFrequency (int band, float value)
{
    if (band < 0 || band >= Node::numBands)
        return;

    // Limiting first turns an infinity into the nearest bound, so positive infinity becomes 20000.
    // NaN passes through jlimit unchanged and is what the check below rejects.
    const float clamped = juce::jlimit (Factory::minFrequency, Factory::maxFrequency, value);

    if (std::isfinite (clamped))
        setParameterImpl (bandId ("freq", band + 1), clamped);
}

void LumoraParametricEQProcessingCore::setGain (int band, float value)
{
    if (band < 0 || band >= Node::numBands)
        return;

    const float clamped = juce::jlimit (Factory::minGainDb, Factory::maxGainDb, value);

    if (std::isfinite (clamped))
        setParameterImpl (bandId ("gain", band + 1), clamped);
}

void LumoraParametricEQProcessingCore::setQ (int band, float value)
{
    if (band < 0 || band >= Node::numBands)
        return;

    const float clamped = juce::jlimit (Factory::minQ, Factory::maxQ, value);

    if (std::isfinite (clamped))
        setParameterImpl (bandId ("q", band + 1), clamped);
}

void LumoraParametricEQProcessingCore::setEnabled (int band, bool on)
{
    if (band < 0 || band >= Node::numBands)
        return;

    // The two values lie on either side of the 0.5 threshold in setParameterImpl.
    setParameterImpl (bandId ("enable", band + 1), on ? 1.0f : 0.0f);
}

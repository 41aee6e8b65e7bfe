/*
 * Plays a clip's source audio through one graph node: each block is copied from the source node,
 * faded, scaled by the normalisation gain, passed through EQ matching and stored for spectrum
 * display. Parameters reach the processing code through a cache table, reloaded in full on
 * preparation and compared block by block while running, which feeds atomics that the processing
 * reads. Channel-dependent state is rebuilt inside a scope that first waits for running blocks to
 * leave. State loading, loudness updates and offline preparation write the same atomics and the
 * same matcher, so each has to keep caches, flags and parameters in step.
 */
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"

#include "lumora_core/Models/INodeGraphServices.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNodeInternals.h"
#include "lumora_core/Models/LumoraNodes/ZeroCopyFallbackLogger.h"
#include "lumora_core/Models/RenderPipelineFinalizer.h"
#include "lumora_core/dsp/FadeCurveLUT.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_core/utils/SafeAudioIngestor.h"
#include "lumora_core/utils/ValueTreeStorage.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace LumoraNodes
{
using namespace input_node_detail;

//==============================================================================
juce::AudioProcessorValueTreeState::ParameterLayout LumoraInputNode::createLayout()
{
    // The ranges and defaults given here are repeated by hand in the constructor's cache table, so
    // a change has to be made in both places. The two curve parameters have a step of 1 and can
    // therefore hold only the whole numbers 0 to 7.
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (LumoraParameterAdapter::createFloatParameter ("playbackSpeed", "Playback Speed", 0.25f, 4.0f, 1.0f, "x"));
    layout.add (LumoraParameterAdapter::createFloatParameter ("fadeInTime", "Fade In Time", 0.0f, 10000.0f, 0.0f, "ms"));
    layout.add (LumoraParameterAdapter::createFloatParameter ("fadeInCurve", "Fade In Curve", juce::NormalisableRange<float> (0.0f, 7.0f, 1.0f, 1.0f), 0.0f, {}));
    layout.add (LumoraParameterAdapter::createFloatParameter ("fadeOutTime", "Fade Out Time", 0.0f, 10000.0f, 0.0f, "ms"));
    layout.add (LumoraParameterAdapter::createFloatParameter ("fadeOutCurve", "Fade Out Curve", juce::NormalisableRange<float> (0.0f, 7.0f, 1.0f, 1.0f), 0.0f, {}));
    layout.add (LumoraParameterAdapter::createFloatParameter ("normalizationType", "Normalization Type", 0.0f, 3.0f, 0.0f, {}));
    layout.add (LumoraParameterAdapter::createFloatParameter ("normalizationTarget", "Normalization Target", -60.0f, 0.0f, -14.0f, "dB"));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "eqMatchEnabled", 0 }, "EQ Match Enabled", false));
    layout.add (LumoraParameterAdapter::createFloatParameter ("eqMatchStrength", "EQ Match Strength", 0.0f, 1.0f, 1.0f, {}));
    return layout;
}

LumoraInputNode::LumoraInputNode (unsigned int nodeIdToUse)
    : LumoraInputNode (nodeIdToUse, std::make_unique<LumoraAudio::EQMatcher>())
{
}

// A null matcher is replaced by a default one, so eqMatcher holds an object either way and the
// other methods use it without a check.
LumoraInputNode::LumoraInputNode (unsigned int nodeIdToUse, std::unique_ptr<LumoraAudio::EQMatcher> matcher)
    : LumoraAudioNode (nodeIdToUse, "Input", createLayout(), false),
      eqMatcher (matcher != nullptr ? std::move (matcher) : std::make_unique<LumoraAudio::EQMatcher>())
{
    prepareStorage (2, 8192);

    // These starting values let the active settings be derived sensibly even when a parameter
    // cannot be found. The normalised numbers are the layout defaults mapped to 0..1: speed 1.0
    // gives (1.0 - 0.25) / 3.75 = 0.2.
    caches[speedCache].range = { 0.25f, 4.0f };
    caches[speedCache].normalised = 0.2f;
    caches[fadeInTimeCache].range = { 0.0f, 10000.0f };
    caches[fadeInCurveCache].range = { 0.0f, 7.0f };
    caches[fadeOutTimeCache].range = { 0.0f, 10000.0f };
    caches[fadeOutCurveCache].range = { 0.0f, 7.0f };
    caches[normTypeCache].range = { 0.0f, 3.0f };
    caches[normTargetCache].range = { -60.0f, 0.0f };
    // The default of -14 dB in the range -60..0 gives (-14 + 60) / 60 = 0.7667.
    caches[normTargetCache].normalised = 0.76666665f;
    caches[eqStrengthCache].normalised = 1.0f;

    if (auto* adapter = getParameterAdapter())
        adapter->registeredParameterIds.insert ("playbackSpeed");

    fadeListener = std::make_unique<FadeParameterListener> (*this);
    eqMatchListener = std::make_unique<EQMatchParameterListener> (*this);

    if (auto* state = parameterState())
    {
        for (const auto* id : fadeParameterIds)
            state->addParameterListener (id, fadeListener.get());

        // Adding i to fadeInTimeCache only works while the four fade caches are consecutive and in
        // the same order as fadeParameterIds. Reordering either one would attach a range to the
        // wrong parameter.
        for (int i = 0; i < 4; ++i)
            if (auto* fp = dynamic_cast<juce::AudioParameterFloat*> (state->getParameter (fadeParameterIds[i])))
                caches[(size_t) (fadeInTimeCache + i)].range = fp->range;

        state->addParameterListener ("eqMatchStrength", eqMatchListener.get());
    }

    callbackTimer = std::make_unique<CallbackTimer> (*this);
}

// Tears down in a fixed order: stop the timer, unregister the listeners, delete them, drop the
// speed callback, and only then delete the timer and invalidate weak references to this node.
LumoraInputNode::~LumoraInputNode()
{
    // JUCE runs timer callbacks on the message thread, so from another thread the stop is handed
    // over there and waited for. Without a message manager the timer is stopped directly.
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && ! mm->isThisTheMessageThread() && callbackTimer != nullptr)
    {
        auto* timer = callbackTimer.get();
        MessageThreadInvoker::invokeBlocking ([timer] { timer->stopTimer(); }, 1000, "LumoraInputNode::~LumoraInputNode timer stop");
    }
    else if (callbackTimer != nullptr)
    {
        callbackTimer->stopTimer();
    }

    // The parameter state keeps plain pointers to its listeners, so they have to be removed from
    // it before the objects are deleted below.
    if (auto* state = parameterState())
    {
        for (const auto* id : fadeParameterIds)
            state->removeParameterListener (id, fadeListener.get());

        state->removeParameterListener ("eqMatchStrength", eqMatchListener.get());
    }

    fadeListener.reset();
    eqMatchListener.reset();

    speedCallbackPending.store (false, std::memory_order_release);
    playbackSpeedCallback.exchange (nullptr);
    callbackTimer.reset();
    // From here on a queued lambda that holds a WeakReference to this node gets null from it, as
    // the one in scheduleTopologyNotification() expects.
    masterReference.clear();
}

// Returns null when the node has no parameter adapter; callers have to test for that.
juce::AudioProcessorValueTreeState* LumoraInputNode::parameterState() const noexcept
{
    auto* adapter = getParameterAdapter();
    return adapter != nullptr ? &adapter->valueTreeState : nullptr;
}

juce::RangedAudioParameter* LumoraInputNode::findParameter (const juce::String& id) const
{
    auto* state = parameterState();
    return state != nullptr ? state->getParameter (id) : nullptr;
}

// Takes the value in the parameter's own units and converts it, because setValueNotifyingHost()
// expects 0..1. An unknown id is ignored without any report.
void LumoraInputNode::setParameterHostNotifying (const juce::String& id, float plainValue)
{
    if (auto* parameter = findParameter (id))
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
}

juce::String LumoraInputNode::getDescription() const
{
    return "Lumora Input Node (ID: " + juce::String (getNodeId()) + ")";
}

// Type and target come from the stored struct, but the measured levels are overwritten from the
// atomics, since setSourceLoudness() updates only those.
LumoraInputNode::NormalizationSettings LumoraInputNode::getNormalizationSettings() const
{
    auto settings = normalizationSettings;
    settings.sourcePeak = sourcePeak.load (std::memory_order_acquire);
    settings.sourceRMS = sourceRMS.load (std::memory_order_acquire);
    settings.sourceLUFS = sourceLUFS.load (std::memory_order_acquire);
    return settings;
}

//==============================================================================
void LumoraInputNode::refreshParameterCachesFromAPVTS()
{
    // Reloads the whole cache table in three passes: raw value pointers and ranges, then
    // normalised values, then the active settings derived from them. pollParameters() later
    // compares against these normalised values, so it stays quiet until a parameter really moves.
    // Without a state or adapter everything keeps its former value.
    auto* state = parameterState();
    auto* adapter = getParameterAdapter();

    if (state == nullptr || adapter == nullptr)
        return;

    for (size_t i = 0; i < numCaches; ++i)
        caches[i].raw = state->getRawParameterValue (cacheParameterIds[i]);

    // The two EQ entries are left out: the switch is a bool parameter and the strength already
    // runs from 0 to 1, so their raw values are used directly as normalised ones.
    for (size_t i = 0; i < numCaches; ++i)
        if (i != eqEnabledCache && i != eqStrengthCache)
            if (auto* fp = dynamic_cast<juce::AudioParameterFloat*> (state->getParameter (cacheParameterIds[i])))
                caches[i].range = fp->range;

    auto& speed = caches[speedCache];
    if (speed.raw != nullptr)
    {
        const auto plain = adapter->getParameterValue ("playbackSpeed");
        speed.normalised = sanitiseUnit (speed.range.convertTo0to1 (speed.range.snapToLegalValue (plain)));
    }

    for (const auto index : { fadeInTimeCache, fadeOutTimeCache })
    {
        auto& cache = caches[(size_t) index];
        if (cache.raw != nullptr)
        {
            const auto v = cache.raw->load (std::memory_order_relaxed);
            // A time that is not finite is ignored and the last good value stays, whereas a curve
            // that is not finite falls back to curve 0 further down.
            if (std::isfinite (v))
                cache.normalised = sanitiseUnit (cache.range.convertTo0to1 (juce::jlimit (cache.range.start, cache.range.end, v)));
        }
    }

    for (const auto index : { fadeInCurveCache, fadeOutCurveCache })
    {
        auto& cache = caches[(size_t) index];
        if (cache.raw != nullptr)
        {
            const auto v = cache.raw->load (std::memory_order_relaxed);
            cache.normalised = sanitiseUnit (cache.range.convertTo0to1 (juce::jlimit (cache.range.start, cache.range.end, std::isfinite (v) ? v : 0.0f)));
        }
    }

    auto& type = caches[normTypeCache];
    if (type.raw != nullptr)
    {
        if (auto* fp = dynamic_cast<juce::AudioParameterFloat*> (state->getParameter ("normalizationType")))
        {
            const auto plain = fp->get();
            // The type is a whole number kept in a float parameter, so it is rounded first. A
            // stored 1.6 becomes 2, which normalises to 2 / 3 = 0.667.
            const auto sanitised = (float) juce::jlimit (0, 3, roundHalfEven (std::isfinite (plain) ? plain : 0.0f));
            const auto normalisedSanitised = sanitiseUnit (type.range.convertTo0to1 (sanitised));

            // Writes the rounded type back only if the parameter really held something else. For
            // 1.6 the comparison is 0.533 against 0.667, so 2 is written; an exact 2 causes no
            // write and no needless notification.
            if (std::abs (sanitiseUnit (type.range.convertTo0to1 (juce::jlimit (type.range.start, type.range.end, plain))) - normalisedSanitised) > 0.0001f
                || ! std::isfinite (plain))
                adapter->setParameterValue ("normalizationType", sanitised);

            type.normalised = normalisedSanitised;
            activeNormalizationType.store ((int) sanitised, std::memory_order_release);
        }
    }

    auto& target = caches[normTargetCache];
    if (target.raw != nullptr)
    {
        if (auto* fp = dynamic_cast<juce::AudioParameterFloat*> (state->getParameter ("normalizationTarget")))
        {
            const auto plain = fp->get();
            // A target that is not finite becomes the lowest one, -60 dB with the layout's range,
            // which makes the result quiet rather than loud. As with the type, the corrected value
            // is written back only when it differs.
            const auto clamped = juce::jlimit (target.range.start, target.range.end, std::isfinite (plain) ? plain : target.range.start);
            target.normalised = sanitiseUnit (target.range.convertTo0to1 (clamped));
            activeNormalizationTarget.store (clamped, std::memory_order_release);

            if (! std::isfinite (plain) || std::abs (plain - clamped) > 0.0001f)
                adapter->setParameterValue ("normalizationTarget", clamped);
        }
    }

    auto& eqEnabled = caches[eqEnabledCache];
    if (eqEnabled.raw != nullptr)
    {
        eqEnabled.normalised = sanitiseUnit (eqEnabled.raw->load (std::memory_order_relaxed));
        if (eqEnabled.normalised > 0.5f)
            m_eqMatchingEnabled.store (true, std::memory_order_release);
    }

    auto& eqStrength = caches[eqStrengthCache];
    if (eqStrength.raw != nullptr)
        eqStrength.normalised = sanitiseUnit (eqStrength.raw->load (std::memory_order_relaxed));

    // Derives the active settings from the normalised caches, not from the parameters, so an entry
    // whose parameter was missing still yields a usable value from its starting or last good
    // state.
    activeNormalizationType.store (juce::jlimit (0, 3, roundHalfEven (type.range.convertFrom0to1 (type.normalised))), std::memory_order_release);
    activeNormalizationTarget.store (juce::jlimit (target.range.start, target.range.end, target.range.convertFrom0to1 (target.normalised)), std::memory_order_release);
    activeFadeInMs.store ((double) caches[fadeInTimeCache].range.convertFrom0to1 (caches[fadeInTimeCache].normalised), std::memory_order_release);
    activeFadeOutMs.store ((double) caches[fadeOutTimeCache].range.convertFrom0to1 (caches[fadeOutTimeCache].normalised), std::memory_order_release);
    // Adding 0.5 before the cast rounds to the nearest curve. Curve 3 is cached as 3/7 and may
    // come back as 2.9999998, which a plain cast would turn into curve 2.
    activeFadeInCurve.store ((int) (caches[fadeInCurveCache].range.convertFrom0to1 (caches[fadeInCurveCache].normalised) + 0.5f), std::memory_order_release);
    activeFadeOutCurve.store ((int) (caches[fadeOutCurveCache].range.convertFrom0to1 (caches[fadeOutCurveCache].normalised) + 0.5f), std::memory_order_release);
    activePlaybackSpeed.store ((double) speed.range.convertFrom0to1 (speed.normalised), std::memory_order_release);

    speedCallbackDelivered.store (false, std::memory_order_release);
}

// Puts type and target in all three places that hold them: the struct, the atomics read while
// processing, and the parameters. The type is limited to 0..3 and the target to -60..0 dB, with
// -60 for a value that is not finite. The measured levels in the argument are not used; they have
// to go through setSourceLoudness().
void LumoraInputNode::applyNormalizationSettingsInternal (const NormalizationSettings& settings)
{
    const auto type = juce::jlimit (0, 3, (int) settings.normalizationType);
    const auto target = juce::jlimit (-60.0f, 0.0f, std::isfinite (settings.targetLoudness) ? settings.targetLoudness : -60.0f);

    normalizationSettings.normalizationType = (NormalizationType) type;
    normalizationSettings.targetLoudness = target;
    normalizationGainDirty.store (true, std::memory_order_release);
    activeNormalizationType.store (type, std::memory_order_release);
    activeNormalizationTarget.store (target, std::memory_order_release);

    if (auto* adapter = getParameterAdapter())
    {
        adapter->setParameterValue ("normalizationType", (float) type);
        adapter->setParameterValue ("normalizationTarget", target);
    }
}

//==============================================================================
// State tree

juce::ValueTree LumoraInputNode::saveState() const
{
    auto tree = LumoraAudioNode::saveState();
    tree.setProperty ("type", "Input", nullptr);

    auto* adapter = getParameterAdapter();
    // Without an adapter the layout defaults are saved, type 0 and -14 dB.
    const auto typeValue = adapter != nullptr ? adapter->getParameterValue ("normalizationType") : 0.0f;
    const auto targetValue = adapter != nullptr ? adapter->getParameterValue ("normalizationTarget") : -14.0f;

    juce::ValueTree normalisation ("InputNormalizationSettings");
    // The type is saved as a name; loadState() turns it back into a number with
    // normalizationTypeFromVar().
    normalisation.setProperty ("normalizationType", normalizationTypeName (roundHalfEven (typeValue)), nullptr);
    normalisation.setProperty ("targetLoudness", (double) targetValue, nullptr);
    normalisation.setProperty ("sourcePeak", (double) sourcePeak.load (std::memory_order_acquire), nullptr);
    normalisation.setProperty ("sourceRMS", (double) sourceRMS.load (std::memory_order_acquire), nullptr);
    normalisation.setProperty ("sourceLUFS", (double) sourceLUFS.load (std::memory_order_acquire), nullptr);
    tree.appendChild (normalisation, nullptr);

    juce::ValueTree eq ("EQMatchState");
    eq.setProperty ("enabled", m_eqMatchingEnabled.load (std::memory_order_acquire), nullptr);
    eq.setProperty ("strength", (double) (adapter != nullptr ? adapter->getParameterValue ("eqMatchStrength") : 1.0f), nullptr);
    eq.setProperty ("noiseFloor", (double) eqMatcher->getNoiseFloor(), nullptr);
    eq.setProperty ("silenceThreshold", (double) eqMatcher->getSilenceThreshold(), nullptr);

    // The reference audio itself goes into the tree as Base64 text, together with its name and
    // sample rate, so loadState() can restore it without opening a file.
    if (eqMatcher->m_hasReference.load (std::memory_order_acquire))
    {
        eq.setProperty ("referenceFileName", eqMatcher->getReferenceFileName(), nullptr);
        eq.setProperty ("referenceAudioData", eqMatcher->getReferenceAudioAsBase64(), nullptr);
        eq.setProperty ("referenceSampleRate", eqMatcher->getReferenceSampleRate(), nullptr);
    }

    if (eqMatcher->m_hasInputSpectrum.load (std::memory_order_acquire))
    {
        double spectrumRate = 0.0;
        const auto spectrum = eqMatcher->getPublishedInputSpectrum (&spectrumRate);

        // The spectrum is saved as the raw bytes of its floats. When it is empty no property is
        // written, and loadState() then leaves the input spectrum cleared.
        if (! spectrum.empty())
        {
            juce::MemoryBlock block (spectrum.data(), spectrum.size() * sizeof (float));
            eq.setProperty ("inputSpectrumData", block.toBase64Encoding(), nullptr);
            eq.setProperty ("inputSpectrumSampleRate", spectrumRate, nullptr);
        }
    }

    tree.appendChild (eq, nullptr);
    return tree;
}

// Restores what saveState() wrote. When the base class refuses the tree, nothing of this class is
// touched. A tree without normalisation settings keeps the present ones, while a tree without EQ
// state clears the matcher's reference and spectrum.
bool LumoraInputNode::loadState (const juce::ValueTree& tree)
{
    if (! LumoraAudioNode::loadState (tree))
        return false;

    const auto normalisation = tree.getChildWithName ("InputNormalizationSettings");

    if (! normalisation.isValid())
    {
        normalizationGainDirty.store (true, std::memory_order_release);
    }
    else
    {
        NormalizationSettings settings;
        settings.normalizationType = (NormalizationType) normalizationTypeFromVar (normalisation.getProperty ("normalizationType"));
        settings.targetLoudness = juce::jlimit (-60.0f, 0.0f, (float) (double) normalisation.getProperty ("targetLoudness", 0.0));
        // Type and target go in before the levels, because setSourceLoudness() recalculates the
        // gain at once from the active type and target. A level missing from the tree is passed on
        // as its present value.
        applyNormalizationSettingsInternal (settings);

        setSourceLoudness ((float) (double) normalisation.getProperty ("sourcePeak", (double) sourcePeak.load()),
                           (float) (double) normalisation.getProperty ("sourceRMS", (double) sourceRMS.load()),
                           (float) (double) normalisation.getProperty ("sourceLUFS", (double) sourceLUFS.load()));
    }

    const auto eq = tree.getChildWithName ("EQMatchState");

    if (! eq.isValid())
    {
        eqMatcher->clearReference();
        eqMatcher->setInputSpectrum ({}, 0.0, LumoraAudio::EQMatchUpdatePolicy::AsyncAllowed);
        return true;
    }

    eqMatcher->setNoiseFloor ((float) (double) eq.getProperty ("noiseFloor", (double) eqMatcher->getNoiseFloor()));
    eqMatcher->setSilenceThreshold ((float) (double) eq.getProperty ("silenceThreshold", (double) eqMatcher->getSilenceThreshold()));

    // Old data is dropped before the new is read. Otherwise a tree without a reference or
    // spectrum, or with spectrum text that does not decode, would leave the previous data in use.
    eqMatcher->clearReference();
    eqMatcher->setInputSpectrum ({}, 0.0, LumoraAudio::EQMatchUpdatePolicy::AsyncAllowed);

    if (const auto data = eq.getProperty ("referenceAudioData").toString(); data.isNotEmpty())
        eqMatcher->loadReferenceFromBase64 (data,
                                            eq.getProperty ("referenceFileName", "Reference").toString(),
                                            (double) eq.getProperty ("referenceSampleRate", eqMatcher->getAnalysisSampleRate()));

    if (const auto text = eq.getProperty ("inputSpectrumData").toString(); text.isNotEmpty())
    {
        std::vector<float> values;

        if (decodeSpectrumText (text, values))
            eqMatcher->setInputContourSpectrum (values, (double) eq.getProperty ("inputSpectrumSampleRate", 0.0),
                                                LumoraAudio::EQMatchUpdatePolicy::AsyncAllowed);
    }

    auto strengthValue = (float) (double) eq.getProperty ("strength", (double) eqMatchStrengthValue.load());
    // A strength that is not finite becomes full strength, 1.0; other values are limited to 0..1.
    strengthValue = juce::jlimit (0.0f, 1.0f, std::isfinite (strengthValue) ? strengthValue : 1.0f);
    auto* adapter = getParameterAdapter();

    // Parameter and matcher are written only when the strength differs by more than 0.0001 from
    // what the parameter already holds, which avoids needless change notifications.
    if (adapter != nullptr && std::abs (strengthValue - adapter->getParameterValue ("eqMatchStrength")) > 0.0001f)
    {
        eqMatchStrengthValue.store (strengthValue, std::memory_order_release);
        adapter->setParameterValue ("eqMatchStrength", strengthValue);
        eqMatcher->setStrength (strengthValue);
    }
    else
    {
        eqMatchStrengthValue.store (strengthValue, std::memory_order_release);
    }

    // The switch is restored after the reference, spectrum and strength, so matching is not turned
    // on while the old data is still being replaced. A missing property keeps the present setting.
    const bool enabled = (int) eq.getProperty ("enabled", m_eqMatchingEnabled.load() ? 1 : 0) != 0;
    m_eqMatchingEnabled.store (enabled, std::memory_order_release);

    if (auto* parameter = findParameter ("eqMatchEnabled"))
        if ((parameter->convertFrom0to1 (parameter->getValue()) > 0.5f) != enabled)
            parameter->setValueNotifyingHost (enabled ? 1.0f : 0.0f);

    return true;
}

//==============================================================================
// Graph node

lumora::graph::NodeProperties LumoraInputNode::getNodeProperties()
{
    lumora::graph::NodeProperties properties;
    properties.hasAudio = true;
    properties.hasMidi = false;
    properties.latencyNumSamples = getLatencySamples();
    // The object's address serves as the id: unique among living nodes, but different from run to
    // run, so it must not be saved.
    properties.nodeID = (size_t) reinterpret_cast<std::uintptr_t> (this);

    // A forced count wins over whatever the source reports, and the source is not even asked.
    if (forcedChannelCount >= 1)
    {
        properties.numberOfChannels = forcedChannelCount;
        return properties;
    }

    // Copying the owner under the lock keeps the source alive after the lock is released. The
    // source can then be asked for its properties outside the spin lock, which stays short however
    // long that call takes.
    std::shared_ptr<lumora::graph::Node> owner;
    lumora::graph::Node* source = nullptr;
    {
        const juce::SpinLock::ScopedLockType lock (internalInputNodeLock);
        owner = internalInputNodeOwner;
        source = internalInputNode.load (std::memory_order_acquire);
    }

    properties.numberOfChannels = (owner != nullptr && source != nullptr) ? source->getNodeProperties().numberOfChannels
                                                                          : outputChannelCount;
    return properties;
}

// Reports the source only while its owner is held too, the same condition that getNodeProperties()
// uses. Otherwise the node has no inputs.
std::vector<lumora::graph::Node*> LumoraInputNode::getDirectInputNodes()
{
    const juce::SpinLock::ScopedLockType lock (internalInputNodeLock);
    auto* source = internalInputNode.load (std::memory_order_acquire);

    if (source != nullptr && internalInputNodeOwner != nullptr)
        return { source };

    return {};
}

// Latency is reported only while matching is on and a filter is active, and is half the FFT size:
// 4096 points would give 2048 samples. It therefore changes when matching is switched, not only on
// preparation.
int LumoraInputNode::getLatencySamples() const
{
    if (m_eqMatchingEnabled.load (std::memory_order_acquire) && eqMatcher->m_hasActiveIRCached.load (std::memory_order_acquire))
        return eqMatcher->getFftSize() / 2;

    return 0;
}

// Extends the base hash with the EQ switch, the reference and the matcher's thresholds, so that a
// change in one of them normally gives a different value.
std::uint64_t LumoraInputNode::computeParameterHash() const
{
    auto h = LumoraAudioNode::computeParameterHash();
    const bool enabled = m_eqMatchingEnabled.load (std::memory_order_acquire);
    h = hashCombine (h, enabled ? 1u : 0u);

    if (eqMatcher->m_hasReference.load (std::memory_order_acquire))
    {
        lumora::FileIdentity identity;
        {
            // Copied under the mutex so that the hashing below works on one consistent identity
            // without holding the lock.
            const std::lock_guard<std::recursive_mutex> lock (referenceIdentityMutex);
            identity = referenceIdentity;
        }

        // The file identity is preferred. Without one the reference's name is hashed character by
        // character: "ab" gives 101 * 97 + 98 = 9895. Two references with the same name then hash
        // alike.
        if (identity.size >= 1)
        {
            h = hashCombine (h, identity.toHash());
        }
        else
        {
            std::uint64_t k = 0;
            for (auto c : eqMatcher->getReferenceFileName())
                k = 101u * k + (std::uint64_t) c;
            h = hashCombine (h, k);
        }
    }

    // Both thresholds count to two decimals: -60.256 becomes -6025, so smaller changes leave the
    // hash alone. The cast goes through a signed type first because converting a negative float
    // straight to an unsigned one is undefined in C++.
    h = hashCombine (h, (std::uint64_t) (std::int64_t) (eqMatcher->getNoiseFloor() * 100.0f));
    h = hashCombine (h, (std::uint64_t) (std::int64_t) (eqMatcher->getSilenceThreshold() * 100.0f));

    if (enabled)
    {
        h = hashCombine (h, 3u);
        h = hashCombine (h, 1u);
    }

    return h;
}

//==============================================================================
// Loudness

void LumoraInputNode::setSourceLoudness (float peak, float rms, float lufs)
{
    // Stores the measured levels within fixed limits and marks them valid only if all three are
    // finite. A bad peak is stored as 0 and a bad LUFS value as -70, and
    // calculateNormalizationGain() answers both with unity gain.
    float storedPeak = 0.0f;

    if (! std::isfinite (peak))
    {
        sourceLoudnessValid.store (false, std::memory_order_release);
    }
    else
    {
        sourceLoudnessValid.store (std::isfinite (rms) && std::isfinite (lufs), std::memory_order_release);
        storedPeak = juce::jlimit (0.0f, 10.0f, peak);
    }

    sourcePeak.store (storedPeak, std::memory_order_release);
    sourceRMS.store (std::isfinite (rms) ? juce::jlimit (0.0f, 10.0f, rms) : rms, std::memory_order_release);
    sourceLUFS.store (std::isfinite (lufs) ? juce::jlimit (-100.0f, 10.0f, lufs) : -70.0f, std::memory_order_release);
    // hasValidSourceLoudnessForRender() takes a token of zero to mean that no levels have arrived,
    // so this step has to follow the stores above.
    renderGenerationToken.fetch_add (1, std::memory_order_acq_rel);

    // With normalisation off there is no gain to work out. Otherwise the gain is calculated here,
    // and the flag makes the next block that may apply gain calculate it again.
    if (activeNormalizationType.load (std::memory_order_acquire) != 0)
    {
        normalizationGainDirty.store (true, std::memory_order_release);
        calculateNormalizationGain();
    }
}

bool LumoraInputNode::needsLoudnessData() const
{
    return activeNormalizationType.load (std::memory_order_acquire) != 0;
}

bool LumoraInputNode::hasValidSourceLoudnessForRender() const
{
    return renderGenerationToken.load (std::memory_order_acquire) != 0 && sourceLoudnessValid.load (std::memory_order_acquire);
}

void LumoraInputNode::calculateNormalizationGain() const
{
    normalizationGain.store (1.0f, std::memory_order_release);

    const auto type = activeNormalizationType.load (std::memory_order_acquire);
    const auto target = activeNormalizationTarget.load (std::memory_order_acquire);

    if (type == 0)
        return;

    const auto peak = sourcePeak.load (std::memory_order_acquire);
    const auto rms = sourceRMS.load (std::memory_order_acquire);
    const auto lufs = sourceLUFS.load (std::memory_order_acquire);

    // The comparisons are negated on purpose so that NaN, for which every ordering comparison is
    // false, also ends in unity gain.
    if ((type == 1 && ! (peak > 0.0f)) || (type == 2 && ! (rms > 0.0f)) || (type == 3 && ! (lufs > -70.0f))
        || type < 1 || type > 3)
        return;

    // Peak and RMS are already linear, while LUFS is in decibels and has to be converted: -20
    // becomes 0.1, so a target of -14 gives a gain of about 1.995.
    const float level = type == 1 ? peak : type == 2 ? rms : std::pow (10.0f, lufs / 20.0f);
    float gain = level > 0.0f ? std::pow (10.0f, target / 20.0f) / level : 1.0f;
    // Limits the change to 60 dB either way, so that a nearly silent source is not amplified
    // without bound.
    gain = juce::jlimit (0.001f, 1000.0f, gain);

    if (! std::isfinite (gain))
        gain = 1.0f;

    normalizationGain.store (gain, std::memory_order_release);
}

//==============================================================================
// Preparation and channels

/** Opens a re-preparation of the channel-dependent state: raises the preparing
    flag and waits for a running block to leave (up to 500 ms, then goes on with
    a warning). Nested scopes on one thread wait once. */
class LumoraInputNode::ChannelStatePrepareScope
{
public:
    explicit ChannelStatePrepareScope (LumoraInputNode& n) : node (n), lock (n.channelStateMutex)
    {
        // The depth is read and changed only with the mutex held. The mutex is recursive, so the
        // same thread can open an inner scope, which skips the waiting.
        if (node.channelStatePrepareDepth++ > 0)
            return;

        // The flag has to go up before the block count is read. In the opposite order a block
        // could start between the two steps and be missed by the wait.
        node.channelStatePreparing.store (true, std::memory_order_seq_cst);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (500);

        while (node.blocksInUse.load (std::memory_order_seq_cst) > 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                lumora::logging::write (lumora::logging::Severity::Warn, "LumoraInputNode",
                                        "re-preparation went on while a block was still running");
                break;
            }

            std::this_thread::sleep_for (std::chrono::microseconds (100));
        }
    }

    ~ChannelStatePrepareScope()
    {
        // Only the outermost scope lowers the flag. The lock is a member and is released after
        // this body, so the depth is still protected here.
        if (--node.channelStatePrepareDepth == 0)
            node.channelStatePreparing.store (false, std::memory_order_seq_cst);
    }

private:
    LumoraInputNode& node;
    std::lock_guard<std::recursive_mutex> lock;
};

void LumoraInputNode::resetGainSmoothers (double rate)
{
    // Sized for the maximum rather than the current channel count, so a later change of channels
    // does not move the smoothers in memory.
    gainSmoothers.resize (maxChannels);
    const auto gain = normalizationGain.load (std::memory_order_acquire);

    for (auto& smoother : gainSmoothers)
    {
        // Gain changes are spread over 50 ms, which is 2400 samples at 48 kHz. Setting current and
        // target value together starts at the present gain instead of ramping up to it.
        smoother.reset (rate, 0.05);
        smoother.setCurrentAndTargetValue (gain);
    }
}

void LumoraInputNode::prepareEQMatcherFor (double rate, int blockSize, int channels)
{
    // The layout found during analysis is used only if it has the right number of channels. With a
    // 6-channel analysis layout and 2 channels to prepare, the canonical stereo layout is used
    // instead.
    const auto layout = eqAnalysisLayout.size() == channels ? eqAnalysisLayout : juce::AudioChannelSet::canonicalChannelSet (channels);
    eqMatcher->prepare (rate, blockSize, channels, layout);
    preparedChannelCount = channels;
}

void LumoraInputNode::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    rebuildCachedInputNodes();
    performCommonPreparation (info.sampleRate, info.blockSize);

    // The logger starts its thread when first used; that happens here rather
    // than on the processing thread at the first reported block.
    ZeroCopyFallbackLogger::getInstance();

    // Held until the end of the method, so that the channel count, matcher, smoothers and caches
    // all change while gain and EQ are kept out of process().
    const ChannelStatePrepareScope scope (*this);

    preparedBlockSizeForChannels = info.blockSize;
    currentSampleRate = info.sampleRate;
    preparedChannelCount = 0;

    // The channel count is chosen in order of preference: the forced count, then a positive count
    // from the source, then the previous one. The result is limited to 1..maxChannels, the size
    // the per-channel arrays are built for.
    int channels = outputChannelCount;

    if (forcedChannelCount > 0)
        channels = forcedChannelCount;
    else if (auto* source = internalInputNode.load (std::memory_order_acquire))
        if (const auto sourceChannels = source->getNodeProperties().numberOfChannels; sourceChannels > 0)
            channels = sourceChannels;

    channels = juce::jlimit (1, maxChannels, channels);

    prepareStorage (8, 4 * info.blockSize);
    setSampleRate (info.sampleRate);
    outputChannelCount = channels;

    prepareEQMatcherFor (info.sampleRate, info.blockSize, channels);
    resetGainSmoothers (info.sampleRate);
    refreshParameterCachesFromAPVTS();

    if (LumoraDSP::FadeCurveLUT::s_initialized.load (std::memory_order_acquire))
        publishCurveTables();
}

bool LumoraInputNode::prepareProcessing (double, int blockSize)
{
    // Allocates at least one channel and one sample, clears the buffer and does not keep its old
    // content.
    workBuffer.setSize (juce::jmax (1, getNumOutputChannels()), juce::jmax (1, blockSize), false, true, false);
    return true;
}

void LumoraInputNode::releaseWorkBuffers()
{
    if (workBuffer.getNumChannels() > 0 || workBuffer.getNumSamples() > 0)
        workBuffer.setSize (0, 0);

    if (scratchValidChannels.load() > 0 || scratchValidSamples.load() > 0
        || scratchBuffer.getNumChannels() > 0 || scratchBuffer.getNumSamples() > 0)
    {
        // The valid counts are zeroed along with the buffer, so they do not describe samples that
        // no longer exist.
        scratchBuffer.setSize (0, 0);
        scratchValidChannels.store (0);
        scratchValidSamples.store (0);
    }
}

void LumoraInputNode::updateChannelConfiguration (int inputChannels, int outputChannels)
{
    LumoraAudioNode::updateChannelConfiguration (inputChannels, outputChannels);
    // The output count decides if positive, then the input count, then the present one: (2, 0)
    // gives 2 and (0, 0) changes nothing.
    reinitialiseChannelDependentState (outputChannels > 0 ? outputChannels : inputChannels > 0 ? inputChannels : outputChannelCount);
}

void LumoraInputNode::reinitialiseChannelDependentState (int channels)
{
    // The new count is stored even before the node has been prepared; prepareToPlay() then starts
    // from it. The check that follows is written so that a NaN sample rate also counts as
    // unprepared.
    const auto count = juce::jlimit (1, maxChannels, channels);
    const auto oldCount = outputChannelCount;
    outputChannelCount = count;

    if (preparedBlockSizeForChannels < 1 || ! (currentSampleRate > 0.0))
        return;

    {
        const ChannelStatePrepareScope scope (*this);
        gainSmoothers.resize (maxChannels);

        // Nothing to rebuild when both the published and the prepared count already match. Leaving
        // here also skips the topology notification.
        if (count == oldCount && preparedChannelCount == count)
            return;

        resetGainSmoothers (currentSampleRate);
        prepareEQMatcherFor (currentSampleRate, preparedBlockSizeForChannels, count);
    }

    // Runs after the scope above has closed, so that neither the mutex nor the preparing flag is
    // held while the notification is queued.
    if (count != oldCount)
    {
        auto* services = getNodeGraphServices();

        if (services == nullptr || ! (services->isNodeGraphBeingDestroyed() || services->isOfflineRenderingMode()))
            scheduleTopologyNotification();
    }
}

void LumoraInputNode::scheduleTopologyNotification()
{
    // The message thread may get to the lambda after this node has gone, so it holds a weak
    // reference instead of this.
    juce::WeakReference<LumoraInputNode> weak (this);

    MessageThreadInvoker::invokeAsyncQueued ([weak]
    {
        auto* node = weak.get();

        if (node == nullptr)
            return;

        auto* services = node->getNodeGraphServices();

        // Checked again here because the graph may have started closing down or rendering offline
        // between queueing and running.
        if (services == nullptr || services->isNodeGraphBeingDestroyed() || services->isOfflineRenderingMode())
            return;

        services->requestGraphTopologyRebuild ([] (bool) {});
    });
}

// Brings parameter changes that are still pending into the active settings before a render. The
// fade parameters are flushed on the message thread, directly if already there, otherwise by
// waiting for it.
void LumoraInputNode::flushPendingParameterChangesForRender()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm != nullptr && mm->isThisTheMessageThread())
    {
        flushFadeParameters();
    }
    else
    {
        juce::WeakReference<LumoraInputNode> weak (this);
        const bool ran = MessageThreadInvoker::invokeBlocking ([weak]
        {
            if (auto* node = weak.get())
                node->flushFadeParameters();
        }, 5000, "LumoraInputNode::flushPendingParameterChangesForRender::drain");

        // If the message thread did not run the lambda, the flush happens on the calling thread,
        // so that the render does not start with old fades.
        if (! ran)
            flushFadeParameters();
    }

    // The cache refresh comes last because it reads the parameters as the flush and the two calls
    // before it leave them.
    applyPendingBypassChanges();
    onParametersUpdatedForRender();
    refreshParameterCachesFromAPVTS();
}

//==============================================================================
// Processing

void LumoraInputNode::pollParameters()
{
    // Called once per block, this compares each raw parameter with its cached normalised value and
    // acts only on a difference above 0.001. The cache moves only on an accepted change, so slow
    // drift adds up and is noticed once it passes the limit. Values are read from atomics, without
    // taking a lock.
    auto& eqEnabled = caches[eqEnabledCache];
    if (eqEnabled.raw != nullptr)
    {
        const auto v = sanitiseUnit (eqEnabled.raw->load (std::memory_order_relaxed));
        if (std::abs (v - eqEnabled.normalised) > 0.001f)
        {
            m_eqMatchingEnabled.store (v > 0.5f, std::memory_order_release);
            eqEnabled.normalised = v;
        }
    }

    auto& eqStrength = caches[eqStrengthCache];
    if (eqStrength.raw != nullptr)
    {
        const auto v = sanitiseUnit (eqStrength.raw->load (std::memory_order_relaxed));
        if (std::abs (v - eqStrength.normalised) > 0.001f)
        {
            eqMatchStrengthValue.store (v, std::memory_order_release);
            eqStrength.normalised = v;
        }
    }

    auto& type = caches[normTypeCache];
    if (type.raw != nullptr)
    {
        const auto raw = type.raw->load (std::memory_order_relaxed);
        if (std::isfinite (raw))
        {
            // Neighbouring types lie 1/3 apart once normalised, so a real change of type is far
            // above the limit, and jitter that rounds to the same type is ignored.
            const auto t = juce::jlimit (0, 3, roundHalfEven (raw));
            const auto n = sanitiseUnit (type.range.convertTo0to1 ((float) t));
            if (std::abs (n - type.normalised) > 0.001f)
            {
                activeNormalizationType.store (t, std::memory_order_release);
                normalizationGainDirty.store (true, std::memory_order_release);
                type.normalised = n;
            }
        }
    }

    auto& target = caches[normTargetCache];
    if (target.raw != nullptr)
    {
        const auto raw = target.raw->load (std::memory_order_relaxed);
        auto n = target.normalised;
        if (std::isfinite (raw))
            n = sanitiseUnit (target.range.convertTo0to1 (juce::jlimit (target.range.start, target.range.end, raw)));

        // Over the 60 dB range the limit of 0.001 equals 0.06 dB. Raising the dirty flag makes
        // process() recalculate the gain, in the same block if gain may run.
        if (std::abs (n - target.normalised) > 0.001f)
        {
            activeNormalizationTarget.store (juce::jlimit (target.range.start, target.range.end, target.range.convertFrom0to1 (n)), std::memory_order_release);
            normalizationGainDirty.store (true, std::memory_order_release);
            target.normalised = n;
        }
    }
}

void LumoraInputNode::reportZeroCopy (bool sourceEmpty, const lumora::graph::Node::ProcessContext& context,
                                      int sourceFrames, int sourceChannels, double blockRate)
{
    // Empty sources and empty destinations are counted apart, so many reports of one kind do not
    // use up the quota of the other.
    auto& counter = sourceEmpty ? sourceZeroFrameReports : destinationZeroFrameReports;
    auto seen = counter.load (std::memory_order_acquire);

    do
    {
        // A failed exchange reloads the count and the limit is tested again, so even concurrent
        // callers cannot push the counter past the maximum.
        if (seen >= (std::uint32_t) maxZeroCopyReportsPerKind)
            return;
    } while (! counter.compare_exchange_weak (seen, seen + 1, std::memory_order_acq_rel));

    const auto& audio = context.buffers.audio;
    ZeroCopyFallbackEvent event;
    event.nodeId = getNodeId();
    event.sourceEmpty = sourceEmpty;
    // Positions and sizes are limited before they go into the event, because a negative number
    // cast to an unsigned field would show up as a huge one.
    event.startSample = juce::jmax<std::int64_t> (0, context.referenceSampleRange.getStart());
    event.rangeLength = juce::jlimit<std::int64_t> (0, 2147483647, context.referenceSampleRange.getEnd() - context.referenceSampleRange.getStart());
    event.sourceFrames = (std::uint32_t) juce::jmax (0, sourceFrames);
    event.sourceCh = (std::uint32_t) juce::jmax (0, sourceChannels);
    event.destCapacity = (std::uint32_t) audio.getNumSamples();
    event.destCh = (std::uint32_t) audio.getNumChannels();
    event.blockSamples = (std::uint32_t) juce::jmax (0, context.numSamples);
    event.sampleRate = blockRate;
    // Sample 96000 at 48 kHz gives 2.0 seconds. An unknown rate gives 0 instead of a division by
    // zero.
    event.startSeconds = blockRate > 0.0 ? (double) event.startSample / blockRate : 0.0;
    ZeroCopyFallbackLogger::getInstance().enqueue (event);
}

void LumoraInputNode::process (lumora::graph::Node::ProcessContext& context)
{
    auto& output = context.buffers.audio;
    const int outChannels = (int) output.getNumChannels();
    const int outFrames = (int) output.getNumSamples();

    // Declared before anything uses the source or the matcher and destroyed last, so the node
    // stays counted in its generation for the whole block. If it could not enter, the block is
    // silent and no parameter is polled.
    const lumora::graph::GenerationGuardedNode::ReaderScope guard (*this);

    if (! guard.hasEntered())
    {
        output.clear();
        return;
    }

    const BlockScope blockScope (*this);
    // While the channel state is being prepared, gain and EQ are skipped, but the copy, the fades
    // and the position still run, so the audio goes on.
    const bool preparing = ! blockScope.mayRunGainAndEq();

    // Clearing first leaves silence wherever the source is smaller than the output. With a source
    // of 2 channels by 256 frames and an output of 6 by 512, only the first 256 frames of two
    // channels are filled.
    if (outChannels > 0 && outFrames > 0)
        output.clear();

    const double blockRate = currentSampleRate > 0.0 ? currentSampleRate : getPreparedSampleRate();

    pollParameters();

    if (auto* source = internalInputNode.load (std::memory_order_acquire))
    {
        auto sourceOutput = source->getProcessedOutput();
        const auto& sourceAudio = sourceOutput.audio;
        const int channels = juce::jmin (outChannels, (int) sourceAudio.getNumChannels());
        const int frames = juce::jmin (outFrames, (int) sourceAudio.getNumSamples());

        if (frames == 0)
        {
            reportZeroCopy (sourceAudio.getNumSamples() == 0, context, (int) sourceAudio.getNumSamples(),
                            (int) sourceAudio.getNumChannels(), blockRate);
        }
        else if (channels > 0)
        {
            for (int ch = 0; ch < channels; ++ch)
                std::memcpy (output.getChannelPointer ((size_t) ch), sourceAudio.getChannelPointer ((size_t) ch), sizeof (float) * (size_t) frames);
        }

        if (frames > 0)
        {
            auto blockPosition = filePosition.load (std::memory_order_acquire);

            // Turns the timeline position into a position in the source file. With a range start
            // of 96000 at 48 kHz, a clip start of 1.5 s and an offset of 0.25 s, it is 96000 -
            // 72000 + 12000 = 36000. Without a usable range, playback continues from where the
            // last block ended.
            if (! context.referenceSampleRange.isEmpty() && blockRate > 0.0)
                blockPosition = juce::jmax<std::int64_t> (0, context.referenceSampleRange.getStart()
                                                            - (std::int64_t) std::round (blockRate * clipStartSeconds.load (std::memory_order_acquire))
                                                            + (std::int64_t) std::round (blockRate * clipOffsetSeconds.load (std::memory_order_acquire)));

            blockStartPosition.store (blockPosition, std::memory_order_release);
            // Advances by the frames actually copied, which may be fewer than the output holds.
            filePosition.store (blockPosition + frames, std::memory_order_release);

            if (outChannels >= 1 && outChannels <= maxChannels)
            {
                for (int ch = 0; ch < outChannels; ++ch)
                    fadeChannelPointers[(size_t) ch] = output.getChannelPointer ((size_t) ch);

                // The view points at the output's own samples, so the fades work in place. It
                // covers only the copied frames, not the silent rest.
                juce::AudioBuffer<float> view (fadeChannelPointers.data(), outChannels, frames);
                applyFades (view, blockPosition, frames, blockRate);
            }
        }

        if (! preparing)
        {
            if (normalizationGainDirty.load (std::memory_order_acquire))
            {
                // The gain is recalculated before the flag is lowered, so the load below already
                // sees the new value.
                calculateNormalizationGain();
                normalizationGainDirty.store (false, std::memory_order_release);
            }

            const auto gain = normalizationGain.load (std::memory_order_acquire);
            const int smoothed = juce::jmin (outChannels, (int) gainSmoothers.size());

            // Each channel has its own smoother, so all channels follow the same ramp. A shared
            // one would move on with every channel and give the later ones a different gain.
            for (int ch = 0; ch < smoothed; ++ch)
            {
                auto& smoother = gainSmoothers[(size_t) ch];
                smoother.setTargetValue (gain);
                auto* data = output.getChannelPointer ((size_t) ch);

                for (int i = 0; i < outFrames; ++i)
                    data[i] *= smoother.getNextValue();
            }

            if (m_eqMatchingEnabled.load (std::memory_order_acquire) && eqMatcher->isReadyToProcess()
                && outChannels >= 1 && outChannels <= maxChannels && outFrames >= 1)
            {
                // The pointers are filled again because the fade step sets them only when frames
                // were copied, while matching also runs on a silent block.
                for (int ch = 0; ch < outChannels; ++ch)
                    fadeChannelPointers[(size_t) ch] = output.getChannelPointer ((size_t) ch);

                juce::dsp::AudioBlock<float> block (fadeChannelPointers.data(), (size_t) outChannels, 0, (size_t) outFrames);
                eqMatcher->process (block);
            }
        }

        // MIDI from the source is passed on even when no audio was copied or gain and EQ were
        // skipped.
        context.buffers.midi.mergeFrom (sourceOutput.midi);
    }

    pollPlaybackSpeed();

    if (outChannels > 0 && outFrames > 0)
    {
        const int n = juce::jmin (outChannels, maxChannels);

        // Unused entries are set to null so that no pointer from an earlier block with more
        // channels is left behind. The spectrum frame is taken last and so shows the sound after
        // fades, gain and EQ.
        for (int ch = 0; ch < maxChannels; ++ch)
            spectrumChannelPointers[(size_t) ch] = ch < n ? output.getChannelPointer ((size_t) ch) : nullptr;

        storeSpectrumFrameRT (n, outFrames, spectrumChannelPointers.data(), spectrumChannelPointers.data());
    }
}

//==============================================================================
// Offline render

OfflineRenderCapabilities LumoraInputNode::getOfflineRenderCapabilities() const
{
    // Source loudness is asked for only when normalisation is on; timing data and cancellation are
    // requested in either case.
    OfflineRenderCapabilities capabilities;
    capabilities.needsSourceLoudness = needsLoudnessData();
    capabilities.needsTimingMetadata = true;
    capabilities.needsCancellation = true;
    return capabilities;
}

bool LumoraInputNode::renderTraceEnabled() const
{
    return LumoraDebug::debugLevel.load (std::memory_order_acquire) > 2
        || lumora::environment::isTruthyEnvFlag ("LUMORA_RENDER_TRACE")
        || lumora::environment::isTruthyEnvFlag ("LUMORA_TRACE_LOGS")
        || lumora::environment::isTruthyEnvFlag ("LUMORA_VERBOSE_LOGS");
}

// Decides whether EQ matching takes part in a render and, if so, analyses the source and builds
// the filter before returning. It reports skipped when there is nothing to do, cancelled when the
// caller stops it, fatal when the filter cannot be made, and mutated when the matcher was changed.
OfflineRenderPreparationResult LumoraInputNode::prepareForOfflineRender (const OfflineRenderPreparationContext& context)
{
    bool enabled = false;

    if (const auto* snapshot = context.parameterSnapshot)
    {
        const auto& values = snapshot->values;
        // A key that carries the node id wins over the plain one: for node 7, "7.eqMatchEnabled"
        // is tried first. With neither key, or no snapshot, matching counts as off.
        auto it = values.find (juce::String (getNodeId()) + ".eqMatchEnabled");

        if (it == values.end())
            it = values.find ("eqMatchEnabled");

        enabled = it != values.end() && it->second > 0.5f;
    }

    m_eqMatchingEnabled.store (enabled, std::memory_order_release);
    // The cache is set along with the flag, so that pollParameters() changes the flag again only
    // if the live parameter differs from this value.
    caches[eqEnabledCache].normalised = enabled ? 1.0f : 0.0f;
    sourceDurationSeconds.store (context.sourceLengthSeconds, std::memory_order_release);
    sourceLengthSamples.store (context.sourceLengthSamples, std::memory_order_release);

    using Status = OfflineRenderPreparationResult::Status;

    if (! enabled)
        return OfflineRenderPreparationResult::skipped ("EQ match disabled");

    if (! eqMatcher->m_hasReference.load (std::memory_order_acquire))
    {
        if (renderTraceEnabled())
        {
            const auto line = "InputNode id=" + juce::String (getNodeId()) + " EQ enabled but no reference loaded; pass-through";

            if (renderTraceEnabled())
                lumora::logging::write (lumora::logging::Severity::Trace, "LumoraInputNode", line);
        }

        return OfflineRenderPreparationResult::skipped ("EQ match enabled but no reference loaded");
    }

    const auto& shouldCancel = context.shouldCancel;

    if (shouldCancel && shouldCancel())
        return OfflineRenderPreparationResult::make (Status::Cancelled, {});

    std::atomic<bool> done { false };
    std::atomic<bool> cancelFlag { false };
    std::thread watcher;

    // The analysis accepts only an atomic flag, so a helper thread asks the caller's function
    // every 50 ms and passes the answer on. The function is therefore called from another thread
    // and has to allow that.
    if (shouldCancel)
    {
        watcher = std::thread ([cancel = shouldCancel, &done, &cancelFlag]
        {
            for (;;)
            {
                if (done.load (std::memory_order_acquire))
                    return;

                std::this_thread::sleep_for (std::chrono::milliseconds (50));

                // Checked again after the sleep so that the caller's function is not called once
                // the analysis has finished.
                if (done.load (std::memory_order_acquire))
                    return;

                if (cancel())
                {
                    cancelFlag.store (true, std::memory_order_release);
                    return;
                }
            }
        });
    }

    bool ok = false;

    try
    {
        ok = analyzeInputFileForEQMatching (context.sourceFile, LumoraAudio::EQMatchUpdatePolicy::SynchronousNoAsync, &cancelFlag);
    }
    catch (...)
    {
        // The thread uses local variables by reference, and destroying a joinable std::thread ends
        // the program, so it has to be joined before the exception leaves this method.
        done.store (true, std::memory_order_release);
        if (watcher.joinable())
            watcher.join();
        throw;
    }

    done.store (true, std::memory_order_release);

    if (watcher.joinable())
        watcher.join();

    if (! ok)
    {
        // A failed analysis may just be a cancelled one. The function is asked once more because
        // the request may have come since the helper thread last looked.
        if (cancelFlag.load (std::memory_order_acquire) || (shouldCancel && shouldCancel()))
            return OfflineRenderPreparationResult::make (Status::Cancelled, {});

        return OfflineRenderPreparationResult::fatal ("EQ Match render finalization failed: source analysis failed for file "
                                                      + context.sourceFile.getFileName());
    }

    if (shouldCancel && shouldCancel())
        return OfflineRenderPreparationResult::make (Status::Cancelled, {});

    juce::String error;

    if (! eqMatcher->updateCorrectionCurveForOfflineRender (shouldCancel, error))
        return OfflineRenderPreparationResult::fatal ("EQ Match render finalization failed: " + error);

    // A curve update that reports success is not enough: without an active filter the render would
    // lack the matching that was asked for, so it is stopped.
    if (! eqMatcher->hasActiveIR())
        return OfflineRenderPreparationResult::fatal ("EQ Match render finalization failed: generated IR did not become active");

    return OfflineRenderPreparationResult::make (Status::Mutated, {});
}

// Loads the whole file within the given limits and hands it to the buffer analysis. A failed or
// cancelled load returns false before the matcher is touched.
bool LumoraInputNode::analyzeInputFileForEQMatching (const juce::File& file, LumoraAudio::EQMatchUpdatePolicy policy,
                                                     std::atomic<bool>* cancelFlag)
{
    const lumora::SafeAudioIngestor ingestor;
    const lumora::IngestLimits limits { 115200000, 8, 536870912, 8000.0, 192000.0 };
    auto result = ingestor.loadWhole (file, limits, cancelFlag);

    if (! result.ok)
        return false;

    return analyzeBufferForEQMatching (result.value.buffer, result.value.sampleRate, result.value.channelLayout, policy);
}

bool LumoraInputNode::analyzeBufferForEQMatching (const juce::AudioBuffer<float>& buffer, double rate,
                                                  const juce::AudioChannelSet& layout, LumoraAudio::EQMatchUpdatePolicy policy)
{
    // Kept for prepareEQMatcherFor(), and only if the layout really describes this buffer;
    // otherwise the earlier one stays.
    if (! layout.isDisabled() && layout.size() == buffer.getNumChannels())
        eqAnalysisLayout = layout;

    const bool ok = eqMatcher->analyzeAndSetInputSpectrum (buffer, rate, layout, policy);

    // Matching switches itself on after a successful analysis, provided a reference is loaded and
    // the matcher is ready. The offline path uses the other policy and so keeps the setting that
    // prepareForOfflineRender() took from the snapshot.
    if (policy == LumoraAudio::EQMatchUpdatePolicy::AsyncAllowed && ok
        && eqMatcher->m_hasReference.load (std::memory_order_acquire) && eqMatcher->isReadyToProcess())
    {
        m_eqMatchingEnabled.store (true, std::memory_order_release);
        setParameterHostNotifying ("eqMatchEnabled", 1.0f);
    }

    return ok;
}
} // namespace LumoraNodes

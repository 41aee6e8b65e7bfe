/*
 * Holds the splitter's pin count, input channel count and peak meters as atomics, and tells the
 * owner when either count changes. The pin count also lives in the "numOutputs" parameter:
 * applyNumOutputPins stores the atomic first and then writes the parameter, while parameterChanged
 * carries changes the other way. A changed count goes through postOutputsChanged, which queues at
 * most one pending notice, and deliverOutputsChanged runs the callback on the message thread. The
 * destructor has to shut this path down before the members go.
 */
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterNode.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace LumoraNodes
{
namespace
{
const juce::String numOutputsId (ChannelSplitterParameters::numOutputs);
const juce::Identifier numInputChannelsProperty ("numInputChannels");
const juce::Identifier numOutputPinsProperty ("numOutputPins");

// Keeps a NaN out of the meters, where it would survive every decay, since NaN times 0.95 is still
// NaN.
float finiteOrZero (float value) noexcept
{
    return std::isfinite (value) ? value : 0.0f;
}

int limitPins (int count) noexcept
{
    return juce::jlimit (1, LumoraChannelSplitterNode::maximumOutputs, count);
}

// Zero is allowed here, unlike for pins, because the input count is 0 until audio or a
// configuration arrives.
int limitInputs (int count) noexcept
{
    return juce::jlimit (0, LumoraChannelSplitterNode::maximumOutputs, count);
}
} // namespace

//==============================================================================
void LumoraChannelSplitterNode::OutputsChangedDispatcher::handleAsyncUpdate()
{
    owner.deliverOutputsChanged();
}

//==============================================================================
LumoraChannelSplitterNode::LumoraChannelSplitterNode (unsigned int nodeIdToUse)
    : LumoraAudioNode (nodeIdToUse, "Channel Splitter", createLayout(), false)
{
    for (auto& level : m_peakLevels)
        level.store (0.0f, std::memory_order_relaxed);

    // Not configured until audio or a configuration arrives.
    channelCount = -1;

    if (auto* adapter = getParameterAdapter())
    {
        numOutputsParameter = adapter->valueTreeState.getParameter (numOutputsId);
        // Read before the listener is registered, so the pin count agrees with the parameter from
        // the start.
        m_numOutputPins.store (limitPins ((int) adapter->getParameterValue (numOutputsId)), std::memory_order_release);
        adapter->valueTreeState.addParameterListener (numOutputsId, this);
    }
}

LumoraChannelSplitterNode::~LumoraChannelSplitterNode()
{
    // Unregistered first, so no parameter change can call into the node while it is being torn
    // down.
    if (auto* adapter = getParameterAdapter())
        adapter->valueTreeState.removeParameterListener (numOutputsId, this);

    // No new delivery starts; one already running on the message thread is
    // waited for (up to two seconds) when the node dies on another thread.
    destroying.store (true);
    // Drops a queued delivery. The flag set just before makes one that slips past the cancel skip
    // the callback.
    dispatcher.cancelPendingUpdate();

    // On the message thread no delivery can be running elsewhere, and waiting for one further up
    // the same call stack would only spin until the deadline.
    if (auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
        messageManager != nullptr && ! messageManager->isThisTheMessageThread())
    {
        const auto deadline = juce::Time::getMillisecondCounter() + 2000;

        while (deliveriesInFlight.load() > 0 && juce::Time::getMillisecondCounter() < deadline)
            std::this_thread::yield();
    }

    m_outputsChangePending.store (false, std::memory_order_release);
    onOutputsChanged = nullptr;
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraChannelSplitterNode::createLayout()
{
    // The core's generator: the node keeps the entry's whole steps too.
    return EffectParameters::makeCoreLayout (ChannelSplitterParameters::nodeLayout);
}

//==============================================================================
juce::ValueTree LumoraChannelSplitterNode::saveState() const
{
    auto state = LumoraAudioNode::saveState();
    state.setProperty (numInputChannelsProperty, getNumInputChannels(), nullptr);
    state.setProperty (numOutputPinsProperty, getNumOutputPins(), nullptr);
    return state;
}

bool LumoraChannelSplitterNode::loadState (const juce::ValueTree& tree)
{
    if (! LumoraAudioNode::loadState (tree))
        return false;

    if (tree.hasProperty (numOutputPinsProperty))
    {
        const auto pins = limitPins ((int) tree.getProperty (numOutputPinsProperty));
        applyNumOutputPins (pins);

        // The parameter part of the state may disagree with the saved pin count;
        // the pin count wins even when it was already in place.
        writeNumOutputsParameter (pins);
    }

    // Comes after the pins, so the base configuration receives the restored pin count. A second
    // notice posted here folds into the first if that is still pending.
    if (tree.hasProperty (numInputChannelsProperty))
        updateChannelConfiguration (limitInputs ((int) tree.getProperty (numInputChannelsProperty)), getNumOutputPins());

    return true;
}

//==============================================================================
lumora::graph::NodeProperties LumoraChannelSplitterNode::getNodeProperties()
{
    lumora::graph::NodeProperties props;
    props.hasAudio = true;
    props.hasMidi = false;
    props.numberOfChannels = getNumOutputPins();
    props.latencyNumSamples = 0;
    props.nodeID = (size_t) getNodeId();
    return props;
}

void LumoraChannelSplitterNode::process (lumora::graph::Node::ProcessContext& context)
{
    // Comes before the bypass test, so a queued change already counts for this block.
    applyPendingBypassChanges();

    if (getPersistedBypassState())
    {
        onBypassedProcess();
        return;
    }

    auto& block = context.buffers.audio;

    if (! isProcessingPrepared())
    {
        lumora::graph::clearView (block);
        return;
    }

    // An empty block says nothing about the input's width, so the last known count stays.
    if (block.getNumChannels() >= 1 && block.getNumSamples() >= 1)
    {
        const auto width = std::min ((int) block.getNumChannels(), maximumOutputs);

        // The exchange returns the old width, so a notice is posted per change and not per block:
        // from the initial 0, widths of 2, 2 and 6 post on the first and third block. A 12-channel
        // block counts as 8.
        if (m_numInputChannels.exchange (width, std::memory_order_acq_rel) != width)
            postOutputsChanged();
    }
}

std::uint64_t LumoraChannelSplitterNode::computeParameterHash() const
{
    const auto h = LumoraAudioNode::computeParameterHash();
    const auto n = (std::uint64_t) std::max (0, getNumInputChannels());
    // For a given base hash, each input count yields a different result, because the count is
    // added to a sum that depends on the base hash alone.
    return h ^ ((h << 12) + (h >> 4) + 0x9E3779B97F4A7C15ULL + n);
}

MacroParamClass LumoraChannelSplitterNode::classifyParameter (const juce::String& parameterId) const
{
    if (parameterId == numOutputsId)
        return { MacroBindability::NotBindable, MacroSafety::Blocked };

    return LumoraAudioNode::classifyParameter (parameterId);
}

bool LumoraChannelSplitterNode::isBypassable() const { return false; }
int LumoraChannelSplitterNode::getNumInputChannels() const { return m_numInputChannels.load (std::memory_order_acquire); }
int LumoraChannelSplitterNode::getNumOutputChannels() const { return getNumOutputPins(); }
int LumoraChannelSplitterNode::getLatencySamples() const { return 0; }

juce::String LumoraChannelSplitterNode::getDescription() const
{
    return "Channel Splitter: " + juce::String (getNumInputChannels()) + " ch input -> "
           + juce::String (getNumOutputPins()) + " output pins";
}

// The node owns no audio buffers, so there is nothing to size and any rate or block size is
// accepted.
bool LumoraChannelSplitterNode::prepareProcessing (double, int) { return true; }

void LumoraChannelSplitterNode::updateChannelConfiguration (int numInputChannels, int)
{
    const auto inputs = limitInputs (numInputChannels);
    const auto previous = m_numInputChannels.exchange (inputs, std::memory_order_acq_rel);
    LumoraAudioNode::updateChannelConfiguration (inputs, getNumOutputPins());

    // Posted after the base class has taken the configuration, so the callback does not run ahead
    // of it.
    if (inputs != previous)
        postOutputsChanged();
}

//==============================================================================
NodeID LumoraChannelSplitterNode::getInputNodeId() const { return inputNodeId.load (std::memory_order_acquire); }

bool LumoraChannelSplitterNode::setInputNodeId (NodeID id)
{
    // The id is stored unchecked, so the true result does not say that such a node exists.
    inputNodeId.store (id, std::memory_order_release);
    return true;
}

// Zero is also the initial value, so a cleared input looks the same as one never connected.
void LumoraChannelSplitterNode::clearInput() { inputNodeId.store (0, std::memory_order_release); }

//==============================================================================
void LumoraChannelSplitterNode::applyNumOutputPins (int count)
{
    const auto pins = limitPins (count);

    if (m_numOutputPins.exchange (pins, std::memory_order_acq_rel) != pins)
        postOutputsChanged();

    // The listener call this causes finds the count already in place.
    writeNumOutputsParameter (pins);
}

void LumoraChannelSplitterNode::writeNumOutputsParameter (int count)
{
    if (numOutputsParameter == nullptr)
        return;

    const auto normalised = numOutputsParameter->convertTo0to1 ((float) count);

    // The tolerance absorbs float rounding in the normalised value. A count already in place
    // causes no host notification, which also stops applyNumOutputPins and the listener from
    // triggering each other again.
    if (std::abs (normalised - numOutputsParameter->getValue()) > 0.000001f)
        numOutputsParameter->setValueNotifyingHost (normalised);
}

// The parameter state calls this on whichever thread changed the parameter, so it only touches
// atomics and posts a notice. It does not write the parameter back.
void LumoraChannelSplitterNode::parameterChanged (const juce::String& parameterId, float newValue)
{
    if (parameterId != numOutputsId || ! std::isfinite (newValue))
        return;

    // Limiting to -100..100 before rounding keeps a huge float from overflowing the integer
    // conversion. A value of 2.6 becomes 3 pins, and 250 becomes 100 and then 8.
    const auto pins = limitPins ((int) std::lround (juce::jlimit (-100.0f, 100.0f, newValue)));

    if (m_numOutputPins.exchange (pins, std::memory_order_acq_rel) != pins)
        postOutputsChanged();
}

//==============================================================================
void LumoraChannelSplitterNode::postOutputsChanged()
{
    if (! onOutputsChanged)
        return;

    // Without a running message loop nothing would deliver the notice, and a
    // flag left pending would swallow every later one.
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();

    if (messageManager == nullptr || messageManager->hasStopMessageBeenSent())
        return;

    bool expected = false;

    // Only the caller that turns the flag from false to true triggers the update; others find it
    // set and rely on the delivery already queued.
    if (! m_outputsChangePending.compare_exchange_strong (expected, true, std::memory_order_acq_rel))
        return;

    dispatcher.triggerAsyncUpdate();
}

void LumoraChannelSplitterNode::deliverOutputsChanged()
{
    // Counted before destroying is read, while the destructor sets destroying before it reads the
    // counter. With sequentially consistent atomics, either this call sees the flag or the
    // destructor sees the delivery and waits.
    deliveriesInFlight.fetch_add (1);

    // The pending flag is cleared before the callback runs, so a change made during the callback
    // posts a new notice instead of being lost.
    if (! destroying.load() && m_outputsChangePending.exchange (false, std::memory_order_acq_rel) && onOutputsChanged)
        onOutputsChanged();

    deliveriesInFlight.fetch_sub (1);
}

//==============================================================================
void LumoraChannelSplitterNode::updatePeakLevel (int pin, float peak) noexcept
{
    if (pin < 0 || pin >= maximumOutputs)
        return;

    auto& level = m_peakLevels[(size_t) pin];
    // The load and the later store are separate steps, which relies on a single writing thread.
    // From 0.8 the meter decays to 0.76: a peak of 0.5 leaves it there, a peak of 0.9 lifts it to
    // 0.9.
    const auto decayed = finiteOrZero (level.load (std::memory_order_relaxed)) * peakDecayFactor;
    level.store (std::max (finiteOrZero (peak), decayed), std::memory_order_relaxed);
}

void LumoraChannelSplitterNode::decayInactivePeaks (int firstInactive) noexcept
{
    // A negative start is treated as 0 and decays all the pins; a start of 3 decays pins 3 to 7.
    for (int pin = std::max (0, firstInactive); pin < maximumOutputs; ++pin)
    {
        auto& level = m_peakLevels[(size_t) pin];
        level.store (finiteOrZero (level.load (std::memory_order_relaxed)) * peakDecayFactor, std::memory_order_relaxed);
    }
}

float LumoraChannelSplitterNode::getChannelPeakLevel (int pin) const noexcept
{
    if (pin < 0 || pin >= maximumOutputs)
        return 0.0f;

    return m_peakLevels[(size_t) pin].load (std::memory_order_relaxed);
}
} // namespace LumoraNodes

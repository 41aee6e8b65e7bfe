/*
 * Holds the lock-free parameter values and the shared base behaviour of plug-ins. A plug-in takes
 * its enabled flag from its state tree on construction, keeps it in an atomic while running, and
 * copies it back on a message-thread change or a flush. The engine calls the baseClass functions,
 * which filter repeated calls before they reach the virtual initialise() and deinitialise().
 * Parameters limit a new value, store it, then tell their listeners.
 */
#include "lumora_engine/plugins/Plugin.h"

#include "lumora_engine/edit/Edit.h"

namespace lumora::engine
{
AutomatableParameter::AutomatableParameter (juce::String parameterID, juce::String parameterName,
                                            juce::NormalisableRange<float> range, float defaultVal)
    : paramID (std::move (parameterID)), paramName (std::move (parameterName)),
      valueRange (range), defaultValue (range.snapToLegalValue (defaultVal)), currentValue (defaultValue)
{
}

void AutomatableParameter::setParameter (float newValue, juce::NotificationType notification)
{
    // Limiting comes before the comparison below, so with a range of 0 to 1, setting 1.5 while the
    // value is already 1 counts as no change.
    const auto value = valueRange.snapToLegalValue (juce::jlimit (valueRange.start, valueRange.end, newValue));

    // The exchange stands first in the condition so that the value is stored even when no
    // notification is wanted.
    if (currentValue.exchange (value) != value && notification != juce::dontSendNotification)
    {
        // Callbacks may add or remove listeners, so the loop walks a copy and looks each pointer
        // up in the live list first; one removed by an earlier callback is skipped.
        const auto toCall = listeners;

        for (auto* l : toCall)
            if (std::find (listeners.begin(), listeners.end(), l) != listeners.end())
                l->currentValueChanged (*this);
    }
}

void AutomatableParameter::addListener (Listener* l)
{
    if (l != nullptr && std::find (listeners.begin(), listeners.end(), l) == listeners.end())
        listeners.push_back (l);
}

void AutomatableParameter::removeListener (Listener* l)
{
    listeners.erase (std::remove (listeners.begin(), listeners.end(), l), listeners.end());
}

//==============================================================================
const juce::Identifier Plugin::typeProperty ("type");
const juce::Identifier Plugin::enabledProperty ("enabled");

Plugin::Plugin (const PluginCreationInfo& info)
    : edit (info.edit), engine (info.edit.engine), state (info.state)
{
    // A missing property would read as false and disable the plug-in, so the default of true
    // stands unless the flag is present.
    if (state.isValid() && state.hasProperty (enabledProperty))
        enabled.store ((bool) state.getProperty (enabledProperty));
}

Plugin::~Plugin()
{
    // Weak references must turn null before the members go; derived destructors have already run
    // by now.
    masterReference.clear();
}

juce::String Plugin::getSelectableDescription()       { return getName(); }
double Plugin::getLatencySeconds()                    { return 0.0; }
double Plugin::getTailLength() const                  { return 0.0; }
bool Plugin::takesMidiInput()                         { return false; }
bool Plugin::takesAudioInput()                        { return true; }
bool Plugin::producesAudioWhenNoAudioInput()          { return false; }
bool Plugin::isSynth()                                { return false; }
bool Plugin::canBeAddedToClip()                       { return true; }
bool Plugin::canBeAddedToRack()                       { return true; }
bool Plugin::canBeAddedToFolderTrack()                { return false; }
bool Plugin::canBeAddedToMaster()                     { return true; }
bool Plugin::canBeMoved()                             { return true; }
bool Plugin::hasEditor()                              { return false; }
void Plugin::initialise (const PluginInitialisationInfo&) {}
void Plugin::deinitialise()                           {}
void Plugin::applyToBuffer (const PluginRenderContext&) {}
void Plugin::restorePluginStateFromValueTree (const juce::ValueTree&) {}

void Plugin::flushPluginStateToValueTree()
{
    if (state.isValid())
        state.setProperty (enabledProperty, isEnabled(), nullptr);
}

void Plugin::setEnabled (bool shouldBeEnabled)
{
    enabled.store (shouldBeEnabled, std::memory_order_release);

    // On other threads only the atomic changes; the tree catches up at the next flush.
    if (state.isValid() && juce::MessageManager::existsAndIsCurrentThread())
        state.setProperty (enabledProperty, shouldBeEnabled, nullptr);
}

void Plugin::baseClassInitialise (const PluginInitialisationInfo& info)
{
    // A changed rate or block size runs initialise() again with no deinitialise() between, so
    // overrides must cope with being already set up.
    if (initialised && info.sampleRate == sampleRate && info.blockSizeSamples == blockSize)
        return;

    // Stored before the virtual call so that an override can already use getSampleRate() and
    // getBlockSize().
    sampleRate = info.sampleRate;
    blockSize = info.blockSizeSamples;
    initialised = true;
    initialise (info);
}

void Plugin::baseClassDeinitialise()
{
    if (! initialised)
        return;

    // Clearing the flag makes the next baseClassInitialise() run in full, even at the same rate
    // and block size.
    initialised = false;
    deinitialise();
}
} // namespace lumora::engine

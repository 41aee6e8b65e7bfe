#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace lumora
{
/** Look-up of known plug-in descriptions, implemented by the plug-in manager. */
class IKnownPluginList
{
public:
    virtual ~IKnownPluginList() = default;

    /** The known plug-in with this identifier string (as made by
        juce::PluginDescription::createIdentifierString), the name serving as a
        hint; a description with an empty name when the list does not know it. */
    virtual juce::PluginDescription getPluginDescriptionByID (const juce::String& identifier,
                                                              const juce::String& name) const = 0;
};
} // namespace lumora

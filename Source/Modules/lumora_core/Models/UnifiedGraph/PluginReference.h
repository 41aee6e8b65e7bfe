#pragma once

// Plug-in references in node type names: "Plugin:<format>-<name>-<id>" and the
// record hand-over to the engine node factory.

#include "lumora_core/Models/NodeFactories.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

namespace lumora
{
/** The hand-over record of a description: its XML text (JUCE's default text
    format: header, 60-character line wrap, "\r\n" line ends) and its name. */
PluginIdentifierDTO pluginDescriptionToDTO (const juce::PluginDescription& description);

/** Reads "<format>-<name>-<id...>" (the text after "Plugin:"): format and name
    from the first two pieces; the id is every further piece joined with "-".
    An id of hexadecimal digits and "-" gives the 32-bit value of its part before
    the first "-" (of the whole id when that part is empty); any other id its
    string hash. Fewer than three pieces: nothing. */
std::optional<juce::PluginDescription> parseDashPluginReference (const juce::String& reference);
} // namespace lumora

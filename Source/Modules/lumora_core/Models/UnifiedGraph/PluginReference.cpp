/*
 * Turns a plug-in description into a hand-over record, and reads a dash-separated reference back
 * into a description holding only format, name and id.
 */
#include "lumora_core/Models/UnifiedGraph/PluginReference.h"

namespace lumora
{
PluginIdentifierDTO pluginDescriptionToDTO (const juce::PluginDescription& description)
{
    PluginIdentifierDTO dto;
    dto.displayName = description.name;

    if (const auto xml = description.createXml())
        dto.descriptionXml = xml->toString();

    return dto;
}

std::optional<juce::PluginDescription> parseDashPluginReference (const juce::String& reference)
{
    juce::StringArray pieces;
    pieces.addTokens (reference, "-", "");

    if (pieces.size() < 3)
        return std::nullopt;

    juce::PluginDescription description;
    description.pluginFormatName = pieces[0];
    description.name = pieces[1];

    const auto idText = pieces.joinIntoString ("-", 2);

    if (idText.containsOnly ("0123456789abcdefABCDEF-"))
    {
        // For "1a2b-77f0" the head "1a2b" gives 0x1a2b and the rest is dropped; "-77" has an empty
        // head, so the whole text is parsed instead.
        const auto head = idText.upToFirstOccurrenceOf ("-", false, false);
        description.uniqueId = (head.isNotEmpty() ? head : idText).getHexValue32();
    }
    else
    {
        description.uniqueId = idText.hashCode();
    }

    return description;
}
} // namespace lumora

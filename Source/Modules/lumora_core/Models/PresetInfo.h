#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <vector>

/** The metadata record of one preset, held by value in lists: the catalogue
    stores it as a "PRESET_INFO" tree, a preset file as its "metadata" section. */
struct PresetInfo
{
    juce::String name;
    juce::String description;
    juce::String category;
    juce::String author;
    std::vector<juce::String> tags; // stored order; duplicates and empty texts stay
    juce::String filePath;          // may be in portable form
    juce::String sourceDir;         // the preset folder it was found in; may be portable
    juce::String presetType;        // "node" is the one kind the system names
    juce::Time lastUsed { juce::Time::getCurrentTime() };
    juce::Time creation { juce::Time::getCurrentTime() };
    bool isJsonFormat = false;
    juce::String formatVersion { "3.0" }; // the metadata's version, not the file root's
    bool isReadOnly = false;
    bool isFavorite = false;

    // Badge fields
    bool curated = false;
    juce::String verifiedBy; // non-empty means verified
    int macroCount = 0;      // never negative
    int worstSafety = 0;     // 0 none, 1 real-time safe, 2 render-only, 3 blocked

    PresetInfo() = default;
    PresetInfo (const juce::String& name, const juce::String& description, const juce::String& category,
                const juce::String& author, const std::vector<juce::String>& tags, const juce::String& filePath,
                const juce::String& presetType, bool isReadOnly);

    PresetInfo (const PresetInfo&) = default;
    PresetInfo (PresetInfo&&) = default;
    PresetInfo& operator= (const PresetInfo&) = default;
    PresetInfo& operator= (PresetInfo&&) = default;
    ~PresetInfo() = default;

    /** The folder the preset belongs to: `sourceDir`, else the folder of
        `filePath`, else an empty file. */
    juce::File getSourceDirectory() const;

    /** Short badge tokens joined by "|", e.g. "CURATED|VERIFIED|RENDER|M3". */
    juce::String getBadgeSummary() const;
    /** Badge words joined by ", ", e.g. "Curated, Verified, Real-time safe, 3 macros". */
    juce::String getBadgeSummaryHuman() const;
    /** Badge tooltip lines joined by "\n". */
    juce::String getBadgeTooltipText() const;

    /** Adds the badge fields that differ from their defaults to the tree; never
        removes a property. */
    void writeAdditiveMetadata (juce::ValueTree& tree) const;

    /** The catalogue form, a "PRESET_INFO" tree with a "TAGS" child. */
    juce::ValueTree toValueTree() const;
    /** Reads the catalogue form; a tree of another type gives a default record. */
    static PresetInfo fromValueTree (const juce::ValueTree& tree);
};

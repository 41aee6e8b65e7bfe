// The preset metadata record: badge texts and the catalogue tree form.

#include "lumora_core/Models/PresetInfo.h"

#include "lumora_core/utils/LumoraEnvironment.h"

#include <algorithm>

namespace
{
namespace keys
{
// These keys are shared by toValueTree and fromValueTree and are what the stored catalogue
// contains. If one is changed, values already stored under the old text are no longer found, and
// each such field falls back to its reading default.
const juce::Identifier presetInfo { "PRESET_INFO" };
const juce::Identifier name { "name" };
const juce::Identifier description { "description" };
const juce::Identifier category { "category" };
const juce::Identifier author { "author" };
const juce::Identifier filePath { "filePath" };
const juce::Identifier sourceDir { "sourceDir" };
const juce::Identifier presetType { "presetType" };
const juce::Identifier lastUsed { "lastUsed" };
const juce::Identifier creation { "creation" };
const juce::Identifier isJsonFormat { "isJsonFormat" };
const juce::Identifier formatVersion { "formatVersion" };
const juce::Identifier isReadOnly { "isReadOnly" };
const juce::Identifier isFavorite { "isFavorite" };
const juce::Identifier curated { "curated" };
const juce::Identifier verifiedBy { "verifiedBy" };
const juce::Identifier macroCount { "macroCount" };
const juce::Identifier worstSafety { "worstSafety" };
const juce::Identifier tagList { "TAGS" };
const juce::Identifier tag { "TAG" };
const juce::Identifier tagValue { "value" };
} // namespace keys

// One row holds the three wordings of a safety code, so that badgeParts can pick a column by form
// without knowing the codes.
struct SafetyTexts
{
    const char* token;
    const char* human;
    const char* tooltip;
};

/** The texts of a safety code 1 to 3; null for any other code. */
const SafetyTexts* safetyTexts (int code) noexcept
{
    static const SafetyTexts table[] = {
        { "RT", "Real-time safe", "Real-time safe" },
        { "RENDER", "Render-only", "Render-only - applies on render" },
        { "BLOCKED", "Blocked", "Blocked - not safe to apply" },
    };

    // The range test comes before the index: code 1 gives table[0], code 3 gives table[2], and 0
    // gives null, which leaves the safety badge out.
    return code >= 1 && code <= 3 ? &table[code - 1] : nullptr;
}

juce::String macroCountText (int count)
{
    return juce::String (count) + (count == 1 ? " macro" : " macros");
}

enum class BadgeForm
{
    token,
    human,
    tooltip
};

// Builds the parts in one fixed order: curated, verified, safety, macro count. The public badge
// functions differ only in the form they ask for and the separator they join with. With curated
// set, a verifier, worstSafety 2 and macroCount 3, the token form gives CURATED, VERIFIED, RENDER,
// M3.
juce::StringArray badgeParts (const PresetInfo& info, BadgeForm form)
{
    juce::StringArray parts;

    if (info.curated)
        parts.add (form == BadgeForm::token ? "CURATED" : form == BadgeForm::human ? "Curated" : "Curated preset");

    // The verifier's name appears only in the tooltip form. The plain texts are wrapped in
    // juce::String because the branches of the conditional need one common type.
    if (info.verifiedBy.isNotEmpty())
        parts.add (form == BadgeForm::token ? juce::String ("VERIFIED")
                   : form == BadgeForm::human ? juce::String ("Verified")
                                              : "Verified by " + info.verifiedBy);

    // Safety describes the macros, so without any macro a stored worstSafety of 2 shows nothing.
    if (info.macroCount >= 1)
    {
        // Code 0 skips only this part: one macro with worstSafety 0 still gives "1 macro".
        if (const auto* texts = safetyTexts (info.worstSafety))
            parts.add (form == BadgeForm::token ? texts->token : form == BadgeForm::human ? texts->human : texts->tooltip);

        parts.add (form == BadgeForm::token ? "M" + juce::String (info.macroCount) : macroCountText (info.macroCount));
    }

    return parts;
}
} // namespace

// Fields without a parameter keep their member defaults, so both times are the moment of
// construction, and sourceDir stays empty, which makes getSourceDirectory fall back to the file
// path.
PresetInfo::PresetInfo (const juce::String& nameToUse, const juce::String& descriptionToUse, const juce::String& categoryToUse,
                        const juce::String& authorToUse, const std::vector<juce::String>& tagsToUse,
                        const juce::String& filePathToUse, const juce::String& presetTypeToUse, bool readOnly)
    : name (nameToUse),
      description (descriptionToUse),
      category (categoryToUse),
      author (authorToUse),
      tags (tagsToUse),
      filePath (filePathToUse),
      presetType (presetTypeToUse),
      isReadOnly (readOnly)
{
}

juce::File PresetInfo::getSourceDirectory() const
{
    if (sourceDir.isNotEmpty())
        return lumora::paths::detail::fileFromPossiblyPortablePath (sourceDir);

    // The stored text is resolved before the parent is taken, so a portable path yields a real
    // folder.
    if (filePath.isNotEmpty())
        return lumora::paths::detail::fileFromPossiblyPortablePath (filePath).getParentDirectory();

    return {};
}

juce::String PresetInfo::getBadgeSummary() const
{
    return badgeParts (*this, BadgeForm::token).joinIntoString ("|");
}

juce::String PresetInfo::getBadgeSummaryHuman() const
{
    return badgeParts (*this, BadgeForm::human).joinIntoString (", ");
}

juce::String PresetInfo::getBadgeTooltipText() const
{
    return badgeParts (*this, BadgeForm::tooltip).joinIntoString ("\n");
}

// Leaving defaults out loses nothing, since fromValueTree reads a missing badge field as the same
// default. A tree that already carries one of these properties keeps the old value when the field
// is back at its default, so pass a fresh tree, as toValueTree does.
void PresetInfo::writeAdditiveMetadata (juce::ValueTree& tree) const
{
    if (curated)
        tree.setProperty (keys::curated, true, nullptr);
    if (verifiedBy.isNotEmpty())
        tree.setProperty (keys::verifiedBy, verifiedBy, nullptr);
    if (macroCount >= 1)
        tree.setProperty (keys::macroCount, macroCount, nullptr);
    if (worstSafety != 0)
        tree.setProperty (keys::worstSafety, worstSafety, nullptr);
}

juce::ValueTree PresetInfo::toValueTree() const
{
    juce::ValueTree tree (keys::presetInfo);
    tree.setProperty (keys::name, name, nullptr);
    tree.setProperty (keys::description, description, nullptr);
    tree.setProperty (keys::category, category, nullptr);
    tree.setProperty (keys::author, author, nullptr);
    tree.setProperty (keys::filePath, filePath, nullptr);
    tree.setProperty (keys::sourceDir, sourceDir, nullptr);
    tree.setProperty (keys::presetType, presetType, nullptr);
    // Times are stored as whole milliseconds, the same unit fromValueTree hands back to
    // juce::Time.
    tree.setProperty (keys::lastUsed, lastUsed.toMilliseconds(), nullptr);
    tree.setProperty (keys::creation, creation.toMilliseconds(), nullptr);
    tree.setProperty (keys::isJsonFormat, isJsonFormat, nullptr);
    tree.setProperty (keys::formatVersion, formatVersion, nullptr);
    tree.setProperty (keys::isReadOnly, isReadOnly, nullptr);
    tree.setProperty (keys::isFavorite, isFavorite, nullptr);

    writeAdditiveMetadata (tree);

    // Each tag becomes its own child, in list order, which keeps duplicates and empty texts. The
    // list node is added even when there are no tags.
    juce::ValueTree tagList (keys::tagList);
    for (const auto& text : tags)
    {
        juce::ValueTree tag (keys::tag);
        tag.setProperty (keys::tagValue, text, nullptr);
        tagList.appendChild (tag, nullptr);
    }

    tree.appendChild (tagList, nullptr);
    return tree;
}

PresetInfo PresetInfo::fromValueTree (const juce::ValueTree& tree)
{
    PresetInfo info;

    if (! tree.hasType (keys::presetInfo))
        return info;

    // The fallback applies only when the property is absent: a stored empty presetType stays empty
    // and does not become "node".
    const auto text = [&tree] (const juce::Identifier& key, const juce::String& fallback = {})
    {
        return tree.getProperty (key, fallback).toString();
    };
    const auto flag = [&tree] (const juce::Identifier& key)
    {
        return static_cast<bool> (tree.getProperty (key, false));
    };

    info.name = text (keys::name);
    info.description = text (keys::description);
    info.category = text (keys::category);
    info.author = text (keys::author);
    info.filePath = text (keys::filePath);
    info.sourceDir = text (keys::sourceDir);
    info.presetType = text (keys::presetType, "node");

    // A missing lastUsed becomes time 0, not the current time of a new record, so an incomplete
    // entry does not look recently used. A missing creation copies lastUsed: 5000 with no creation
    // gives 5000 for both.
    const auto lastUsedMs = static_cast<juce::int64> (tree.getProperty (keys::lastUsed, static_cast<juce::int64> (0)));
    info.lastUsed = juce::Time (lastUsedMs);
    info.creation = juce::Time (static_cast<juce::int64> (tree.getProperty (keys::creation, lastUsedMs)));

    info.isJsonFormat = flag (keys::isJsonFormat);
    info.formatVersion = text (keys::formatVersion);
    info.isReadOnly = flag (keys::isReadOnly);
    info.isFavorite = flag (keys::isFavorite);
    info.curated = flag (keys::curated);
    info.verifiedBy = text (keys::verifiedBy);
    // Keeps the count from going negative: a stored -4 reads as 0, which also hides the macro
    // badges.
    info.macroCount = std::max (0, static_cast<int> (tree.getProperty (keys::macroCount, 0)));
    // Codes outside the range move to the nearest end, so 7 reads as 3 (blocked), the strictest
    // wording, and -1 as 0.
    info.worstSafety = std::clamp (static_cast<int> (tree.getProperty (keys::worstSafety, 0)), 0, 3);

    // A missing list leaves no tags, and children of another type are skipped.
    info.tags.clear();
    if (const auto tagList = tree.getChildWithName (keys::tagList); tagList.isValid())
        for (const auto& child : tagList)
            if (child.hasType (keys::tag))
                info.tags.push_back (child.getProperty (keys::tagValue, juce::String()).toString());

    return info;
}

/*
 * Packs a set of metadata pairs into one signed JSON block, stored in the same set under a key of
 * its own, and unpacks such a block again. The encoder runs the decoder first, so a set that
 * already carries a readable block is left alone and a block under the older key is unwrapped
 * before a new one is built. Separate helpers check recording codes and blank the unusable ones.
 */
#include "lumora_core/utils/EmbeddedMetadataBlock.h"

#include "lumora_core/utils/LumoraJson.h"

namespace LumoraUtils
{
namespace detail
{
const char* const kEmbeddedMetadataKey = "LUMX";
const char* const kLegacyEmbeddedMetadataKey = "ISFT";
// Compared exactly when decoding. If this text changes, existing blocks no longer decode and
// applyLUMXEncoding() replaces them.
const char* const kEmbeddedMetadataSignature = "LumoraMetadataV1";

namespace
{
const char* const kLongIsrcKey = "international standard recording code";
const char* const kIsrcKey = "ISRC";

juce::String valueOrEmpty (const juce::StringPairArray& set, const juce::String& key)
{
    return set.containsKey (key) ? set.getValue (key, {}) : juce::String();
}

// A missing property arrives as void and becomes an empty string; nested objects and arrays become
// JSON on a single line.
juce::String varAsText (const juce::var& value)
{
    if (value.isString())
        return value.toString();
    if (value.isVoid() || value.isUndefined())
        return {};
    if (value.isObject() || value.isArray())
        return juce::JSON::toString (value, true);
    return value.toString();
}
} // namespace

// Adds to pairs without clearing it and returns whether it holds anything, so callers pass an
// empty set. A block with empty "data" therefore gives false, yet previousSoftware may already be
// set by then.
bool decodeLumoraMetadataFromJson (const juce::String& text, juce::StringPairArray& pairs,
                                   juce::String& previousSoftware)
{
    const auto trimmed = text.trim();
    if (trimmed.isEmpty())
        return false;

    juce::var root;
    if (! lumora::json::parseUntrusted (trimmed, root) || ! root.isObject() || root.isArray())
        return false;

    auto* object = root.getDynamicObject();
    if (object == nullptr)
        return false;

    const auto& props = object->getProperties();
    if (varAsText (props["signature"]) != kEmbeddedMetadataSignature)
        return false;

    previousSoftware = varAsText (props["previousSoftwareValue"]);

    auto* data = props["data"].getDynamicObject();
    if (data == nullptr || props["data"].isArray())
        return false;

    for (const auto& member : data->getProperties())
        pairs.set (member.name.toString(), varAsText (member.value));

    return pairs.size() > 0;
}

void applyLUMXEncoding (juce::StringPairArray& metadata)
{
    {
        juce::StringPairArray ignoredPairs;
        juce::String ignoredSoftware;
        if (decodeLumoraMetadataFromJson (valueOrEmpty (metadata, kEmbeddedMetadataKey), ignoredPairs, ignoredSoftware))
            return;
    }

    {
        juce::StringPairArray legacyPairs;
        juce::String legacySoftware;
        // Puts the plain software value back, or removes the entry if there was none, so the old
        // block is not nested inside the new one.
        if (decodeLumoraMetadataFromJson (valueOrEmpty (metadata, kLegacyEmbeddedMetadataKey), legacyPairs, legacySoftware))
        {
            if (legacySoftware.isNotEmpty())
                metadata.set (kLegacyEmbeddedMetadataKey, legacySoftware);
            else
                metadata.remove (juce::StringRef (kLegacyEmbeddedMetadataKey));
        }
    }

    // Must be read after the unwrapping above, or it would hold the old block's JSON.
    const auto previousSoftware = valueOrEmpty (metadata, kLegacyEmbeddedMetadataKey);

    auto* data = new juce::DynamicObject();
    // The var holds a counted reference and frees the object when the last one goes.
    const juce::var dataVar (data);
    // These refer to arrays inside metadata, which must not change until the loop is done.
    const auto& keys = metadata.getAllKeys();
    const auto& values = metadata.getAllValues();
    // Skipping the block's own key keeps an unreadable earlier block out of the new data.
    for (int i = 0; i < keys.size(); ++i)
        if (keys[i].isNotEmpty() && keys[i] != kEmbeddedMetadataKey)
            data->setProperty (keys[i], values[i]);

    auto* block = new juce::DynamicObject();
    const juce::var blockVar (block);
    block->setProperty ("signature", kEmbeddedMetadataSignature);
    block->setProperty ("previousSoftwareValue", previousSoftware);
    block->setProperty ("data", dataVar);

    metadata.set (kEmbeddedMetadataKey, juce::JSON::toString (blockVar, false));
}

// Accepts "USABC2400001" but not the hyphenated "US-ABC-24-00001", which has 15 characters.
bool isValidRecordingCode (const juce::String& value)
{
    if (value.length() != 12)
        return false;

    for (auto p = value.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (! ok)
            return false;
    }
    return true;
}

void sanitizeIsrcFields (std::unordered_map<juce::String, juce::String>& map)
{
    // When the long key exists it alone decides, even if empty; a bad code is blanked but its
    // entry stays.
    if (auto it = map.find (kLongIsrcKey); it != map.end())
    {
        if (it->second.isNotEmpty() && ! isValidRecordingCode (it->second))
            it->second = {};
        return;
    }

    // A bad short-key code stays in place; an empty long-key entry is added beside it.
    if (auto it = map.find (kIsrcKey); it != map.end())
        if (it->second.isNotEmpty() && ! isValidRecordingCode (it->second))
            map.emplace (kLongIsrcKey, juce::String());
}
} // namespace detail
} // namespace LumoraUtils

#pragma once

#include <juce_core/juce_core.h>

#include <unordered_map>

// The embedded metadata block: the whole metadata set of an output packed into
// one JSON text stored under the key "LUMX", so that the program's own keys
// travel in formats that have no native place for them. "ISFT" is the legacy
// place of the block. Also the recording-code rule applied to every writer map.

namespace LumoraUtils
{
namespace detail
{
/** "LUMX", the key of the block. */
extern const char* const kEmbeddedMetadataKey;

/** "ISFT", the legacy key of the block. */
extern const char* const kLegacyEmbeddedMetadataKey;

/** "LumoraMetadataV1", the signature every block carries. */
extern const char* const kEmbeddedMetadataSignature;

/** True when `text` is a block with at least one data pair; its pairs are set in
    `pairs`. `previousSoftware` is set once the signature matches, even when the
    result is false. Blank text leaves both outputs untouched. */
bool decodeLumoraMetadataFromJson (const juce::String& text, juce::StringPairArray& pairs,
                                   juce::String& previousSoftware);

/** Adds a fresh block under "LUMX" unless the set already holds a valid one; a
    legacy block under "ISFT" is undone first. */
void applyLUMXEncoding (juce::StringPairArray& metadata);

/** Exactly 12 code points, each an ASCII letter or digit. */
bool isValidRecordingCode (const juce::String& value);

/** Blanks a malformed recording code under "international standard recording
    code"; when only "ISRC" holds a malformed value, adds the long key empty so the
    writer does not take the source tag for a recording code. */
void sanitizeIsrcFields (std::unordered_map<juce::String, juce::String>& map);
} // namespace detail
} // namespace LumoraUtils

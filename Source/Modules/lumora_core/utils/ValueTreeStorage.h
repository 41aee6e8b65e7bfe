#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include "lumora_core/utils/ValueTreeKeys.h"

// Storage encodings of values inside value trees.
//
// JUCE's XML form of a value tree keeps only text, so arrays, objects and binary
// blocks held by tree properties would be lost. Before a tree is written as XML
// its values are turned into strings with a fixed prefix (see ValueTreeKeys.h),
// and after it is read back the prefixed strings become values again:
//
//   "__lumora_json_array__:"  + JSON text of an array
//   "__lumora_json_object__:" + JSON text of an object
//   "__lumora_binary__:"      + juce::MemoryBlock::toBase64Encoding text
//   "__lumora_custom_json__:" + JSON text of any value (custom data, key rename maps)
//
// Prefixes are written in this case and recognised in any letter case. A writer
// calls sanitizeValueTreeForXml immediately before creating the XML; a reader
// calls decodeValueTreeFromXml immediately after building the tree from XML.
//
// Nothing here throws or logs. The value functions are pure and thread-safe; the
// tree walks change the tree in place and notify its listeners on the calling thread.

namespace LumoraSerialization
{
/** For an array: the array prefix followed by its JSON text ("[]" when the writer
    gives no text). Any other value is returned unchanged. */
juce::var encodeArrayVarForStorage (const juce::var& value);

/** For an object (arrays count as objects here): the object prefix followed by its
    JSON text ("{}" when the writer gives no text). Any other value unchanged. */
juce::var encodeObjectVarForStorage (const juce::var& value);

/** A string with the array prefix becomes the parsed value, with prefixed strings
    inside it decoded too; a payload that does not parse leaves the string as it is.
    Anything else unchanged. */
juce::var decodeArrayVarFromStorage (const juce::var& value);

/** A string with the binary prefix becomes a binary var holding the block read from
    the payload (an empty block when the payload is empty or unreadable). Anything
    else unchanged. */
juce::var decodeBinaryVarFromStorage (const juce::var& value);

/** Decodes prefixed strings anywhere inside `value`, in place. Values 64 levels or
    more below the start (a value parsed from a prefixed string counts one level
    below that string) are left as they are. Callers pass depth 0. */
void decodeNestedEncodedValuesInPlace (juce::var& value, int depth = 0);

/** The form of a value that survives XML: void becomes "", arrays, objects and
    binary blocks become prefixed strings (inner containers as prefixed strings
    inside the outer JSON text), numbers, booleans and strings stay. */
juce::var sanitizeVarForXml (const juce::var& value);

/** The reverse of the storage forms for one value. */
juce::var decodeValueFromXml (const juce::var& value);

/** In place: every array-valued property of the tree and its descendants becomes
    encodeArrayVarForStorage of it. */
void encodeArrayPropertiesForXml (juce::ValueTree& tree);

/** In place: every property of the tree and its descendants becomes
    sanitizeVarForXml of it. */
void sanitizeValueTreeForXml (juce::ValueTree& tree);

/** In place: every property of the tree and its descendants becomes
    decodeValueFromXml of it; unchanged values are not set again. */
void decodeValueTreeFromXml (juce::ValueTree& tree);

/** True when `value` is a string that begins with `prefix`, ignoring letter case. */
bool hasStoragePrefix (const juce::var& value, const char* prefix);

/** `prefix` followed by the UTF-8 bytes of `text` as lower-case hexadecimal pairs: the
    form of a name that cannot be stored as it is. */
juce::String hexEncodedWithPrefix (const char* prefix, const juce::String& text);

/** Reads the text form of juce::MemoryBlock::toBase64Encoding ("<byte count>.<data>").

    Unlike juce::MemoryBlock::fromBase64Encoding this never trusts the byte count:
    a count that is negative, not a number, or larger than the data characters can
    fill is refused (returns false, `block` left empty) instead of allocating it.
    Otherwise the result is that of juce::MemoryBlock::fromBase64Encoding. */
bool readMemoryBlockText (const juce::String& text, juce::MemoryBlock& block);
} // namespace LumoraSerialization

/** The binary envelope: the JSON object that stands for a memory block,
    {"__type": "binary", "encoding": "base64", "size": <bytes>, "data": <block text>}.
    The data is JUCE's memory-block text form, not RFC 4648 Base64. */
struct BinarySerializationHelpers
{
    /** A new envelope object for the block ("data" is empty for an empty block). */
    static juce::var createBinaryEnvelope (const juce::MemoryBlock& block);

    /** An object whose "__type" and "encoding" are the strings "binary" and "base64"
        (any letter case) and that has a "data" property. "size" is optional. */
    static bool isBinaryEnvelope (const juce::var& value);

    /** The block of an envelope; `ok` tells whether the envelope was valid (bad data,
        or a non-negative "size" that differs from the decoded length, make it fail). */
    static juce::MemoryBlock decodeBinaryEnvelope (const juce::var& value, bool& ok);
};

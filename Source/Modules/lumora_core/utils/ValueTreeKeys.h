#pragma once

#include <juce_core/juce_core.h>

#include <array>

// The value-tree type names and property keys shared by every module: the
// parameter state trees, the markers of the JSON form of value trees and the
// prefixes of the storage encodings of values inside trees. Keep these names in
// this one header; they are part of saved presets and graphs.

namespace ParameterSerializationHelpers
{
/** Type of the parameters child that an audio node writes into its state. */
inline constexpr const char* CANONICAL_PARAMETERS_TYPE = "PARAMETERS";

/** Type of the parameter adapter's own state tree (the parameter value tree state). */
inline constexpr const char* PARAMETER_STATE_TYPE = "Parameters";

/** Accepted type names of a parameters tree, in the order in which readers try them. */
inline constexpr std::array<const char*, 3> PARAMETERS_VARIANTS { "PARAMETERS", "Parameters", "parameters" };

/** Type of one parameter entry as written. */
inline constexpr const char* CANONICAL_PARAM_TYPE = "PARAM";

/** Accepted type names of one parameter entry, in the order in which readers try them. */
inline constexpr std::array<const char*, 2> PARAM_VARIANTS { "PARAM", "parameter" };

/** Parameter entry property: the parameter id. */
inline constexpr const char* PARAM_ID_PROPERTY = "id";

/** Parameter entry property: the parameter value. */
inline constexpr const char* PARAM_VALUE_PROPERTY = "value";

/** Parameter entry property of a choice parameter: the chosen index as saved. */
inline constexpr const char* PARAM_CHOICE_INDEX_PROPERTY = "choiceIndex";

/** Parameter entry property of a choice parameter: the text of the chosen option. */
inline constexpr const char* PARAM_CHOICE_NAME_PROPERTY = "choiceName";

/** True when the type is one of PARAMETERS_VARIANTS (exact, case-sensitive). */
inline bool isParametersType (const juce::Identifier& type) noexcept
{
    for (auto* name : PARAMETERS_VARIANTS)
        if (type == juce::StringRef (name))
            return true;

    return false;
}

/** True when the type is one of PARAM_VARIANTS (exact, case-sensitive). */
inline bool isParamType (const juce::Identifier& type) noexcept
{
    for (auto* name : PARAM_VARIANTS)
        if (type == juce::StringRef (name))
            return true;

    return false;
}
} // namespace ParameterSerializationHelpers

namespace LumoraSerialization
{
//==============================================================================
// JSON form of value trees

/** Key of a tree's type name in the JSON object of a tree. */
inline constexpr const char* kTypeMarker = "$$type$$";

/** Prefix of a property name made from a JSON key that is not a valid identifier. */
inline constexpr const char* kEncodedKeyPrefix = "__k_";

/** Tree property that carries the map from encoded property names to original keys. */
inline constexpr const char* kOrigKeysProperty = "$$origKeys$$";

/** Entry of that map which keeps a "$$origKeys$$" value that came from the input itself. */
inline constexpr const char* kUserOrigKeysMarker = "__user_origKeys__";

/** JSON key whose object or array value is kept as custom-JSON text in the tree. */
inline constexpr const char* kCustomDataKey = "customData";

/** Characters of a key that can be used as a property name as it is. */
inline constexpr const char* kIdentifierCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-:#@$%";

/** Deepest level the tree/JSON conversion accepts (the root is level 0). */
inline constexpr int kMaxValueTreeJsonDepth = 128;

//==============================================================================
// Storage encodings of values inside trees (written in this case, read ignoring case)

/** Followed by the JSON text of an array. */
inline constexpr const char* kJsonArrayPrefix = "__lumora_json_array__:";

/** Followed by the JSON text of an object. */
inline constexpr const char* kJsonObjectPrefix = "__lumora_json_object__:";

/** Followed by the text form of a memory block (juce::MemoryBlock::toBase64Encoding). */
inline constexpr const char* kBinaryPrefix = "__lumora_binary__:";

/** Followed by the JSON text of any value (node custom data, key rename maps). */
inline constexpr const char* kCustomJsonPrefix = "__lumora_custom_json__:";

//==============================================================================
// Binary envelope: the JSON object that stands for a memory block

inline constexpr const char* kEnvelopeTypeKey = "__type";
inline constexpr const char* kEnvelopeTypeValue = "binary";
inline constexpr const char* kEnvelopeEncodingKey = "encoding";
inline constexpr const char* kEnvelopeEncodingValue = "base64";
inline constexpr const char* kEnvelopeSizeKey = "size";
inline constexpr const char* kEnvelopeDataKey = "data";
} // namespace LumoraSerialization

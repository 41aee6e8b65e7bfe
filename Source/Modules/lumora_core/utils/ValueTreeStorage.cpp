/*
 * Turns the values of a value tree into text that XML can hold and back again, and wraps memory
 * blocks in JSON envelopes. The three functions that take a whole tree share one walk,
 * transformTreeProperties, and differ in the value function they pass and in whether equal values
 * are set again. On the way out, sanitizeVarForXml works from the innermost value outwards; on the
 * way back, decodeValueFromXml picks a decoder by prefix and decodeNestedEncodedValuesInPlace
 * unwraps what lies inside arrays and objects. Prefixed blocks and envelopes are both read through
 * readMemoryBlockText, so its size checks cover both. No state is kept between calls.
 */
#include "lumora_core/utils/ValueTreeStorage.h"

#include "lumora_core/utils/LumoraJson.h"

#include <cstring>
#include <string>

namespace LumoraSerialization
{
namespace
{
/** Nested decoding stops at this depth (see decodeNestedEncodedValuesInPlace). */
constexpr int kMaxNestedDecodeDepth = 64;

int prefixLength (const char* prefix) noexcept
{
    return (int) std::strlen (prefix);
}

/** The text after the prefix (counted in characters, as the prefixes are ASCII). */
juce::String payloadAfter (const juce::String& text, const char* prefix)
{
    return text.substring (prefixLength (prefix));
}

bool stringHasPrefix (const juce::String& text, const char* prefix)
{
    return text.startsWithIgnoreCase (prefix);
}

/** Parses the payload after `prefix` as JSON and decodes the prefixed strings inside
    it; a payload that does not parse gives `value` back unchanged. */
juce::var decodeEncodedJsonString (const juce::var& value, const char* prefix)
{
    juce::var parsed;

    if (! lumora::json::parseUntrusted (payloadAfter (value.toString(), prefix), parsed))
        return value;

    // The parsed value is a new root, so its depth count starts again at 0.
    decodeNestedEncodedValuesInPlace (parsed, 0);
    return parsed;
}

/** juce::var equality, except that two memory blocks are compared here: JUCE
    compares two empty blocks by handing memcmp a null pointer (undefined
    behaviour), and a tree read from outside may hold empty blocks. */
bool sameValue (const juce::var& a, const juce::var& b)
{
    const auto* blockA = a.getBinaryData();
    const auto* blockB = b.getBinaryData();

    // With at most one block there is no pair of blocks to compare, so the ordinary comparison
    // applies.
    if (blockA == nullptr || blockB == nullptr)
        return a == b;

    const auto size = blockA->getSize();
    return size == blockB->getSize() && (size == 0 || std::memcmp (blockA->getData(), blockB->getData(), size) == 0);
}

// Replaces each property by transform (value), parents before children. With setOnlyWhenChanged,
// values that compare equal are skipped; that comparison is JUCE's loose one, in which an empty
// string equals void.
template <typename Transform>
void transformTreeProperties (juce::ValueTree& tree, bool setOnlyWhenChanged, Transform&& transform)
{
    if (! tree.isValid())
        return;

    for (int i = 0; i < tree.getNumProperties(); ++i)
    {
        const auto name = tree.getPropertyName (i);
        const auto current = tree.getProperty (name);
        auto updated = transform (current);

        if (setOnlyWhenChanged && sameValue (updated, current))
            continue;

        // The name already exists, so its value is replaced where it stands and the index of the
        // loop stays valid.
        tree.setProperty (name, std::move (updated), nullptr);
    }

    for (int i = 0; i < tree.getNumChildren(); ++i)
    {
        // A ValueTree is a handle to a shared node, so changes made through this copy reach the
        // real child.
        auto child = tree.getChild (i);
        transformTreeProperties (child, setOnlyWhenChanged, transform);
    }
}
} // namespace

bool hasStoragePrefix (const juce::var& value, const char* prefix)
{
    return prefix != nullptr && value.isString() && stringHasPrefix (value.toString(), prefix);
}

// Each byte gives two digits, high half first: with the prefix "__k_", the text "é" (bytes c3 a9)
// becomes "__k_c3a9".
juce::String hexEncodedWithPrefix (const char* prefix, const juce::String& text)
{
    static constexpr char hexDigits[] = "0123456789abcdef";

    // The bytes must be unsigned: a signed byte of 0x80 or more would shift to a negative index
    // into hexDigits.
    const auto* bytes = reinterpret_cast<const unsigned char*> (text.toRawUTF8());
    const auto numBytes = text.getNumBytesAsUTF8();

    std::string encoded (prefix);
    encoded.reserve (encoded.size() + numBytes * 2);

    for (size_t i = 0; i < numBytes; ++i)
    {
        encoded.push_back (hexDigits[bytes[i] >> 4]);
        encoded.push_back (hexDigits[bytes[i] & 0x0f]);
    }

    return juce::String (encoded);
}

bool readMemoryBlockText (const juce::String& text, juce::MemoryBlock& block)
{
    // Cleared first, so that every refusal below leaves the caller with an empty block.
    block.reset();

    const int dot = text.indexOfChar ('.');

    if (dot < 0)
        return false;

    // JUCE would allocate whatever count the text declares (a negative one wraps
    // to an enormous size); accept only a plain count the data can actually fill.
    const auto countText = text.substring (0, dot).trim();

    // Digits only, which rules out a minus sign, and at most 15 of them, so that the
    // multiplication by 8 below cannot overflow 64 bits.
    if (countText.isEmpty() || countText.length() > 15 || ! countText.containsOnly ("0123456789"))
        return false;

    const auto declaredBytes = countText.getLargeIntValue();
    const auto dataCharacters = (juce::int64) (text.length() - dot - 1);

    // Each data character carries 6 bits. "3.abcd" passes, since 24 bits are needed and 24 are
    // there; "4.abcd" is refused, since it needs 32.
    if (declaredBytes * 8 > dataCharacters * 6)
        return false;

    if (! block.fromBase64Encoding (text))
    {
        // A failed read may already have sized or partly filled the block.
        block.reset();
        return false;
    }

    return true;
}

juce::var encodeArrayVarForStorage (const juce::var& value)
{
    if (! value.isArray())
        return value;

    auto text = juce::JSON::toString (value);

    if (text.isEmpty())
        text = "[]";

    return juce::String (kJsonArrayPrefix) + text;
}

juce::var encodeObjectVarForStorage (const juce::var& value)
{
    if (! value.isObject())
        return value;

    auto text = juce::JSON::toString (value);

    if (text.isEmpty())
        text = "{}";

    return juce::String (kJsonObjectPrefix) + text;
}

juce::var decodeArrayVarFromStorage (const juce::var& value)
{
    if (hasStoragePrefix (value, kJsonArrayPrefix))
        return decodeEncodedJsonString (value, kJsonArrayPrefix);

    return value;
}

juce::var decodeBinaryVarFromStorage (const juce::var& value)
{
    if (! hasStoragePrefix (value, kBinaryPrefix))
        return value;

    juce::MemoryBlock block;
    const auto payload = payloadAfter (value.toString(), kBinaryPrefix);

    if (payload.isNotEmpty())
        readMemoryBlockText (payload, block); // an unreadable payload leaves an empty block

    return block;
}

void decodeNestedEncodedValuesInPlace (juce::var& value, int depth)
{
    // Bounds the recursion for containers and for strings that unwrap into further strings, as
    // both add one to the depth.
    if (depth >= kMaxNestedDecodeDepth)
        return;

    if (value.isString())
    {
        const auto text = value.toString();

        for (auto* prefix : { kJsonArrayPrefix, kJsonObjectPrefix, kBinaryPrefix, kCustomJsonPrefix })
        {
            if (! stringHasPrefix (text, prefix))
                continue;

            // Comparing pointers is enough here, because the loop takes its prefixes from these
            // same constants. Block text is not JSON, so it must not reach the parser below.
            if (prefix == kBinaryPrefix)
            {
                value = decodeBinaryVarFromStorage (value);
                return;
            }

            juce::var parsed;

            if (lumora::json::parseUntrusted (payloadAfter (text, prefix), parsed))
            {
                value = std::move (parsed);
                // The parsed value may itself be a prefixed string or hold some, so it is decoded
                // again, one level deeper.
                decodeNestedEncodedValuesInPlace (value, depth + 1);
                return;
            }
        }

        return;
    }

    if (auto* array = value.getArray())
    {
        // Elements are changed by reference. Copies of an array var share one array, so other vars
        // holding it see the decoded elements too.
        for (auto& element : *array)
            decodeNestedEncodedValuesInPlace (element, depth + 1);

        return;
    }

    if (auto* object = value.getDynamicObject())
    {
        const auto properties = object->getProperties(); // a copy: the object changes below

        for (int i = 0; i < properties.size(); ++i)
        {
            const auto& original = *properties.getVarPointerAt (i);
            auto decoded = original;
            decodeNestedEncodedValuesInPlace (decoded, depth + 1);

            // Only a replaced value, such as a decoded string, needs setting. A nested array or
            // object is shared between the copy and the original, so its contents have already
            // changed in place and the two compare equal.
            if (decoded != original)
                object->setProperty (properties.getName (i), decoded);
        }
    }
}

juce::var sanitizeVarForXml (const juce::var& value)
{
    // Void has no text form of its own, so it is read back as an empty string, not as void.
    if (value.isVoid() || value.isUndefined())
        return juce::String();

    if (value.isString() || value.isInt() || value.isInt64() || value.isBool() || value.isDouble())
        return value;

    if (value.isBinaryData())
    {
        const auto* block = value.getBinaryData();
        return juce::String (kBinaryPrefix) + (block != nullptr ? block->toBase64Encoding()
                                                                : juce::MemoryBlock().toBase64Encoding());
    }

    if (auto* array = value.getArray())
    {
        juce::Array<juce::var> sanitised;
        sanitised.ensureStorageAllocated (array->size());

        // Elements are converted before the outer text is made. For [1, [2]] the inner array first
        // becomes the string "__lumora_json_array__:" plus the text of [2]; the outer JSON then
        // holds the number 1 and that string. This also carries binary blocks through JSON, as
        // prefixed strings.
        for (const auto& element : *array)
            sanitised.add (sanitizeVarForXml (element));

        return encodeArrayVarForStorage (juce::var (std::move (sanitised)));
    }

    if (auto* object = value.getDynamicObject())
    {
        auto* copy = new juce::DynamicObject();
        // The var takes ownership at once and frees the object when the last reference goes.
        // Filling a new object leaves the caller's own unchanged.
        juce::var copyVar (copy);
        const auto& properties = object->getProperties();

        for (int i = 0; i < properties.size(); ++i)
            copy->setProperty (properties.getName (i), sanitizeVarForXml (*properties.getVarPointerAt (i)));

        return encodeObjectVarForStorage (copyVar);
    }

    // Reached by objects that are not a DynamicObject and so offer no property list to copy; just
    // their text is kept.
    if (value.isObject())
        return value.toString();

    return juce::String(); // methods
}

// The decoders hand back their input when the prefix is absent or the payload does not parse, so a
// result that differs from the input means that the value was decoded.
juce::var decodeValueFromXml (const juce::var& value)
{
    if (! value.isString())
        return value;

    {
        auto decoded = decodeArrayVarFromStorage (value);

        if (decoded != value)
            return decoded;
    }

    if (hasStoragePrefix (value, kJsonObjectPrefix))
    {
        auto decoded = decodeEncodedJsonString (value, kJsonObjectPrefix);

        if (decoded != value)
            return decoded;
    }

    {
        auto decoded = decodeBinaryVarFromStorage (value);

        if (decoded != value)
            return decoded;
    }

    if (hasStoragePrefix (value, kCustomJsonPrefix))
    {
        juce::var parsed;

        // The value is returned as parsed: prefixed strings inside it stay text here, unlike those
        // inside arrays and objects. Text that does not parse falls through and is returned as it
        // was.
        if (lumora::json::parseUntrusted (payloadAfter (value.toString(), kCustomJsonPrefix), parsed))
            return parsed;
    }

    return value;
}

void encodeArrayPropertiesForXml (juce::ValueTree& tree)
{
    transformTreeProperties (tree, true, [] (const juce::var& v) { return encodeArrayVarForStorage (v); });
}

void sanitizeValueTreeForXml (juce::ValueTree& tree)
{
    // Passes false because void must become an empty string: the two compare equal, so a walk that
    // skips equal values would leave the void in place.
    transformTreeProperties (tree, false, [] (const juce::var& v) { return sanitizeVarForXml (v); });
}

void decodeValueTreeFromXml (juce::ValueTree& tree)
{
    transformTreeProperties (tree, true, [] (const juce::var& v) { return decodeValueFromXml (v); });
}
} // namespace LumoraSerialization

//==============================================================================
juce::var BinarySerializationHelpers::createBinaryEnvelope (const juce::MemoryBlock& block)
{
    using namespace LumoraSerialization;

    auto* envelope = new juce::DynamicObject();
    juce::var result (envelope);

    envelope->setProperty (kEnvelopeTypeKey, kEnvelopeTypeValue);
    envelope->setProperty (kEnvelopeEncodingKey, kEnvelopeEncodingValue);
    envelope->setProperty (kEnvelopeSizeKey, (juce::int64) block.getSize());
    envelope->setProperty (kEnvelopeDataKey, block.getSize() > 0 ? block.toBase64Encoding() : juce::String());

    return result;
}

bool BinarySerializationHelpers::isBinaryEnvelope (const juce::var& value)
{
    using namespace LumoraSerialization;

    auto* object = value.getDynamicObject();

    if (object == nullptr)
        return false;

    // A missing property reads as void, which fails the isString tests below.
    const auto& type = object->getProperty (kEnvelopeTypeKey);
    const auto& encoding = object->getProperty (kEnvelopeEncodingKey);

    return type.isString() && type.toString().equalsIgnoreCase (kEnvelopeTypeValue)
        && encoding.isString() && encoding.toString().equalsIgnoreCase (kEnvelopeEncodingValue)
        && object->hasProperty (kEnvelopeDataKey);
}

juce::MemoryBlock BinarySerializationHelpers::decodeBinaryEnvelope (const juce::var& value, bool& ok)
{
    using namespace LumoraSerialization;

    // Failure is the default; just the two successful exits set this to true, so a caller must
    // check it to tell an empty block from a failed read.
    ok = false;

    if (! isBinaryEnvelope (value))
        return {};

    auto* object = value.getDynamicObject();
    const auto data = object->getProperty (kEnvelopeDataKey).toString();

    // Matches createBinaryEnvelope, which writes empty text for an empty block. Such text has no
    // dot, so readMemoryBlockText would refuse it.
    if (data.isEmpty())
    {
        ok = true;
        return {};
    }

    juce::MemoryBlock block;

    if (! readMemoryBlockText (data, block))
        return {};

    if (object->hasProperty (kEnvelopeSizeKey))
    {
        const auto declaredSize = (juce::int64) object->getProperty (kEnvelopeSizeKey);

        // For example, a "size" of 3 with data that decodes to 4 bytes fails, while a negative
        // "size" is ignored.
        if (declaredSize >= 0 && declaredSize != (juce::int64) block.getSize())
            return {};
    }

    ok = true;
    return block;
}

/*
 * Packs a message type and a text into one block of bytes and unpacks it again, checking the sizes
 * before any payload is read.
 */
#include "lumora_ui_common/Plugins/ScannerProtocol.h"

#include <cstring>

namespace
{
constexpr size_t kHeaderBytes = 8;
}

juce::MemoryBlock ScannerProtocol::createMessage (MessageType type, const juce::String& text)
{
    const auto* utf8 = text.toRawUTF8();
    // Counts bytes without the terminating zero: "añ" has two characters but gives 3, and so a
    // frame of 11 bytes.
    const auto length = (juce::int32) text.getNumBytesAsUTF8();

    // The block starts uninitialised; the copies below fill every byte of it.
    juce::MemoryBlock block (kHeaderBytes + (size_t) length, false);
    const auto typeValue = (juce::int32) type;
    block.copyFrom (&typeValue, 0, sizeof (typeValue));
    block.copyFrom (&length, 4, sizeof (length));

    if (length > 0)
        block.copyFrom (utf8, (int) kHeaderBytes, (size_t) length);

    return block;
}

bool ScannerProtocol::parseMessage (const juce::MemoryBlock& data, MessageType& type, juce::String& text)
{
    if (data.getSize() < kHeaderBytes)
        return false;

    juce::int32 typeValue = 0;
    juce::int32 length = 0;
    std::memcpy (&typeValue, data.getData(), sizeof (typeValue));
    std::memcpy (&length, static_cast<const char*> (data.getData()) + 4, sizeof (length));

    // The type is known before the length is checked: a receiver can tell what
    // a damaged frame was meant to be.
    type = static_cast<MessageType> (typeValue);

    // The size check above keeps this subtraction from wrapping. A frame of 12 bytes that claims 5
    // has only 4 left and is refused.
    if (length < 0 || data.getSize() - kHeaderBytes < (size_t) length)
        return false;

    text = length == 0 ? juce::String()
                       : juce::String::fromUTF8 (static_cast<const char*> (data.getData()) + kHeaderBytes, length);
    return true;
}

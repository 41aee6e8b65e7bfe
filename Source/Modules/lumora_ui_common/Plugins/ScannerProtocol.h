#pragma once

#include <juce_core/juce_core.h>

/** The frames that the scan coordinator and the scanner child exchange: one
    frame is one message of JUCE's child-process channel.

    Layout (host byte order; both ends are the same executable on one machine):
      offset 0  int32  message type (MessageType)
      offset 4  int32  payload length in bytes (UTF-8 bytes, not characters)
      offset 8  bytes  the payload text in UTF-8, no terminating zero

    Payloads: ScanRequest carries the JSON object {"file", "format"};
    ScanResult the XML text of a "plugins" element with one "PLUGIN" child per
    type found; ScanError a plain text saying why the scan failed. */
struct ScannerProtocol
{
    enum MessageType : juce::int32
    {
        ScanRequest = 1,
        ScanResult = 2,
        ScanError = 3
    };

    /** One frame: the type, the UTF-8 byte length of `text`, those bytes. Never fails. */
    static juce::MemoryBlock createMessage (MessageType type, const juce::String& text);

    /** True, with `type` and `text` filled, when `data` holds a well-formed frame.
        Fewer than 8 bytes leave both outputs untouched; a negative or
        too-long length is refused after `type` has been set. Bytes beyond the
        payload are ignored. */
    static bool parseMessage (const juce::MemoryBlock& data, MessageType& type, juce::String& text);
};

// Reading the crash marker back, and the texts that name a crash.

#include "lumora_core/utils/CrashHandler.h"

#include <csignal>
#include <cstring>
#include <string_view>

namespace
{
constexpr juce::int64 earliestAcceptedTime = 1577836800; // 2020-01-01 00:00:00 UTC
constexpr juce::int64 latestAcceptedTime = 4102444800;   // 2100-01-01 00:00:00 UTC

// The reader works on the marker's UTF-8 bytes: every key and number is
// ASCII, and only the text fields become juce::String.
using Bytes = std::string_view;

/** An optional sign and the digits up to the first other character; no digits give 0. */
juce::int64 parseDecimal (Bytes value)
{
    size_t i = 0;
    bool negative = false;

    if (i < value.size() && (value[i] == '-' || value[i] == '+'))
        negative = value[i++] == '-';

    juce::uint64 magnitude = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        magnitude = magnitude * 10u + (juce::uint64) (value[i] - '0');

    return (juce::int64) (negative ? (juce::uint64) 0 - magnitude : magnitude);
}

/** Every hexadecimal digit of the text in order; anything else is skipped. */
juce::uint64 parseHex (Bytes value)
{
    juce::uint64 result = 0;
    for (const char c : value)
    {
        int digit = -1;
        if (c >= '0' && c <= '9')      digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;

        if (digit >= 0)
            result = (result << 4) | (juce::uint64) digit;
    }
    return result;
}

bool isSpace (char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Bytes trimmed (Bytes text) noexcept
{
    while (! text.empty() && isSpace (text.front()))
        text.remove_prefix (1);
    while (! text.empty() && isSpace (text.back()))
        text.remove_suffix (1);
    return text;
}

juce::String toText (Bytes text)
{
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

enum class Key
{
    signal, exception, pid, time, module, moduleBase, frameCount, version, sigCode,
    faultAddr, crashAddr, accessType, arch, thread, threadName, uptime, reg, frame
};

struct KeyPrefix
{
    Bytes text;
    Key key;
};

// Tried in this order; the first prefix a line begins with wins.
constexpr KeyPrefix keyPrefixes[] = {
    { "signal:", Key::signal },         { "exception:", Key::exception },   { "pid:", Key::pid },
    { "time:", Key::time },             { "module:", Key::module },         { "modulebase:", Key::moduleBase },
    { "framecount:", Key::frameCount }, { "version:", Key::version },       { "sigcode:", Key::sigCode },
    { "faultaddr:", Key::faultAddr },   { "crashaddr:", Key::crashAddr },   { "accesstype:", Key::accessType },
    { "arch:", Key::arch },             { "thread:", Key::thread },         { "threadname:", Key::threadName },
    { "uptime:", Key::uptime },         { "reg_", Key::reg },               { "frame:", Key::frame },
};

void applyLine (CrashHandler::CrashInfo& info, Bytes line)
{
    for (const auto& prefix : keyPrefixes)
    {
        if (line.substr (0, prefix.text.size()) != prefix.text)
            continue;

        const auto value = trimmed (line.substr (prefix.text.size()));

        switch (prefix.key)
        {
            case Key::signal:     info.signalNumber = (juce::int32) parseDecimal (value); break;
            case Key::exception:  info.exceptionCode = (juce::uint32) parseHex (value); break;
            case Key::pid:        info.pid = (juce::int32) parseDecimal (value); break;
            case Key::time:
            {
                const auto seconds = parseDecimal (value);
                if (seconds >= earliestAcceptedTime && seconds <= latestAcceptedTime)
                    info.crashTime = seconds;
                break;
            }
            case Key::module:     info.moduleName = toText (value); break;
            case Key::moduleBase: info.moduleBase = parseHex (value); break;
            case Key::frameCount: info.frameCount = (juce::int32) parseDecimal (value); break;
            case Key::version:    info.version = toText (value); break;
            case Key::sigCode:    info.signalCode = (juce::int32) parseDecimal (value); break;
            case Key::faultAddr:
                info.faultAddress = parseHex (value);
                info.hasFaultAddress = true;
                break;
            case Key::crashAddr:  info.crashAddress = parseHex (value); break;
            case Key::accessType: info.accessType = toText (value); break;
            case Key::arch:       info.architecture = toText (value); break;
            case Key::thread:     info.threadId = (juce::uint32) parseHex (value); break;
            case Key::threadName: info.threadName = toText (value); break;
            case Key::uptime:     info.uptimeSeconds = (juce::int32) parseDecimal (value); break;
            case Key::reg:
            {
                const auto colon = line.find (':');
                if (colon == Bytes::npos || colon < 5) // no name, or no colon at all
                    break;
                info.registers.set (toText (line.substr (4, colon - 4)), toText (trimmed (line.substr (colon + 1))));
                break;
            }
            case Key::frame:      info.frames.push_back (parseHex (value)); break;
        }
        return;
    }
}
} // namespace

//==============================================================================
CrashHandler::CrashInfo CrashHandler::parseCrashMarkerText (const juce::String& text)
{
    CrashInfo info;

    if (! text.startsWith ("LUMORA_CRASH"))
        return info;

    // Lines end at a line feed, a carriage return plus line feed, or a
    // carriage return alone; one walk over the bytes finds them all.
    const char* const bytes = text.toRawUTF8();
    const size_t size = std::strlen (bytes);

    for (size_t lineStart = 0, i = 0;; ++i)
    {
        if (i < size && bytes[i] != '\n' && bytes[i] != '\r')
            continue;

        applyLine (info, Bytes (bytes + lineStart, i - lineStart));

        if (i >= size)
            break;

        if (bytes[i] == '\r' && i + 1 < size && bytes[i + 1] == '\n')
            ++i;
        lineStart = i + 1;
    }

    info.valid = (info.signalNumber != 0 || info.exceptionCode != 0) && info.crashTime > 0;

    const auto framesRead = (juce::int64) info.frames.size();
    if (info.frameCount >= 1 && framesRead < info.frameCount)
        juce::Logger::writeToLog ("WARNING: CrashHandler: truncated stack trace - got " + juce::String (framesRead)
                                  + " of " + juce::String (info.frameCount) + " frames");

    return info;
}

CrashHandler::CrashInfo CrashHandler::parseCrashMarker (const juce::File& markerFile)
{
    if (! markerFile.existsAsFile())
        return {};

    juce::FileInputStream stream (markerFile);
    if (! stream.openedOk())
        return {};

    // A marker is never longer than the handler's buffer: a bigger file is not
    // one, and only its beginning is read.
    char bytes[maxMarkerFileBytes];
    const int numRead = stream.read (bytes, (int) sizeof (bytes));
    if (numRead <= 0)
        return {};

    int length = numRead;
    if (! stream.isExhausted())
    {
        // The cap cut the file: a line it cut through is left out rather
        // than read with part of its value.
        while (length > 0 && bytes[length - 1] != '\n' && bytes[length - 1] != '\r')
            --length;
    }

    return parseCrashMarkerText (juce::String::fromUTF8 (bytes, length));
}

CrashHandler::CrashInfo CrashHandler::parseCrashMarker()
{
    return parseCrashMarker (getClaimedCrashMarkerPath());
}

//==============================================================================
juce::String CrashHandler::CrashInfo::getDescription() const
{
    if (exceptionCode != 0)
    {
        auto text = getExceptionCodeName (exceptionCode);
        if (exceptionCode == 0xC0000005u && accessType.isNotEmpty())
            text << " (" << accessType << ")";
        return text;
    }

    if (signalNumber == 0)
        return "Unknown crash";

    auto text = getSignalName (signalNumber);
    if (signalCode != 0)
    {
        const auto codeText = getSignalCodeDescription (signalNumber, signalCode);
        if (codeText.isNotEmpty())
            text << " (" << codeText << ")";
    }
    return text;
}

juce::String CrashHandler::CrashInfo::getExceptionCodeName (juce::uint32 code)
{
    switch (code)
    {
        case 0xC0000005u: return "EXCEPTION_ACCESS_VIOLATION";
        case 0xC000001Du: return "EXCEPTION_ILLEGAL_INSTRUCTION";
        case 0xC0000025u: return "STATUS_NONCONTINUABLE_EXCEPTION";
        case 0xC0000094u: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
        case 0xC00000FDu: return "EXCEPTION_STACK_OVERFLOW";
        case 0xC0000374u: return "STATUS_HEAP_CORRUPTION";
        case 0xC0000409u: return "STATUS_STACK_BUFFER_OVERRUN";
        case 0x2FFFFFFCu: return "Invalid CRT parameter (_invalid_parameter)";
        case 0x2FFFFFFDu: return "Pure virtual function call (_purecall)";
        case 0x2FFFFFFEu: return "abort() / SIGABRT";
        default: break;
    }

    return "Exception 0x" + juce::String::toHexString ((juce::int64) code).toUpperCase().paddedLeft ('0', 8);
}

juce::String CrashHandler::CrashInfo::getSignalName (int signal)
{
    switch (signal)
    {
        case SIGILL:  return "SIGILL";
        case SIGABRT: return "SIGABRT";
        case SIGFPE:  return "SIGFPE";
        case SIGBUS:  return "SIGBUS";
        case SIGSEGV: return "SIGSEGV";
        default: break;
    }

    return "Signal " + juce::String (signal);
}

juce::String CrashHandler::CrashInfo::getSignalCodeDescription (int signal, int code)
{
    if (signal == SIGILL)
    {
        if (code == ILL_ILLOPC) return "illegal opcode";
        if (code == ILL_PRVOPC) return "privileged opcode";
    }
    else if (signal == SIGFPE)
    {
        if (code == FPE_INTDIV) return "integer divide by zero";
        if (code == FPE_FLTDIV) return "float divide by zero";
        if (code == FPE_FLTINV) return "invalid float operation";
    }
    else if (signal == SIGBUS)
    {
        if (code == BUS_ADRALN) return "invalid address alignment";
        if (code == BUS_ADRERR) return "nonexistent physical address";
        if (code == BUS_OBJERR) return "object-specific hardware error";
    }
    else if (signal == SIGSEGV)
    {
        if (code == SEGV_MAPERR) return "address not mapped";
        if (code == SEGV_ACCERR) return "invalid permissions";
    }

    return {};
}

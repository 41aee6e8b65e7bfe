// Reading the crash marker back, and the texts that name a crash.

#include "lumora_core/utils/CrashHandler.h"

#include <csignal>

namespace
{
// Both bounds count as accepted. A time outside them is dropped by applyLine(), crashTime then
// stays 0 and the whole record ends up not valid.
constexpr juce::int64 earliestAcceptedTime = 1577836800; // 2020-01-01 00:00:00 UTC
constexpr juce::int64 latestAcceptedTime = 4102444800;   // 2100-01-01 00:00:00 UTC

/** An optional sign and the digits up to the first other character; no digits give 0. */
juce::int64 parseDecimal (const juce::String& value)
{
    auto p = value.getCharPointer();
    bool negative = false;

    if (*p == '-' || *p == '+')
    {
        negative = (*p == '-');
        ++p;
    }

    // Unsigned arithmetic wraps instead of overflowing, so an overlong number gives a wrong value
    // but never undefined behaviour.
    juce::uint64 magnitude = 0;
    while (*p >= '0' && *p <= '9')
    {
        magnitude = magnitude * 10u + (juce::uint64) (*p - '0');
        ++p;
    }

    // Negating before the cast keeps the lowest int64 value representable: "-5" gives magnitude 5,
    // then 2^64 - 5, which casts to -5.
    return (juce::int64) (negative ? (juce::uint64) 0 - magnitude : magnitude);
}

/** Every hexadecimal digit of the text in order; anything else is skipped. */
juce::uint64 parseHex (const juce::String& value)
{
    // "0x1F" gives 31: the leading 0 adds nothing, the x is skipped, then 1 and F are shifted in.
    // Beyond 16 significant digits the earliest ones are shifted out and the last 16 remain.
    juce::uint64 result = 0;
    for (auto p = value.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        int digit = -1;
        if (c >= '0' && c <= '9')      digit = (int) (c - '0');
        else if (c >= 'a' && c <= 'f') digit = (int) (c - 'a') + 10;
        else if (c >= 'A' && c <= 'F') digit = (int) (c - 'A') + 10;

        if (digit >= 0)
            result = (result << 4) | (juce::uint64) digit;
    }
    return result;
}

// One entry per kind of line. A new field needs an enumerator here, a row in keyPrefixes and a
// case in applyLine(); without the row its lines are ignored.
enum class Key
{
    signal, exception, pid, time, module, moduleBase, frameCount, version, sigCode,
    faultAddr, crashAddr, accessType, arch, thread, threadName, uptime, reg, frame
};

// The text includes the colon, which keeps "module:" from matching a "modulebase:" line and
// "thread:" from matching "threadname:". Only "reg_" has none, because the register's name follows
// it.
struct KeyPrefix
{
    const char* text;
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

// Stores one marker line in the field its prefix selects. Matching is case-sensitive and starts at
// the first character, so an indented or unknown line changes nothing. If a key is repeated the
// later line wins, except that frames accumulate.
void applyLine (CrashHandler::CrashInfo& info, const juce::String& line)
{
    for (const auto& prefix : keyPrefixes)
    {
        if (! line.startsWith (prefix.text))
            continue;

        // Everything after the prefix without surrounding blanks. The register case can't use it,
        // since there it would still hold both name and value, and cuts the line itself.
        const auto value = line.substring ((int) std::strlen (prefix.text)).trim();

        switch (prefix.key)
        {
            case Key::signal:     info.signalNumber = (juce::int32) parseDecimal (value); break;
            case Key::exception:  info.exceptionCode = (juce::uint32) parseHex (value); break;
            case Key::pid:        info.pid = (juce::int32) parseDecimal (value); break;
            case Key::time:
            {
                // A rejected time leaves crashTime as it was, so a bad second "time:" line does
                // not erase a good first one.
                const auto seconds = parseDecimal (value);
                if (seconds >= earliestAcceptedTime && seconds <= latestAcceptedTime)
                    info.crashTime = seconds;
                break;
            }
            case Key::module:     info.moduleName = value; break;
            case Key::moduleBase: info.moduleBase = parseHex (value); break;
            case Key::frameCount: info.frameCount = (juce::int32) parseDecimal (value); break;
            case Key::version:    info.version = value; break;
            case Key::sigCode:    info.signalCode = (juce::int32) parseDecimal (value); break;
            case Key::faultAddr:
                // The flag tells a recorded fault address of 0, as a null pointer access gives,
                // from a record without this line.
                info.faultAddress = parseHex (value);
                info.hasFaultAddress = true;
                break;
            case Key::crashAddr:  info.crashAddress = parseHex (value); break;
            case Key::accessType: info.accessType = value; break;
            case Key::arch:       info.architecture = value; break;
            case Key::thread:     info.threadId = (juce::uint32) parseHex (value); break;
            case Key::threadName: info.threadName = value; break;
            case Key::uptime:     info.uptimeSeconds = (juce::int32) parseDecimal (value); break;
            case Key::reg:
            {
                // For "reg_rax: 0x10" the colon is at 7, so characters 4 to 6 give the name "rax"
                // and the rest, trimmed, the value "0x10". Values stay text, and a name that
                // differs only in case replaces the earlier one.
                const int colon = line.indexOfChar (':');
                if (colon < 5) // no name, or no colon at all
                    break;
                info.registers.set (line.substring (4, colon), line.substring (colon + 1).trim());
                break;
            }
            // Frames keep the order of their lines, and repeated addresses are kept, as recursion
            // produces them.
            case Key::frame:      info.frames.push_back (parseHex (value)); break;
        }
        // A line sets one field at most, so the search ends at the first matching prefix even when
        // the value was rejected.
        return;
    }
}
} // namespace

//==============================================================================
CrashHandler::CrashInfo CrashHandler::parseCrashMarkerText (const juce::String& text)
{
    // Returned as it stands, with valid false, when the text lacks the header, which covers an
    // empty marker.
    CrashInfo info;

    if (! text.startsWith ("LUMORA_CRASH"))
        return info;

    // One pass over the text: "\r\n", "\n" and a lone "\r" each end a line
    // (juce::String::replace would copy the whole text again for every "\r\n").
    juce::StringArray lines;
    lines.addLines (text);

    // The header line goes through as well; it matches no prefix and so has no effect.
    for (const auto& line : lines)
        applyLine (info, line);

    // A usable record needs a cause and an accepted time. Fields such as version, module or frames
    // may be missing without making it invalid.
    info.valid = (info.signalNumber != 0 || info.exceptionCode != 0) && info.crashTime > 0;

    // A short trace is only logged, for example 7 frames read of 10 declared; the record stays
    // valid and keeps the frames it has. A declared count of 0 or less gives no warning.
    const auto framesRead = (juce::int64) info.frames.size();
    if (info.frameCount >= 1 && framesRead < info.frameCount)
        juce::Logger::writeToLog ("WARNING: CrashHandler: truncated stack trace - got " + juce::String (framesRead)
                                  + " of " + juce::String (info.frameCount) + " frames");

    return info;
}

CrashHandler::CrashInfo CrashHandler::parseCrashMarker (const juce::File& markerFile)
{
    // A missing file or a folder gives a default CrashInfo, so callers test valid rather than
    // handle an error.
    if (! markerFile.existsAsFile())
        return {};

    return parseCrashMarkerText (markerFile.loadFileAsString());
}

CrashHandler::CrashInfo CrashHandler::parseCrashMarker()
{
    return parseCrashMarker (getCrashMarkerPath());
}

//==============================================================================
juce::String CrashHandler::CrashInfo::getDescription() const
{
    // The exception code takes precedence: a record with both an exception and a signal is named
    // by the exception alone.
    if (exceptionCode != 0)
    {
        auto text = getExceptionCodeName (exceptionCode);
        // The access type is added for access violations only, so "write" gives
        // "EXCEPTION_ACCESS_VIOLATION (write)".
        if (exceptionCode == 0xC0000005u && accessType.isNotEmpty())
            text << " (" << accessType << ")";
        return text;
    }

    if (signalNumber == 0)
        return "Unknown crash";

    auto text = getSignalName (signalNumber);
    if (signalCode != 0)
    {
        // A code without a text of its own adds nothing, so the result is the bare signal name
        // rather than empty brackets.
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

    // Unlisted codes are padded to eight digits: 0x2A becomes "Exception 0x0000002A".
    return "Exception 0x" + juce::String::toHexString ((juce::int64) code).toUpperCase().paddedLeft ('0', 8);
}

// Compares with the platform's constants because the numbers differ between systems; SIGBUS is 7
// on common Linux builds and 10 on macOS.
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

// The signal must be tested first because code numbers repeat between signals: ILL_ILLOPC,
// BUS_ADRALN and SEGV_MAPERR are all 1. Unlisted pairs, and SIGABRT with any code, give an empty
// string.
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

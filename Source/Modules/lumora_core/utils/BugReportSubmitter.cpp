/*
 * Builds a JSON report from the user's text, crash data and the end of the program log, scrubs
 * those texts, and posts the result to the configured endpoint. submitAsync runs submitSync on a
 * thread object that keeps itself alive and delivers the result through the message thread.
 * submitSync checks the rate limit and the endpoint, builds and sends the payload, and only after
 * success restarts the waiting interval and moves the crash dump to the Sent folder. The endpoint,
 * guarded by a mutex, has to be set before a report can go out; the time of the last success is an
 * atomic. Neither is stored on disk here.
 */
#include "lumora_core/utils/BugReportSubmitter.h"

#include "lumora_core/utils/BuildInfo.h"
#include "lumora_core/utils/CrashHandler.h"
#include "lumora_core/utils/FileModificationTime.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/SelfOwnedThreadCompletion.h"
#include "lumora_core/utils/SystemInfo.h"

#include <atomic>
#include <mutex>
#include <string>

namespace
{
// 300000 ms are five minutes, counted from the last successful submission.
constexpr juce::int64 minimumIntervalMs = 300000;
constexpr int maxDescriptionLength = 10240;
constexpr int maxLogLength = 51200;
// 5242880 bytes are 5 * 1024 * 1024, checked against the file on disk before scrubbing and
// encoding.
constexpr juce::int64 maxAttachmentBytes = 5242880;
constexpr int connectionTimeoutMs = 10000;
constexpr int maxRedirects = 5;
constexpr int maxErrorBodyBytes = 500;

const char* const rateLimitMessage = "Please wait a few minutes before sending another report.";

// Zero means nothing has been sent since the program started. The epoch lies much further back
// than the minimum interval, so the first report passes.
std::atomic<juce::int64> lastSubmissionTime { 0 };

std::mutex endpointLock;
juce::String reportEndpoint;

//==============================================================================
// The scrubber works on the UTF-8 bytes, one pass per rule, each a single
// left-to-right scan: long lines cost time in proportion to their length and
// never deep recursion.
namespace scrub
{
// Spelled out instead of using std::isspace, whose answer depends on the locale. Bytes of
// multi-byte UTF-8 characters match none of these ASCII tests.
bool isPatternSpace (unsigned char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isAsciiLetter (unsigned char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isWordChar (unsigned char c) noexcept
{
    return isAsciiLetter (c) || (c >= '0' && c <= '9') || c == '_';
}

bool isLineBreak (unsigned char c) noexcept
{
    return c == '\r' || c == '\n';
}

// Reading past the end gives 0, which lets the rules look ahead without checking the length each
// time. Zero is no letter, space or token character, and isValueEnd treats it as an end. Looking
// back is not covered: callers must test q > 0 before they read q - 1.
unsigned char at (const std::string& s, size_t i) noexcept
{
    return i < s.size() ? (unsigned char) s[i] : 0;
}

size_t endOfLine (const std::string& s, size_t from) noexcept
{
    while (from < s.size() && ! isLineBreak ((unsigned char) s[from]))
        ++from;
    return from;
}

/** Runs one rule over the text. The matcher is given the text, the position
    a match's core may start at, and the end of the text already replaced;
    it returns the end of the matched core (0 when no match there) and the
    replacement of the core. The text before the core is kept. */
template <typename Matcher>
std::string replaceAll (const std::string& text, Matcher&& matcher)
{
    std::string out;
    out.reserve (text.size());
    size_t copied = 0;
    size_t position = 0;

    while (position < text.size())
    {
        std::string replacement;
        const size_t end = matcher (text, position, copied, replacement);
        // Only an end beyond the current position counts as a match, so each turn of the loop
        // moves forward and a matcher can return 0 for "no match" even at position 0.
        if (end > position)
        {
            // Unmatched text is copied in one piece when the next match is found. For "x D:\a" the
            // drive-letter rule matches at 2, so "x " is copied, "[path]" is added, and the scan
            // goes on at 6. Replacement text is never scanned again by the same rule.
            out.append (text, copied, position - copied);
            out += replacement;
            copied = end;
            position = end;
        }
        else
        {
            ++position;
        }
    }

    out.append (text, copied, std::string::npos);
    return out;
}

/** A network path: two backslashes, then a character that is neither white
    space nor a backslash, to the end of the line; at the start of the text or
    after white space, a quote, an apostrophe, a comma or "(" or "[". */
std::string uncPaths (const std::string& text)
{
    return replaceAll (text, [] (const std::string& s, size_t q, size_t copied, std::string& replacement) -> size_t
    {
        if (at (s, q) != '\\' || at (s, q + 1) != '\\' || q + 2 >= s.size())
            return 0;

        const auto first = at (s, q + 2);
        if (isPatternSpace (first) || first == '\\')
            return 0;

        if (q > 0)
        {
            const auto before = (unsigned char) s[q - 1];
            const bool allowed = isPatternSpace (before) || before == '"' || before == '\'' || before == ','
                              || before == '(' || before == '[';
            // A separator inside text already replaced is gone from the output, so it cannot serve
            // as the boundary of a new match.
            if (! allowed || q - 1 < copied)
                return 0;
        }

        replacement = "[unc-path]";
        // Paths may contain spaces, so no end can be recognised within the line and the rest of it
        // goes too: "open \\srv\a b.wav failed" becomes "open [unc-path]".
        return endOfLine (s, q + 3);
    });
}

/** A drive-letter path ("C:\..." or "C:/...") with at least one more
    character, not preceded by a letter, to the end of the line. */
std::string driveLetterPaths (const std::string& text)
{
    return replaceAll (text, [] (const std::string& s, size_t q, size_t copied, std::string& replacement) -> size_t
    {
        if (! isAsciiLetter (at (s, q)) || at (s, q + 1) != ':')
            return 0;

        const auto slash = at (s, q + 2);
        // Something must follow the slash: "C:\" alone stays, "C:\a" becomes "[path]".
        if ((slash != '\\' && slash != '/') || q + 3 >= s.size() || isLineBreak (at (s, q + 3)))
            return 0;

        if (q > 0 && (isAsciiLetter ((unsigned char) s[q - 1]) || q - 1 < copied))
            return 0;

        replacement = "[path]";
        return endOfLine (s, q + 4);
    });
}

/** A path under "/Volumes/" with at least one more character, to the end of the line. */
std::string volumePaths (const std::string& text)
{
    static const std::string prefix = "/Volumes/";

    return replaceAll (text, [] (const std::string& s, size_t q, size_t, std::string& replacement) -> size_t
    {
        // replaceAll passes only positions inside the text, so compare cannot throw; near the end
        // it compares a shorter piece, which never equals the prefix.
        if (s.compare (q, prefix.size(), prefix) != 0)
            return 0;

        const auto next = q + prefix.size();
        if (next >= s.size() || isLineBreak ((unsigned char) s[next]))
            return 0;

        replacement = "[volume-path]";
        return endOfLine (s, next + 1);
    });
}

// The word must be given in lower case, and only ASCII letters of the text are folded. This is a
// prefix test: callers check for themselves what follows the word.
bool matchesIgnoringCase (const std::string& s, size_t q, const char* word) noexcept
{
    for (size_t i = 0; word[i] != '\0'; ++i)
    {
        const auto c = at (s, q + i);
        const auto lower = (c >= 'A' && c <= 'Z') ? (unsigned char) (c + 32) : c;
        if (lower != (unsigned char) word[i])
            return false;
    }
    return true;
}

bool isTokenChar (unsigned char c) noexcept
{
    return isWordChar (c) || c == '-' || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

// "&" and the closing brackets are included so that only the value goes: in "token=abc&x=1" the
// "&x=1" is kept.
bool isValueEnd (unsigned char c) noexcept
{
    return c == 0 || isPatternSpace (c) || c == '&' || c == '"' || c == '\'' || c == '<' || c == '>'
        || c == ',' || c == ';' || c == ')' || c == ']' || c == '}' || c == '#';
}

// One entry of the table below. Everyday words such as "key" and "token" accept only "=", so that
// a log line like "key: C minor" stays readable. The authorization headers run to the line end,
// because their values contain spaces, as in "Basic abc".
struct SecretKey
{
    const char* name;
    bool colonSeparates; // "name: value" as well as "name=value"
    bool valueRunsToLineEnd;
};

// Names compared without case; a name must stand alone (no word character on
// either side).
constexpr SecretKey secretKeys[] = {
    { "authorization", true, true },
    { "proxy-authorization", true, true },
    { "api_key", true, false },      { "api-key", true, false },       { "apikey", true, false },
    { "access_token", true, false }, { "refresh_token", true, false }, { "id_token", true, false },
    { "auth_token", true, false },   { "client_secret", true, false }, { "secret", true, false },
    { "password", true, false },     { "passwd", true, false },
    { "token", false, false },       { "key", false, false },          { "signature", false, false },
    { "sig", false, false },
};

/** "name=value", "name: value", "\"name\": \"value\"" and header lines of the
    secret keys, and "Bearer <token>": the value becomes "[redacted]". */
std::string secrets (const std::string& text)
{
    return replaceAll (text, [] (const std::string& s, size_t q, size_t, std::string& replacement) -> size_t
    {
        // A name inside a longer word does not count, so "monkey=1" is kept. A hyphen is not a
        // word character, so "x-api-key: abc" is matched from "api-key" on.
        if (q > 0 && isWordChar ((unsigned char) s[q - 1]))
            return 0;

        // Handles a bearer token that appears without its header name. In a full "Authorization:
        // Bearer ..." line the scan meets the header name first, and that rule takes the whole
        // rest of the line. Returning 0 from this branch skips no key, since none in the table
        // starts with "bearer".
        if (matchesIgnoringCase (s, q, "bearer"))
        {
            size_t p = q + 6;
            if (at (s, p) != ' ' && at (s, p) != '\t')
                return 0;
            while (at (s, p) == ' ' || at (s, p) == '\t')
                ++p;

            const auto tokenStart = p;
            while (isTokenChar (at (s, p)))
                ++p;

            if (p == tokenStart)
                return 0;

            replacement = s.substr (q, tokenStart - q) + "[redacted]";
            return p;
        }

        for (const auto& key : secretKeys)
        {
            const auto nameLength = std::strlen (key.name);
            if (! matchesIgnoringCase (s, q, key.name) || isWordChar (at (s, q + nameLength)))
                continue;

            size_t p = q + nameLength;
            // Steps over the closing quote of a JSON name. For "password": "abc" the match begins
            // at the p; the quote, the colon, the blank and the opening quote are passed in turn,
            // and the value starts at the a.
            if (at (s, p) == '"' || at (s, p) == '\'')
                ++p;
            while (at (s, p) == ' ' || at (s, p) == '\t')
                ++p;

            const auto separator = at (s, p);
            if (separator != '=' && ! (separator == ':' && key.colonSeparates))
                continue;
            ++p;

            while (at (s, p) == ' ' || at (s, p) == '\t')
                ++p;

            unsigned char quote = 0;
            if (at (s, p) == '"' || at (s, p) == '\'')
                quote = (unsigned char) s[p++];

            const auto valueStart = p;
            if (quote != 0)
            {
                // Stops at the same kind of quote that opened the value, or at the line end if it
                // is never closed. The closing quote is not consumed, so the surrounding JSON
                // keeps its shape.
                while (p < s.size() && (unsigned char) s[p] != quote && ! isLineBreak ((unsigned char) s[p]))
                    ++p;
            }
            else if (key.valueRunsToLineEnd)
            {
                p = endOfLine (s, p);
            }
            else
            {
                while (p < s.size() && ! isValueEnd ((unsigned char) s[p]))
                    ++p;
            }

            // An empty value, as in "password=", has nothing to hide and is left as it is.
            if (p == valueStart)
                return 0;

            // Name, separator, blanks and opening quote are kept as written; only the value is
            // exchanged.
            replacement = s.substr (q, valueStart - q) + "[redacted]";
            return p;
        }

        return 0;
    });
}
} // namespace scrub

std::string toUtf8 (const juce::String& text)
{
    return std::string (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::String fromUtf8 (const std::string& text)
{
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

/** Every occurrence of `what`, left to right and not overlapping, replaced by
    `with`. Works on the UTF-8 bytes in one pass, so a text with many
    occurrences costs time in proportion to its length (juce::String::replace
    copies the whole text again for each one). */
juce::String replaceAllOccurrences (const juce::String& text, const juce::String& what, const juce::String& with)
{
    // An empty pattern is found at every position without moving forward, so the loop below would
    // never end.
    if (what.isEmpty())
        return text;

    const auto source = toUtf8 (text);
    const auto pattern = toUtf8 (what);
    auto found = source.find (pattern);

    if (found == std::string::npos)
        return text;

    const auto replacement = toUtf8 (with);
    std::string out;
    out.reserve (source.size());
    size_t copied = 0;

    for (; found != std::string::npos; found = source.find (pattern, copied))
    {
        out.append (source, copied, found - copied);
        out += replacement;
        copied = found + pattern.size();
    }

    out.append (source, copied, std::string::npos);
    return fromUtf8 (out);
}

/** The full scrub of a text that leaves the machine. */
juce::String scrubForUpload (const juce::String& text)
{
    return BugReportSubmitter::scrubLogContent (text);
}

//==============================================================================
juce::int64 currentTimeMs()
{
    return juce::Time::currentTimeMillis();
}

bool isRateLimited()
{
    // After a success at 1000000, a report at 1299999 is refused and one at 1300000 goes through.
    return currentTimeMs() - lastSubmissionTime.load (std::memory_order_acquire) < minimumIntervalMs;
}

BugReportSubmitter::Result refusal (const juce::String& message)
{
    return { false, message };
}

//==============================================================================
struct UrlParts
{
    juce::String scheme;    // lower case
    juce::String authority; // as written
    juce::String host;      // lower case, without user information and port
};

UrlParts splitUrl (const juce::String& url)
{
    UrlParts parts;
    const int schemeEnd = url.indexOf ("://");
    // Without a scheme every part stays empty, and both the endpoint check and the redirect check
    // refuse an empty host.
    if (schemeEnd <= 0)
        return parts;

    const auto rest = url.substring (schemeEnd + 3);
    int authorityEnd = rest.length();
    // The authority ends at whichever of the three characters comes first, or at the end of the
    // text.
    for (const auto stop : { '/', '?', '#' })
        if (const int index = rest.indexOfChar (stop); index >= 0)
            authorityEnd = juce::jmin (authorityEnd, index);

    parts.scheme = url.substring (0, schemeEnd).toLowerCase();
    parts.authority = rest.substring (0, authorityEnd);

    // Cuts at the last "@", so an "@" within the user information cannot be taken for the start of
    // the host. "u@Host:8443" gives "host". A bracketed IPv6 address contains colons itself, so it
    // is cut after its "]" instead.
    const auto hostAndPort = parts.authority.fromLastOccurrenceOf ("@", false, false);
    parts.host = hostAndPort.startsWithChar ('[') ? hostAndPort.upToFirstOccurrenceOf ("]", true, false)
                                                  : hostAndPort.upToFirstOccurrenceOf (":", false, false);
    parts.host = parts.host.toLowerCase();
    return parts;
}

juce::String resolveRedirect (const juce::String& current, const juce::String& location)
{
    const auto base = splitUrl (current);

    // "://" may also occur later in a relative location, for instance inside a query. The location
    // is absolute only if all that stands before it could be a scheme name.
    if (const int schemeEnd = location.indexOf ("://");
        schemeEnd > 0 && location.substring (0, schemeEnd).containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-."))
        return location;
    if (location.startsWith ("//"))
        return base.scheme + ":" + location;
    if (location.startsWithChar ('/'))
        return base.scheme + "://" + base.authority + location;

    const auto withoutQuery = current.upToFirstOccurrenceOf ("?", false, false).upToFirstOccurrenceOf ("#", false, false);
    const auto root = base.scheme + "://" + base.authority;
    const auto path = withoutQuery.substring (root.length());
    // A relative location replaces the last segment of the current path: with "/api/v1/send" as
    // the path, "retry" leads to "/api/v1/retry". An empty path counts as "/".
    const auto folder = path.upToLastOccurrenceOf ("/", true, false);
    return root + (folder.isEmpty() ? "/" : folder) + location;
}

bool isAllowedRedirect (const UrlParts& endpoint, const UrlParts& target)
{
    // The host is compared without its port, so a move to another port of the same host passes.
    if (target.host.isEmpty() || target.host != endpoint.host)
        return false;

    // Never leave https; plain http only stays plain http (local test servers).
    return target.scheme == "https" || target.scheme == endpoint.scheme;
}

bool isRedirectStatus (int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

juce::String readAtMost (juce::InputStream& stream, int maxBytes)
{
    juce::MemoryBlock block;
    char buffer[512];
    while ((int) block.getSize() < maxBytes)
    {
        // Asks for no more than is still missing up to the limit: with a limit of 500 the first
        // read wants 500 bytes, not the full 512. A read may return less, hence the loop.
        const int wanted = juce::jmin ((int) sizeof (buffer), maxBytes - (int) block.getSize());
        const int got = stream.read (buffer, wanted);
        if (got <= 0)
            break;
        block.append (buffer, (size_t) got);
    }
    return block.toString();
}

//==============================================================================
juce::String describeAttachment (const juce::File& file)
{
    // An empty result means "no attachment", in this case and those below; the report is then sent
    // without one.
    if (! file.existsAsFile())
        return {};

    const auto size = file.getSize();
    // Tested on the file size before loading, so an oversized file is never read into memory.
    if (size > maxAttachmentBytes)
    {
        juce::Logger::writeToLog ("WARNING: OS report too large for upload (" + juce::String (size / 1024)
                                  + " KB, limit " + juce::String (maxAttachmentBytes / 1024) + " KB). Skipping attachment.");
        return {};
    }

    juce::MemoryBlock data;
    if (! file.loadFileAsData (data))
        return {};

    // The attachment leaves the machine scrubbed like every other text; a
    // file that is not text cannot be scrubbed and is not sent.
    const auto* bytes = static_cast<const char*> (data.getData());
    const bool isText = std::memchr (bytes, 0, data.getSize()) == nullptr
                     && juce::CharPointer_UTF8::isValidString (bytes, (int) data.getSize());
    if (! isText)
    {
        juce::Logger::writeToLog ("WARNING: OS report is not text and cannot be scrubbed. Skipping attachment.");
        return {};
    }

    const auto scrubbed = toUtf8 (scrubForUpload (juce::String::fromUTF8 (bytes, (int) data.getSize())));
    // This is JUCE's own encoding, with the byte count and a dot in front and a different alphabet
    // from standard base64. The receiver has to decode it accordingly.
    return juce::MemoryBlock (scrubbed.data(), scrubbed.size()).toBase64Encoding();
}

juce::String activeLogText()
{
    const auto logFile = lumora::paths::getActiveLumoraLogFile();
    if (! logFile.existsAsFile())
        return {};

    auto text = logFile.loadFileAsString();
    // Keeps the end of the log, where the newest lines are: of 60000 characters the first 8800 are
    // dropped. The limit applies before scrubbing, so the text sent may differ slightly in length.
    if (text.length() > maxLogLength)
        text = text.substring (text.length() - maxLogLength);

    return BugReportSubmitter::scrubLogContent (text);
}
} // namespace

//==============================================================================
class BugReportSubmitter::SubmissionThread : public juce::Thread
{
public:
    // The report is copied, so the caller's object may go away while the thread is running.
    SubmissionThread (const Report& reportToSend, Completion completion, Poster posterToUse)
        : juce::Thread ("BugReportSubmission"),
          report (reportToSend),
          onComplete (std::move (completion)),
          poster (std::move (posterToUse))
    {
    }

    ~SubmissionThread() override
    {
        // Waits without a time limit, so the members cannot vanish while run() uses them. The
        // destructor must therefore not run on this thread itself, which would wait for its own
        // end.
        stopThread (-1);
    }

    // Makes the object own itself on purpose: submitAsync drops its pointer on return and nothing
    // else holds the thread. It must be called before startThread, because run() moves the
    // reference out.
    void setSelf (std::shared_ptr<SubmissionThread> self)
    {
        selfReference = std::move (self);
    }

    void run() override
    {
        CrashHandler::prepareThreadForCrashes();
        const auto result = BugReportSubmitter::submitSync (report, poster);

        // Both members move into locals, which breaks the self-ownership and lets the completion
        // run without touching this object. The reference is handed on instead of being dropped
        // here, since dropping the last one inside run() would start the destructor on this very
        // thread.
        auto completion = std::move (onComplete);
        auto self = std::move (selfReference);

        lumora::detail::finishOnMessageThread (std::move (self),
                                               [completion = std::move (completion), result]
                                               {
                                                   if (completion)
                                                       completion (result);
                                               });
    }

private:
    Report report;
    Completion onComplete;
    Poster poster;
    std::shared_ptr<SubmissionThread> selfReference;
};

//==============================================================================
void BugReportSubmitter::submitAsync (const Report& report, Completion onComplete)
{
    submitAsync (report, std::move (onComplete), {});
}

void BugReportSubmitter::submitAsync (const Report& report, Completion onComplete, Poster poster)
{
    if (isRateLimited())
    {
        // A refusal is reported at once, on the calling thread and before submitAsync returns, so
        // callers must be ready for the completion to run inside the call.
        if (onComplete)
            onComplete (refusal (rateLimitMessage));
        return;
    }

    auto thread = std::make_shared<SubmissionThread> (report, std::move (onComplete), std::move (poster));
    thread->setSelf (thread);
    thread->startThread (juce::Thread::Priority::normal);
}

BugReportSubmitter::Result BugReportSubmitter::submitSync (const Report& report, const Poster& poster)
{
    // Checked again although submitAsync did so: direct callers skip that check, and another
    // report may have succeeded since the thread was started.
    if (isRateLimited())
        return refusal (rateLimitMessage);

    const auto endpoint = getReportEndpoint();
    if (endpoint.isEmpty())
        return refusal ("No report endpoint is configured.");

    const auto parts = splitUrl (endpoint);
    if (parts.scheme != "https" || parts.host.isEmpty())
        return refusal ("The report endpoint must be an https URL.");

    const auto json = buildPayload (report);
    // A given poster replaces the network call entirely; it receives the endpoint and the finished
    // JSON.
    const auto result = poster ? poster (endpoint, json) : performHttpPost (endpoint, json);

    if (result.success)
    {
        // Recorded only after success, so a failed attempt can be repeated straight away. The
        // crash dump likewise stays listed as unsent until its report has been delivered.
        recordSubmission();

        if (report.type == ReportType::Crash && report.crashDumpFile.existsAsFile())
            markCrashDumpAsSent (report.crashDumpFile);
    }

    return result;
}

juce::String BugReportSubmitter::buildPayload (const Report& report)
{
    auto* object = new juce::DynamicObject();
    // The var takes shared ownership of the object, so the raw pointer is valid for as long as
    // root lives and must not be deleted.
    const juce::var root (object);

    object->setProperty ("type", report.type == ReportType::Crash ? "crash-report" : "bug-report");
    // A new identifier for each payload, so a repeated attempt carries a different one.
    object->setProperty ("crashId", juce::Uuid().toString());
    object->setProperty ("appVersion", lumora::build::versionText);
    object->setProperty ("os", juce::SystemStats::getOperatingSystemName());
    object->setProperty ("architecture", lumora::build::architecture);
    object->setProperty ("memoryMB", lumora::systeminfo::getPhysicalMemoryMB());
    object->setProperty ("cpuModel", lumora::systeminfo::getCpuModelName());
    object->setProperty ("numCpus", juce::SystemStats::getNumCpus());
    object->setProperty ("cpuSpeedMHz", lumora::systeminfo::getCpuSpeedMHz());
    object->setProperty ("juceVersion", juce::String (JUCE_MAJOR_VERSION) + "." + juce::String (JUCE_MINOR_VERSION)
                                            + "." + juce::String (JUCE_BUILDNUMBER));
    object->setProperty ("locale", lumora::systeminfo::getUserLanguageCode());

    // Zero or less stands for an unknown scale, and the property is then left out.
    if (report.displayScale > 0.0)
        object->setProperty ("displayScale", report.displayScale);

    if (report.audioDeviceInfo.isNotEmpty())
        object->setProperty ("audioDeviceInfo", scrubForUpload (report.audioDeviceInfo));

    // Scrubbed before it is shortened: a cut made first could split a path or name so that the
    // rules no longer recognise it. The marker is added on top of the 10240 characters.
    auto description = scrubForUpload (report.userDescription);
    if (description.length() > maxDescriptionLength)
        description = description.substring (0, maxDescriptionLength) + " [truncated]";
    object->setProperty ("description", description);

    object->setProperty ("timestamp", juce::Time::getCurrentTime().toISO8601 (true));

    if (report.type == ReportType::Crash && report.crashDumpContents.isNotEmpty())
        object->setProperty ("crashDump", scrubForUpload (report.crashDumpContents));

    if (report.osReportContents.isNotEmpty())
        object->setProperty ("osReport", scrubForUpload (report.osReportContents));

    if (const auto attachment = describeAttachment (report.dumpAttachmentFile); attachment.isNotEmpty())
        object->setProperty ("minidump", attachment);

    // Present in each payload, with an empty text if there is no log file, unlike the optional
    // properties above.
    object->setProperty ("logs", activeLogText());

    return juce::JSON::toString (root, false, 15);
}

BugReportSubmitter::Result BugReportSubmitter::performHttpPost (const juce::String& url, const juce::String& json)
{
    const auto endpoint = splitUrl (url);
    juce::String target = url;

    // Redirects are followed by hand, with the built-in following set to 0, because each new
    // target has to be checked before the report is sent there. Five redirects allow at most six
    // requests; a sixth redirect answer falls through and is reported as an ordinary status.
    for (int redirects = 0;; ++redirects)
    {
        int status = 0;
        juce::StringPairArray responseHeaders;

        const auto options = juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inPostData)
                                 .withExtraHeaders ("Content-Type: application/json")
                                 .withConnectionTimeoutMs (connectionTimeoutMs)
                                 .withNumRedirectsToFollow (0)
                                 .withStatusCode (&status)
                                 .withResponseHeaders (&responseHeaders);

        auto stream = juce::URL (target).withPOSTData (json).createInputStream (options);

        if (stream != nullptr && isRedirectStatus (status) && redirects < maxRedirects)
        {
            const auto location = responseHeaders["Location"].trim();
            if (location.isNotEmpty())
            {
                // A relative location is resolved against the address that sent it, while
                // permission is judged against the original endpoint, so a chain of redirects
                // cannot drift away step by step.
                const auto next = resolveRedirect (target, location);
                if (! isAllowedRedirect (endpoint, splitUrl (next)))
                    return refusal ("The report server redirected to an address that is not allowed.");

                target = next;
                // The next turn posts the same JSON again, for each of the redirect statuses, 303
                // included.
                continue;
            }
        }

        // Only 200 counts as delivered; any other status, even 201 or 204, ends up in a refusal
        // below.
        if (stream != nullptr && status == 200)
            return { true, {} };

        // The status keeps its initial 0 if no HTTP answer arrived.
        if (status <= 0)
            return refusal ("Could not connect to server. Check your internet connection.");

        auto message = "Server returned status " + juce::String (status);
        if (stream != nullptr)
        {
            const auto bodyText = readAtMost (*stream, maxErrorBodyBytes);
            if (bodyText.isNotEmpty())
                message << ": " << bodyText.trim();
        }
        return refusal (message);
    }
}

//==============================================================================
void BugReportSubmitter::setReportEndpoint (const juce::String& url)
{
    const std::lock_guard<std::mutex> lock (endpointLock);
    reportEndpoint = url.trim();
}

juce::String BugReportSubmitter::getReportEndpoint()
{
    const std::lock_guard<std::mutex> lock (endpointLock);
    // The copy is made while the lock is held, so a concurrent setReportEndpoint cannot change it
    // halfway.
    return reportEndpoint;
}

juce::int64 BugReportSubmitter::getLastSubmissionTime()
{
    return lastSubmissionTime.load (std::memory_order_acquire);
}

void BugReportSubmitter::recordSubmission()
{
    lastSubmissionTime.store (currentTimeMs(), std::memory_order_release);
}

void BugReportSubmitter::resetRateLimitForTesting()
{
    lastSubmissionTime.store (0, std::memory_order_release);
}

//==============================================================================
BugReportSubmitter::ScrubIdentity BugReportSubmitter::ScrubIdentity::current()
{
    // Looked up anew for each scrub. The overload that takes an identity lets a caller scrub for a
    // given home folder and name instead.
    ScrubIdentity identity;
    identity.homePath = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    identity.fullName = lumora::systeminfo::getUserFullName();
    return identity;
}

namespace
{
juce::String scrubHome (const juce::String& text, const juce::String& homePath)
{
    // A home folder of "/" would turn every path separator into "~".
    if (homePath == "/")
        return text;
    return replaceAllOccurrences (text, homePath, "~");
}
} // namespace

juce::String BugReportSubmitter::scrubHomePath (const juce::String& text)
{
    return scrubHome (text, juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName());
}

juce::String BugReportSubmitter::scrubUsername (const juce::String& text)
{
    return replaceAllOccurrences (text, lumora::systeminfo::getUserFullName(), "[user]");
}

juce::String BugReportSubmitter::scrubLogContent (const juce::String& text)
{
    return scrubLogContent (text, ScrubIdentity::current());
}

juce::String BugReportSubmitter::scrubLogContent (const juce::String& text, const ScrubIdentity& identity)
{
    // The home folder goes first because it may contain the user's name. With the home
    // "/home/studio" and the name "studio", replacing the name first would leave "/home/[user]",
    // which no longer matches the home path.
    const auto named = replaceAllOccurrences (scrubHome (text, identity.homePath), identity.fullName, "[user]");

    auto bytes = toUtf8 (named);
    // Each rule works on the result of the one before. None of the four removes a line break, so
    // the scrubbed log keeps its line structure.
    bytes = scrub::uncPaths (bytes);
    bytes = scrub::driveLetterPaths (bytes);
    bytes = scrub::volumePaths (bytes);
    bytes = scrub::secrets (bytes);
    return fromUtf8 (bytes);
}

//==============================================================================
juce::File BugReportSubmitter::getCrashDumpsDirectory()
{
    return CrashHandler::getCrashDumpsDirectory();
}

juce::File BugReportSubmitter::getSentDirectory()
{
    const auto sent = getCrashDumpsDirectory().getChildFile ("Sent");
    // Created on demand. A failure is not reported here; it shows up as the warning when a dump
    // cannot be moved.
    if (! sent.isDirectory())
        sent.createDirectory();
    return sent;
}

namespace
{
juce::Array<juce::File> listCrashDumps()
{
    const auto folder = BugReportSubmitter::getCrashDumpsDirectory();
    if (! folder.isDirectory())
        return {};
    // The search does not enter subfolders, so dumps in "Sent" are not found. That is what makes
    // moving a file there the same as marking it as sent.
    return folder.findChildFiles (juce::File::findFiles, false, "crash_*.txt");
}
} // namespace

bool BugReportSubmitter::hasUnsentCrashDumps()
{
    return ! listCrashDumps().isEmpty();
}

juce::File BugReportSubmitter::getNewestCrashDump()
{
    juce::File newest;
    juce::int64 newestTime = 0;

    for (const auto& file : listCrashDumps())
    {
        const auto modified = lumora::files::getModificationTimeMs (file);
        // The strict comparison keeps the first file found when times are equal. A file whose time
        // is 0 or less is never chosen, so the result can be an empty File even though dumps
        // exist.
        if (modified > newestTime)
        {
            newest = file;
            newestTime = modified;
        }
    }
    return newest;
}

void BugReportSubmitter::markCrashDumpAsSent (const juce::File& file)
{
    if (! file.existsAsFile())
        return;

    const auto destination = getSentDirectory().getChildFile (file.getFileName());
    // A file of the same name already in the Sent folder is replaced. If the move fails, the dump
    // stays where it is and goes on counting as unsent.
    if (! file.moveFileTo (destination))
        lumora::logging::write (lumora::logging::Severity::Warn, "CrashReport",
                                "Could not move crash dump " + file.getFileName() + " to the Sent folder");
}

void BugReportSubmitter::markAllCrashDumpsAsSent()
{
    // Called only to create the folder, so it exists afterwards even if there was no dump to move.
    getSentDirectory();
    // The list is complete before the first move, so moving files does not disturb the loop.
    for (const auto& file : listCrashDumps())
        markCrashDumpAsSent (file);
}

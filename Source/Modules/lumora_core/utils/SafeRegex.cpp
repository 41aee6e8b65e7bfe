// GCC 12 reports a false -Wmaybe-uninitialized inside libstdc++'s regex
// compiler when building with sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "lumora_core/utils/SafeRegex.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <pthread.h>

namespace
{
std::atomic<int> g_outstandingTimeoutWorkers { 0 };

/** libstdc++'s matcher recurses once per repeated byte of the input. 16 384
    such frames (4096 characters of four UTF-8 bytes, the longest accepted
    input) take more than 32 MiB under AddressSanitizer and less than 64 MiB,
    so a worker gets 16 KiB of stack per input byte, four times that, and
    never less than the usual 8 MiB. Only the pages a match touches are
    committed; the size only keeps thread start-up cheap for short names. */
constexpr size_t kMinimumWorkerStackBytes = size_t (8) * 1024 * 1024;
constexpr size_t kWorkerStackBytesPerInputByte = 16 * 1024;

size_t workerStackBytesFor (size_t inputBytes)
{
    return std::max (kMinimumWorkerStackBytes, inputBytes * kWorkerStackBytesPerInputByte);
}

std::mutex& hookMutex()
{
    static std::mutex m;
    return m;
}

std::function<void()>& workerStartHook()
{
    static std::function<void()> hook;
    return hook;
}

struct Job
{
    std::string output;
    int replacementCount = 0;
    bool success = false;
    std::string errorText;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

struct WorkerArgs
{
    std::shared_ptr<Job> job;
    std::string input;
    std::string replacement;
    std::regex regex;
    std::function<void()> hook;
};

void runWorker (WorkerArgs& args)
{
    std::string output;
    int count = 0;
    bool success = false;
    std::string errorText;

    try
    {
        if (args.hook)
            args.hook();

        for (std::sregex_iterator it (args.input.begin(), args.input.end(), args.regex), end; it != end; ++it)
            ++count;

        output = std::regex_replace (args.input, args.regex, args.replacement);
        success = true;
    }
    catch (const std::exception& e)
    {
        errorText = e.what();
    }
    catch (...)
    {
        errorText = "unknown regex execution error";
    }

    if (! success)
    {
        output.clear();
        count = 0;
    }

    {
        const std::lock_guard<std::mutex> lock (args.job->mutex);
        args.job->output = std::move (output);
        args.job->replacementCount = count;
        args.job->success = success;
        args.job->errorText = std::move (errorText);
        args.job->done = true;
    }
    args.job->cv.notify_one();
}

void* workerEntry (void* raw)
{
    std::unique_ptr<WorkerArgs> args (static_cast<WorkerArgs*> (raw));
    runWorker (*args);
    args.reset(); // the copies and this side's hold on the job go first
    g_outstandingTimeoutWorkers.fetch_sub (1);
    return nullptr;
}

bool startWorker (pthread_t& thread, WorkerArgs* args, size_t stackBytes)
{
    pthread_attr_t attributes;
    if (pthread_attr_init (&attributes) != 0)
        return false;

    bool started = pthread_attr_setstacksize (&attributes, stackBytes) == 0
                   && pthread_create (&thread, &attributes, workerEntry, args) == 0;
    pthread_attr_destroy (&attributes);
    return started;
}

/** UTF-8 text from bytes that a match may have split inside a character:
    well-formed sequences are kept, stray bytes dropped. */
juce::String textFromBytes (const std::string& bytes)
{
    std::string clean;
    clean.reserve (bytes.size());

    const auto* p = reinterpret_cast<const unsigned char*> (bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n)
    {
        const unsigned char lead = p[i];
        size_t extra = 0;
        uint32_t minimum = 0;
        uint32_t code = 0;

        if (lead < 0x80)                { extra = 0; code = lead; }
        else if ((lead & 0xE0) == 0xC0) { extra = 1; code = lead & 0x1F; minimum = 0x80; }
        else if ((lead & 0xF0) == 0xE0) { extra = 2; code = lead & 0x0F; minimum = 0x800; }
        else if ((lead & 0xF8) == 0xF0) { extra = 3; code = lead & 0x07; minimum = 0x10000; }
        else                            { ++i; continue; }

        bool valid = i + extra < n || extra == 0;
        for (size_t k = 1; valid && k <= extra; ++k)
        {
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (p[i + k] & 0x3F);
        }

        if (valid && extra > 0 && (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
            valid = false;
        if (valid && code == 0)
            valid = false;

        if (valid)
        {
            clean.append (bytes, i, extra + 1);
            i += extra + 1;
        }
        else
        {
            ++i;
        }
    }
    return juce::String::fromUTF8 (clean.data(), (int) clean.size());
}

SafeRegexResult makeInputTooLongResult (const juce::String& input)
{
    SafeRegexResult result;
    result.output = input;
    result.wasSanitized = true;
    result.sanitizeReason = "Input exceeds maximum length of " + juce::String (SafeRegex::maxInputLength);
    return result;
}

SafeRegexResult makeFailure (const juce::String& input, const juce::String& message)
{
    SafeRegexResult result;
    result.output = input;
    result.error = message;
    return result;
}

std::string toBytes (const juce::String& s)
{
    return s.toStdString();
}

/** Steps 1 to 4 of compiling: the message, or empty with the expression built. */
juce::String buildExpression (const juce::String& pattern, std::regex* built)
{
    if (pattern.isEmpty())
        return "Pattern is empty";

    if (pattern.length() > SafeRegex::maxPatternLength)
        return "Pattern exceeds maximum length of " + juce::String (SafeRegex::maxPatternLength) + " characters";

    if (auto screen = SafeRegex::screenPatternComplexity (pattern); screen.isNotEmpty())
        return screen;

    try
    {
        std::regex expression (toBytes (pattern), std::regex::ECMAScript);
        if (built != nullptr)
            *built = std::move (expression);
    }
    catch (const std::regex_error& e)
    {
        return juce::String ("Regex compilation error: ") + e.what();
    }
    return {};
}
} // namespace

SafeRegex::SafeRegex (std::regex compiled, juce::String patternText)
    : regex (std::move (compiled)), pattern (std::move (patternText))
{
}

SafeRegex::SafeRegex (SafeRegex&& other) noexcept
    : regex (std::move (other.regex)),
      pattern (std::move (other.pattern)),
      timeoutMs (other.timeoutMs),
      timedOut (other.timedOut.load (std::memory_order_acquire))
{
}

SafeRegex& SafeRegex::operator= (SafeRegex&& other) noexcept
{
    regex = std::move (other.regex);
    pattern = std::move (other.pattern);
    timeoutMs = other.timeoutMs;
    timedOut.store (other.timedOut.load (std::memory_order_acquire), std::memory_order_release);
    return *this;
}

std::optional<SafeRegex> SafeRegex::compile (const juce::String& pattern, juce::String& error)
{
    std::regex expression;
    if (auto message = buildExpression (pattern, &expression); message.isNotEmpty())
    {
        error = message;
        return std::nullopt;
    }
    return SafeRegex (std::move (expression), pattern);
}

juce::String SafeRegex::validate (const juce::String& pattern)
{
    return buildExpression (pattern, nullptr);
}

int SafeRegex::getOutstandingWorkerCount()
{
    return g_outstandingTimeoutWorkers.load();
}

void SafeRegex::setWorkerStartHookForTesting (std::function<void()> hook)
{
    const std::lock_guard<std::mutex> lock (hookMutex());
    workerStartHook() = std::move (hook);
}

SafeRegexResult SafeRegex::replaceAll (const juce::String& input, const juce::String& replacement) const
{
    if (input.length() > maxInputLength)
        return makeInputTooLongResult (input);

    if (timedOut.load (std::memory_order_acquire))
        return makeFailure (input, "Regex execution previously timed out (catastrophic backtracking); pattern skipped: " + pattern);

    auto job = std::make_shared<Job>();
    auto args = std::make_unique<WorkerArgs>();
    args->job = job;
    args->input = toBytes (input);
    args->replacement = toBytes (replacement);
    args->regex = regex;
    {
        const std::lock_guard<std::mutex> lock (hookMutex());
        args->hook = workerStartHook();
    }

    if (g_outstandingTimeoutWorkers.fetch_add (1) >= maxOutstandingWorkers)
    {
        g_outstandingTimeoutWorkers.fetch_sub (1);
        return makeFailure (input, "Regex execution refused: too many concurrent execution workers outstanding (cap "
                                       + juce::String (maxOutstandingWorkers) + "): " + pattern);
    }

    pthread_t thread {};
    if (! startWorker (thread, args.get(), workerStackBytesFor (args->input.size())))
    {
        g_outstandingTimeoutWorkers.fetch_sub (1);
        return makeFailure (input, "Regex execution failed to start worker thread: " + pattern);
    }
    args.release(); // the worker owns its copies now

    bool finished = false;
    {
        std::unique_lock<std::mutex> lock (job->mutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        job->cv.wait_until (lock, deadline, [&] { return job->done; });
        finished = job->done;
    }

    if (! finished)
    {
        pthread_detach (thread);
        timedOut.store (true, std::memory_order_release);
        return makeFailure (input, "Regex execution exceeded " + juce::String (timeoutMs)
                                       + "ms (possible catastrophic backtracking): " + pattern);
    }

    pthread_join (thread, nullptr);

    if (! job->success)
        return makeFailure (input, juce::String ("Regex execution error: ") + juce::String::fromUTF8 (job->errorText.c_str()));

    return sanitizeOutput (textFromBytes (job->output), input, job->replacementCount);
}

SafeRegexResult SafeRegex::literalReplaceAll (const juce::String& input, const juce::String& find, const juce::String& replace)
{
    if (input.length() > maxInputLength)
        return makeInputTooLongResult (input);

    if (find.isEmpty())
        return sanitizeOutput (input, input, 0);

    int count = 0;
    for (int pos = 0; pos < input.length();)
    {
        const int found = input.indexOf (pos, find);
        if (found < 0)
            break;
        ++count;
        pos = found + find.length();
    }

    return sanitizeOutput (input.replace (find, replace), input, count);
}

SafeRegexResult SafeRegex::sanitizeOutput (const juce::String& output, const juce::String& input, int replacementCount)
{
    juce::String s = output;
    juce::StringArray notes;

    if (s.containsChar ('/') || s.containsChar ('\\') || s.contains (".."))
    {
        s = s.replace ("..", "").removeCharacters ("/\\");
        notes.add ("Stripped path separators or traversal patterns");
    }

    static const juce::String invalidChars ("<>\"|?*:");
    if (const auto stripped = s.removeCharacters (invalidChars); stripped != s)
    {
        s = stripped;
        notes.add ("Stripped filesystem-invalid characters");
    }

    {
        juce::String kept;
        bool removed = false;
        for (auto p = s.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            if (c <= 31 && c != 9)
                removed = true;
            else
                kept += c;
        }
        if (removed)
        {
            s = kept;
            notes.add ("Stripped control characters");
        }
    }

    if (s.isEmpty())
    {
        s = input;
        notes.add ("Result was empty -- kept original filename");
    }

    if (s.length() > maxResultLength)
    {
        s = s.substring (0, maxResultLength);
        notes.add ("Truncated to " + juce::String (maxResultLength) + " characters");
    }

    SafeRegexResult result;
    result.output = s;
    result.replacementCount = replacementCount;
    result.wasSanitized = ! notes.isEmpty();
    result.sanitizeReason = notes.joinIntoString ("; ");
    return result;
}

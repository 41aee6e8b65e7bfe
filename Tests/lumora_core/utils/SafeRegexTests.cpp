/*
 * Checks pattern compilation, regex and literal replacement, output sanitising and the worker
 * limits of SafeRegex. Most tests walk a table of cases, build a regex through a shared helper and
 * compare output, count, error text and sanitising note. The overrun and concurrency tests hold
 * workers at a gate installed through a process-wide start hook, so a timeout or a full set of
 * workers comes about on purpose and not by chance. The outstanding worker count is shared by the
 * whole process, so the tests that check it expect it to be back at zero once their calls or their
 * gate are done.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/SafeRegex.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{
// For patterns that are meant to compile: the optional is dereferenced whatever the check finds,
// and a rejection is reported with the pattern and its message.
SafeRegex compiled (const juce::String& pattern)
{
    juce::String error;
    auto re = SafeRegex::compile (pattern, error);
    EXPECT_TRUE (re.has_value()) << pattern << ": " << error;
    return std::move (*re);
}

/** Holds every worker that starts until released; counts the ones waiting. */
class WorkerGate
{
public:
    WorkerGate()
    {
        // The hook captures this, so it must be removed before the gate's members are destroyed.
        SafeRegex::setWorkerStartHookForTesting ([this] {
            std::unique_lock<std::mutex> lock (mutex);
            // The count is only raised, so it tells how many workers have arrived, including those
            // that have since been let through.
            ++waiting;
            changed.notify_all();
            changed.wait (lock, [this] { return open; });
        });
    }

    // The order matters. Blocked workers are released first, then the hook is cleared so later
    // workers are not gated, and last the count is awaited, because a worker leaving the hook
    // still uses this object's mutex and condition variable.
    ~WorkerGate()
    {
        release();
        SafeRegex::setWorkerStartHookForTesting (nullptr);
        waitForNoWorkers();
    }

    // May be called more than once: open stays true, so a worker that arrives later passes
    // straight through. One test releases early and the destructor then does so again.
    void release()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        open = true;
        changed.notify_all();
    }

    void waitForWaiting (int count)
    {
        std::unique_lock<std::mutex> lock (mutex);
        // The predicate is checked before sleeping, so arrivals that came before this call are not
        // missed.
        changed.wait (lock, [&] { return waiting >= count; });
    }

    static void waitForNoWorkers()
    {
        // The count drops as each released worker ends; wait for that event
        // (the guard only keeps a broken count from hanging the run).
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds (60);
        while (SafeRegex::getOutstandingWorkerCount() > 0 && std::chrono::steady_clock::now() < guard)
            std::this_thread::yield();
        // The loop ends either at zero or at the time guard; this check tells the two apart and
        // fails the test in the second case.
        EXPECT_EQ (SafeRegex::getOutstandingWorkerCount(), 0);
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool open = false;
};
} // namespace

TEST (SafeRegex, ReplacementsCountMatchesAndUseEcmaScriptFormats)
{
    struct Case { const char* pattern; const char* replacement; const char* input; const char* output; int count; };
    // Counts are per match, not per character: the run 2024 is one replacement for "[0-9]+", while
    // "o" is replaced six times in foo_boo_moo. In the third row $2_$1 swaps the captured words.
    const Case cases[] = {
        { "test", "demo", "hello_test_world", "hello_demo_world", 1 },
        { "o", "0", "foo_boo_moo", "f00_b00_m00", 6 },
        { "(\\w+)_(\\w+)", "$2_$1", "hello_world", "world_hello", 1 },
        { "zzz", "y", "clean", "clean", 0 },
        { "[0-9]+", "#", "track_2024_final", "track_#_final", 1 },
    };
    for (const auto& c : cases)
    {
        const auto r = compiled (c.pattern).replaceAll (c.input, c.replacement);
        EXPECT_EQ (r.output, juce::String (c.output)) << c.pattern;
        EXPECT_EQ (r.replacementCount, c.count) << c.pattern;
        EXPECT_TRUE (r.error.isEmpty()) << r.error;
        EXPECT_FALSE (r.wasSanitized) << r.sanitizeReason;
    }
    EXPECT_EQ (SafeRegex::getOutstandingWorkerCount(), 0);
}

TEST (SafeRegex, OutputIsSanitisedWithNotesInStepOrder)
{
    struct Case { const char* pattern; juce::String replacement; juce::String input; juce::String output; juce::String notes; };
    // Sanitising works on the whole result, not just on the inserted text: "zzz" matches nothing,
    // yet "a/b" still becomes "ab". When two steps act, as for "/<", their notes are joined with
    // "; ". A tab survives while a newline is dropped, and 255 characters pass untouched where 300
    // are cut to 255.
    const Case cases[] = {
        { "_", "/", "hello_world", "helloworld", "Stripped path separators or traversal patterns" },
        { "_", "..", "hello_world", "helloworld", "Stripped path separators or traversal patterns" },
        { "_", "<>", "hello_world", "helloworld", "Stripped filesystem-invalid characters" },
        { "_", "/<", "a_b", "ab", "Stripped path separators or traversal patterns; Stripped filesystem-invalid characters" },
        { "hello", "", "hello", "hello", "Result was empty -- kept original filename" },
        { "zzz", "", "a/b", "ab", "Stripped path separators or traversal patterns" },
        { "_", "\t", "a_b", "a\tb", "" },
        { "_", "\n", "a_b", "ab", "Stripped control characters" },
        { "x", juce::String::repeatedString ("y", 300), "x", juce::String::repeatedString ("y", 255), "Truncated to 255 characters" },
        { "x", juce::String::repeatedString ("y", 255), "x", juce::String::repeatedString ("y", 255), "" },
    };
    for (const auto& c : cases)
    {
        const auto r = compiled (c.pattern).replaceAll (c.input, c.replacement);
        EXPECT_EQ (r.output, c.output) << c.pattern << " -> " << c.replacement;
        EXPECT_EQ (r.sanitizeReason, c.notes) << c.replacement;
        // The flag and the note must agree: a result counts as sanitised exactly when there is a
        // note.
        EXPECT_EQ (r.wasSanitized, c.notes.isNotEmpty());
    }
}

TEST (SafeRegex, LiteralReplacementTreatsPatternCharactersAsText)
{
    struct Case { const char* input; const char* find; const char* replace; const char* output; int count; };
    // Matches are taken from the left without overlap, so "aa" in "aaa" is replaced once and
    // leaves "ba". An empty search text replaces nothing, but the output is still sanitised, which
    // turns "a/b" into "ab". Case matters.
    const Case cases[] = {
        { "value=(1)", "(1)", "(2)", "value=(2)", 1 },
        { "a_b_c_d", "_", "-", "a-b-c-d", 3 },
        { "aaa", "aa", "b", "ba", 1 },
        { "a/b", "", "x", "ab", 0 },
        { "Abc", "a", "x", "Abc", 0 },
    };
    for (const auto& c : cases)
    {
        const auto r = SafeRegex::literalReplaceAll (c.input, c.find, c.replace);
        EXPECT_EQ (r.output, juce::String (c.output)) << c.input;
        EXPECT_EQ (r.replacementCount, c.count) << c.input;
    }
}

TEST (SafeRegex, InputLimitIsANoteAndStartsNoWorker)
{
    const auto re = compiled ("a");
    const auto tooLong = juce::String::repeatedString ("a", 5000);
    // Both entry points share the limit. The 5000 characters come back whole, so the cut to 255
    // characters is not applied on this path, and the refusal is told in the note while error
    // stays empty.
    for (const auto& r : { re.replaceAll (tooLong, "b"), SafeRegex::literalReplaceAll (tooLong, "a", "b") })
    {
        EXPECT_EQ (r.output, tooLong);
        EXPECT_EQ (r.replacementCount, 0);
        EXPECT_TRUE (r.wasSanitized);
        EXPECT_EQ (r.sanitizeReason, "Input exceeds maximum length of 4096");
        EXPECT_TRUE (r.error.isEmpty());
    }
    EXPECT_EQ (SafeRegex::getOutstandingWorkerCount(), 0);

    const auto limit = juce::String::repeatedString ("a", 4096);
    // Exactly 4096 characters are still accepted. The replacement count shows that all of them
    // were processed, which the output could not show because it is subject to the 255 character
    // cut.
    EXPECT_EQ (re.replaceAll (limit, "b").replacementCount, 4096);
}

TEST (SafeRegex, CompileAndValidateGiveTheSameMessages)
{
    struct Case { juce::String pattern; juce::String message; bool prefixOnly; };
    // The lengths 501 and 500 sit on either side of the pattern limit. For "(" only the start of
    // the message is compared, so the detail after it is left open.
    const Case cases[] = {
        { "", "Pattern is empty", false },
        { juce::String::repeatedString ("a", 501), "Pattern exceeds maximum length of 500 characters", false },
        { "((((a))))+", "Pattern rejected: nesting depth 4 exceeds maximum of 3", false },
        { "(a+)+", "Pattern contains nested quantifiers that could cause catastrophic backtracking", false },
        { "(", "Regex compilation error: ", true },
        { "[0-9]+", "", false },
        { juce::String::repeatedString ("a", 500), "", false },
    };
    for (const auto& c : cases)
    {
        // Seeded with a marker so that the success rows can show that compile leaves the caller's
        // string alone, while validate reports success as an empty string.
        juce::String error ("untouched");
        const auto re = SafeRegex::compile (c.pattern, error);
        const auto validated = SafeRegex::validate (c.pattern);
        if (c.message.isEmpty())
        {
            EXPECT_TRUE (re.has_value()) << c.pattern;
            EXPECT_EQ (error, "untouched");
            EXPECT_EQ (validated, "");
            continue;
        }
        EXPECT_FALSE (re.has_value()) << c.pattern;
        EXPECT_EQ (error, validated);
        if (c.prefixOnly)
            EXPECT_TRUE (error.startsWith (c.message)) << error;
        else
            EXPECT_EQ (error, c.message);
    }
    EXPECT_EQ (SafeRegex::getOutstandingWorkerCount(), 0);
}

TEST (SafeRegex, LongestAcceptedInputOfFourByteCharactersRunsOnTheWorkerStack)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own record of each thread's calls has a fixed depth
    // that this recursion exceeds; the sanitizer, not the program, falls over.
    GTEST_SKIP() << "recursion deeper than ThreadSanitizer's call record";
#endif
    // 4096 characters of four UTF-8 bytes: the matcher recurses once per byte.
    const auto input = juce::String::repeatedString (juce::String::fromUTF8 ("\xf0\x9f\x8e\xb5"), 4096);
    // 4096 characters times 4 bytes gives 16384 bytes, the depth the cases below rely on.
    ASSERT_EQ (input.getNumBytesAsUTF8(), 16384u);

    // A plain repeated group, and groups nested as deep as the screen allows;
    // "*" also matches the empty text at the end.
    struct Case { const char* pattern; const char* output; int count; };
    // With "*" the first match takes the whole input and a second, empty one follows at the end,
    // giving "xx" and 2. With "+" an empty match is impossible, giving "x" and 1.
    for (const auto& c : { Case { "(.|_)*", "xx", 2 }, Case { "(((.|_)))*", "xx", 2 }, Case { "(?:(?:(.)))+", "x", 1 } })
    {
        const auto r = compiled (c.pattern).replaceAll (input, "x");
        EXPECT_TRUE (r.error.isEmpty()) << c.pattern << ": " << r.error;
        EXPECT_EQ (r.output, c.output) << c.pattern;
        EXPECT_EQ (r.replacementCount, c.count) << c.pattern;
    }
}

TEST (SafeRegex, MatchSplittingACharacterGivesValidText)
{
    // "." matches one byte: replacing the first byte of "é" leaves a stray byte.
    const auto r = compiled ("^.").replaceAll (juce::String::fromUTF8 ("\xc3\xa9t\xc3\xa9"), "x");
    // The leftover byte 0xa9 is dropped, while the intact "é" at the end is kept.
    EXPECT_EQ (r.output, juce::String::fromUTF8 ("xt\xc3\xa9"));
}

TEST (SafeRegex, OverrunReturnsTheInputAndMarksThePattern)
{
    auto re = compiled ("a+");
    {
        // The held worker cannot finish, so the call runs into its time limit even though the
        // pattern itself is harmless.
        WorkerGate gate;
        const auto r = re.replaceAll ("aaa", "b");
        EXPECT_EQ (r.output, "aaa");
        EXPECT_EQ (r.replacementCount, 0);
        EXPECT_FALSE (r.wasSanitized);
        EXPECT_EQ (r.error, "Regex execution exceeded 1000ms (possible catastrophic backtracking): a+");
        EXPECT_TRUE (re.hasTimedOut());

        // The first worker is still held here, so the count is compared with itself and not with
        // zero; an unchanged value shows that the skipped call started no worker.
        const auto before = SafeRegex::getOutstandingWorkerCount();
        const auto again = re.replaceAll ("aaa", "b");
        EXPECT_EQ (again.error, "Regex execution previously timed out (catastrophic backtracking); pattern skipped: a+");
        EXPECT_EQ (again.output, "aaa");
        EXPECT_EQ (SafeRegex::getOutstandingWorkerCount(), before);

        // A move keeps the mark.
        SafeRegex moved (std::move (re));
        EXPECT_TRUE (moved.hasTimedOut());
    }
    EXPECT_EQ (SafeRegex::getOutstandingWorkerCount(), 0);

    // A fresh compilation of the same pattern runs again.
    EXPECT_EQ (compiled ("a+").replaceAll ("aaa", "b").output, "b");
}

TEST (SafeRegex, EightOutstandingWorkersRefuseAFurtherCall)
{
    auto re = compiled ("a");
    {
        WorkerGate gate;
        std::vector<std::thread> callers;
        // Sized before the threads start, so each caller writes its own element without a lock and
        // without any reallocation.
        std::vector<SafeRegexResult> results (8);
        for (size_t i = 0; i < 8; ++i)
            callers.emplace_back ([&, i] { results[i] = re.replaceAll ("a", "b"); });
        // All eight places must be taken before the next call, or that call could get one of them
        // and succeed.
        gate.waitForWaiting (8);

        // A freshly compiled object is refused too, so the cap covers the process and not a single
        // regex.
        const auto refused = compiled ("a").replaceAll ("a", "b");
        EXPECT_EQ (refused.error, "Regex execution refused: too many concurrent execution workers outstanding (cap 8): a");
        EXPECT_EQ (refused.output, "a");
        EXPECT_EQ (SafeRegex::getOutstandingWorkerCount(), 8);

        gate.release();
        // The results may be read only after every caller has been joined.
        for (auto& c : callers)
            c.join();
        // Released within the limit, or overran it on a busy machine: either
        // way the caller got its answer and no result was lost.
        for (const auto& r : results)
            EXPECT_TRUE (r.output == "b" || r.error.startsWith ("Regex execution exceeded")) << r.error;
    }
    EXPECT_EQ (SafeRegex::getOutstandingWorkerCount(), 0);
    EXPECT_EQ (compiled ("a").replaceAll ("a", "b").output, "b");
}

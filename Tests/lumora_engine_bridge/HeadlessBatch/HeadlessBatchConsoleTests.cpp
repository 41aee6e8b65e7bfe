// The batch's console output as a user sees it: the program itself runs a
// command-line batch, its standard output and error captured to files or
// through a pseudo-terminal.

#include <gtest/gtest.h>

#include "HeadlessBatchTestSupport.h"
#include "Support/EngineTestSupport.h"
#include "Support/ImpulseResponseFixtures.h"
#include "Support/LumoraTestSupport.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts the program as a child process on small generated batches and checks its exit code, its
// console text, and in some tests the files it wrote. A Batch holds a temporary folder with
// sources and a preset; its run method puts the common arguments before those of the test and
// passes them to runProgram, which gives back an Outcome once the child has ended. The tests then
// search that text directly or through linesOf, countOf and parseProgress. Sources must be in
// place before a run, since the child sees only what is on disk. Runs in one Batch share its
// folder, so captured text and outputs of an earlier run are still there when the next one starts.
extern char** environ;

namespace
{
#ifdef LUMORA_APP_PATH
// The child changes into the batch folder before execve, so this has to be an absolute path: a
// relative one would be looked up from that folder.
const char* const programPath = LUMORA_APP_PATH;
#else
const char* const programPath = nullptr;
#endif

struct Outcome
{
    // Stays -1 when the child could not be started, and is also -1 when a signal ended it, so
    // neither case can be mistaken for a real exit code of 0, 1 or 2.
    int exitCode = -1;
    std::string out, err; // with a terminal, both streams arrive in `out`
};

// Selects what the child finds behind its standard streams. Files redirects only output and error,
// so the two can be checked separately; Terminal puts all three streams on a pseudo-terminal,
// which is what lets the child see a terminal at all.
enum class Console
{
    Files,
    Terminal
};

/** Runs the program in `folder` with `args`; the environment is this
    process's, headless, sandboxed in the folder, with the given variables set
    (an empty value removes one). A run that has not ended within 120 s is
    killed and fails the test. */
Outcome runProgram (const juce::File& folder, const std::vector<std::string>& args, Console console,
                    const std::vector<std::pair<std::string, std::string>>& variables = {})
{
    Outcome outcome;
    // A null programPath would be undefined behaviour here; the fixture's SetUp skips the test
    // before that can happen.
    std::vector<std::string> argStorage { programPath };
    argStorage.insert (argStorage.end(), args.begin(), args.end());

    // The defaults come first so that a caller's variable of the same name, appended after them,
    // overrides them. The two empty values keep the developer's own NO_COLOR and TERM from
    // changing the result.
    std::vector<std::pair<std::string, std::string>> set {
        { "LUMORA_HEADLESS", "1" }, { "LUMORA_USE_WORKSPACE_SANDBOX", "1" }, { "NO_COLOR", "" }, { "TERM", "" }
    };
    for (const auto& v : variables)
        set.push_back (v);
    std::vector<std::string> envStorage;
    // Inherited entries are dropped when their name is in the set, even if the set only removes
    // them; otherwise the child could receive the same name twice.
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);
        const auto name = entry.substr (0, entry.find ('='));
        bool replaced = false;
        for (const auto& v : set)
            replaced = replaced || v.first == name;
        if (! replaced)
            envStorage.push_back (entry);
    }
    for (const auto& v : set)
    {
        // The last setting of a name wins.
        bool later = false;
        // Looks for the same name further on in the list. With the default TERM "" and a caller's
        // TERM "xterm", the first is passed over because a later one exists, and the second yields
        // TERM=xterm. NO_COLOR given as "" twice yields no entry at all.
        for (size_t i = (size_t) (&v - set.data()) + 1; i < set.size(); ++i)
            later = later || set[i].first == v.first;
        if (! later && ! v.second.empty())
            envStorage.push_back (v.first + "=" + v.second);
    }

    // These hold pointers into argStorage and envStorage, so neither vector may change from here
    // until execve. Everything is built before the fork because the child of a process that may
    // have threads should make only simple system calls, without allocating memory.
    std::vector<char*> argv, envp;
    for (auto& a : argStorage)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    for (auto& e : envStorage)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    const auto outFile = folder.getChildFile ("stdout.txt").getFullPathName().toStdString();
    const auto errFile = folder.getChildFile ("stderr.txt").getFullPathName().toStdString();
    const auto workDir = folder.getFullPathName().toStdString();

    pid_t child = -1;
    int master = -1;
    // In both branches the child leaves through _exit, not exit or return, so that it neither
    // flushes the test process's copied output buffers nor carries on running tests. Code 126
    // means the setup failed, 127 that execve did.
    if (console == Console::Terminal)
    {
        child = ::forkpty (&master, nullptr, nullptr, nullptr);
        if (child == 0)
        {
            if (::chdir (workDir.c_str()) != 0)
                ::_exit (126);
            ::execve (argv[0], argv.data(), envp.data());
            ::_exit (127);
        }
    }
    else
    {
        child = ::fork();
        if (child == 0)
        {
            // O_TRUNC matters when one batch is run several times: without it, the tail of a
            // longer earlier output would remain behind a shorter new one.
            const int o = ::open (outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open (errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || ::chdir (workDir.c_str()) != 0 || ::dup2 (o, 1) < 0 || ::dup2 (e, 2) < 0)
                ::_exit (126);
            ::execve (argv[0], argv.data(), envp.data());
            ::_exit (127);
        }
    }
    if (child < 0)
    {
        ADD_FAILURE() << "could not start the program";
        return outcome;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (120);
    int status = 0;
    bool ended = false;
    // Without O_NONBLOCK, the read below would wait for output from a silent child and the 120 s
    // limit would never be checked.
    if (master >= 0)
        ::fcntl (master, F_SETFL, ::fcntl (master, F_GETFL) | O_NONBLOCK);
    // Each pass empties the terminal first, then asks whether the child has ended. The reading
    // cannot be left until afterwards: a pseudo-terminal holds a limited amount, and a child
    // writing more than that would block and never end. Files need no such draining.
    while (! ended)
    {
        if (master >= 0)
        {
            char buffer[4096];
            for (ssize_t n; (n = ::read (master, buffer, sizeof (buffer))) > 0;)
                outcome.out.append (buffer, (size_t) n);
        }
        // WNOHANG returns 0 while the child is still running, so the loop goes on; the child's id
        // comes back once, when it has ended and status is filled in.
        ended = ::waitpid (child, &status, WNOHANG) == child;
        if (! ended && std::chrono::steady_clock::now() > deadline)
        {
            ::kill (child, SIGKILL);
            ::waitpid (child, &status, 0);
            // The second waitpid, a blocking one, has already collected the killed child, so no
            // zombie remains and status records the signal, which becomes exit code -1 below.
            ADD_FAILURE() << "the program did not end within 120 s";
            break;
        }
        if (! ended)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    if (master >= 0)
    {
        // The child may have written its last lines between the final read of the loop and its
        // end, so the terminal is read once more. The loop stops at any result that is not
        // positive, be it no data for now or the error Linux reports once the other side is
        // closed.
        char buffer[4096];
        for (ssize_t n; (n = ::read (master, buffer, sizeof (buffer))) > 0;)
            outcome.out.append (buffer, (size_t) n);
        ::close (master);
    }
    else
    {
        outcome.out = juce::File (outFile).loadFileAsString().toStdString();
        outcome.err = juce::File (errFile).loadFileAsString().toStdString();
    }
    outcome.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return outcome;
}

/** A preset of an input and the named outputs (16-bit WAV, "$filename_<name>";
    an output named "same" keeps the source's name, "$filename"). */
juce::String presetWithOutputs (const std::vector<juce::String>& names)
{
    juce::StringArray nodes, connections;
    nodes.add ("{\"$$type$$\":\"node\",\"id\":1,\"type\":\"Input\",\"name\":\"Input\"}");
    int id = 2;
    for (const auto& name : names)
    {
        nodes.add ("{\"$$type$$\":\"node\",\"id\":" + juce::String (id) + ",\"type\":\"Output\",\"name\":\"" + name
                   + "\",\"LumoraNode\":{\"$$type$$\":\"LumoraNode\",\"RenderSettings\":{\"$$type$$\":\"RenderSettings\","
                     "\"fileFormat\":\"wav\",\"bitDepth\":\"16\",\"filenameTemplate\":\"$filename"
                   + (name == "same" ? juce::String() : "_" + name) + "\"}}}");
        for (int channel = 0; channel < 2; ++channel)
            connections.add ("{\"$$type$$\":\"connection\",\"sourceNodeId\":1,\"sourceChannel\":" + juce::String (channel)
                             + ",\"destNodeId\":" + juce::String (id) + ",\"destChannel\":" + juce::String (channel) + "}");
        ++id;
    }
    return lumora::test::presetDocument ("{\"$$type$$\":\"graph\",\"graphVersion\":\"4.0\",\"connections\":{\"$$type$$\":"
                                         "\"connections\",\"connection\":["
                                         + connections.joinIntoString (",") + "]},\"nodes\":{\"$$type$$\":\"nodes\",\"node\":["
                                         + nodes.joinIntoString (",") + "]}}");
}

/** A batch folder: "in" with the sources, "out", and the preset. */
struct Batch
{
    explicit Batch (const std::vector<juce::String>& outputs = { "main" })
    {
        // Only "in" is created here; "out" is left for the program to make.
        in().createDirectory();
        preset().replaceWithText (presetWithOutputs (outputs));
    }

    juce::File in() const { return temp.child ("in"); }
    juce::File out() const { return temp.child ("out"); }
    juce::File preset() const { return temp.child ("chain.lumorafx"); }

    void addTakes (int count, int seconds = 1)
    {
        // Numbering starts at 1 on each call, so a second call would write over the first takes. A
        // failed ASSERT leaves only this helper, not the test that called it.
        for (int i = 1; i <= count; ++i)
        {
            const auto name = "take_" + juce::String (i) + ".wav";
            ASSERT_TRUE (lumora::test::writeTestWav (in().getChildFile (name), 48000.0, 2, 48000 * seconds, 16));
            names.insert (name.toStdString());
        }
    }

    void addFile (const juce::String& name, const juce::MemoryBlock& bytes)
    {
        ASSERT_TRUE (in().getChildFile (name).replaceWithData (bytes.getData(), bytes.getSize()));
        names.insert (name.toStdString());
    }

    // The extra arguments come last. A test can thus pass a second "--output-dir" after the
    // standard one, as the test of a refused output does to send the renders into the source
    // folder.
    Outcome run (std::vector<std::string> extra, Console console = Console::Files,
                 const std::vector<std::pair<std::string, std::string>>& variables = {}) const
    {
        std::vector<std::string> args { "--batch-process", "--input", in().getFullPathName().toStdString(), "--preset",
                                        preset().getFullPathName().toStdString(), "--output-dir",
                                        out().getFullPathName().toStdString() };
        args.insert (args.end(), extra.begin(), extra.end());
        return runProgram (temp.get(), args, console, variables);
    }

    lumora::test::TempFolder temp;
    // File names added through addTakes and addFile, against which the names in the progress lines
    // are checked. Files a test writes into in() directly are not recorded.
    std::set<std::string> names;
};

juce::MemoryBlock notAudio()
{
    // 25 is the length of the text without its terminating zero. The leading "RIFF" looks like the
    // start of a WAV file, but no valid header follows.
    return juce::MemoryBlock ("RIFF but not really audio", 25);
}

// Counts occurrences that do not overlap, as the search resumes behind each match. The part must
// not be empty: the position would then never advance and the loop would not end.
int countOf (const std::string& text, const std::string& part)
{
    int count = 0;
    for (auto at = text.find (part); at != std::string::npos; at = text.find (part, at + part.size()))
        ++count;
    return count;
}

// Carriage returns split lines just as newlines do, so a progress line redrawn in place counts as
// several lines. Empty lines are dropped, which also makes "\r\n" a single break.
std::vector<std::string> linesOf (const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text)
    {
        if (c == '\n' || c == '\r')
        {
            if (! line.empty())
                lines.push_back (line);
            line.clear();
        }
        else
        {
            line += c;
        }
    }
    if (! line.empty())
        lines.push_back (line);
    return lines;
}

/** The overall percentages of the progress lines and the file names they show
    in flight ("Processing [k/n] [bar] 45% a.wav (Rendering), 10% b.wav (ETA: 1.0s) | Overall: 37%"). */
void parseProgress (const std::string& out, std::vector<int>& overall, std::set<std::string>& named)
{
    for (const auto& line : linesOf (out))
    {
        const auto at = line.find (" | Overall: ");
        if (line.rfind ("Processing [", 0) != 0 || at == std::string::npos)
            continue;
        // 12 is the length of " | Overall: ", and stoi stops at the percent sign. The value is
        // recorded before the file names are looked for, so a line naming no file still counts.
        overall.push_back (std::stoi (line.substr (at + 12)));
        // Finds the end of the bar: "] [" lies between the counter and the bar, and the next "] "
        // after it closes the bar. If no file is shown, the space of that "] " is already the
        // start of " | Overall: ", so barEnd + 2 is at + 1 and the line is passed over.
        const auto barEnd = line.find ("] ", line.find ("] [") + 3);
        if (barEnd == std::string::npos || barEnd + 2 > at)
            continue;
        auto files = line.substr (barEnd + 2, at - barEnd - 2);
        // The ETA belongs to the whole line and follows the last file, so it is cut off before the
        // list is split at the commas.
        if (const auto eta = files.find ("(ETA: "); eta != std::string::npos)
            files.erase (eta);
        while (! files.empty() && files.back() == ' ')
            files.pop_back();
        for (size_t from = 0; from < files.size();)
        {
            auto to = files.find (", ", from);
            if (to == std::string::npos)
                to = files.size();
            // For "45% a.wav (Rendering), 10% b.wav" the entries give a.wav and b.wav; an entry
            // without a phase in brackets is taken up to its end. This only works for file names
            // without ", " or " (", which holds for those the tests use.
            auto entry = files.substr (from, to - from); // "45% a.wav (Rendering)"
            entry = entry.substr (entry.find ("% ") + 2);
            named.insert (entry.substr (0, entry.find (" (")));
            from = to + 2;
        }
    }
}
} // namespace

class HeadlessBatchConsole : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so a build without the program reports
        // skipped tests rather than failures.
        if (programPath == nullptr || ! juce::File (programPath).existsAsFile())
            GTEST_SKIP() << "the program is not built";
    }
};

TEST_F (HeadlessBatchConsole, ProgressAddsUpNeverFallsAndEndsAtOneHundredNamingOnlyFilesOfTheBatch)
{
    struct Case
    {
        int threads;
        int takes;
        bool failingFile;
    };
    // One thread and four are each tried with a single file, with several, and with a broken file
    // among four good ones. The broken file makes the exit code 1, yet the progress must still
    // reach 100.
    const Case cases[] = {
        { 1, 1, false }, { 4, 1, false }, { 1, 5, false }, { 4, 5, false }, { 1, 4, true }, { 4, 4, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.threads << " threads, " << c.takes << " takes, failing file " << c.failingFile);
        Batch batch ({ "a", "b" });
        batch.addTakes (c.takes);
        if (c.failingFile)
            batch.addFile ("broken.wav", notAudio());

        const auto run = batch.run ({ "--progress", "--max-threads", std::to_string (c.threads) });
        EXPECT_EQ (run.exitCode, c.failingFile ? 1 : 0) << run.err;

        std::vector<int> overall;
        std::set<std::string> named;
        parseProgress (run.out, overall, named);
        // At least two values are needed, or the check below that the percentage never falls would
        // have nothing to compare.
        ASSERT_GE (overall.size(), 2u) << run.out;
        for (size_t i = 1; i < overall.size(); ++i)
            EXPECT_LE (overall[i - 1], overall[i]) << "line " << i << "\n" << run.out;
        EXPECT_EQ (overall.back(), 100) << run.out;
        EXPECT_EQ (std::count (overall.begin(), overall.end(), 100), 1) << "100 % only once all is done\n" << run.out;
        EXPECT_FALSE (named.empty()) << run.out;
        for (const auto& name : named)
            EXPECT_EQ (batch.names.count (name), 1u) << "named " << name << "\n" << run.out;

        // One plain line per event: no carriage return, no escape, and no
        // phase text run into another line.
        EXPECT_EQ (run.out.find ('\x1b'), std::string::npos) << run.out;
        EXPECT_EQ (run.err.find ('\x1b'), std::string::npos) << run.err;
        EXPECT_EQ (run.out.find ('\r'), std::string::npos) << run.out;
        for (const auto& line : linesOf (run.out))
            EXPECT_LE (countOf (line, "Processing ["), 1) << line;
    }
}

TEST_F (HeadlessBatchConsole, ColourAndCursorControlOnlyOnATerminal)
{
    Batch batch;
    batch.addTakes (2);
    batch.addFile ("broken.wav", notAudio());

    struct Case
    {
        const char* flag;
        Console console;
        const char* noColour;
        bool escapes;
    };
    // TERM is xterm in all cases, including those writing to files, so there the absence of
    // escapes must come from the output not being a terminal. The last case sets NO_COLOR on a
    // terminal and expects no escape at all, cursor control included.
    const Case cases[] = {
        { "--progress", Console::Files, "", false },
        { "--verbose", Console::Files, "", false },
        { "--progress", Console::Terminal, "", true },
        { "--verbose", Console::Terminal, "", true },
        { "--progress", Console::Terminal, "1", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.flag << (c.console == Console::Terminal ? " on a terminal" : " to files")
                                         << ", NO_COLOR '" << c.noColour << "'");
        // The cases share one batch, so the previous run's outputs are removed to give each run
        // the same start.
        batch.out().deleteRecursively();
        const auto run = batch.run ({ c.flag }, c.console, { { "TERM", "xterm" }, { "NO_COLOR", c.noColour } });
        EXPECT_EQ (run.exitCode, 1) << run.out << run.err;
        const auto all = run.out + run.err;
        EXPECT_NE (all.find ("[FAIL] Failed: "), std::string::npos) << all;
        EXPECT_EQ (all.find ('\x1b') != std::string::npos, c.escapes) << all;
        if (c.escapes)
        {
            // The colour has to begin right before the tag and be reset right after the file name,
            // so that it does not spill into the text that follows.
            EXPECT_NE (all.find ("\x1b[31m[FAIL] Failed: broken.wav\x1b[0m"), std::string::npos) << all;
        }
    }
}

TEST_F (HeadlessBatchConsole, EachFailureIsToldOnceWithTheValueThatWasRefused)
{
    struct Case
    {
        const char* flag;
        const char* name;
        juce::MemoryBlock bytes;
        const char* reason;
    };
    // The two declared headers each break one limit: 65 channels is one above the accepted 64, and
    // 4000 Hz is half the lowest accepted rate. The message has to repeat the refused value.
    const Case cases[] = {
        { "", "broken.wav", notAudio(), "The file format is not recognised or no decoder is available." },
        { "--progress", "broken.wav", notAudio(), "The file format is not recognised or no decoder is available." },
        { "--verbose", "broken.wav", notAudio(), "The file format is not recognised or no decoder is available." },
        { "", "wide.wav", lumora::test::declaredOnlyWav (65, 100, 48000), "Unsupported channel count: 65 (accepted: 1 to 64)" },
        { "--progress", "slow.wav", lumora::test::declaredOnlyWav (1, 100, 4000),
          "Unsupported sample rate: 4000 Hz (accepted: 8000 Hz to 384000 Hz)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.name << " " << c.flag);
        Batch batch;
        batch.addTakes (2);
        batch.addFile (c.name, c.bytes);
        std::vector<std::string> args { "--max-threads", "2" };
        // An empty flag stands for the plain mode and is left out, because passing it would hand
        // the program an empty argument.
        if (*c.flag != '\0')
            args.push_back (c.flag);
        const auto run = batch.run (args);
        EXPECT_EQ (run.exitCode, 1);

        // The three escaped bytes are an em dash in UTF-8.
        const auto reason = std::string ("Failed to read input file: ") + c.name + " \xe2\x80\x94 " + c.reason;
        EXPECT_EQ (countOf (run.err, reason), 1) << run.err;
        EXPECT_EQ (countOf (run.out, reason), 0) << run.out;
        // In the reason the file name is followed by a space and the dash, so it does not match
        // here. What is counted is a line that puts a colon after the name: one in plain mode,
        // none with --progress or --verbose.
        EXPECT_EQ (countOf (run.err + run.out, std::string (c.name) + ":"), *c.flag == '\0' ? 1 : 0) << run.err;
    }
}

TEST_F (HeadlessBatchConsole, AnOutputThatFailsAmongSeveralIsToldOnceAsTheFilesError)
{
    // Output "same" would overwrite its source: refused; output "b" is written.
    for (const char* flag : { "", "--progress" })
    {
        SCOPED_TRACE (flag);
        Batch batch ({ "same", "b" });
        batch.addTakes (1);
        // With the source folder as output folder, "same" resolves to take_1.wav, the source
        // itself, while "b" resolves to take_1_b.wav.
        std::vector<std::string> args { "--output-dir", batch.in().getFullPathName().toStdString(), "--overwrite-outputs" };
        if (*flag != '\0')
            args.push_back (flag);
        const auto run = batch.run (args);
        EXPECT_EQ (run.exitCode, 1) << run.out << run.err;
        EXPECT_EQ (countOf (run.err, "Refusing to render: output would overwrite the input"), 1) << run.err;
        // "same" is the first output and so has id 2. Matching across the line break ties the
        // summary to the node's own error directly below it.
        EXPECT_EQ (countOf (run.err, "Multi-output processing failed: 1 of 2 outputs failed\nNode 2: "), 1) << run.err;
        EXPECT_TRUE (batch.in().getChildFile ("take_1_b.wav").existsAsFile());
    }
}

TEST_F (HeadlessBatchConsole, AFailFastStopSaysSoOnceAndTheSummaryCountsTheFiles)
{
    Batch batch;
    batch.addTakes (1);
    batch.addFile ("take_2_broken.wav", notAudio());
    // Written directly because addTakes would number from 1 again. The names put the broken file
    // second, and with one thread the result is fixed: take_1 succeeds, take_2_broken fails,
    // take_3 and take_4 are skipped, which gives the 1, 1 and 2 of the summary.
    ASSERT_TRUE (lumora::test::writeTestWav (batch.in().getChildFile ("take_3.wav"), 48000.0, 2, 4800, 16));
    ASSERT_TRUE (lumora::test::writeTestWav (batch.in().getChildFile ("take_4.wav"), 48000.0, 2, 4800, 16));

    const auto run = batch.run ({ "--fail-fast", "--max-threads", "1" });
    EXPECT_EQ (run.exitCode, 1);
    EXPECT_EQ (countOf (run.out, "Stopped after the first failure\n"), 1) << run.out;
    EXPECT_EQ (countOf (run.err, "ERROR: Failed to process take_2_broken.wav: "), 1) << run.err;
    EXPECT_EQ (run.err.find ("cancelled by user"), std::string::npos) << run.err;
    EXPECT_EQ (run.err.find ("Cancelled: "), std::string::npos) << run.err;
    EXPECT_NE (run.out.find ("Processing complete: 1 successful, 1 failed, 2 skipped, "), std::string::npos) << run.out;
}

TEST_F (HeadlessBatchConsole, VerboseNamesEveryOutputWrittenForAFile)
{
    Batch batch ({ "a", "b" });
    batch.addTakes (1);
    const auto run = batch.run ({ "--verbose" });
    ASSERT_EQ (run.exitCode, 0) << run.err;

    const auto outDir = batch.out().getFullPathName().toStdString();
    const auto completed = run.out.find ("[1/1] [OK] Completed: take_1.wav (");
    ASSERT_NE (completed, std::string::npos) << run.out;
    // The text from the line after "Completed" onwards. The rfind at position 0 below tests that
    // it begins with the two output lines, in the order of the nodes and with nothing in between.
    const auto block = run.out.substr (run.out.find ('\n', completed) + 1);
    EXPECT_EQ (block.rfind ("  Output: " + outDir + "/take_1_a.wav\n  Output: " + outDir + "/take_1_b.wav\n", 0), 0u)
        << run.out;
    EXPECT_EQ (run.out.find ("Output: " + batch.in().getFullPathName().toStdString()), std::string::npos) << run.out;
    EXPECT_TRUE (batch.out().getChildFile ("take_1_a.wav").existsAsFile());
    EXPECT_TRUE (batch.out().getChildFile ("take_1_b.wav").existsAsFile());
}

TEST_F (HeadlessBatchConsole, ASelectionOfNoOutputNodeIsAConfigurationErrorInTheDryRunAndTheRealRunAlike)
{
    Batch batch ({ "a", "b" });
    batch.addTakes (2);
    for (const bool dryRun : { true, false })
    {
        SCOPED_TRACE (dryRun ? "dry run" : "real run");
        std::vector<std::string> args { "--output", "Nowhere" };
        if (dryRun)
            args.push_back ("--dry-run");
        const auto run = batch.run (args);
        // Code 2 sets a configuration error apart from code 1, which the other tests expect when a
        // file fails.
        EXPECT_EQ (run.exitCode, 2) << run.out << run.err;
        EXPECT_EQ (countOf (run.err, "ERROR: No output nodes matched selection: Nowhere\n"), 1) << run.err;
        EXPECT_FALSE (batch.out().getChildFile ("take_1_a.wav").existsAsFile());
    }
}

TEST_F (HeadlessBatchConsole, TwoSourcesOfOneNameRenderOnceAllOutputsOfTheFirstTheOtherSkipped)
{
    // song.wav and song.aiff name every output alike (song_a.wav, song_b.wav):
    // the first in the batch's order (song.aiff, a constant level that tells
    // its outputs apart) writes both, the other is skipped as a whole, on any
    // number of threads.
    struct Case
    {
        int threads;
        bool outputDir;
        int repeats;
    };
    // The runs with four threads are repeated because the order in which threads reach the two
    // sources can differ from run to run, while the outcome must not.
    for (const auto& c : { Case { 1, true, 1 }, Case { 1, false, 1 }, Case { 4, true, 3 }, Case { 4, false, 3 } })
    {
        for (int repeat = 0; repeat < c.repeats; ++repeat)
        {
            SCOPED_TRACE (juce::String (c.threads) + " thread(s), " + (c.outputDir ? "--output-dir" : "beside the sources")
                          + ", run " + juce::String (repeat + 1));
            Batch batch ({ "a", "b" });
            ASSERT_TRUE (lumora::test::writeTestWav (batch.in().getChildFile ("song.wav"), 48000.0, 2, 4800, 16));
            {
                // The inner block destroys the writer, which completes the AIFF header and closes
                // the file, before the program is started to read it.
                juce::AiffAudioFormat aiff;
                std::unique_ptr<juce::OutputStream> stream (batch.in().getChildFile ("song.aiff").createOutputStream());
                ASSERT_NE (stream, nullptr);
                std::unique_ptr<juce::AudioFormatWriter> writer (aiff.createWriterFor (stream.get(), 48000.0, 2, 16, {}, 0));
                ASSERT_NE (writer, nullptr);
                // The writer owns the stream once createWriterFor has succeeded, so the pointer
                // gives it up only after the check; on failure it still deletes the stream itself.
                stream.release();
                juce::AudioBuffer<float> block (2, 4800);
                for (int channel = 0; channel < 2; ++channel)
                    juce::FloatVectorOperations::fill (block.getWritePointer (channel), 0.25f, block.getNumSamples());
                ASSERT_TRUE (writer->writeFromAudioSampleBuffer (block, 0, block.getNumSamples()));
            }
            const auto folder = c.outputDir ? batch.out() : batch.in();
            // The arguments are built here because Batch::run always passes "--output-dir", and
            // half the cases need it absent so that the outputs land beside the sources.
            std::vector<std::string> args { "--batch-process", "--input", batch.in().getFullPathName().toStdString(),
                                            "--preset", batch.preset().getFullPathName().toStdString(), "--max-threads",
                                            std::to_string (c.threads) };
            if (c.outputDir)
            {
                args.push_back ("--output-dir");
                args.push_back (batch.out().getFullPathName().toStdString());
            }
            const auto run = runProgram (batch.temp.get(), args, Console::Files);
            const auto all = run.out + run.err;
            EXPECT_EQ (run.exitCode, 0) << all;
            EXPECT_NE (run.out.find ("Processing complete: 1 successful, 0 failed, 1 skipped, "), std::string::npos) << all;
            EXPECT_GE (countOf (all, "Skipping: output path already claimed by another file in this batch: "
                                         + folder.getFullPathName().toStdString() + "/song_"),
                       1)
                << all;
            for (const char* name : { "song_a.wav", "song_b.wav" })
            {
                juce::AudioFormatManager formats;
                formats.registerBasicFormats();
                std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (folder.getChildFile (name)));
                ASSERT_NE (reader, nullptr) << name << "\n" << all;
                juce::AudioBuffer<float> written (2, 1);
                // Reads a single frame from the middle of the 4800, away from both ends. The
                // tolerance of 0.01 is far wider than a 16-bit rounding step.
                ASSERT_TRUE (reader->read (&written, 0, 1, 2400, true, true));
                EXPECT_NEAR (written.getSample (0, 0), 0.25f, 0.01f) << name << " is not song.aiff's render";
            }
        }
    }
}

#include <gtest/gtest.h>

#include "Support/CrashTestHelpers.h"
#include "Support/LocalHttpServer.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/BugReportSubmitter.h"
#include "lumora_core/utils/BuildInfo.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/SystemInfo.h"

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

// GCC 12 reports a false -Wmaybe-uninitialized inside libstdc++'s regex
// compiler when building with sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

using Submitter = BugReportSubmitter;
using lumora::test::LocalHttpServer;
using lumora::test::NoProxy;
using lumora::test::RecordingLogger;
using lumora::test::ScopedActiveLog;
using lumora::test::ScopedEnv;
using lumora::test::TempFolder;

namespace
{
// The .invalid top-level domain is reserved and never resolves, so a test that used the real
// poster by mistake would reach no server.
const char* const testEndpoint = "https://reports.example.invalid/reports";

/** Each test starts with no recent submission and a known endpoint. */
class SubmitterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Submitter::resetRateLimitForTesting();
        Submitter::setReportEndpoint (testEndpoint);
    }

    void TearDown() override
    {
        Submitter::resetRateLimitForTesting();
        // Endpoint and interval outlive the fixture object. Without this cleanup they would carry
        // over into whatever test runs next in the process.
        Submitter::setReportEndpoint ({});
    }
};

// Stands in for the upload and records what it was given. The state sits behind shared pointers
// because make() copies the whole struct into the returned function; all copies then count into
// the same objects, which the test reads through its own instance. Atomics and the mutex are
// needed because submitAsync calls the poster on another thread.
struct CountingPoster
{
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>> (0);
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<juce::String> lastUrl = std::make_shared<juce::String>();
    std::shared_ptr<juce::String> lastJson = std::make_shared<juce::String>();
    std::shared_ptr<std::atomic<bool>> calledOnMessageThread = std::make_shared<std::atomic<bool>> (false);

    Submitter::Poster make (bool succeed) const
    {
        // Capturing *this by value keeps the shared state alive even if the poster object is gone
        // before the function runs.
        return [*this, succeed] (const juce::String& url, const juce::String& json)
        {
            {
                const std::lock_guard<std::mutex> l (*lock);
                *lastUrl = url;
                *lastJson = json;
            }
            calledOnMessageThread->store (juce::MessageManager::getInstance()->isThisTheMessageThread());
            ++*calls;
            return succeed ? Submitter::Result { true, {} } : Submitter::Result { false, "Server returned status 503" };
        };
    }
};

juce::var parsePayload (const Submitter::Report& report)
{
    // Every call builds a new payload, so values made per payload, such as crashId, differ between
    // two calls for the same report.
    return juce::JSON::parse (Submitter::buildPayload (report));
}

juce::StringArray keysOf (const juce::var& object)
{
    // Names keep the order in which they stand in the object, which lets a test check the key
    // order. Anything that is not an object gives an empty list.
    juce::StringArray keys;
    if (auto* dynamic = object.getDynamicObject())
        for (const auto& property : dynamic->getProperties())
            keys.add (property.name.toString());
    return keys;
}

} // namespace

//==============================================================================
TEST_F (SubmitterTest, SecondReportWithinFiveMinutesIsRefused)
{
    CountingPoster poster;
    const Submitter::Report report;

    const auto first = Submitter::submitSync (report, poster.make (true));
    EXPECT_TRUE (first.success);
    EXPECT_TRUE (first.errorMessage.isEmpty());
    // The stored time is in milliseconds, and five seconds of slack allow for a slow machine
    // between the submission and this check.
    EXPECT_NEAR ((double) Submitter::getLastSubmissionTime(), (double) juce::Time::currentTimeMillis(), 5000.0);

    const auto second = Submitter::submitSync (report, poster.make (true));
    EXPECT_FALSE (second.success);
    EXPECT_EQ (second.errorMessage, "Please wait a few minutes before sending another report.");
    // Still one call: the second report was refused before it reached the poster.
    EXPECT_EQ (poster.calls->load(), 1);
}

TEST_F (SubmitterTest, FailedReportDoesNotStartTheInterval)
{
    CountingPoster poster;
    const Submitter::Report report;

    const auto failed = Submitter::submitSync (report, poster.make (false));
    EXPECT_FALSE (failed.success);
    EXPECT_EQ (failed.errorMessage, "Server returned status 503");
    // Zero stands for "nothing sent yet", so a failed attempt must leave it untouched.
    EXPECT_EQ (Submitter::getLastSubmissionTime(), 0);

    // The retry follows at once and must go through, since only a success starts the interval.
    EXPECT_TRUE (Submitter::submitSync (report, poster.make (true)).success);
    EXPECT_EQ (poster.calls->load(), 2);
    EXPECT_EQ (*poster.lastUrl, testEndpoint);
    EXPECT_TRUE (juce::JSON::parse (*poster.lastJson).isObject());
}

TEST_F (SubmitterTest, EndpointMustBeConfiguredAndHttps)
{
    struct Case
    {
        const char* endpoint;
        const char* error;
    };

    const Case cases[] = {
        { "", "No report endpoint is configured." },
        { "http://reports.example.invalid/reports", "The report endpoint must be an https URL." },
        { "ftp://reports.example.invalid/reports", "The report endpoint must be an https URL." },
        { "https:///reports", "The report endpoint must be an https URL." },
        { "reports.example.invalid/reports", "The report endpoint must be an https URL." },
    };

    CountingPoster poster;
    // The poster would report success if it were reached, and the interval would then hide the
    // error of the next case. The count of zero after the loop shows that no case got that far.
    for (const auto& c : cases)
    {
        Submitter::setReportEndpoint (c.endpoint);
        const auto result = Submitter::submitSync ({}, poster.make (true));
        EXPECT_FALSE (result.success) << c.endpoint;
        EXPECT_EQ (result.errorMessage, c.error) << c.endpoint;
    }
    EXPECT_EQ (poster.calls->load(), 0);
}

TEST_F (SubmitterTest, AsyncSubmissionCompletesOnTheMessageThread)
{
    CountingPoster poster;
    // Plain variables are enough here: the completion writes them on the message thread, and that
    // is also where this test pumps and reads them.
    bool done = false;
    bool completionOnMessageThread = false;
    Submitter::Result received;

    Submitter::submitAsync ({}, [&] (Submitter::Result result)
    {
        done = true;
        completionOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        received = result;
    }, poster.make (true));

    // The completion arrives as a message, so the test has to pump the queue itself; simply
    // waiting would block its delivery. ASSERT leaves the test if nothing came within ten seconds.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return done; }, 10000));
    EXPECT_TRUE (received.success);
    EXPECT_TRUE (completionOnMessageThread);
    EXPECT_FALSE (poster.calledOnMessageThread->load()); // the upload ran on the submission thread

    // A refusal comes at once, on the calling thread, without a thread.
    bool refused = false;
    // The success above started the interval, so this call is refused. Nothing is pumped before
    // the flag is checked, which proves that the completion ran inside the call.
    Submitter::submitAsync ({}, [&] (Submitter::Result result)
    {
        refused = ! result.success && result.errorMessage == "Please wait a few minutes before sending another report.";
    }, poster.make (true));
    EXPECT_TRUE (refused);
    EXPECT_EQ (poster.calls->load(), 1);

    // This call also falls within the interval, so it is the refusal path that meets the empty
    // completion.
    Submitter::submitAsync ({}, {}, poster.make (true)); // no completion: nothing to call
}

//==============================================================================
TEST_F (SubmitterTest, PayloadKeysInOrder)
{
    // All optional texts and the scale are set, but no attachment file, so the expected list has
    // no "minidump".
    Submitter::Report report;
    report.type = Submitter::ReportType::Crash;
    report.userDescription = "It crashed when I pressed play";
    report.crashDumpContents = "SIGSEGV";
    report.osReportContents = "{\"exception\":{}}";
    report.displayScale = 2.0;
    report.audioDeviceInfo = "ALSA default";

    const auto payload = parsePayload (report);
    ASSERT_TRUE (payload.isObject());

    // The arrays are compared element by element, so a key that is added, dropped or moved fails
    // the test.
    const juce::StringArray expected { "type", "crashId", "appVersion", "os", "architecture", "memoryMB", "cpuModel",
                                       "numCpus", "cpuSpeedMHz", "juceVersion", "locale", "displayScale",
                                       "audioDeviceInfo", "description", "timestamp", "crashDump", "osReport", "logs" };
    EXPECT_EQ (keysOf (payload), expected);

    EXPECT_EQ (payload["type"].toString(), "crash-report");
    const auto crashId = payload["crashId"].toString();
    // 32 lower-case hex digits are 128 bits, the length of a UUID written without dashes.
    EXPECT_EQ (crashId.length(), 32);
    EXPECT_TRUE (crashId.containsOnly ("0123456789abcdef")) << crashId;
    EXPECT_NE (crashId, parsePayload (report)["crashId"].toString()); // a new id every time
    EXPECT_EQ (payload["appVersion"].toString(), juce::String (lumora::build::versionText));
    EXPECT_EQ (payload["os"].toString(), juce::SystemStats::getOperatingSystemName());
    EXPECT_EQ (payload["architecture"].toString(), lumora::build::architecture);
    EXPECT_EQ ((juce::int64) payload["memoryMB"], lumora::systeminfo::getPhysicalMemoryMB());
    EXPECT_GT ((juce::int64) payload["memoryMB"], 0);
    EXPECT_EQ ((int) payload["numCpus"], juce::SystemStats::getNumCpus());
    // The version is written out, so updating JUCE means changing this line too.
    EXPECT_EQ (payload["juceVersion"].toString(), "7.0.5");
    // A locale tag such as "de-AT" would fail here: the parts must not be joined by a hyphen.
    EXPECT_FALSE (payload["locale"].toString().containsChar ('-'));
    EXPECT_DOUBLE_EQ ((double) payload["displayScale"], 2.0);
    EXPECT_EQ (payload["audioDeviceInfo"].toString(), "ALSA default");
    EXPECT_EQ (payload["description"].toString(), report.userDescription);
    // Parsing the text back checks that it is valid ISO 8601 and lets it be compared as a time,
    // with one minute of slack.
    EXPECT_NEAR ((double) juce::Time::fromISO8601 (payload["timestamp"].toString()).toMilliseconds(),
                 (double) juce::Time::currentTimeMillis(), 60000.0);
    EXPECT_EQ (payload["crashDump"].toString(), "SIGSEGV");
    EXPECT_EQ (payload["osReport"].toString(), report.osReportContents);
}

TEST_F (SubmitterTest, OptionalKeysAreLeftOut)
{
    Submitter::Report bug;
    bug.type = Submitter::ReportType::Bug;
    // The report type decides, not the content: a dump text in a bug report is left out of the
    // payload.
    bug.crashDumpContents = "only sent with crash reports";

    const auto payload = parsePayload (bug);
    EXPECT_EQ (payload["type"].toString(), "bug-report");
    const auto keys = keysOf (payload);
    for (const auto* key : { "crashDump", "displayScale", "audioDeviceInfo", "osReport", "minidump" })
        EXPECT_FALSE (keys.contains (key)) << key;
    EXPECT_TRUE (keys.contains ("description"));
    EXPECT_TRUE (keys.contains ("logs"));

    // The type alone is not enough either, as a crash report without dump text has no "crashDump"
    // key instead of an empty one.
    Submitter::Report emptyCrash;
    emptyCrash.type = Submitter::ReportType::Crash;
    EXPECT_FALSE (keysOf (parsePayload (emptyCrash)).contains ("crashDump"));
}

TEST_F (SubmitterTest, LongDescriptionsAreCut)
{
    Submitter::Report report;
    // Exactly 10240 characters is the longest text sent unchanged.
    report.userDescription = juce::String::repeatedString ("a", 10240);
    EXPECT_EQ (parsePayload (report)["description"].toString(), report.userDescription);

    // This letter takes two bytes in UTF-8, so the text is 20482 bytes but only 10241 characters.
    // A limit counted in bytes would cut it near the middle, whereas here just the last letter
    // gives way to the suffix.
    report.userDescription = juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 10241); // characters, not bytes
    const auto sent = parsePayload (report)["description"].toString();
    EXPECT_EQ (sent, report.userDescription.substring (0, 10240) + " [truncated]");
}

TEST_F (SubmitterTest, TextsThatLeaveTheMachineAreScrubbed)
{
    // With "/" as the home folder every slash would count as the home path, so the expectations
    // below would make no sense.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    if (home.isEmpty() || home == "/")
        GTEST_SKIP() << "needs a home folder";

    Submitter::Report report;
    report.type = Submitter::ReportType::Crash;
    report.userDescription = "my preset is in " + home + "/presets, see ?api_key=s3cret";
    report.crashDumpContents = "module at " + home + "/bin/Lumora";
    report.osReportContents = "path " + home + "/x";
    report.audioDeviceInfo = "device list in " + home + "/.asoundrc";

    const auto payload = parsePayload (report);
    for (const auto* key : { "description", "crashDump", "osReport", "audioDeviceInfo" })
    {
        const auto text = payload[key].toString();
        // Both checks are needed: the path has to be gone, and the "~/" shows that it was replaced
        // and not that the whole text was lost.
        EXPECT_FALSE (text.contains (home)) << key;
        EXPECT_TRUE (text.contains ("~/")) << key;
    }
    EXPECT_TRUE (payload["description"].toString().endsWith ("?api_key=[redacted]"));
}

//==============================================================================
TEST_F (SubmitterTest, AttachmentSizeLimit)
{
    TempFolder temp;
    Submitter::Report report;
    report.dumpAttachmentFile = temp.child ("Lumora.ips");

    {
        // 5242880 is 5 * 1024 * 1024, so the file is exactly at the limit and must still be
        // attached.
        ASSERT_TRUE (report.dumpAttachmentFile.replaceWithText (juce::String::repeatedString ("a", 5242880)));
        // The logger lives only in this block, so the count in the next block starts from nothing.
        RecordingLogger logger;
        const auto payload = parsePayload (report);
        ASSERT_TRUE (keysOf (payload).contains ("minidump"));

        juce::MemoryBlock decoded;
        // MemoryBlock reads JUCE's own Base64 form, which starts with the byte count and is not
        // standard Base64. The check therefore holds only if the payload was written by the
        // matching JUCE encoder.
        ASSERT_TRUE (decoded.fromBase64Encoding (payload["minidump"].toString()));
        EXPECT_EQ (decoded.getSize(), 5242880u);
        EXPECT_EQ (logger.countContaining ("too large"), 0);
    }
    {
        // One byte over the limit. The warning names 5120 KB twice because 5242881 / 1024 is
        // rounded down to a whole number.
        ASSERT_TRUE (report.dumpAttachmentFile.replaceWithText (juce::String::repeatedString ("a", 5242881)));
        RecordingLogger logger;
        const auto payload = parsePayload (report);
        EXPECT_FALSE (keysOf (payload).contains ("minidump"));
        EXPECT_EQ (logger.countContaining ("WARNING: OS report too large for upload (5120 KB, limit 5120 KB). Skipping attachment."), 1);
    }
}

TEST_F (SubmitterTest, AttachmentIsSentScrubbedOrNotAtAll)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    if (home.isEmpty() || home == "/")
        GTEST_SKIP() << "needs a home folder";

    TempFolder temp;
    Submitter::Report report;
    report.dumpAttachmentFile = temp.child ("Lumora.ips");
    ASSERT_TRUE (report.dumpAttachmentFile.replaceWithText ("{\"path\":\"" + home + "/crash\"}"));

    const auto payload = parsePayload (report);
    juce::MemoryBlock decoded;
    ASSERT_TRUE (decoded.fromBase64Encoding (payload["minidump"].toString()));
    // Decoding shows that the file content itself was scrubbed before encoding. A check on the
    // encoded text would prove nothing, since the path cannot be recognised there.
    EXPECT_EQ (decoded.toString(), "{\"path\":\"~/crash\"}");

    // The zero byte and 0xff mean this is not text, so the scrubbing rules cannot be applied to it
    // and the file must be left out altogether.
    const unsigned char binary[] = { 0x7f, 'E', 'L', 'F', 0, 1, 2, 0xff };
    ASSERT_TRUE (report.dumpAttachmentFile.replaceWithData (binary, sizeof (binary)));
    EXPECT_FALSE (keysOf (parsePayload (report)).contains ("minidump"));

    report.dumpAttachmentFile = temp.get(); // a folder
    EXPECT_FALSE (keysOf (parsePayload (report)).contains ("minidump"));
}

TEST_F (SubmitterTest, LogIsCutToItsLastPartAndScrubbed)
{
    TempFolder temp;
    const auto logFile = temp.child ("Lumora.log");
    ScopedActiveLog active (logFile);

    // 51201 characters: the first one is dropped.
    ASSERT_TRUE (logFile.replaceWithText ("X" + juce::String::repeatedString ("b", 51200)));
    // The limit is 50 * 1024 = 51200 characters, so the leading "X" falls off and only the letters
    // b remain.
    EXPECT_EQ (parsePayload ({})["logs"].toString(), juce::String::repeatedString ("b", 51200));

    // A last line of 51200 characters that the path rules must scan to its end.
    ASSERT_TRUE (logFile.replaceWithText ("first line\nC:\\" + juce::String::repeatedString ("q", 51197), false, false, "\n"));
    // "C:\" and 51197 letters make 51200 characters, so the cut falls exactly after the first
    // line. The path rule then replaces all that is left with one marker.
    EXPECT_EQ (parsePayload ({})["logs"].toString(), "[path]");

    // 3000 * 13 = 39000 characters plus the short first line stay below the limit, so nothing is
    // cut. The long line becomes a single marker because the volume rule runs to the end of the
    // line. The "\n" argument keeps the line break as it is; by default JUCE would write "\r\n".
    ASSERT_TRUE (logFile.replaceWithText ("[INFO] opened \\\\nas\\audio\\take1.wav\n"
                                              + juce::String::repeatedString ("/Volumes/Big/", 3000),
                                          false, false, "\n"));
    EXPECT_EQ (parsePayload ({})["logs"].toString(), "[INFO] opened [unc-path]\n[volume-path]");

    // A deleted log is not attached any more (the program's own log, which a
    // machine that has run the program already has, may be attached instead).
    ASSERT_TRUE (logFile.deleteFile());
    EXPECT_FALSE (parsePayload ({})["logs"].toString().contains ("[unc-path]"));
}

//==============================================================================
TEST (ReportScrubbing, Rules)
{
    // The identity is passed in, so the results do not depend on the account that runs the tests.
    Submitter::ScrubIdentity alice;
    alice.homePath = "/home/alice";
    alice.fullName = "Alice Smith";

    // Home path and name are compared with case, so "/HOME/alice" stays. The path rules run to the
    // end of the line and take the text after the path with them, as "(\\server\s) and more"
    // shows. A drive letter counts only when no letter stands before it: "1D:\x" is a path,
    // "abC:\x" is not. A bare root such as "C:\" or "/Volumes/" names nothing and stays.
    struct Case
    {
        const char* input;
        const char* expected;
    };

    // For secrets only the value is replaced; the key and whatever follows the value, such as
    // "&rating=g" or "#frag", stay readable. The key must stand as a whole word, so "sortkey" and
    // "tokens" do not count as "key" and "token". An empty value and the placeholder "$filename"
    // are left as they are.
    const Case cases[] = {
        { "/home/alice/Music/a.wav", "~/Music/a.wav" },
        { "/HOME/alice/x", "/HOME/alice/x" },
        { "Alice Smith's song", "[user]'s song" },
        { "alice smith", "alice smith" },
        { "open \\\\server\\share\\f.wav", "open [unc-path]" },
        { "\\\\server\\share", "[unc-path]" },
        { "(\\\\server\\s) and more\nnext", "([unc-path]\nnext" },
        { "x\\\\server\\share", "x\\\\server\\share" },
        { " \\\\ server", " \\\\ server" },
        { " \\\\\\server", " \\\\\\server" },
        { "C:\\Users\\bob\\a.wav", "[path]" },
        { "file C:/x/y\r\nnext", "file [path]\r\nnext" },
        { "1D:\\x", "1[path]" },
        { "abC:\\x", "abC:\\x" },
        { "C:\\", "C:\\" },
        { "C:\\\nC:/a", "C:\\\n[path]" },
        { "/Volumes/Drive/a.wav", "[volume-path]" },
        { "at /Volumes/", "at /Volumes/" },
        { "a\n/Volumes/X/y\r\nend", "a\n[volume-path]\r\nend" },
        { "GET https://api.example.com/v1/gifs?api_key=abc123&rating=g", "GET https://api.example.com/v1/gifs?api_key=[redacted]&rating=g" },
        { "Authorization: Bearer abc.def", "Authorization: [redacted]" },
        { "retry with bearer xyz-123_ok/=", "retry with bearer [redacted]" },
        { "{\"password\": \"hunter2\", \"user\": \"x\"}", "{\"password\": \"[redacted]\", \"user\": \"x\"}" },
        { "X-Api-Key: k123", "X-Api-Key: [redacted]" },
        { "url?key=AbC&sig=99#frag", "url?key=[redacted]&sig=[redacted]#frag" },
        { "client_secret=abc token=def", "client_secret=[redacted] token=[redacted]" },
        { "sortkey=5 tokens=3 monkey=2", "sortkey=5 tokens=3 monkey=2" },
        { "Unknown token: $filename", "Unknown token: $filename" },
        { "api_key=", "api_key=" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (Submitter::scrubLogContent (c.input, alice), c.expected) << c.input;
}

TEST (ReportScrubbing, EveryOccurrenceOfTheHomePathAndNameIsReplacedLeftToRight)
{
    // Home path and name hold letters that take two bytes in UTF-8, so a replacement that mixes up
    // byte and character positions would cut at the wrong place.
    Submitter::ScrubIdentity zoe;
    zoe.homePath = juce::String::fromUTF8 ("/home/zo\xc3\xab");
    zoe.fullName = juce::String::fromUTF8 ("Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m");

    struct Case
    {
        const char* input; // UTF-8
        const char* expected;
    };

    // Adjacent matches must each be replaced, which gives "~~". In the third case the search
    // matches "/home/zo", fails at the next slash and has to find the real match that starts right
    // there. "/home/zoe" and the name without its last letter are near misses and stay unchanged.
    const Case cases[] = {
        { "/home/zo\xc3\xab/home/zo\xc3\xab", "~~" },
        { "a /home/zo\xc3\xab/x b /home/zo\xc3\xab/y", "a ~/x b ~/y" },
        { "/home/zo/home/zo\xc3\xab", "/home/zo~" },
        { "/home/zoe/x", "/home/zoe/x" },
        { "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6mZo\xc3\xab \xc3\x85ngstr\xc3\xb6m", "[user][user]" },
        { "by Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m at /home/zo\xc3\xab", "by [user] at ~" },
        { "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6", "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6" },
    };

    // fromUTF8 is needed on both sides, because building a juce::String directly from a char
    // pointer is meant for plain ASCII.
    for (const auto& c : cases)
        EXPECT_EQ (Submitter::scrubLogContent (juce::String::fromUTF8 (c.input), zoe), juce::String::fromUTF8 (c.expected))
            << c.input;
}

TEST (ReportScrubbing, PathRulesMatchTheRegularExpressions)
{
    // The scanner must give exactly what the three replacements below give;
    // short random texts over the characters that matter compare the two.
    const std::regex unc (R"((^|[\s"',(\[])(\\\\[^\s\\][^\r\n]*))");
    // This grammar has no lookbehind, so the character before the path is matched as a group of
    // its own and put back through $1.
    const std::regex drive (R"((^|[^A-Za-z])([A-Za-z]:[\\/][^\r\n]+))");
    const std::regex volume (R"(/Volumes/[^\r\n]+)");

    // The pieces are fragments that can join into a path or just miss one, such as "/Volumes"
    // without its last slash. The last piece is a two-byte letter, which counts as neither a drive
    // letter nor a separator.
    const std::vector<std::string> pieces = { "\\", "\\\\", "/", ":", "C", "x", "1", " ", "\t", "\n", "\r", "\"",
                                              "'", ",", "(", "[", "/Volumes/", "/Volumes", "C:\\", "d:/", "\xc3\xa9" };
    // The fixed seed repeats the same texts on each run with one standard library. Another library
    // may draw others, because the standard fixes the generator's output but not how the
    // distributions use it.
    std::mt19937 random (12345);
    std::uniform_int_distribution<size_t> pick (0, pieces.size() - 1);
    std::uniform_int_distribution<int> length (0, 14);

    // The default identity is meant to replace nothing, and the pieces cannot spell a key name, so
    // only the three path rules are at work.
    const Submitter::ScrubIdentity nobody;
    for (int i = 0; i < 20000; ++i)
    {
        std::string text;
        // A length of 0 leaves the text empty, so empty input is compared as well.
        for (int n = length (random); n > 0; --n)
            text += pieces[pick (random)];

        // Each replacement works on the output of the one before. "/Volumes/ \\x" first becomes
        // "/Volumes/ [unc-path]", and the volume rule then turns the whole line into
        // "[volume-path]".
        auto expected = std::regex_replace (text, unc, "$1[unc-path]");
        expected = std::regex_replace (expected, drive, "$1[path]");
        expected = std::regex_replace (expected, volume, "[volume-path]");

        const auto actual = Submitter::scrubLogContent (juce::String::fromUTF8 (text.c_str()), nobody);
        // ASSERT ends the test at the first difference, so one wrong rule does not print thousands
        // of failures. The input is shown because it is random.
        ASSERT_EQ (std::string (actual.toRawUTF8()), expected) << "input: " << text;
    }
}

TEST (ReportScrubbing, CurrentUser)
{
    // This test uses the real account, so each half adapts to what the machine reports.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    if (home.isNotEmpty() && home != "/")
    {
        EXPECT_EQ (Submitter::scrubHomePath ("a " + home + "/b " + home), "a ~/b ~");
    }

    const auto name = lumora::systeminfo::getUserFullName();
    if (name.isEmpty())
    {
        // With no name known the text must come back as it was; there is nothing to search for.
        EXPECT_EQ (Submitter::scrubUsername ("unchanged text"), "unchanged text");
    }
    else
    {
        EXPECT_EQ (Submitter::scrubUsername ("by " + name + "."), "by [user].");
    }
}

TEST (SystemFacts, ParsingHelpers)
{
    // The sample has two processors and uneven spacing before the colons. The first match wins,
    // the value is returned without the padding, and a key that does not occur, like "flags",
    // gives an empty string.
    const juce::String cpuInfo ("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
                                "cpu MHz\t\t: 2199.998\n\nprocessor\t: 1\nmodel name\t: Second\ncpu MHz\t\t: 1000.0\n");
    EXPECT_EQ (lumora::systeminfo::detail::findCpuInfoValue (cpuInfo, "model name"), "Intel(R) Xeon(R) CPU @ 2.20GHz");
    EXPECT_EQ (lumora::systeminfo::detail::findCpuInfoValue (cpuInfo, "cpu MHz"), "2199.998");
    EXPECT_EQ (lumora::systeminfo::detail::findCpuInfoValue (cpuInfo, "flags"), "");

    // The full name is the part before the first comma. An empty field and a null pointer both
    // give an empty string.
    EXPECT_EQ (lumora::systeminfo::detail::fullNameFromGecos ("Alice Smith,Room 1,555-1234,,"), "Alice Smith");
    EXPECT_EQ (lumora::systeminfo::detail::fullNameFromGecos (",,,"), "");
    EXPECT_EQ (lumora::systeminfo::detail::fullNameFromGecos (nullptr), "");

    // The language is what stands before the first underscore or hyphen. The "C" locale names no
    // language and falls back to "en", as does an empty name.
    EXPECT_EQ (lumora::systeminfo::detail::languageCodeFromLocaleName ("de_AT.UTF-8@euro"), "de");
    EXPECT_EQ (lumora::systeminfo::detail::languageCodeFromLocaleName ("zh-Hans"), "zh");
    EXPECT_EQ (lumora::systeminfo::detail::languageCodeFromLocaleName ("C.UTF-8"), "en");
    EXPECT_EQ (lumora::systeminfo::detail::languageCodeFromLocaleName (""), "en");

    EXPECT_GT (lumora::systeminfo::getPhysicalMemoryMB(), 0);
    EXPECT_LE (lumora::systeminfo::getCpuModelName().getNumBytesAsUTF8(), 63u);
}

//==============================================================================
namespace
{
// Points the dump folder at a temporary place for the length of one test. The order of the members
// matters: each is built from the one before it, and destruction runs backwards, so the
// redirection ends before the temporary folder goes. The reset of interval and endpoint comes from
// the base class.
class CrashDumpFolderTest : public SubmitterTest
{
protected:
    TempFolder temp;
    juce::File dumps = temp.child ("CrashDumps");
    lumora::test::ScopedCrashDumpsFolder folder { dumps };

    juce::File dump (const juce::String& name, juce::int64 modifiedMs)
    {
        const auto file = dumps.getChildFile (name);
        // The file's own name serves as its content, so a test can still recognise it after a
        // move. The time is set after writing, since writing would overwrite it.
        file.replaceWithText (name);
        lumora::test::setModificationTimeMs (file, modifiedMs);
        return file;
    }
};
} // namespace

TEST_F (CrashDumpFolderTest, FolderAndNewestDump)
{
    EXPECT_EQ (Submitter::getCrashDumpsDirectory(), dumps);
    EXPECT_FALSE (dumps.exists()); // asking creates nothing
    EXPECT_FALSE (Submitter::hasUnsentCrashDumps());
    EXPECT_EQ (Submitter::getNewestCrashDump(), juce::File());

    ASSERT_TRUE (dumps.createDirectory());
    // None of these may count as a dump: a file with another name, a folder with a fitting name,
    // and a fitting file one level down.
    dump ("notes.txt", 1709900000000);
    ASSERT_TRUE (dumps.getChildFile ("crash_folder.txt").createDirectory());
    ASSERT_TRUE (dumps.getChildFile ("sub").createDirectory());
    dumps.getChildFile ("sub").getChildFile ("crash_nested.txt").replaceWithText ("x");
    EXPECT_FALSE (Submitter::hasUnsentCrashDumps());

    // The times are one millisecond apart, so the comparison needs the full resolution of the file
    // time.
    const auto older = dump ("crash_2024-03-08_10-00-00.txt", 1709900000000);
    const auto newer = dump ("crash_2024-03-08_10-00-01.txt", 1709900000001);
    EXPECT_TRUE (Submitter::hasUnsentCrashDumps());
    EXPECT_EQ (Submitter::getNewestCrashDump(), newer);

    // Now the file with the earlier date in its name has the later modification time and wins,
    // which shows that the name plays no part.
    lumora::test::setModificationTimeMs (older, 1709900000002);
    EXPECT_EQ (Submitter::getNewestCrashDump(), older);
}

TEST_F (CrashDumpFolderTest, MarkingAsSent)
{
    ASSERT_TRUE (dumps.createDirectory());
    const auto a = dump ("crash_a.txt", 1709900000000);
    const auto b = dump ("crash_b.txt", 1709900000000);
    const auto notes = dump ("notes.txt", 1709900000000);
    const auto marker = dump (".crash_pending", 1709900000000);

    // Unlike the query for the dump folder, this call creates the folder it returns.
    const auto sent = Submitter::getSentDirectory();
    EXPECT_EQ (sent, dumps.getChildFile ("Sent"));
    EXPECT_TRUE (sent.isDirectory());
    // A file of the same name already waits in the target folder, so the move below has to replace
    // it instead of failing.
    ASSERT_TRUE (sent.getChildFile ("crash_a.txt").replaceWithText ("an older copy"));

    Submitter::markCrashDumpAsSent (a);
    EXPECT_FALSE (a.exists());
    EXPECT_EQ (sent.getChildFile ("crash_a.txt").loadFileAsString(), "crash_a.txt"); // replaced

    Submitter::markCrashDumpAsSent (dumps.getChildFile ("crash_missing.txt")); // nothing to move

    // Only the remaining dump moves; the notes and the pending marker do not fit the name pattern
    // and stay. The dumps now in Sent no longer count as unsent.
    Submitter::markAllCrashDumpsAsSent();
    EXPECT_FALSE (b.exists());
    EXPECT_TRUE (sent.getChildFile ("crash_b.txt").existsAsFile());
    EXPECT_TRUE (notes.existsAsFile());
    EXPECT_TRUE (marker.existsAsFile());
    EXPECT_FALSE (Submitter::hasUnsentCrashDumps());
}

TEST_F (CrashDumpFolderTest, SuccessfulCrashReportMovesItsDump)
{
    ASSERT_TRUE (dumps.createDirectory());
    CountingPoster poster;

    Submitter::Report report;
    report.type = Submitter::ReportType::Crash;
    report.crashDumpFile = dump ("crash_x.txt", 1709900000000);
    report.crashDumpContents = "SIGSEGV";

    // After a failure the dump must stay where it is, or the report could not be offered again.
    EXPECT_FALSE (Submitter::submitSync (report, poster.make (false)).success);
    EXPECT_TRUE (report.crashDumpFile.existsAsFile()); // still unsent

    // No reset is needed before this call, because the failed attempt did not start the interval.
    EXPECT_TRUE (Submitter::submitSync (report, poster.make (true)).success);
    EXPECT_FALSE (report.crashDumpFile.exists());
    EXPECT_TRUE (dumps.getChildFile ("Sent").getChildFile ("crash_x.txt").existsAsFile());

    // A bug report leaves its file alone.
    Submitter::resetRateLimitForTesting();
    // The success above did start the interval, hence the reset just before. A new dump file is
    // needed too, as the first one has moved.
    report.type = Submitter::ReportType::Bug;
    report.crashDumpFile = dump ("crash_y.txt", 1709900000000);
    EXPECT_TRUE (Submitter::submitSync (report, poster.make (true)).success);
    EXPECT_TRUE (report.crashDumpFile.existsAsFile());
}

//==============================================================================
TEST (ReportHttpPost, StatusHandling)
{
    NoProxy noProxy;

    struct Case
    {
        int status;
        std::string body;
        bool success;
        juce::String error;
    };

    // Only status 200 is a success; 201 and 204 are reported as errors although HTTP counts them
    // as such. A response body is trimmed and added after a colon, cut to 500 characters: of the
    // 700 sent here, 500 remain.
    const Case cases[] = {
        { 200, "thanks", true, "" },
        { 201, "", false, "Server returned status 201" },
        { 204, "", false, "Server returned status 204" },
        { 500, "  oops, try later \n", false, "Server returned status 500: oops, try later" },
        { 400, std::string (700, 'e'), false, "Server returned status 400: " + juce::String::repeatedString ("e", 500) },
    };

    for (const auto& c : cases)
    {
        // A new server for each case has exactly one answer ready, so the request list belongs to
        // this case alone.
        LocalHttpServer server ({ { c.status, c.body, "" } });
        ASSERT_GT (server.getPort(), 0);

        const auto result = Submitter::performHttpPost (server.url ("/reports"), "{\"type\": \"bug-report\"}");
        EXPECT_EQ (result.success, c.success) << c.status;
        EXPECT_EQ (result.errorMessage, c.error) << c.status;

        const auto requests = server.getRequests();
        // Exactly one request also shows that an error status is not followed by a second attempt.
        ASSERT_EQ (requests.size(), 1u);
        EXPECT_TRUE (juce::String (requests[0].head).startsWith ("POST /reports HTTP/1.1"));
        EXPECT_TRUE (juce::String (requests[0].head).containsIgnoreCase ("Content-Type: application/json"));
        EXPECT_EQ (requests[0].body, "{\"type\": \"bug-report\"}");
    }
}

TEST (ReportHttpPost, NoServer)
{
    NoProxy noProxy;
    int closedPort = 0;
    {
        // The server is started only to obtain a port number and closed again at the end of the
        // block. Nothing should be listening there when the request goes out.
        LocalHttpServer server ({});
        closedPort = server.getPort();
    }
    ASSERT_GT (closedPort, 0);

    const auto result = Submitter::performHttpPost ("http://127.0.0.1:" + juce::String (closedPort) + "/reports", "{}");
    EXPECT_FALSE (result.success);
    EXPECT_EQ (result.errorMessage, "Could not connect to server. Check your internet connection.");
}

TEST (ReportHttpPost, RedirectsStayOnTheEndpointHost)
{
    NoProxy noProxy;
    {
        // Status 307 asks for the same method and body at the new address, so the second request
        // must again be a POST with the full JSON. The Location is only a path and therefore stays
        // on the same host.
        LocalHttpServer server ({ { 307, "", "Location: /reports/v2\r\n" }, { 200, "", "" } });
        const auto result = Submitter::performHttpPost (server.url ("/reports"), "{\"n\": 1}");
        EXPECT_TRUE (result.success) << result.errorMessage;

        const auto requests = server.getRequests();
        ASSERT_EQ (requests.size(), 2u);
        EXPECT_TRUE (juce::String (requests[1].head).startsWith ("POST /reports/v2 HTTP/1.1"));
        EXPECT_EQ (requests[1].body, "{\"n\": 1}");
    }
    {
        // The target server has to exist first, because its port goes into the other server's
        // Location header.
        LocalHttpServer server ({ { 302, "", "" } });
        const std::string elsewhere = "Location: http://localhost:" + std::to_string (server.getPort()) + "/reports\r\n";
        LocalHttpServer redirecting ({ { 302, "", elsewhere } });

        const auto result = Submitter::performHttpPost (redirecting.url ("/reports"), "{}");
        EXPECT_FALSE (result.success);
        EXPECT_EQ (result.errorMessage, "The report server redirected to an address that is not allowed.");
        EXPECT_EQ (redirecting.getRequests().size(), 1u);
        // The empty list proves that the report was not sent to the second address at all, which
        // the error message alone would not show.
        EXPECT_TRUE (server.getRequests().empty());
    }
}

#pragma GCC diagnostic pop

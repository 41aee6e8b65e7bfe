/*
 * Checks what a render leaves behind for diagnosis: a JSON line per render when an environment
 * variable names a file, a private bundle file for a failure, and log lines about finalization. An
 * emitter collects facts while the render runs, and markComplete settles the outcome; if it is
 * destroyed before that, it reports an escaped exception. The variable has to be set before the
 * emitter is created, so each test sets it first. Bundles live outside the tests' temporary
 * folders and are deleted by hand.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/RenderTelemetry.h"

#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"

#include <stdexcept>
#include <sys/stat.h>

using lumora::RenderPhase;
using lumora::RenderTelemetryEmitter;
using Result = LumoraNodes::OfflineRenderPreparationResult;

namespace
{
// A bundle that does not exist reads as empty text and parses to an empty value, so the
// comparisons fail without a crash.
juce::var readBundle (const juce::Uuid& id)
{
    return juce::JSON::parse (RenderTelemetryEmitter::getFailureBundleFile (id).loadFileAsString());
}

/** Runs one render's telemetry the way the pipeline drives it. */
void fakeRender (const juce::Uuid& id, bool ok, const juce::String& error)
{
    RenderTelemetryEmitter emitter (id, juce::File ("/music/take.wav"));
    emitter.recordPhaseTime (RenderPhase::Entry, 1.0);
    emitter.recordSourceInfo (48000.0, 4800, 2);
    emitter.recordRenderInfo (44100.0, 2, 24, "WAV file");
    emitter.recordPhaseTime (RenderPhase::GraphBuilt, 2.0);
    // Entry is recorded a second time and 42 has no name of its own, so four recordings should end
    // as three entries: Entry, GraphBuilt and Unknown.
    emitter.recordPhaseTime (RenderPhase::Entry, 3.5);
    emitter.recordPhaseTime (static_cast<RenderPhase> (42), 4.0);
    emitter.markComplete (ok, error);
    // A cancelled render is no failure worth keeping, so it writes no bundle.
    if (! ok && error != "Cancelled")
        emitter.writeFailureBundle();
}
} // namespace

TEST (RenderTelemetry, RedactedPathHashesTheFullPath)
{
    EXPECT_EQ (RenderTelemetryEmitter::redactedPath (juce::File ("/x")), "hash:1303:x");
    EXPECT_EQ (RenderTelemetryEmitter::redactedPath (juce::File()), "");
    // Both files are called x, so the hash must depend on the folder. The name stays readable
    // while the path to it does not appear.
    EXPECT_NE (RenderTelemetryEmitter::redactedPath (juce::File ("/a/x")), "hash:1303:x");
    EXPECT_TRUE (RenderTelemetryEmitter::redactedPath (juce::File ("/a/b.wav")).endsWith (":b.wav"));
}

TEST (RenderTelemetry, TwoRendersAppendTwoWholeLines)
{
    lumora::test::TempFolder folder;
    const auto lines = folder.child ("telemetry.jsonl");
    lumora::test::ScopedEnv env ("LUMORA_RENDER_TELEMETRY", lines.getFullPathName().toRawUTF8());
    const juce::Uuid first, second;
    // The message passed with a success must not reach the record; the check on errorMessage below
    // expects an empty one.
    fakeRender (first, true, "ignored");
    fakeRender (second, false, "Cancelled");

    juce::StringArray parsed;
    parsed.addLines (lines.loadFileAsString());
    parsed.removeEmptyStrings();
    // Two emitters wrote to one file in turn, so the second must append to the line of the first,
    // not replace it.
    ASSERT_EQ (parsed.size(), 2);
    const auto a = juce::JSON::parse (parsed[0]);
    const auto b = juce::JSON::parse (parsed[1]);
    EXPECT_EQ (a["renderId"].toString(), first.toString());
    EXPECT_TRUE (static_cast<bool> (a["success"]));
    EXPECT_EQ (a["errorMessage"].toString(), "");
    EXPECT_EQ (static_cast<int> (a["source"]["channels"]), 2);
    EXPECT_EQ (a["render"]["format"].toString(), "WAV file");
    EXPECT_EQ (a["source"]["path"].toString(), RenderTelemetryEmitter::redactedPath (juce::File ("/music/take.wav")));

    // A phase recorded twice keeps its place and takes the later value.
    auto* phases = a["phaseTimings"].getDynamicObject();
    ASSERT_NE (phases, nullptr);
    const auto& props = phases->getProperties();
    // The order matters as well as the count: Entry keeps the first position although its value,
    // 3.5, was recorded after GraphBuilt.
    ASSERT_EQ (props.size(), 3);
    EXPECT_EQ (props.getName (0).toString(), "Entry");
    EXPECT_EQ (static_cast<double> (props.getValueAt (0)), 3.5);
    EXPECT_EQ (props.getName (2).toString(), "Unknown");

    EXPECT_FALSE (static_cast<bool> (b["success"]));
    EXPECT_EQ (b["errorMessage"].toString(), "Cancelled");
    EXPECT_FALSE (RenderTelemetryEmitter::getFailureBundleFile (second).exists()); // cancelled: no bundle
}

TEST (RenderTelemetry, FailureBundlesArePrivateAndCarryTheSentence)
{
    // A null value removes the variable for this test and switches the telemetry lines off. A
    // failure bundle is still expected.
    lumora::test::ScopedEnv env ("LUMORA_RENDER_TELEMETRY", nullptr);
    const juce::Uuid failed;
    fakeRender (failed, false, "Disk full while writing take.wav.");
    const auto file = RenderTelemetryEmitter::getFailureBundleFile (failed);
    EXPECT_EQ (file.getFileName(), "lumora-render-fail-" + failed.toString() + ".json");
    const auto bundle = readBundle (failed);
    EXPECT_FALSE (static_cast<bool> (bundle["success"]));
    EXPECT_EQ (bundle["errorMessage"].toString(), "Disk full while writing take.wav.");
    // The outcome is stored twice, at the top level and under result, and the two must agree.
    EXPECT_FALSE (static_cast<bool> (bundle["result"]["success"]));
    EXPECT_EQ (bundle["result"]["errorMessage"].toString(), "Disk full while writing take.wav.");
    EXPECT_FALSE (bundle.hasProperty ("phaseTimings")); // telemetry off: outcome only
    EXPECT_TRUE (file.loadFileAsString().contains ("\r\n"));

    struct stat fileInfo {}, folderInfo {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &fileInfo), 0);
    ASSERT_EQ (::stat (file.getParentDirectory().getFullPathName().toRawUTF8(), &folderInfo), 0);
    // The mask drops the file type bits that stat returns with the permissions. The owner may read
    // and write the file, and nobody else has access; the folder adds the execute bit its owner
    // needs to enter it.
    EXPECT_EQ (fileInfo.st_mode & 0777, 0600u);
    EXPECT_EQ (folderInfo.st_mode & 0777, 0700u);
    // The bundle needs a folder of its own, since the system's temporary folder is shared and
    // could not be limited to one user.
    EXPECT_NE (file.getParentDirectory(), juce::File::getSpecialLocation (juce::File::tempDirectory));
    file.deleteFile();

    // Leaving the pipeline by an exception still leaves a bundle.
    const juce::Uuid thrown;
    // The emitter is destroyed while the stack unwinds, before the catch block runs, so its bundle
    // exists by the time it is read below.
    try
    {
        RenderTelemetryEmitter emitter (thrown, juce::File ("/music/take.wav"));
        throw std::runtime_error ("boom");
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_EQ (readBundle (thrown)["errorMessage"].toString(), "exception escaped run() without markComplete");
    RenderTelemetryEmitter::getFailureBundleFile (thrown).deleteFile();

    // A folder in the bundle's place makes the write fail with a log line.
    const juce::Uuid blocked;
    ASSERT_TRUE (RenderTelemetryEmitter::getFailureBundleFile (blocked).createDirectory());
    lumora::test::CapturingLogger logger;
    {
        lumora::test::ScopedCurrentLogger scoped (&logger);
        fakeRender (blocked, false, "x");
    }
    EXPECT_TRUE (logger.getLines().joinIntoString ("\n").contains ("[RenderTelemetry] failed to write failure bundle to "));
    // The path holds a folder here, unlike the bundles above, so it is removed as one.
    RenderTelemetryEmitter::getFailureBundleFile (blocked).deleteRecursively();
}

TEST (RenderTelemetry, FinalizationBreadcrumbs)
{
    LumoraNodes::OfflineRenderAggregateResult aggregate;
    aggregate.mutatedRenderState = true;
    // A default result is Ok and has no type, id or message, which is why its log line stops after
    // the severity.
    aggregate.nodeResults.push_back (Result {});
    auto warning = Result::make (Result::Status::Warning, "tail clipped");
    warning.nodeId = "7";
    warning.nodeType = "Reverb";
    aggregate.nodeResults.push_back (warning);

    lumora::test::CapturingLogger logger;
    {
        lumora::test::ScopedCurrentLogger scoped (&logger);
        RenderTelemetryEmitter::logFinalizeBreadcrumbs (aggregate);
        RenderTelemetryEmitter::logFinalizeBreadcrumbs ({});
    }
    const auto lines = logger.getLines();
    // Two node lines and a summary come from the first call; the empty aggregate adds only its
    // summary. The warning does not turn success to false.
    ASSERT_EQ (lines.size(), 4);
    EXPECT_EQ (lines[0], "[RenderFinalization] severity=Ok");
    EXPECT_EQ (lines[1], "[RenderFinalization] Reverb id=7 severity=Warning message=\"tail clipped\"");
    EXPECT_EQ (lines[2], "[RenderFinalization] aggregate mutated=true cancelled=false success=true nodes=2");
    EXPECT_TRUE (lines[3].endsWith (" nodes=0"));

    lumora::test::TempFolder folder;
    lumora::test::ScopedEnv env ("LUMORA_RENDER_TELEMETRY", folder.child ("t.jsonl").getFullPathName().toRawUTF8());
    // Declared after the folder and the variable, the emitter is destroyed before them, while its
    // target still exists.
    RenderTelemetryEmitter emitter (juce::Uuid(), juce::File ("/x"));
    emitter.recordFinalizationSummary (aggregate);
    const auto record = emitter.assembleRecordVar();
    EXPECT_TRUE (static_cast<bool> (record["finalize"]["mutatedRenderState"]));
    ASSERT_EQ (record["finalize"]["perNode"].size(), 2);
    EXPECT_EQ (record["finalize"]["perNode"][1]["severity"].toString(), "Warning");
    // Without this the destructor would take the test for an escaped exception and leave a failure
    // bundle behind.
    emitter.markComplete (true, {});
}

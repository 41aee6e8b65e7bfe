/*
 * Checks the JSON text helpers and the render report built on them. File results and session
 * settings go into a RenderReportWriter, which derives its counts and exit code from them and
 * hands out a document through toJSON or writeToFile. Many expectations compare the serialized
 * text, so member order, spacing and number spelling are part of what is fixed here. The exit code
 * is tested as a table, since it depends on the termination cause, the total, the recorded
 * statuses, the cancelled count and the dry-run flag together.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/JsonWriter.h"
#include "lumora_core/utils/RenderReportWriter.h"

#include <limits>

using lumora::TerminationCause;
using FileResult = RenderReportWriter::FileResult;

namespace
{
// Fills in only the paths, status and error; the other fields keep their defaults, which the
// layout test relies on when it expects sizes of 0.
FileResult entry (const char* status, const char* error = "")
{
    FileResult r;
    r.input = "/in";
    r.output = "/out";
    r.status = status;
    r.error = error;
    return r;
}

/** 'd' in the shape stands for any digit; every other character must match. */
bool matchesShape (const juce::String& text, const char* shape)
{
    const auto s = juce::String (shape);
    // Equal lengths are required first, so the loop below can index both strings with the same i.
    if (text.length() != s.length())
        return false;

    for (int i = 0; i < s.length(); ++i)
        if (s[i] == 'd' ? ! juce::CharacterFunctions::isDigit (text[i]) : text[i] != s[i])
            return false;

    return true;
}

// Decodes the stored bytes directly, with their exact size, so the test can look for line breaks
// and a byte order mark in what was really written. A file that cannot be loaded gives an empty
// string.
juce::String readFileBytes (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return juce::String::fromUTF8 (static_cast<const char*> (block.getData()), (int) block.getSize());
}
} // namespace

TEST (JsonWriter, NumbersStringsAndLayout)
{
    using lumora::json::formatDouble;

    // Whole numbers keep a ".0", so a reader can tell a double from an integer.
    EXPECT_EQ (formatDouble (44100.0), "44100.0");
    EXPECT_EQ (formatDouble (0.0), "0.0");
    EXPECT_EQ (formatDouble (-3.0), "-3.0");
    EXPECT_EQ (formatDouble (0.1), "0.1");
    EXPECT_EQ (formatDouble (-6.25), "-6.25");
    EXPECT_EQ (formatDouble (1.0 / 3.0), "0.333333333333333");  // at most 15 decimals
    // JSON has no spelling for infinities or NaN, so all three become null.
    EXPECT_EQ (formatDouble (std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ (formatDouble (-std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ (formatDouble (std::numeric_limits<double>::quiet_NaN()), "null");
    // Only the value is compared, which leaves the spelling of very large numbers open.
    EXPECT_EQ (formatDouble (1.0e20).getDoubleValue(), 1.0e20);

    EXPECT_EQ (lumora::json::quoteString ("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\"");
    // The literal is split after \xa9 because a hex escape swallows every hex digit that follows,
    // and the "a" of "ance" is one. The last character takes four UTF-8 bytes and must also pass
    // through unescaped.
    const auto utf8 = juce::String::fromUTF8 ("S\xc3\xa9" "ance \xe6\x97\xa5\xf0\x9f\x8e\xb5");
    EXPECT_EQ (lumora::json::quoteString (utf8), "\"" + utf8 + "\"");

    auto* object = new juce::DynamicObject();
    // The var holds a counted reference to the object, so the raw pointer stays usable while doc
    // lives and needs no delete.
    const juce::var doc (object);
    object->setProperty ("z", 1);
    // The shift is done on a 64-bit value: 1 << 40 is 1099511627776, which does not fit in 32
    // bits. Placing "a" after "z" shows that members keep insertion order and are not sorted.
    object->setProperty ("a", juce::Array<juce::var> { juce::var (true), juce::var(), juce::var ((juce::int64) 1 << 40) });
    object->setProperty ("e", juce::Array<juce::var>());
    object->setProperty ("o", juce::var (new juce::DynamicObject()));
    object->setProperty ("s", "x");

    EXPECT_EQ (lumora::json::toSingleLineString (doc),
               "{\"z\": 1, \"a\": [true, null, 1099511627776], \"e\": [], \"o\": {}, \"s\": \"x\"}");

    // The output reads back as the same structure.
    const auto parsed = juce::JSON::parse (lumora::json::toSingleLineString (doc));
    EXPECT_EQ ((int) parsed["z"], 1);
    EXPECT_EQ (parsed["s"].toString(), "x");
}

TEST (RenderReportWriter, ExitCodeRule)
{
    struct Case
    {
        const char* what;
        TerminationCause cause;
        // The total handed to setTotalFiles; -1 means that no total is pinned and the recorded
        // entries are counted.
        int pinnedTotal;
        std::vector<const char*> statuses;
        int cancelled;
        bool dryRun;
        int exitCode;
    };

    // The cause is decisive for some rows: Cancelled gives 130 even with a total of 0, and
    // ConfigError gives 2 even beside a success. For Completed rows the recorded and cancelled
    // files must add up to the total: success + skipped + 1 cancelled covers 3 of 3 and gives 0,
    // while three successes out of 5 give 1. With a cancelled count of -1, two successes out of 2
    // still give 1, so a negative count is not treated as zero.
    const std::vector<Case> cases = {
        { "cancelled, nothing recorded", TerminationCause::Cancelled, 3, {}, 0, false, 130 },
        { "clean dry run", TerminationCause::Completed, 3, {}, 0, true, 0 },
        { "cancel before the files were counted", TerminationCause::Cancelled, 0, {}, 0, false, 130 },
        { "config error, nothing counted", TerminationCause::ConfigError, 0, {}, 0, false, 2 },
        { "no total, no entries", TerminationCause::Completed, -1, {}, 0, false, 2 },
        { "only skipped", TerminationCause::Completed, -1, { "skipped", "skipped" }, 0, false, 0 },
        { "one failure among successes", TerminationCause::Completed, -1, { "success", "failed", "success" }, 0, false, 1 },
        { "fail-fast with all succeeded", TerminationCause::FailFast, -1, { "success" }, 0, false, 1 },
        { "fatal with all succeeded", TerminationCause::Fatal, -1, { "success" }, 0, false, 1 },
        { "config error with files", TerminationCause::ConfigError, 4, { "success" }, 0, false, 2 },
        { "partial account", TerminationCause::Completed, 5, { "success", "success", "success" }, 0, false, 1 },
        { "full account with cancelled", TerminationCause::Completed, 3, { "success", "skipped" }, 1, false, 0 },
        { "negative cancelled count", TerminationCause::Completed, 2, { "success", "success" }, -1, false, 1 },
        { "all succeeded", TerminationCause::Completed, 2, { "success", "success" }, 0, false, 0 },
        // Nothing rendered, skipped or cancelled is a failure unless it was a dry run.
        { "nothing accounted, real run", TerminationCause::Completed, 3, {}, 0, false, 1 },
        { "other letter case counts nowhere", TerminationCause::Completed, -1, { "Success" }, 0, false, 1 },
    };

    for (const auto& c : cases)
    {
        // Each row gets a new writer, because recorded results accumulate and would spill into the
        // next row.
        RenderReportWriter writer;
        writer.setTerminationCause (c.cause);
        writer.setTotalFiles (c.pinnedTotal);
        writer.setCancelledFiles (c.cancelled);
        writer.setDryRun (c.dryRun);
        for (const auto* status : c.statuses)
            writer.recordFileResult (entry (status));

        EXPECT_EQ (writer.getExitCode(), c.exitCode) << c.what;
        // The report must carry the same code as the getter, or a script reading the file and one
        // checking the process would disagree.
        EXPECT_EQ ((int) writer.toJSON()["summary"]["exitCode"], c.exitCode) << c.what;
    }
}

TEST (RenderReportWriter, SummaryCountsAndTotals)
{
    RenderReportWriter writer;
    // The capitalised "Success" counts as a file but matches no status, so the total is 5 while
    // the three status counters add up to 4.
    for (const auto* status : { "success", "success", "failed", "skipped", "Success" })
        writer.recordFileResult (entry (status));
    // Cancelled files have their own counter and do not raise the counted total, which stays at 5.
    writer.setCancelledFiles (2);

    auto summary = writer.toJSON()["summary"];
    EXPECT_EQ ((int) summary["totalFiles"], 5); // counted, unknown status included
    EXPECT_EQ ((int) summary["succeeded"], 2);
    EXPECT_EQ ((int) summary["failed"], 1);
    EXPECT_EQ ((int) summary["skipped"], 1);
    EXPECT_EQ ((int) summary["cancelled"], 2);

    // A pinned total replaces the counted one, and -1 returns to counting.
    writer.setTotalFiles (9);
    EXPECT_EQ ((int) writer.toJSON()["summary"]["totalFiles"], 9);
    writer.setTotalFiles (-1);
    EXPECT_EQ ((int) writer.toJSON()["summary"]["totalFiles"], 5);
}

TEST (RenderReportWriter, DocumentLayoutAndOptionalMembers)
{
    RenderReportWriter writer;
    writer.setSessionInfo ("Night run", "Master.lumorafx");
    // Start and end lie 1234 ms apart, which is the durationMs expected in the session part.
    writer.setStartTime (juce::Time (1709900000000));
    writer.setEndTime (juce::Time (1709900001234));
    writer.addParameterOverride (3, "gain", "-6");

    // Input and output formats differ in every field, so a mix-up between the two would show in
    // the text.
    FileResult ok = entry ("success");
    ok.duration = 812;
    ok.inputSampleRate = 44100.0;
    ok.inputBitDepth = 24;
    ok.inputChannels = 2;
    ok.outputSampleRate = 48000.0;
    ok.outputBitDepth = 16;
    ok.outputChannels = 1;
    // -1.5 is exact in binary, so widening the float to a double adds no stray digits to the
    // output.
    ok.peakLevel = -1.5f;
    ok.warnings.add ("clipped");
    writer.recordFileResult (ok);

    FileResult silent = entry ("failed", "Render failed");
    // A silent file has a peak of minus infinity dB, which the report must show as null.
    silent.peakLevel = -std::numeric_limits<float>::infinity();
    writer.recordFileResult (silent);

    const auto text = lumora::json::toSingleLineString (writer.toJSON());

    // The expected time text is produced at run time, because its offset depends on the time zone
    // of the machine. Its shape is checked separately at the end.
    const auto startIso = juce::Time (1709900000000).toISO8601 (true);
    const auto endIso = juce::Time (1709900001234).toISO8601 (true);
    // One failed entry out of two gives exit code 1, and the version reads "unknown" because none
    // was set.
    EXPECT_TRUE (text.startsWith ("{\"session\": {\"name\": \"Night run\", \"startTime\": \"" + startIso
                                  + "\", \"endTime\": \"" + endIso + "\", \"durationMs\": 1234, "
                                  "\"lumoraVersion\": \"unknown\", \"preset\": \"Master.lumorafx\"}, "
                                  "\"summary\": {\"totalFiles\": 2, \"succeeded\": 1, \"failed\": 1, \"skipped\": 0, "
                                  "\"cancelled\": 0, \"exitCode\": 1}, "
                                  "\"parameterOverrides\": [{\"nodeId\": 3, \"param\": \"gain\", \"value\": \"-6\"}], "
                                  "\"files\": [")) << text;

    // The error member is left out when the error is empty: durationMs follows status directly
    // here, but comes after the error in the failed entry.
    EXPECT_TRUE (text.contains ("{\"input\": \"/in\", \"output\": \"/out\", \"status\": \"success\", "
                                "\"durationMs\": 812, \"inputSize\": 0, \"outputSize\": 0, "
                                "\"inputFormat\": {\"sampleRate\": 44100.0, \"bitDepth\": 24, \"channels\": 2}, "
                                "\"outputFormat\": {\"sampleRate\": 48000.0, \"bitDepth\": 16, \"channels\": 1}, "
                                "\"peakLevelDb\": -1.5, \"warnings\": [\"clipped\"]}")) << text;

    EXPECT_TRUE (text.contains ("\"status\": \"failed\", \"error\": \"Render failed\", \"durationMs\": 0")) << text;
    // The failed entry was recorded last, so its end is also the end of the document. The text
    // closes right after the peak, which shows that an empty warnings list is omitted.
    EXPECT_TRUE (text.endsWith ("\"peakLevelDb\": null}]}")) << text; // no warnings member

    // The time text is ISO 8601 with separators and millisecond seconds.
    EXPECT_TRUE (matchesShape (startIso, "dddd-dd-ddTdd:dd:dd.dddZ")
                 || matchesShape (startIso, "dddd-dd-ddTdd:dd:dd.ddd+dd:dd")
                 || matchesShape (startIso, "dddd-dd-ddTdd:dd:dd.ddd-dd:dd")) << startIso;
}

TEST (RenderReportWriter, EmptyReportKeepsItsArraysAndVersion)
{
    RenderReportWriter writer;
    writer.setLumoraVersion ("1.3.2");
    const auto text = lumora::json::toSingleLineString (writer.toJSON());

    EXPECT_TRUE (text.contains ("\"lumoraVersion\": \"1.3.2\""));
    // Neither a start nor an end time was set, and the duration is then 0.
    EXPECT_TRUE (text.contains ("\"durationMs\": 0"));
    EXPECT_TRUE (text.endsWith ("\"parameterOverrides\": [], \"files\": []}")) << text;
}

TEST (RenderReportWriter, WrittenFileIsOneLineOfRawUtf8)
{
    const lumora::test::TempFolder temp;
    const auto reportFile = temp.child ("report.json");

    RenderReportWriter writer;
    const auto name = juce::String::fromUTF8 ("S\xc3\xa9" "ance \xe6\x97\xa5");
    // Line breaks are put into the preset here and into an error below; they must be escaped in
    // the file and come back unchanged after parsing.
    writer.setSessionInfo (name, "line1\nline2");
    writer.setTotalFiles (3);
    writer.setTerminationCause (TerminationCause::Cancelled);
    FileResult r = entry ("success");
    r.error = "multi\r\nline";
    writer.recordFileResult (r);

    ASSERT_TRUE (writer.writeToFile (reportFile));

    const auto bytes = readFileBytes (reportFile);
    EXPECT_FALSE (bytes.containsChar ('\n'));
    EXPECT_FALSE (bytes.containsChar ('\r'));
    EXPECT_TRUE (bytes.contains ("\"name\": \"" + name + "\""));
    EXPECT_FALSE (bytes.contains ("\\u"));
    // The termination cause decides the code even though one success was recorded.
    EXPECT_TRUE (bytes.contains ("\"exitCode\": 130"));
    // These three bytes are the UTF-8 byte order mark, which strict JSON parsers reject.
    EXPECT_FALSE (bytes.startsWith (juce::String::fromUTF8 ("\xef\xbb\xbf")));

    const auto parsed = juce::JSON::parse (bytes);
    EXPECT_EQ (parsed["session"]["preset"].toString(), "line1\nline2");
    EXPECT_EQ (parsed["files"][0]["error"].toString(), "multi\r\nline");

    // A folder that cannot hold the file reports failure.
    EXPECT_FALSE (writer.writeToFile (temp.child ("missing").getChildFile ("report.json")));
}

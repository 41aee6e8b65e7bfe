/*
 * These tests fix how batch errors are classified, stored and handed on with the results. A
 * message goes through ordered text rules that give an error code, and the code decides whether a
 * retry makes sense; the category is a separate answer, derived from the message only when the
 * caller passes an empty one. addError files each record under its category, and later queries
 * return records in the order they were added. Several threads may add at once. The last test
 * covers HeadlessBatchProcessingResults, which owns such an error collection and passes it on by
 * move.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/BatchProcessingErrors.h"
#include "lumora_core/utils/BatchProcessingResults.h"

#include <thread>
#include <type_traits>
#include <vector>

using Code = BatchProcessingErrors::ErrorCode;

TEST (BatchProcessingErrors, ClassifiesMessagesByTheFirstMatchingRule)
{
    // Most messages would fit more than one rule, so the table fixes the order as well as the
    // words. "Render timeout after 30 seconds" must meet the timeout rule before the render rule,
    // "Invalid output directory" the directory rule before the one for invalid arguments, and
    // "Preset is missing" the preset rule before the one for missing options. Moving a rule can
    // change the code of messages that seem unrelated.
    struct Case { const char* message; Code code; };
    const Case cases[] = {
        { "Render timeout after 30 seconds", Code::RenderTimeout },
        { "Out of memory during processing", Code::MemoryExhausted },     // memory before process
        { "Node graph error: invalid connection", Code::NodeGraphError },
        { "Unsupported format: OGG", Code::UnsupportedFormat },
        { "Invalid sample rate: 999", Code::InvalidSampleRate },
        { "Invalid bit depth specified", Code::InvalidBitDepth },
        { "Channel count mismatch", Code::InvalidChannelCount },
        { "Header is malformed", Code::CorruptedFile },
        { "File not found: /path/to/file.wav", Code::FileNotFound },
        { "The file does not exist", Code::FileNotFound },
        { "Permission denied for file", Code::PermissionDenied },
        { "Access denied to directory", Code::PermissionDenied },          // permission before directory
        { "Output directory not found", Code::FileNotFound },             // "not found" before directory
        { "Invalid output directory", Code::DirectoryNotFound },
        { "DISK FULL", Code::DiskFull },
        { "Read error at offset 12", Code::FileReadError },
        { "Worker thread error", Code::FileReadError },                   // "read" inside "thread"
        { "Write error on close", Code::FileWriteError },
        { "Plugin failed to initialise", Code::PluginLoadError },
        { "Rendering stopped", Code::ProcessingFailed },
        { "Preset is missing", Code::PresetNotFound },
        { "Invalid parameter: gain", Code::InvalidArgument },
        { "Missing required option", Code::MissingRequiredArg },
        { "Gain out of range", Code::ValueOutOfRange },
        { "Something random happened", Code::Unknown },
        { "", Code::Unknown },
    };

    // The message is printed on failure because every case fails on the same source line.
    for (const auto& c : cases)
        EXPECT_EQ (BatchProcessingErrors::categorizeErrorCode (c.message), c.code) << c.message;

    EXPECT_EQ (BatchProcessingErrors::errorCodeToString (Code::RenderTimeout), "RENDER_TIMEOUT");
    EXPECT_TRUE (BatchProcessingErrors::isRetryableError (Code::RenderTimeout));
}

TEST (BatchProcessingErrors, NamesAndRetryableCodes)
{
    EXPECT_EQ (BatchProcessingErrors::errorCodeToString (Code::Unknown), "UNKNOWN");
    // Raw numbers are cast here so that the numeric values stay fixed along with the names.
    // Numbers outside the enumeration, such as 999 and -1, must come back as "UNKNOWN".
    EXPECT_EQ (BatchProcessingErrors::errorCodeToString ((Code) 400), "RESOURCE_NOT_FOUND");
    EXPECT_EQ (BatchProcessingErrors::errorCodeToString ((Code) 104), "PERMISSION_DENIED");
    EXPECT_EQ (BatchProcessingErrors::errorCodeToString ((Code) 502), "VALUE_OUT_OF_RANGE");
    EXPECT_EQ (BatchProcessingErrors::errorCodeToString ((Code) 999), "UNKNOWN");
    EXPECT_EQ (BatchProcessingErrors::errorCodeToString ((Code) -1), "UNKNOWN");

    const int allCodes[] = { 0, 100, 101, 102, 103, 104, 105, 200, 201, 202, 203, 204,
                             300, 301, 302, 303, 304, 400, 401, 500, 501, 502 };
    // Collecting the codes instead of checking them one by one also catches a code that becomes
    // retryable by mistake.
    std::vector<int> retryable;
    for (const int code : allCodes)
        if (BatchProcessingErrors::isRetryableError ((Code) code))
            retryable.push_back (code);

    // The result keeps the ascending order of allCodes, so the vectors can be compared without
    // sorting.
    EXPECT_EQ (retryable, (std::vector<int> { 101, 102, 105, 302, 303 }));
}

TEST (BatchProcessingErrors, FileSystemErrorPhrases)
{
    // The phrase has to point at files or storage: "File access denied" counts, while a bare
    // "Permission denied" in the second list does not.
    for (const char* yes : { "Render failed: disk full", "Write failed - no space left on device",
                             "Output: out of space", "file directory not writable", "File access denied" })
        EXPECT_TRUE (BatchProcessingErrors::isFileSystemError (yes)) << yes;

    for (const char* no : { "unsupported format", "rendering failed", "Permission denied" })
        EXPECT_FALSE (BatchProcessingErrors::isFileSystemError (no)) << no;
}

TEST (BatchProcessingErrors, EmptyCategoryIsDerivedAndCodeIsClassifiedRegardless)
{
    // Six records leave the category empty and one names it. Category and code come from separate
    // rules, so "Permission denied" gets the category "Unknown" but still the code
    // PermissionDenied.
    BatchProcessingErrors errors;
    const juce::File source ("/tmp/in.wav");

    errors.addError (source, "File not found", "");
    errors.addError (source, "Permission denied", "");
    errors.addError (source, "Invalid format", "");
    errors.addError (source, "Missing information", "");  // "format" inside "information"
    errors.addError (source, "Graph rebuild failed", "");
    errors.addError (source, "", "");
    errors.addError (source, "File not found", "Validation");

    const auto byCategory = [&errors] (const char* category) { return errors.getErrorsByCategory (category); };

    // Two records carry the message "File not found", but only the one with the empty category
    // lands here. The other stays under "Validation", where the caller put it.
    ASSERT_EQ (byCategory ("File System").size(), 1);
    EXPECT_EQ (byCategory ("File System")[0].errorCode, Code::FileNotFound);

    const auto unknown = byCategory ("Unknown");
    // Records come back in the order they were added, so index 0 is the permission message and
    // index 1 the empty one.
    ASSERT_EQ (unknown.size(), 2);
    EXPECT_EQ (unknown[0].message, "Permission denied");
    EXPECT_EQ (unknown[0].errorCode, Code::PermissionDenied);
    EXPECT_EQ (unknown[1].message, "");
    EXPECT_EQ (unknown[1].errorCode, Code::Unknown);

    const auto format = byCategory ("Format");
    ASSERT_EQ (format.size(), 2);
    EXPECT_EQ (format[1].message, "Missing information");

    ASSERT_EQ (byCategory ("Processing").size(), 1);

    const auto validation = byCategory ("Validation");
    ASSERT_EQ (validation.size(), 1);
    EXPECT_EQ (validation[0].errorCode, Code::FileNotFound);
    EXPECT_EQ (validation[0].sourceFile, source);
    // The overload without a target leaves targetFile as an empty File.
    EXPECT_EQ (validation[0].targetFile, juce::File());
    EXPECT_EQ (validation[0].retryCount, 0);
    EXPECT_FALSE (validation[0].isRetryable);
    // The thread id is a reduced number from 0 to 9999, so it helps to tell threads apart but need
    // not be unique.
    EXPECT_GE (validation[0].threadId, 0);
    EXPECT_LT (validation[0].threadId, 10000);

    // The categories above hold 1 + 2 + 2 + 1 + 1 records, which accounts for all seven additions.
    EXPECT_EQ (errors.getTotalErrors(), 7);
}

TEST (BatchProcessingErrors, RecordCarriesTargetTimeAndRetryability)
{
    BatchProcessingErrors errors;
    // The clock is read before and after the call, so the record's timestamp must lie between the
    // two, with both ends allowed.
    const auto before = juce::Time::getCurrentTime().toMilliseconds();
    errors.addError (juce::File ("/a/in.wav"), juce::File ("/b/out.wav"), "Render timeout", "Unknown");
    const auto after = juce::Time::getCurrentTime().toMilliseconds();

    const auto records = errors.getErrorsByCategory ("Unknown");
    ASSERT_EQ (records.size(), 1);
    EXPECT_EQ (records[0].targetFile.getFullPathName(), "/b/out.wav");
    EXPECT_TRUE (records[0].isRetryable);
    EXPECT_GE (records[0].timestamp.toMilliseconds(), before);
    EXPECT_LE (records[0].timestamp.toMilliseconds(), after);
}

TEST (BatchProcessingErrors, CategoriesAreDistinctExactAndSorted)
{
    BatchProcessingErrors errors;
    EXPECT_TRUE (errors.getAllCategories().isEmpty());

    // "Unknown" is added twice but may be listed only once.
    for (const char* category : { "Unknown", "File System", "Unknown" })
        errors.addError (juce::File(), "x", category);
    EXPECT_EQ (errors.getAllCategories(), juce::StringArray ({ "File System", "Unknown" }));

    for (const char* category : { "Validation", "format", "Format", "Resource", "Processing" })
        errors.addError (juce::File(), "x", category);
    // Sorting is by character code, so capitals come before small letters and "format" follows
    // "Validation". The two spellings stay separate categories, each with its own records.
    EXPECT_EQ (errors.getAllCategories(),
               juce::StringArray ({ "File System", "Format", "Processing", "Resource", "Unknown", "Validation", "format" }));
    EXPECT_EQ (errors.getErrorsByCategory ("format").size(), 1);
}

TEST (BatchProcessingErrors, RetryCountRisesForEveryRecordOfTheFileIgnoringCase)
{
    BatchProcessingErrors errors;
    const juce::File file ("/Audio/Take1.wav");
    errors.addError (file, "Read error", "A");
    errors.addError (file, "Write error", "A");
    errors.addError (juce::File ("/Audio/Other.wav"), "Read error", "A");

    errors.incrementRetryCount (file);
    // This path differs from the first only in case, so both Take1 records rise again, from 1 to
    // 2. The next call matches no record and must change nothing.
    errors.incrementRetryCount (juce::File ("/audio/TAKE1.WAV"));
    errors.incrementRetryCount (juce::File ("/Audio/None.wav"));

    const auto records = errors.getErrorsByCategory ("A");
    ASSERT_EQ (records.size(), 3);
    EXPECT_EQ (records[0].retryCount, 2);
    EXPECT_EQ (records[1].retryCount, 2);
    EXPECT_EQ (records[2].retryCount, 0);
}

TEST (BatchProcessingErrors, ConcurrentAddsAreAllKept)
{
    // The collection is declared before the threads that refer to it, and they are joined before
    // it is read. A lost update would leave fewer than 3 * 200 = 600 records.
    BatchProcessingErrors errors;
    constexpr int threadCount = 3;
    constexpr int perThread = 200;
    std::vector<std::thread> threads;

    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back ([&errors, t]
        {
            for (int i = 0; i < perThread; ++i)
                errors.addError (juce::File ("/in/" + juce::String (t) + ".wav"), "Render failed", "Unknown");
        });

    for (auto& th : threads)
        th.join();

    EXPECT_EQ (errors.getTotalErrors(), threadCount * perThread);
    EXPECT_EQ (errors.getErrorsByCategory ("Unknown").size(), threadCount * perThread);
}

TEST (HeadlessBatchProcessingResults, FreshDefaultsAndMoveHandsOverTheOwnedParts)
{
    // The results own their batchErrors, so they can be moved but not copied. With no copy to fall
    // back on, std::vector can keep its strong guarantee while growing only if the move cannot
    // throw.
    static_assert (! std::is_copy_constructible_v<HeadlessBatchProcessingResults>);
    static_assert (std::is_nothrow_move_constructible_v<HeadlessBatchProcessingResults>);

    HeadlessBatchProcessingResults results;
    EXPECT_EQ (results.terminationCause, lumora::TerminationCause::Completed);
    EXPECT_EQ (results.batchErrors, nullptr);

    results.totalFiles = 3;
    results.failedFiles = 1;
    results.terminationCause = lumora::TerminationCause::FailFast;
    results.errors.add ("Render failed");
    results.batchErrors = std::make_unique<BatchProcessingErrors>();
    results.batchErrors->addError (juce::File(), "Render failed", "Unknown");

    HeadlessBatchProcessingResults moved;
    // This is move assignment onto an object that already exists; the static_assert above covers
    // only move construction.
    moved = std::move (results);
    EXPECT_EQ (moved.totalFiles, 3);
    EXPECT_EQ (moved.terminationCause, lumora::TerminationCause::FailFast);
    EXPECT_EQ (moved.errors, juce::StringArray ("Render failed"));
    ASSERT_NE (moved.batchErrors, nullptr);
    EXPECT_EQ (moved.batchErrors->getTotalErrors(), 1);
    // The source is read after the move on purpose: it must have given up the pointer and the
    // messages, so that the two objects never share them.
    EXPECT_EQ (results.batchErrors, nullptr);
    EXPECT_TRUE (results.errors.isEmpty());

    // The number itself is pinned, so inserting a cause ahead of ConfigError breaks this test.
    EXPECT_EQ ((int) lumora::TerminationCause::ConfigError, 4);
}

/*
 * Checks the error reporter purely through its public calls: reports go in through reportError,
 * and the last error, the history, the total and the category counts are read back. Every test but
 * the last builds its own reporter, so counts start from zero and no state passes between cases.
 * The line argument often serves as a serial number that shows which reports survived. The final
 * tests cover several threads reporting at once and the single global instance.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/RealTimeErrorReporter.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using LumoraDSP::RealTimeErrorReporter;
using LumoraDSP::RTErrorCode;

namespace
{
// Turns a plain int into an error code, so the tests can report numbers picked for their range,
// whether or not the enum names them.
RTErrorCode code (int value)
{
    return static_cast<RTErrorCode> (value);
}
} // namespace

TEST (RealTimeErrorReporter, StartsEmpty)
{
    RealTimeErrorReporter reporter;
    const auto last = reporter.getLastError();

    EXPECT_EQ (last.code, RTErrorCode::None);
    EXPECT_EQ (last.timestamp, 0u);
    EXPECT_EQ (last.file, nullptr);
    EXPECT_EQ (reporter.getTotalErrorCount(), 0);
    EXPECT_TRUE (reporter.getErrorHistory().empty());
}

TEST (RealTimeErrorReporter, KeepsShortMessagesAndDropsLongOnes)
{
    // These two lengths sit on either side of the limit: 63 characters come back whole, while 64
    // come back as an empty string and not as a shortened one.
    const std::string exactly63 (63, 'a');
    const std::string exactly64 (64, 'b');

    struct Case { const char* message; const char* expected; };
    const Case cases[] = {
        { nullptr, "" },
        { "", "" },
        { "Oversampler input channel mismatch", "Oversampler input channel mismatch" },
        { exactly63.c_str(), exactly63.c_str() },
        { exactly64.c_str(), "" },
    };

    for (const auto& c : cases)
    {
        RealTimeErrorReporter reporter;
        reporter.reportError (RTErrorCode::InvalidChannelCount, c.message, __FILE__, 42);
        const auto record = reporter.getLastError();

        // Only the text is lost when a message is null or too long; the code, file, line and
        // timestamp below must still be recorded.
        EXPECT_STREQ (record.message, c.expected);
        EXPECT_EQ (record.code, RTErrorCode::InvalidChannelCount);
        EXPECT_EQ (record.file, __FILE__); // the pointer itself is kept
        EXPECT_EQ (record.line, 42);
        EXPECT_GT (record.timestamp, 0u);
    }
}

TEST (RealTimeErrorReporter, HistoryHoldsTheLastSixteenOldestFirst)
{
    // The counts lie below, exactly at, just above and far above the 16 records that the history
    // keeps.
    for (int reports : { 3, 16, 17, 40 })
    {
        RealTimeErrorReporter reporter;

        for (int i = 1; i <= reports; ++i)
            reporter.reportError (code (-1000 - i), nullptr, nullptr, i);

        const auto history = reporter.getErrorHistory();
        const int kept = std::min (reports, 16);
        ASSERT_EQ ((int) history.size(), kept) << reports;

        for (int i = 0; i < kept; ++i)
            EXPECT_EQ (history[(size_t) i].line, reports - kept + 1 + i) << reports;

        // Equal timestamps are allowed, because two reports can fall within the same clock tick.
        for (size_t i = 1; i < history.size(); ++i)
            EXPECT_LE (history[i - 1].timestamp, history[i].timestamp);

        EXPECT_EQ (reporter.getTotalErrorCount(), reports);
    }
}

TEST (RealTimeErrorReporter, LastErrorIsTheNewestRecordOfTheLastCode)
{
    RealTimeErrorReporter reporter;
    reporter.reportError (RTErrorCode::InputTooLarge, "first", __FILE__, 10);

    // Twenty reports exceed the 16 history places, so "first" has left the history by the time its
    // code is reported again.
    for (int i = 0; i < 20; ++i)
        reporter.reportError (RTErrorCode::PrepareFailed, "other", __FILE__, 20 + i);

    reporter.reportError (RTErrorCode::InputTooLarge, "again", __FILE__, 99);

    const auto last = reporter.getLastError();
    EXPECT_EQ (last.code, RTErrorCode::InputTooLarge);
    EXPECT_STREQ (last.message, "again");
    EXPECT_EQ (last.line, 99);

    // A report without message or file must not show "again" or the file pointer of an earlier
    // record.
    reporter.reportError (RTErrorCode::PrepareFailed, nullptr, nullptr, 0);
    EXPECT_EQ (reporter.getLastError().code, RTErrorCode::PrepareFailed);
    EXPECT_STREQ (reporter.getLastError().message, "");
    EXPECT_EQ (reporter.getLastError().file, nullptr);
}

TEST (RealTimeErrorReporter, EachCodeRangeHasItsOwnCounter)
{
    RealTimeErrorReporter reporter;
    // -100 and -199 are both ends of the first range; -50, -400 and 7 lie outside the three ranges
    // and share the last counter.
    const int codes[] = { -150, -250, -350, -50, -100, -199, -400, 7, -301, -302 };

    for (int c : codes)
        reporter.reportError (code (c), nullptr, nullptr, 0);

    EXPECT_EQ (reporter.getCategoryCount (0), 3); // -150 -100 -199
    EXPECT_EQ (reporter.getCategoryCount (1), 1); // -250
    EXPECT_EQ (reporter.getCategoryCount (2), 3); // -350 -301 -302
    EXPECT_EQ (reporter.getCategoryCount (3), 3); // -50 -400 7
    // Indexes outside 0 to 3 give a count of zero.
    EXPECT_EQ (reporter.getCategoryCount (4), 0);
    EXPECT_EQ (reporter.getCategoryCount (-1), 0);
}

TEST (RealTimeErrorReporter, ConcurrentReportsAreAllCounted)
{
    RealTimeErrorReporter reporter;
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    std::vector<std::thread> workers;

    for (int t = 0; t < threads; ++t)
        workers.emplace_back ([&reporter, t] {
            // Threads 0 to 3 report -101, -201, -301 and -401, one code for each category, so
            // every counter must end at exactly 2000.
            for (int i = 0; i < perThread; ++i)
                reporter.reportError (code (-101 - 100 * t), "busy", __FILE__, i);
        });

    for (auto& w : workers)
        w.join();

    EXPECT_EQ (reporter.getTotalErrorCount(), threads * perThread);

    for (int t = 0; t < threads; ++t)
        EXPECT_EQ (reporter.getCategoryCount (t), perThread);

    const auto history = reporter.getErrorHistory();
    EXPECT_EQ (history.size(), 16u);

    // The message is the same in all threads, so any other text here would mean a record that was
    // read blank or half written.
    for (const auto& record : history)
        EXPECT_STREQ (record.message, "busy");
}

TEST (RealTimeErrorReporter, GlobalInstanceIsOneObject)
{
    auto& a = LumoraDSP::GlobalErrorReporter::getInstance();
    auto& b = LumoraDSP::GlobalErrorReporter::getInstance();
    EXPECT_EQ (&a, &b);

    // The global object outlives a single test and may already hold reports, so the check compares
    // with the count before and not with a fixed number.
    const int before = a.getTotalErrorCount();
    a.reportError (RTErrorCode::PrepareFailed, nullptr, nullptr, 0);
    EXPECT_EQ (b.getTotalErrorCount(), before + 1);
}

#include <gtest/gtest.h>

#include "BatchEntry.h"
#include "Support/LoggingTestHelpers.h"

#include <iostream>
#include <sstream>

using lumora::test::CapturingLogger;
using lumora::test::ScopedCurrentLogger;

TEST (LogPersistedErrorDetail, EveryLineBeginsWithASeverityWord)
{
    struct Case
    {
        const char* detail;
        const char* line;
    };
    const Case cases[] = {
        { "   ", "ERROR: <empty error message>" },
        { "", "ERROR: <empty error message>" },
        { " disk full ", "ERROR: disk full" },
        { "warning: x", "warning: x" },
        { "  Failure to open\n", "Failure to open" },
        { "CRITICALLY", "CRITICALLY" },
        { "Errors in take.wav", "Errors in take.wav" },
        { "fatal: stop", "fatal: stop" },
        { "Could not write take.wav: ERROR 5", "ERROR: Could not write take.wav: ERROR 5" },
    };

    CapturingLogger logger;
    {
        const ScopedCurrentLogger installed (&logger);
        for (const auto& c : cases)
            logPersistedErrorDetail (c.detail);
    }

    const auto lines = logger.getLines();
    ASSERT_EQ (lines.size(), (int) std::size (cases));
    for (int i = 0; i < lines.size(); ++i)
        EXPECT_EQ (lines[i], juce::String (cases[i].line)) << "detail [" << cases[i].detail << "]";
}

TEST (LogPersistedErrorDetail, WithoutALoggerTheLineGoesToStandardError)
{
    const ScopedCurrentLogger none (nullptr);
    std::ostringstream captured;
    auto* previous = std::cerr.rdbuf (captured.rdbuf());
    logPersistedErrorDetail (" disk full ");
    std::cerr.rdbuf (previous);

    EXPECT_EQ (captured.str(), "ERROR: disk full\n");
}

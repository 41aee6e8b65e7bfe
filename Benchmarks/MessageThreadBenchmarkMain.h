#pragma once

#include <benchmark/benchmark.h>

#include <juce_events/juce_events.h>

/** The main of a benchmark program whose nodes build their parameter states
    where the message thread runs: the calling thread becomes it. */
inline int runBenchmarksOnMessageThread (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// lumora_fuzz_seeds --write-seeds <folder>: writes the seed corpus of every
// fuzz target into <folder>/<target>/ (scripts/fuzz.sh runs it before fuzzing).

#include "Fuzz/FuzzEntryPoints.h"
#include "Fuzz/FuzzSeeds.h"

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc != 3 || juce::String (argv[1]) != "--write-seeds")
    {
        std::fprintf (stderr, "usage: %s --write-seeds <folder>\n", argv[0]);
        return 2;
    }

    lumora::fuzz::silenceLogging();
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]);
    const auto written = lumora::fuzz::writeSeeds (folder);

    if (written < 0)
    {
        std::fprintf (stderr, "cannot write seeds into %s\n", folder.getFullPathName().toRawUTF8());
        return 1;
    }

    std::printf ("%d seeds written into %s\n", written, folder.getFullPathName().toRawUTF8());
    return 0;
}

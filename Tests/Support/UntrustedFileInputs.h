#pragma once

// The saved inputs that once broke the program's XML and JSON readers, as a
// table for tests of the readers of stored files: every file of the fuzz
// regression folders "xml" and "json". Only for test binaries that link the
// fuzz entry points (their source folder is known there).

#include "Fuzz/FuzzEntryPoints.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace lumora::test
{
struct UntrustedFileInput
{
    juce::String name; // "<folder>/<file>"
    juce::MemoryBlock bytes;
};

inline std::vector<UntrustedFileInput> untrustedXmlAndJsonInputs()
{
    std::vector<UntrustedFileInput> inputs;
    const auto regressions = lumora::fuzz::sourceFolder().getChildFile ("regressions");
    for (const auto* folderName : { "xml", "json" })
    {
        auto files = regressions.getChildFile (folderName).findChildFiles (juce::File::findFiles, false);
        files.sort();
        for (const auto& file : files)
        {
            UntrustedFileInput input { juce::String (folderName) + "/" + file.getFileName(), {} };
            file.loadFileAsData (input.bytes);
            inputs.push_back (std::move (input));
        }
    }
    return inputs;
}
} // namespace lumora::test

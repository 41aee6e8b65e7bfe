#pragma once

#include <juce_core/juce_core.h>

namespace lumora::fuzz
{
/** Writes a seed corpus for every target into root/<target name>/: the
    savers' own output (graph JSON and value-tree XML, the complete preset
    state, stored property strings, custom data, crash markers) and small
    documents shaped like the test fixtures. Returns the number of files
    written, or -1 when a folder or file cannot be written. */
int writeSeeds (const juce::File& root);
} // namespace lumora::fuzz

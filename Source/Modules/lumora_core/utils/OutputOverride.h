#pragma once

#include <juce_core/juce_core.h>

namespace lumora
{
/** One per-output override of a batch run: the outputs the target selects get
    the value for the (canonical) key. The batch options name this record by
    an alias. */
struct OutputOverride
{
    juce::String target;
    juce::String key;
    juce::String value;
};
} // namespace lumora

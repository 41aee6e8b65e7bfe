#pragma once

#include <juce_core/juce_core.h>

#include <string_view>

namespace Lumora::Utils::NodeTypeUtils
{
/** The display form of an internal type name ("TiltEQ" -> "Tilt EQ"). Exact,
    case-sensitive matches; any other name comes back unchanged. */
juce::String getDisplayNodeType (const juce::String& typeName);

/** The internal type name of a display form ("Tilt EQ" -> "TiltEQ"). Exact,
    case-sensitive matches; any other name comes back unchanged. */
juce::String getNormalizedNodeType (const juce::String& typeName);

/** True for the 21 names of the five analysis views and their taps (exact,
    case-sensitive, no trimming). */
bool isVisualizerNode (std::string_view typeName) noexcept;
bool isVisualizerNode (const juce::String& typeName);

/** True for the 11 tap names ("LevelMeterTap", "Level Meter Tap", ...). */
bool isTapNode (std::string_view typeName) noexcept;
bool isTapNode (const juce::String& typeName);

/** Equal, or equal after normalisation. */
bool areEquivalentNodeTypes (const juce::String& a, const juce::String& b);
} // namespace Lumora::Utils::NodeTypeUtils

namespace lumora
{
/** True for the 14 annotation (visual) node type names (exact, case-sensitive). */
bool isVisualNodeType (const juce::String& typeName);
} // namespace lumora

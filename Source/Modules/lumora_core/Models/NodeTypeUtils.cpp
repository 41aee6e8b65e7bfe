/*
 * Translates node type names between stored and shown forms and answers membership questions about
 * them, using fixed tables that are searched linearly for an exact match. Two pair tables drive
 * the translations and two name lists drive the tap and visualizer checks. The juce::String
 * overloads borrow the string's UTF-8 bytes as a view and forward to the string_view overloads, so
 * both give the same answer. Nothing here keeps mutable state, so calls need no particular order.
 */
#include "lumora_core/Models/NodeTypeUtils.h"

#include <utility>

namespace Lumora::Utils::NodeTypeUtils
{
namespace
{
using NamePair = std::pair<std::string_view, std::string_view>;

// Not a one-to-one mapping: "SpectrumTap" and "SpectrumAnalyzerTap" both show as "Spectrum
// Analyzer Tap", and normalising that text gives "SpectrumTap". A round trip can therefore end at
// a different name.
constexpr NamePair displayNames[] = {
    { "TiltEQ", "Tilt EQ" },
    { "2DPanner", "Panner" },
    { "LevelMeter", "Level Meter" },
    { "VectorScope", "Vector Scope" },
    { "SpectrumTap", "Spectrum Analyzer Tap" },
    { "SpectrumAnalyzerTap", "Spectrum Analyzer Tap" },
    { "ParametricEQ", "Parametric EQ" },
    { "BandSplitter", "Band Splitter" },
    { "ChannelMixer", "Channel Mixer" },
    { "SimpleFilter", "Simple Filter" },
    { "WaveformScope", "Waveform Scope" },
    { "LevelMeterTap", "Level Meter Tap" },
    { "VintageFilter", "Vintage Filter" },
    { "ResonatorBank", "Resonator Bank" },
    { "VectorScopeTap", "Vector Scope Tap" },
    { "ExternalPlugin", "External Plugin" },
    { "ChannelSplitter", "Channel Splitter" },
    { "SpectrumAnalyzer", "Spectrum Analyzer" },
    { "PhaseCorrelation", "Phase Correlation" },
    { "WaveformScopeTap", "Waveform Scope Tap" },
    { "ChannelConverter", "Channel Converter" },
    { "AlgorithmicReverb", "Algorithmic Reverb" },
    { "ConvolutionReverb", "Convolution Reverb" },
    { "SimpleParametricEQ", "Simple Parametric EQ" },
    { "PhaseCorrelationTap", "Phase Correlation Tap" },
};

// Also folds some unspaced names together, such as "2DPanner" to "Panner" and "SimpleParametricEQ"
// to "ParametricEQ". No right-hand name appears on the left, so one lookup is enough and a second
// changes nothing; keep that true when adding rows.
constexpr NamePair normalizedNames[] = {
    { "Tilt EQ", "TiltEQ" },
    { "2DPanner", "Panner" },
    { "2D Panner", "Panner" },
    { "EQ Match", "EQMatch" },
    { "Level Meter", "LevelMeter" },
    { "Pitch Shift", "PitchShift" },
    { "Vector Scope", "VectorScope" },
    { "Spectrum Tap", "SpectrumTap" },
    { "Parametric EQ", "ParametricEQ" },
    { "SimpleParametricEQ", "ParametricEQ" },
    { "Simple Parametric EQ", "ParametricEQ" },
    { "Band Splitter", "BandSplitter" },
    { "Channel Mixer", "ChannelMixer" },
    { "Simple Filter", "SimpleFilter" },
    { "Waveform Scope", "WaveformScope" },
    { "Vintage Filter", "VintageFilter" },
    { "Resonator Bank", "ResonatorBank" },
    { "Level Meter Tap", "LevelMeterTap" },
    { "External Plugin", "ExternalPlugin" },
    { "Vector Scope Tap", "VectorScopeTap" },
    { "Channel Splitter", "ChannelSplitter" },
    { "Spectrum Analyzer", "SpectrumAnalyzer" },
    { "Phase Correlation", "PhaseCorrelation" },
    { "Channel Converter", "ChannelConverter" },
    { "Waveform Scope Tap", "WaveformScopeTap" },
    { "Algorithmic Reverb", "AlgorithmicReverb" },
    { "Convolution Reverb", "ConvolutionReverb" },
    { "Spectrum Analyzer Tap", "SpectrumTap" },
    { "Phase Correlation Tap", "PhaseCorrelationTap" },
};

// Lists spaced and unspaced spellings side by side because the tap check compares the name as
// given, without normalising it first.
constexpr std::string_view tapNames[] = {
    "LevelMeterTap", "Level Meter Tap",
    "SpectrumTap", "SpectrumAnalyzerTap", "Spectrum Analyzer Tap",
    "WaveformScopeTap", "Waveform Scope Tap",
    "VectorScopeTap", "Vector Scope Tap",
    "PhaseCorrelationTap", "Phase Correlation Tap",
};

// Shares no entry with tapNames; isVisualizerNode() searches both lists.
constexpr std::string_view viewNamesWithoutTap[] = {
    "LevelMeter", "Level Meter",
    "SpectrumAnalyzer", "Spectrum Analyzer",
    "WaveformScope", "Waveform Scope",
    "VectorScope", "Vector Scope",
    "PhaseCorrelation", "Phase Correlation",
};

// The view borrows the string's own buffer, so it must not outlive `text` or a change to it. The
// length is in bytes, not characters, and leaves out the terminator.
std::string_view viewOf (const juce::String& text) noexcept
{
    const auto* utf8 = text.toRawUTF8();
    return { utf8, text.getNumBytesAsUTF8() };
}

template <size_t N>
juce::String lookUp (const NamePair (&table)[N], const juce::String& name)
{
    const auto key = viewOf (name);

    // The first matching row wins, so a repeated key further down would have no effect.
    for (const auto& [from, to] : table)
        if (from == key)
            return juce::String::fromUTF8 (to.data(), (int) to.size());

    return name;
}

template <size_t N>
bool contains (const std::string_view (&list)[N], std::string_view name) noexcept
{
    for (const auto& entry : list)
        if (entry == name)
            return true;

    return false;
}
} // namespace

juce::String getDisplayNodeType (const juce::String& typeName)
{
    return lookUp (displayNames, typeName);
}

juce::String getNormalizedNodeType (const juce::String& typeName)
{
    return lookUp (normalizedNames, typeName);
}

bool isTapNode (std::string_view typeName) noexcept
{
    return contains (tapNames, typeName);
}

// A bare string literal converts equally well to either overload's parameter, so callers must pass
// a juce::String or a string_view explicitly.
bool isTapNode (const juce::String& typeName)
{
    return isTapNode (viewOf (typeName));
}

// Every tap counts as a visualizer: "Level Meter Tap" matches in the first list, "Level Meter"
// only in the second.
bool isVisualizerNode (std::string_view typeName) noexcept
{
    return contains (tapNames, typeName) || contains (viewNamesWithoutTap, typeName);
}

bool isVisualizerNode (const juce::String& typeName)
{
    return isVisualizerNode (viewOf (typeName));
}

bool areEquivalentNodeTypes (const juce::String& a, const juce::String& b)
{
    // The direct comparison spares equal names two table searches. "2DPanner" and "Panner" differ
    // as text, but both normalise to "Panner" and so are equivalent.
    return a == b || getNormalizedNodeType (a) == getNormalizedNodeType (b);
}
} // namespace Lumora::Utils::NodeTypeUtils

namespace lumora
{
// Unrelated to isVisualizerNode(): the two sets share no name. Spaced spellings are not listed, so
// "Sticky Note" gives false where "StickyNote" gives true.
bool isVisualNodeType (const juce::String& typeName)
{
    static constexpr std::string_view names[] = {
        "StickyNote", "Emoji", "ImageDisplay", "TransportClock", "DrawingCanvas", "Shape", "Gif",
        "GifPlayer", "Label", "Quote", "Arrow", "CommentBox", "Checklist", "GroupBox",
    };

    const auto* utf8 = typeName.toRawUTF8();
    const std::string_view key { utf8, typeName.getNumBytesAsUTF8() };

    for (const auto& name : names)
        if (name == key)
            return true;

    return false;
}
} // namespace lumora

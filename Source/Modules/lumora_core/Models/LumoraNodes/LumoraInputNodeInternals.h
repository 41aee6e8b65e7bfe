#pragma once

// Shared by the Input node's source files only.

#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/utils/ValueTreeStorage.h"

#include <cmath>
#include <cstring>

namespace LumoraNodes
{
namespace input_node_detail
{
inline constexpr const char* fadeParameterIds[4] { "fadeInTime", "fadeInCurve", "fadeOutTime", "fadeOutCurve" };

/** In the order of the node's cache table. */
inline constexpr const char* cacheParameterIds[9] { "playbackSpeed", "fadeInTime", "fadeInCurve", "fadeOutTime", "fadeOutCurve",
                                                    "normalizationType", "normalizationTarget", "eqMatchEnabled", "eqMatchStrength" };

/** The most spectrum values a state tree may bring in. */
inline constexpr size_t maxSpectrumValues = 65536;

/** Non-finite becomes 0, then limited to 0..1. */
inline float sanitiseUnit (float v) noexcept
{
    return std::isfinite (v) ? juce::jlimit (0.0f, 1.0f, v) : 0.0f;
}

/** Nearest integer, halves to even. */
inline int roundHalfEven (float v) noexcept
{
    return (int) std::nearbyint (v);
}

inline std::uint64_t hashCombine (std::uint64_t h, std::uint64_t v) noexcept
{
    return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 12) + (h >> 4));
}

inline juce::String normalizationTypeName (int index)
{
    switch (index)
    {
        case 0: return "none";
        case 1: return "peak";
        case 2: return "rms";
        case 3: return "lufs";
        default: return {};
    }
}

/** Exact names first, then numbers 0..3; anything else is 0. */
inline int normalizationTypeFromVar (const juce::var& value)
{
    if (value.isString())
    {
        const auto text = value.toString();
        for (int i = 0; i < 4; ++i)
            if (text == normalizationTypeName (i))
                return i;
        return 0;
    }

    if (value.isInt() || value.isInt64() || value.isDouble())
    {
        const auto number = value.isDouble() ? (std::int64_t) static_cast<double> (value) : static_cast<juce::int64> (value);
        return number >= 0 && number <= 3 ? (int) number : 0;
    }

    return 0;
}

/** Reads spectrum text (native floats in JUCE's memory-block text form): false
    for text whose byte count cannot be trusted, fewer than 4 bytes or more
    values than a state tree may bring in. Trailing bytes are ignored. */
inline bool decodeSpectrumText (const juce::String& text, std::vector<float>& values)
{
    juce::MemoryBlock block;

    if (! LumoraSerialization::readMemoryBlockText (text, block) || block.getSize() < sizeof (float))
        return false;

    const auto count = block.getSize() / sizeof (float);

    if (count > maxSpectrumValues)
        return false;

    values.resize (count);
    std::memcpy (values.data(), block.getData(), count * sizeof (float));
    return true;
}
} // namespace input_node_detail

class LumoraInputNode::FadeParameterListener : public juce::AudioProcessorValueTreeState::Listener
{
public:
    explicit FadeParameterListener (LumoraInputNode& n) : node (n) {}
    void parameterChanged (const juce::String& parameterId, float newValue) override;

private:
    LumoraInputNode& node;
};

class LumoraInputNode::EQMatchParameterListener : public juce::AudioProcessorValueTreeState::Listener
{
public:
    explicit EQMatchParameterListener (LumoraInputNode& n) : node (n) {}
    void parameterChanged (const juce::String& parameterId, float newValue) override;

private:
    LumoraInputNode& node;
};

class LumoraInputNode::CallbackTimer : public juce::Timer
{
public:
    explicit CallbackTimer (LumoraInputNode& n) : node (n) {}
    void timerCallback() override { node.timerTick(); }

private:
    LumoraInputNode& node;
};
} // namespace LumoraNodes

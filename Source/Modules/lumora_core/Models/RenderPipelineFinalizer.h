#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <unordered_map>

namespace lumora
{
class IRenderPipelineGraph;
}

namespace LumoraNodes
{
/** The value of every node parameter of a render graph, frozen once per render
    run, with a fingerprint that does not depend on the order of the values. */
struct RenderStartParameterSnapshot
{
    /** False when the graph stayed busy and no value could be read: the
        snapshot is unknown, not a graph without parameters. */
    bool known = true;
    std::uint64_t fingerprint = 0;
    /** Keyed "<node id>.<parameter id>", e.g. "12.gain". */
    std::unordered_map<juce::String, float> values;

    float getFloat (const juce::String& key, float fallback) const
    {
        const auto it = values.find (key);
        return it != values.end() ? it->second : fallback;
    }

    /** On strictly above 0.5. */
    bool getBool (const juce::String& key, bool fallback) const
    {
        const auto it = values.find (key);
        return it != values.end() ? it->second > 0.5f : fallback;
    }
};
} // namespace LumoraNodes

namespace lumora
{
class RenderPipelineFinalizer
{
public:
    /** The 64-bit golden-ratio constant: the fingerprint of an empty snapshot and
        the additive constant of every mixing step. */
    static constexpr std::uint64_t kHashSeed = 0x9e3779b97f4a7c15ull;

    /** Freezes the graph's parameter values (trySnapshotAllParameters). A busy
        graph is asked again a few times; when it stays busy the snapshot is
        unknown (`known` false, no values). */
    static LumoraNodes::RenderStartParameterSnapshot buildParameterSnapshot (const IRenderPipelineGraph& graph);

    /** The same from the values themselves. */
    static LumoraNodes::RenderStartParameterSnapshot buildParameterSnapshot (std::unordered_map<juce::String, float> values);

    /** The order-independent fingerprint of a set of values. */
    static std::uint64_t computeFingerprint (const std::unordered_map<juce::String, float>& values);
};
} // namespace lumora

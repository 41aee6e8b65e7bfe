/*
 * Freezes a graph's parameter values into a snapshot and fingerprints them. The graph overload
 * obtains the values and moves them into the value overload, which calls computeFingerprint.
 * Sorting by key before mixing keeps the map's iteration order out of the result.
 */
#include "lumora_core/Models/RenderPipelineFinalizer.h"

#include "lumora_core/Models/ILumoraGraphInterfaces.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace lumora
{
namespace
{
std::uint64_t mix (std::uint64_t h, std::uint64_t value) noexcept
{
    // The shifted copies of h make the result depend on call order, so the entries must arrive
    // sorted.
    return h ^ (value + RenderPipelineFinalizer::kHashSeed + (h << 12) + (h >> 4));
}
} // namespace

std::uint64_t RenderPipelineFinalizer::computeFingerprint (const std::unordered_map<juce::String, float>& values)
{
    if (values.empty())
        return kHashSeed;

    std::vector<std::pair<juce::String, float>> sorted (values.begin(), values.end());

    // Code point order: case-sensitive, no locale, no natural-number ordering.
    std::sort (sorted.begin(), sorted.end(), [] (const auto& a, const auto& b)
    {
        return a.first.compare (b.first) < 0;
    });

    std::uint64_t h = kHashSeed;

    for (const auto& [key, value] : sorted)
    {
        h = mix (h, (std::uint64_t) key.hashCode64());

        std::uint32_t bits = 0;
        // Copies the exact bit pattern, so 0.0f and -0.0f give different fingerprints although
        // they compare equal.
        std::memcpy (&bits, &value, sizeof (bits));
        h = mix (h, (std::uint64_t) bits);
    }

    return h;
}

LumoraNodes::RenderStartParameterSnapshot RenderPipelineFinalizer::buildParameterSnapshot (std::unordered_map<juce::String, float> values)
{
    LumoraNodes::RenderStartParameterSnapshot snapshot;
    snapshot.values = std::move (values);
    snapshot.fingerprint = computeFingerprint (snapshot.values);
    return snapshot;
}

LumoraNodes::RenderStartParameterSnapshot RenderPipelineFinalizer::buildParameterSnapshot (const IRenderPipelineGraph& graph)
{
    constexpr int attempts = 3;

    for (int i = 0; i < attempts; ++i)
        if (auto values = graph.trySnapshotAllParameters())
            return buildParameterSnapshot (std::move (*values));

    LumoraNodes::RenderStartParameterSnapshot unknown;
    // The fingerprint stays 0 here, whereas a graph without parameters gets kHashSeed and stays
    // known.
    unknown.known = false;
    return unknown;
}
} // namespace lumora

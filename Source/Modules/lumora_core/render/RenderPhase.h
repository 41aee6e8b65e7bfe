/*
 * Gives each stage of a render a fixed number and a constant name for telemetry. A value and its
 * name meet only in the switch, so a new phase needs both an enumerator and a case.
 */
#pragma once

namespace lumora
{
/** The phases of one render, in the order a render passes them. */
enum class RenderPhase : int
{
    Entry = 0,
    ParametersFlushed = 1,
    CapabilityPrepass = 2,
    // RenderPipelineBuilder::run records this phase only when a node needs the source's loudness;
    // otherwise CapabilityPrepass lasts until GraphPrepared.
    LoudnessPrepass = 3,
    GraphPrepared = 4,
    GraphBuilt = 5,
    SafeNodePlayerPrepared = 6,
    OfflineFinalize = 7,
    OfflineFinalizeComplete = 8,
    LatencyCalculated = 9,
    RenderLoopStart = 10,
    RenderLoopComplete = 11,
    PostRenderComplete = 12,
    Exit = 13
};

/** The phase's name as telemetry writes it ("Entry" … "Exit"); "Unknown" for a
    value outside 0 to 13. */
constexpr const char* renderPhaseName (RenderPhase phase) noexcept
{
    // Having no default label lets compilers warn about an enumerator without a case.
    switch (phase)
    {
        case RenderPhase::Entry: return "Entry";
        case RenderPhase::ParametersFlushed: return "ParametersFlushed";
        case RenderPhase::CapabilityPrepass: return "CapabilityPrepass";
        case RenderPhase::LoudnessPrepass: return "LoudnessPrepass";
        case RenderPhase::GraphPrepared: return "GraphPrepared";
        case RenderPhase::GraphBuilt: return "GraphBuilt";
        case RenderPhase::SafeNodePlayerPrepared: return "SafeNodePlayerPrepared";
        case RenderPhase::OfflineFinalize: return "OfflineFinalize";
        case RenderPhase::OfflineFinalizeComplete: return "OfflineFinalizeComplete";
        case RenderPhase::LatencyCalculated: return "LatencyCalculated";
        case RenderPhase::RenderLoopStart: return "RenderLoopStart";
        case RenderPhase::RenderLoopComplete: return "RenderLoopComplete";
        case RenderPhase::PostRenderComplete: return "PostRenderComplete";
        case RenderPhase::Exit: return "Exit";
    }
    // Reached by a number cast to the enum, such as 14.
    return "Unknown";
}
} // namespace lumora

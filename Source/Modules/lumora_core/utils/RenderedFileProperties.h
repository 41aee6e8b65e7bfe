#pragma once

namespace LumoraNodes
{
/** What one output file will be like for one source file under an output's
    render settings. A default record holds zeros. */
struct RenderedFileProperties
{
    double sampleRate = 0.0;      // Hz
    int bitDepth = 0;             // bits per sample
    int numChannels = 0;
    double durationSeconds = 0.0; // the tail included
};
} // namespace LumoraNodes

#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <functional>

class SafeNodePlayer;

namespace lumora
{
class IUnifiedGraphBuilder;
}

namespace HeadlessBatchInternal
{
/** What the loop does with non-finite samples in the blocks it hands to the sink. */
enum class NonFinitePolicy : std::int32_t
{
    FailRender = 0,  // counted, left untouched; one or more in a block aborts the render
    RepairToZero = 1 // set to 0; the render goes on
};

/** One insert-mode render: the source, the rates, the graph and the sink. Filled
    by the caller and only read by the loop. Owns its three callables and nothing
    else. */
struct InsertModeRenderConfig
{
    /** The source; null renders silence. */
    juce::AudioFormatReader* reader = nullptr;
    std::int64_t sourceLengthSamples = 0;
    double sourceSampleRate = 0.0;
    int sourceChannels = 0;
    bool tailEnabled = false;
    double tailSeconds = 0.0;
    double outputSampleRate = 0.0;
    /** Playback speed of the source; 1.0 is normal speed. */
    double varispeed = 1.0;
    lumora::IUnifiedGraphBuilder* graphBuilder = nullptr;
    SafeNodePlayer* nodePlayer = nullptr;
    /** Channels of the graph's processing buffer. */
    int graphChannels = 0;
    /** Latency of the graph in output samples. */
    int graphLatencySamples = 0;
    int blockSize = 512;
    /** Silent blocks processed and thrown away before the render. */
    int warmupBlocks = 0;
    std::function<bool()> shouldCancel;
    std::function<void (float)> progressCallback;
    /** Channels of the blocks handed to the sink; 0 or less means graphChannels. */
    int finalChannels = 0;
    NonFinitePolicy nonFinitePolicy = NonFinitePolicy::FailRender;
    /** Receives every finished block (buffer, valid samples, position of the
        block's first sample in the output); false rejects it and ends the render. */
    std::function<bool (juce::AudioBuffer<float>&, int, std::int64_t)> streamingSink;
};

/** What the loop reports back. */
struct InsertModeRenderResult
{
    std::int64_t totalOutputSamples = 0;
    std::int64_t discardedLatencySamples = 0;
    bool cancelled = false;
    juce::String errorMessage; // empty on success and on cancellation
};

/** Rate differences below this fraction neither scale the output length nor
    resample: the source passes one to one. */
inline constexpr double resampleRatioThreshold = 0.001;

/** Output length in output samples (source plus tail, scaled by the
    rate and speed ratio). Validates nothing and counts no latency. */
std::int64_t calculateOutputSampleCount (const InsertModeRenderConfig& config);

/** Pulls the source through the graph block by block into the streaming sink
    (and, when outputBuffer has channels and samples, into that buffer at each
    block's position). Runs on the calling render thread. */
InsertModeRenderResult runInsertModeRenderLoop (const InsertModeRenderConfig& config, juce::AudioBuffer<float>& outputBuffer);
} // namespace HeadlessBatchInternal

namespace LumoraUtils
{
/** The format's possible sample rates as integers joined with ", ", or "(any)". */
juce::String describeSupportedSampleRates (juce::AudioFormat& format);
}

#pragma once

#include "lumora_core/Models/LumoraNodes/RenderSettings.h"

#include <cstdint>
#include <functional>

namespace lumora
{
/** The active output's settings as one flat record, as a render reads them.
    With no active output every field keeps its default. A sampleRate of 0 and
    a bitDepth of 0 mean: keep the source's. */
struct OutputRenderSettings
{
    uint32_t nodeId = 0;
    juce::String displayName;
    int outputChannels = 0;
    int bitDepth = 0;
    double sampleRate = 0.0;
    bool isLossy = false;
    int encoderQuality = 0;
    juce::String fileExtension;
    juce::String filenameTemplate;
    LumoraNodes::RenderSettings renderSettings;
};

/** What the batch run needs to know of one node to work out how many channels
    arrive at an output. The seven node-kind flags are exclusive. */
struct NodeChannelTraits
{
    bool isChannelConverter = false;
    bool isSummingNode = false;
    bool isPanner = false;
    int pannerStateVersion = 0;
    int pannerOutputChannels = 0;
    bool isBandSplitter = false;
    bool isChannelMixer = false;
    bool isChannelSplitter = false;
    bool isOutputNode = false;
    bool isInputNode = false;
    bool isAudioNode = false;
    int converterOutputChannels = 0;
    int minimumOutputChannels = 0;
    int inputSourceChannels = 0;
    bool coreIsRouting = false;
    int routingCoreOutputChannels = 0;
    int coreMinimumOutputChannels = 0;
};

/** Keeps the dither of one Output core switched off while it lives. Holds one
    release function, called once when the handle is destroyed; an empty handle
    does nothing. Movable, not copyable. */
class RenderDitheringSuppressor
{
public:
    RenderDitheringSuppressor() = default;
    explicit RenderDitheringSuppressor (std::function<void()> releaseFunction) : release (std::move (releaseFunction)) {}

    ~RenderDitheringSuppressor()
    {
        if (release)
            release();
    }

    RenderDitheringSuppressor (RenderDitheringSuppressor&& other) noexcept : release (std::move (other.release)) { other.release = nullptr; }

    RenderDitheringSuppressor& operator= (RenderDitheringSuppressor&& other) noexcept
    {
        if (this != &other)
        {
            if (release)
                release();
            release = std::move (other.release);
            other.release = nullptr;
        }
        return *this;
    }

    RenderDitheringSuppressor (const RenderDitheringSuppressor&) = delete;
    RenderDitheringSuppressor& operator= (const RenderDitheringSuppressor&) = delete;

    bool isEmpty() const noexcept { return ! release; }

private:
    std::function<void()> release;
};
} // namespace lumora

#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"

/** The core of an external plug-in node in the graph build. The hosted plug-in
    runs in the engine's own plug-in node; this core holds the node's place among
    the cores (id, type, channel counts) and passes its block on unchanged. */
class ExternalPluginProcessingCore : public LumoraProcessingCore
{
public:
    explicit ExternalPluginProcessingCore (uint32_t nodeId);
    ~ExternalPluginProcessingCore() override;

    bool prepareProcessing (double sampleRate, int blockSize) override;
    void processBuffer (const lumora::graph::AudioView& block) override;
    int getNumInputChannels() const override { return 2; }
    int getNumOutputChannels() const override { return 2; }
    juce::String getCoreType() const override { return "ExternalPlugin"; }
};

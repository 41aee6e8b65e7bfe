#pragma once

#include "lumora_engine/plugins/Plugin.h"

#include <atomic>

class LumoraNodeGraph;

/** A built-in engine plug-in type kept so that an edit whose state names it can
    be loaded. Nothing gives it a graph: while enabled it silences the audio that
    passes through it, and it keeps the first graph state found in its own state
    tree. */
class UnifiedGraphPlugin : public lumora::engine::Plugin
{
public:
    static constexpr const char* xmlTypeName = "unifiedGraph";

    /** Throws std::runtime_error ("Invalid PluginCreationInfo state") for a
        creation info whose state tree is not valid. */
    explicit UnifiedGraphPlugin (const lumora::engine::PluginCreationInfo& info);
    ~UnifiedGraphPlugin() override;

    juce::String getName() const override { return "Unified Graph"; }
    juce::String getSelectableDescription() override { return "Unified Graph Processing Plugin"; }
    juce::String getPluginType() override { return xmlTypeName; }

    void initialise (const lumora::engine::PluginInitialisationInfo& info) override;
    void deinitialise() override;
    void applyToBuffer (const lumora::engine::PluginRenderContext& context) override;

    void flushPluginStateToValueTree() override;
    /** Keeps the first "LumoraNodeGraph" child of the plug-in's own state tree and
        removes the later ones; a copy of the kept one becomes the pending state. */
    void restorePluginStateFromValueTree (const juce::ValueTree& tree) override;

    juce::ValueTree getPendingGraphState() const;
    bool isUnifiedGraphReady() const noexcept { return unifiedGraphReady.load (std::memory_order_acquire); }

private:
    std::atomic<bool> unifiedGraphReady { false };
    juce::CriticalSection lock;
    LumoraNodeGraph* nodeGraph = nullptr;
    double sampleRate = 0.0;
    int blockSize = 0;
    juce::ValueTree pendingGraphState;

    JUCE_DECLARE_NON_COPYABLE (UnifiedGraphPlugin)
};

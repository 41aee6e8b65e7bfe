/*
 * Silences the audio passing through the plug-in while it has no graph, and keeps a single graph
 * state from its state tree. One lock guards the playback settings and the pending state; the
 * audio callback only tries it, while the other methods that use it wait.
 */
#include "lumora_engine_bridge/Models/UnifiedGraphPlugin.h"

#include <stdexcept>

namespace
{
void clearBuffer (const lumora::engine::PluginRenderContext& context)
{
    if (context.destBuffer != nullptr && ! context.destBuffer->hasBeenCleared())
        context.destBuffer->clear();
}

const juce::Identifier graphStateType ("LumoraNodeGraph");
} // namespace

UnifiedGraphPlugin::UnifiedGraphPlugin (const lumora::engine::PluginCreationInfo& info)
    : Plugin (info)
{
    if (! info.state.isValid())
        throw std::runtime_error ("Invalid PluginCreationInfo state");
}

UnifiedGraphPlugin::~UnifiedGraphPlugin()
{
    const juce::ScopedLock sl (lock);
    unifiedGraphReady.store (false, std::memory_order_release);
}

void UnifiedGraphPlugin::initialise (const lumora::engine::PluginInitialisationInfo& info)
{
    const juce::ScopedLock sl (lock);
    sampleRate = info.sampleRate;
    blockSize = info.blockSizeSamples;
}

void UnifiedGraphPlugin::deinitialise()
{
    const juce::ScopedLock sl (lock);
    unifiedGraphReady.store (false, std::memory_order_release);
}

void UnifiedGraphPlugin::applyToBuffer (const lumora::engine::PluginRenderContext& context)
{
    if (! isEnabled())
        return;

    // The audio thread must not wait here. If another thread holds the lock, the block is silenced
    // instead of passing through unprocessed.
    const juce::ScopedTryLock stl (lock);

    if (! stl.isLocked() || nodeGraph == nullptr)
        clearBuffer (context);
}

void UnifiedGraphPlugin::flushPluginStateToValueTree()
{
    Plugin::flushPluginStateToValueTree();
}

void UnifiedGraphPlugin::restorePluginStateFromValueTree (const juce::ValueTree&)
{
    juce::ValueTree first;

    // Removing a child shifts the indices after it, so each pass removes at most one and starts
    // over. With three graph children, the first pass drops the second, the next drops the third,
    // and the last removes nothing and leaves first set.
    for (bool removed = true; removed;)
    {
        removed = false;
        first = {};

        for (int i = 0; i < state.getNumChildren(); ++i)
        {
            auto child = state.getChild (i);

            if (! child.hasType (graphStateType))
                continue;

            if (! first.isValid())
            {
                first = child;
                continue;
            }

            state.removeChild (i, nullptr);
            removed = true;
            break;
        }
    }

    const juce::ScopedLock sl (lock);
    // The copy is detached, so later edits to the state tree do not reach it. Without a graph
    // child, any earlier pending state is dropped.
    pendingGraphState = first.isValid() ? first.createCopy() : juce::ValueTree();
}

juce::ValueTree UnifiedGraphPlugin::getPendingGraphState() const
{
    const juce::ScopedLock sl (lock);
    // A returned ValueTree shares its data with the member, so a caller's changes to it show up in
    // the pending state.
    return pendingGraphState;
}

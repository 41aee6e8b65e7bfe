#pragma once

#include "lumora_core/Models/GraphGenerationManager.h"
#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/graph/Node.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace lumora
{
/** What the engine side adds to a preview session that plays an Edit: the
    Edit (null while it has none) and whether it is inside a scoped load. */
class IEngineEditSession
{
public:
    virtual ~IEngineEditSession() = default;

    virtual engine::Edit* getEngineEdit() const = 0;
    virtual bool isInScopedLoading() const = 0;

    /** Tells the end-of-file watch whether the transport counts as playing
        (a graph swap clears it while the transport is restarted). */
    virtual void publishTransportPlayingForEof (bool) {}

    /** Re-arms the end-of-file watch once a swap has restarted the transport. */
    virtual void rearmEofAfterTransportRestore() {}
};

/** The buffer a builder in insert mode takes its input from (the caller's
    buffer of the current block), or null while it holds none. */
class IInsertModeBufferHolder
{
public:
    virtual ~IInsertModeBufferHolder() = default;

    virtual const juce::AudioBuffer<float>* getInsertModeBuffer() const = 0;
};

/** The operations of the unified graph builder that the node-graph engine
    plug-in drives: an insert-mode build that is not published, the block's
    play position and the block's input. */
class IInsertModeGraphBuilder : public IUnifiedGraphBuilder,
                                public IInsertModeBufferHolder
{
public:
    struct BuildResult
    {
        std::unique_ptr<graph::Node> rootNode;
        std::shared_ptr<GraphGenerationManager::Generation> generation;
    };

    virtual void setInsertMode (bool shouldBeInsertMode) = 0;

    /** Builds without an output-node override or an external source; with
        deferPublication the generation is returned and not published. Message thread. */
    virtual BuildResult buildUnifiedGraph (bool deferPublication) = 0;

    /** The block's position (audio thread, allocates nothing). */
    virtual void updateUnifiedPosition (double editTime, bool isPlaying, double sampleRate,
                                        juce::Range<std::int64_t> referenceRange) = 0;

    /** The block's input, copied by the builder (null: none). Audio thread. */
    virtual void setInsertModeBuffer (const juce::AudioBuffer<float>* buffer, int numSamples, double editTime) = 0;
};
} // namespace lumora

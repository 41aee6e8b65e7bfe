#pragma once

#include "lumora_engine/graph/Node.h"
#include "lumora_engine/playback/ProcessState.h"

#include <juce_core/juce_core.h>

namespace lumora::engine
{
class Edit;
class Track;
class Clip;

/** How createNodeForEdit builds a playback graph of an Edit. */
struct CreateNodeParams
{
    ProcessState& processState;
    double sampleRate = 48000.0;
    int blockSize = 512;

    /** Only these tracks (all when null). */
    const juce::Array<Track*>* allowedTracks = nullptr;

    /** Only these clips (all when null). */
    const juce::Array<Clip*>* allowedClips = nullptr;

    bool forRendering = false;
    bool includePlugins = true;
    bool includeMasterPlugins = true;
    bool includeBypassedPlugins = true;
    bool allowClipSlots = false;
};

/** A node that plays the allowed tracks' clips of the Edit at the process
    state's Edit time, or null when the Edit has nothing this engine can play.
    Clip playback belongs to the preview tier of this engine and is not built
    yet, so for now the result is always null; callers already treat null as
    "no edit source". */
std::unique_ptr<graph::Node> createNodeForEdit (Edit&, const CreateNodeParams&);
} // namespace lumora::engine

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

    /** The thread that reads wave files ahead of playback (devices), or null to
        read them directly (render threads, which may touch files). */
    juce::TimeSliceThread* readAheadThread = nullptr;
};

/** A node that plays the allowed tracks' wave clips of the Edit at the process
    state's timeline position (two channels, summed), or null when the Edit has
    nothing this engine can play. A clip whose file is missing or unreadable
    gives no node. A clip at a speed ratio other than 1, or whose file rate
    differs from the playback rate, plays through Engine::createClipResampler
    of its resampling quality (pitch follows speed). Read-ahead takes its size
    from the engine's AudioFileCache. */
std::unique_ptr<graph::Node> createNodeForEdit (Edit&, const CreateNodeParams&);
} // namespace lumora::engine

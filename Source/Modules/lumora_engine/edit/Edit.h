#pragma once

#include "lumora_engine/edit/ActiveEdits.h"
#include "lumora_engine/edit/ProjectItemID.h"
#include "lumora_engine/edit/TempoSequence.h"
#include "lumora_engine/edit/Track.h"

#include <juce_data_structures/juce_data_structures.h>

#include <memory>

namespace lumora::engine
{
class Engine;
class TransportControl;
class VolumeAndPanPlugin;

/** An arrangement of tracks and clips with a tempo sequence and a transport.

    The Edit is backed by a value tree ("EDIT") and keeps its objects in step with
    it. It is created and changed on the message thread (or the thread standing
    in for it) and may be destroyed on any thread: it owns no timers and no
    pending asynchronous work of its own.

    Every Edit has a master track whose first plug-in is the master volume. */
class Edit
{
public:
    enum EditRole
    {
        forEditing = 0,
        forRendering = 1,
        forExamining = 2
    };

    struct Options
    {
        Engine& engine;
        juce::ValueTree editState {};
        ProjectItemID editProjectItemID {};
        EditRole role = forEditing;
        void* loadContext = nullptr;
        int numUndoLevelsToStore = 30;
        std::function<juce::File()> editFileRetriever {};
        std::function<juce::File (const juce::String&)> filePathResolver {};
        int numAudioTracks = 1;
    };

    explicit Edit (Options);
    ~Edit();

    static std::unique_ptr<Edit> createEdit (Options);

    Engine& engine;
    juce::ValueTree state;

    //==============================================================================
    TempoSequence& getTempoSequence() noexcept              { return *tempoSequence; }
    TransportControl& getTransport() const noexcept         { return *transport; }
    PluginCache& getPluginCache() noexcept                  { return *pluginCache; }
    juce::UndoManager& getUndoManager() noexcept            { return undoManager; }
    TrackList& getTrackList() noexcept                      { return *trackList; }

    /** The master track, found by a recursive visit of the track list. */
    MasterTrack* getMasterTrack() const;

    /** Every audio track, nested ones included, in track order. */
    std::vector<AudioTrack*> getAudioTracks() const;

    /** Appends audio tracks until there are at least n. */
    void ensureNumberOfAudioTracks (int n);
    AudioTrack* insertNewAudioTrack();

    /** The master volume plug-in on the master track. */
    VolumeAndPanPlugin* getMasterVolumePlugin() const;

    /** The latest clip end, in seconds, measured afresh at every call. */
    double getLength() const;

    /** Nothing is modulated in this engine, so this does nothing; it exists for
        the per-block update that a playback driver makes. */
    void updateModifierTimers (double editTime, int numSamples) noexcept;

    EditRole getEditRole() const noexcept                   { return role; }
    ProjectItemID getProjectItemID() const noexcept         { return projectItemID; }
    juce::File getEditFile() const;

    //==============================================================================
    /** Raises the Edit's render count while it exists. */
    class ScopedRenderStatus
    {
    public:
        explicit ScopedRenderStatus (Edit&, bool reallocateOnDestruction = false);
        ~ScopedRenderStatus();

        ScopedRenderStatus (const ScopedRenderStatus&) = delete;
        ScopedRenderStatus& operator= (const ScopedRenderStatus&) = delete;

    private:
        juce::WeakReference<Edit> edit;
        const bool reallocate;
    };

    bool isRendering() const noexcept                       { return renderCount.load() > 0; }

    //==============================================================================
    /** Model changes report here; the transport rebuilds its playback graph. */
    void clipChanged (Clip&);
    void editStructureChanged();

    static const juce::Identifier editType;

private:
    Options createOptionsCopy() const;
    void ensureMasterTrack();

    const EditRole role;
    ProjectItemID projectItemID;
    std::function<juce::File()> editFileRetriever;
    juce::UndoManager undoManager;
    std::unique_ptr<PluginCache> pluginCache;
    std::unique_ptr<TempoSequence> tempoSequence;
    std::unique_ptr<TrackList> trackList;
    std::unique_ptr<TransportControl> transport;
    std::atomic<int> renderCount { 0 };

    JUCE_DECLARE_WEAK_REFERENCEABLE (Edit)
    JUCE_DECLARE_NON_COPYABLE (Edit)
};

//==============================================================================
/** An empty edit state for Edit::Options. */
juce::ValueTree createEmptyEdit (Engine&);

/** A new empty Edit with one audio track, or null when it cannot be made. */
std::unique_ptr<Edit> createEmptyEdit (Engine&, const juce::File& editFile);

/** Adds a wave clip of the file to the track at the position (range and offset
    in seconds); with deleteExistingClips the region is emptied first. Returns
    the clip, or null when the file does not exist. */
WaveAudioClip* insertWaveClip (AudioTrack& track, const juce::String& name, const juce::File& sourceFile,
                               ClipPosition position, bool deleteExistingClips = false);

/** Removes the clips that overlap the time range from the track. */
void deleteRegion (AudioTrack& track, juce::Range<double> timeRange);

/** The clip whose state is this tree, or null. */
Clip* findClipForState (const Edit&, const juce::ValueTree& clipState);
} // namespace lumora::engine

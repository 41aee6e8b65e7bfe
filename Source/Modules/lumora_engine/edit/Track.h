#pragma once

#include "lumora_engine/edit/Clip.h"
#include "lumora_engine/edit/PluginList.h"

#include <functional>
#include <memory>
#include <vector>

namespace lumora::engine
{
class TrackList;

/** A track of the Edit, backed by its state tree. Message thread. */
class Track
{
public:
    Track (Edit&, juce::ValueTree stateToUse);
    virtual ~Track();

    Edit& edit;
    juce::ValueTree state;
    PluginList pluginList;

    juce::String getName() const;
    void setName (const juce::String&);

    virtual bool isAudioTrack() const noexcept      { return false; }
    virtual bool isMasterTrack() const noexcept     { return false; }
    virtual bool isFolderTrack() const noexcept     { return false; }

    /** The tracks inside this one (folder tracks); null for others. */
    virtual TrackList* getSubTrackList() noexcept   { return nullptr; }
};

class AudioTrack;

/** Where an audio track's audio goes: a wave output device by id ("outputDevice"). */
class TrackOutput
{
public:
    explicit TrackOutput (AudioTrack&);

    juce::String getOutputDeviceID() const;
    void setOutputToDeviceID (const juce::String& deviceID);

    /** Routes to the engine's default wave output device (clears the id). */
    void setOutputToDefaultDevice();

    static const juce::Identifier outputDeviceProperty;

private:
    AudioTrack& owner;
};

/** A track that holds clips ("AUDIOCLIP" children). */
class AudioTrack : public Track
{
public:
    AudioTrack (Edit&, juce::ValueTree stateToUse);
    ~AudioTrack() override;

    bool isAudioTrack() const noexcept override     { return true; }

    /** The clips in time order of insertion. */
    std::vector<Clip*> getClips() const;
    int getNumClips() const noexcept                { return (int) clips.size(); }

    /** Adds a wave clip with this state (made from it when it has no parent yet). */
    WaveAudioClip* addWaveClip (juce::ValueTree clipState);

    /** Removes and deletes a clip of this track. */
    bool removeClip (Clip*);

    /** The latest clip end, or 0. */
    double getEndOfLastClip() const;

    TrackOutput& getOutput() noexcept               { return output; }

    static const juce::Identifier trackType;

private:
    std::vector<std::unique_ptr<Clip>> clips;
    TrackOutput output;
};

/** The track that holds the master plug-ins (the master volume first). */
class MasterTrack : public Track
{
public:
    MasterTrack (Edit&, juce::ValueTree stateToUse);
    ~MasterTrack() override;

    bool isMasterTrack() const noexcept override    { return true; }

    static const juce::Identifier trackType;
};

/** An ordered list of tracks, owned. */
class TrackList
{
public:
    TrackList (Edit&, juce::ValueTree parentState);
    ~TrackList();

    int size() const noexcept                       { return (int) tracks.size(); }
    Track* at (int index) const noexcept;
    std::vector<Track*> getTracks() const;

    /** Visits every track, entering the lists inside folder tracks; the visitor
        returns false to stop. Returns false when stopped. */
    bool visitAllRecursive (const std::function<bool (Track&)>& visitor) const;

    /** Appends a track (and its state, when it has no parent yet). */
    Track* add (std::unique_ptr<Track>);

    /** Inserts a track before the one at index (its state before that one's). */
    Track* insert (std::unique_ptr<Track>, int index);
    bool remove (Track*);

    Edit& edit;
    juce::ValueTree parentState;

private:
    std::vector<std::unique_ptr<Track>> tracks;
};

/** A track that holds other tracks ("FOLDERTRACK"). */
class FolderTrack : public Track
{
public:
    FolderTrack (Edit&, juce::ValueTree stateToUse);
    ~FolderTrack() override;

    bool isFolderTrack() const noexcept override    { return true; }
    TrackList* getSubTrackList() noexcept override  { return &subTracks; }

    static const juce::Identifier trackType;

private:
    TrackList subTracks;
};
} // namespace lumora::engine

/*
 * Builds, queries and tears down an arrangement backed by a value tree, and keeps a mutex-guarded
 * registry of the live ones. Construction wires the plug-in cache, tempo sequence, track list and
 * transport to that tree in dependency order, and destruction starts from the transport.
 * Structural changes arrive at editStructureChanged(), which passes them to the transport once it
 * exists. Render scopes raise an atomic count on the Edit that the registry can poll. The free
 * functions make empty arrangements and add, remove or look up clips.
 */
#include "lumora_engine/edit/Edit.h"

#include "lumora_engine/engine/Engine.h"
#include "lumora_engine/playback/TransportControl.h"
#include "lumora_engine/plugins/VolumeAndPanPlugin.h"

namespace lumora::engine
{
const juce::Identifier Edit::editType ("EDIT");

// The lock covers only the copying. The pointers are not owned, so a caller must make sure an Edit
// outlives its use of the entry.
std::vector<Edit*> ActiveEdits::getEdits() const
{
    const std::lock_guard<std::mutex> sl (lock);
    return edits;
}

int ActiveEdits::size() const
{
    const std::lock_guard<std::mutex> sl (lock);
    return (int) edits.size();
}

bool ActiveEdits::isAnyEditRendering() const
{
    const std::lock_guard<std::mutex> sl (lock);

    // The lock is held for the whole scan, so an Edit being destroyed on another thread waits in
    // remove() and its render count stays readable here.
    for (auto* e : edits)
        if (e->isRendering())
            return true;

    return false;
}

void ActiveEdits::add (Edit* e)
{
    const std::lock_guard<std::mutex> sl (lock);
    edits.push_back (e);
}

void ActiveEdits::remove (Edit* e)
{
    const std::lock_guard<std::mutex> sl (lock);
    edits.erase (std::remove (edits.begin(), edits.end(), e), edits.end());
}

//==============================================================================
namespace
{
const juce::Identifier tempoSequenceType ("TEMPOSEQUENCE");
const juce::Identifier transportType ("TRANSPORT");

juce::ValueTree getOrCreateChild (juce::ValueTree& parent, const juce::Identifier& type)
{
    auto child = parent.getChildWithName (type);

    if (! child.isValid())
    {
        child = juce::ValueTree (type);
        parent.appendChild (child, nullptr);
    }

    return child;
}
} // namespace

// A state that is invalid or not of editType is replaced by an empty one. Negative undo levels
// count as zero; 30 levels give the undo manager a limit of 30000 units and a minimum of 30
// transactions.
Edit::Edit (Options options)
    : engine (options.engine),
      state (options.editState.isValid() && options.editState.hasType (editType) ? options.editState : createEmptyEdit (options.engine)),
      role (options.role),
      projectItemID (options.editProjectItemID),
      editFileRetriever (std::move (options.editFileRetriever)),
      undoManager (1000 * std::max (0, options.numUndoLevelsToStore), std::max (0, options.numUndoLevelsToStore))
{
    engine.getActiveEdits().add (this);

    // The cache must exist before the track list, because track constructors load their plug-ins
    // through it.
    pluginCache = std::make_unique<PluginCache> (*this);

    auto tempoState = getOrCreateChild (state, tempoSequenceType);
    tempoSequence = std::make_unique<TempoSequence> (*this, tempoState);

    trackList = std::make_unique<TrackList> (*this, state);
    // The transport is still null at this point, so the change notices from these insertions stop
    // in editStructureChanged().
    ensureMasterTrack();

    auto transportState = getOrCreateChild (state, transportType);
    transport = std::make_unique<TransportControl> (*this, transportState);

    // The requested number matters only when the state holds no audio track: a state with one
    // track keeps just that one even if three were asked for.
    if (getAudioTracks().empty())
        ensureNumberOfAudioTracks (std::max (0, options.numAudioTracks));
}

Edit::~Edit()
{
    transport->freePlaybackContext();
    // Weak references read as null from here on, so a ScopedRenderStatus that outlives the Edit
    // does nothing when it ends.
    masterReference.clear();

    transport.reset();
    // Tracks let go of their plug-ins first; the cache then deinitialises the instances and drops
    // its own references.
    trackList.reset();
    pluginCache.reset();
    tempoSequence.reset();

    engine.getActiveEdits().remove (this);
}

std::unique_ptr<Edit> Edit::createEdit (Options options)
{
    return std::make_unique<Edit> (std::move (options));
}

void Edit::ensureMasterTrack()
{
    auto* master = getMasterTrack();

    if (master == nullptr)
    {
        juce::ValueTree masterState (MasterTrack::trackType);
        master = static_cast<MasterTrack*> (trackList->insert (std::make_unique<MasterTrack> (*this, masterState), 0));
    }

    // A volume plug-in anywhere in the list is enough, and it stays where it is. Only a missing
    // one is created, at the front.
    for (auto* p : master->pluginList)
        if (dynamic_cast<VolumeAndPanPlugin*> (p) != nullptr)
            return;

    if (auto volume = pluginCache->createNewPlugin (VolumeAndPanPlugin::xmlTypeName, {}))
        master->pluginList.insertPlugin (volume, 0);
}

MasterTrack* Edit::getMasterTrack() const
{
    MasterTrack* master = nullptr;

    trackList->visitAllRecursive ([&master] (Track& t)
    {
        if (auto* m = dynamic_cast<MasterTrack*> (&t))
        {
            master = m;
            return false;
        }

        return true;
    });

    return master;
}

std::vector<AudioTrack*> Edit::getAudioTracks() const
{
    std::vector<AudioTrack*> result;

    trackList->visitAllRecursive ([&result] (Track& t)
    {
        if (auto* a = dynamic_cast<AudioTrack*> (&t))
            result.push_back (a);

        return true;
    });

    return result;
}

AudioTrack* Edit::insertNewAudioTrack()
{
    juce::ValueTree trackState (AudioTrack::trackType);
    trackState.setProperty ("name", "Track " + juce::String ((int) getAudioTracks().size() + 1), nullptr);
    return static_cast<AudioTrack*> (trackList->add (std::make_unique<AudioTrack> (*this, trackState)));
}

void Edit::ensureNumberOfAudioTracks (int n)
{
    while ((int) getAudioTracks().size() < n)
        insertNewAudioTrack();
}

VolumeAndPanPlugin* Edit::getMasterVolumePlugin() const
{
    if (auto* master = getMasterTrack())
        for (auto* p : master->pluginList)
            if (auto* v = dynamic_cast<VolumeAndPanPlugin*> (p))
                return v;

    return nullptr;
}

double Edit::getLength() const
{
    double length = 0.0;

    for (auto* t : getAudioTracks())
        length = std::max (length, t->getEndOfLastClip());

    return length;
}

void Edit::updateModifierTimers (double, int) noexcept {}

juce::File Edit::getEditFile() const
{
    return editFileRetriever != nullptr ? editFileRetriever() : juce::File();
}

void Edit::clipChanged (Clip&)
{
    editStructureChanged();
}

void Edit::editStructureChanged()
{
    if (transport != nullptr)
        transport->editHasChanged();
}

//==============================================================================
Edit::ScopedRenderStatus::ScopedRenderStatus (Edit& e, bool reallocateOnDestruction)
    : edit (&e), reallocate (reallocateOnDestruction)
{
    ++e.renderCount;
}

Edit::ScopedRenderStatus::~ScopedRenderStatus()
{
    if (auto* e = edit.get())
    {
        --e->renderCount;

        // Only the scope that brings the count to zero may reallocate, and only on the message
        // thread with a context already present. With two nested scopes the inner one takes the
        // count from 2 to 1 and skips this.
        if (reallocate && e->renderCount.load() == 0 && juce::MessageManager::existsAndIsCurrentThread())
            if (e->getTransport().getCurrentPlaybackContext() != nullptr)
                e->getTransport().ensureContextAllocated (true);
    }
}

//==============================================================================
juce::ValueTree createEmptyEdit (Engine&)
{
    juce::ValueTree edit (Edit::editType);
    edit.setProperty ("appVersion", "Lumora engine 1", nullptr);

    juce::ValueTree tempo ("TEMPOSEQUENCE");
    juce::ValueTree firstTempo ("TEMPO");
    firstTempo.setProperty ("startBeat", 0.0, nullptr);
    firstTempo.setProperty ("bpm", 120.0, nullptr);
    tempo.appendChild (firstTempo, nullptr);
    edit.appendChild (tempo, nullptr);
    return edit;
}

std::unique_ptr<Edit> createEmptyEdit (Engine& engine, const juce::File& editFile)
{
    Edit::Options options { engine, createEmptyEdit (engine), ProjectItemID::createNewID (0), Edit::forEditing, nullptr, 30,
                            [editFile] { return editFile; }, {}, 1 };
    return Edit::createEdit (std::move (options));
}

WaveAudioClip* insertWaveClip (AudioTrack& track, const juce::String& name, const juce::File& sourceFile,
                               ClipPosition position, bool deleteExistingClips)
{
    if (! sourceFile.existsAsFile())
        return nullptr;

    // The region is emptied before the clip is added, or the new clip would be removed too. The
    // file check comes earlier still, so a missing file leaves the track untouched.
    if (deleteExistingClips)
        deleteRegion (track, position.time);

    juce::ValueTree clipState (WaveAudioClip::clipType);
    clipState.setProperty (Clip::nameProperty, name, nullptr);
    clipState.setProperty (WaveAudioClip::sourceProperty, sourceFile.getFullPathName(), nullptr);

    auto* clip = track.addWaveClip (clipState);
    clip->setPosition (position);
    return clip;
}

void deleteRegion (AudioTrack& track, juce::Range<double> timeRange)
{
    for (auto* clip : track.getClips())
    {
        const auto pos = clip->getPosition();

        // Overlapping clips go whole, without trimming: for the region 2 to 4 a clip from 3 to 10
        // is removed, while one starting at 4 stays. The second test catches an empty clip exactly
        // at the region's start, which intersects() does not report.
        if (pos.time.intersects (timeRange) || (timeRange.contains (pos.getStart()) && pos.getLength() == 0.0))
            track.removeClip (clip);
    }
}

Clip* findClipForState (const Edit& edit, const juce::ValueTree& clipState)
{
    if (! clipState.isValid())
        return nullptr;

    // ValueTree equality means the same underlying node, so a copy with equal contents does not
    // match.
    for (auto* track : edit.getAudioTracks())
        for (auto* clip : track->getClips())
            if (clip->state == clipState)
                return clip;

    return nullptr;
}
} // namespace lumora::engine

/*
 * Implements the track types and the list that owns them, each working directly on a node of the
 * Edit's value tree. Loading runs from TrackList, which makes a track for each child it
 * recognises, down to the track constructors, which make their clips and load their plug-ins.
 * Later additions and removals change both the tree and the owning vector, then tell the Edit so
 * that playback can follow. Folders hold a TrackList of their own, which makes the structure
 * recursive.
 */
#include "lumora_engine/edit/Track.h"

#include "lumora_engine/edit/Edit.h"

namespace lumora::engine
{
namespace
{
const juce::Identifier nameProperty ("name");

// Gives null for child types that are not tracks, such as the TEMPOSEQUENCE that sits beside the
// tracks in the Edit's root node, and TrackList skips those.
std::unique_ptr<Track> createTrackForState (Edit& edit, const juce::ValueTree& state)
{
    if (state.hasType (AudioTrack::trackType))   return std::make_unique<AudioTrack> (edit, state);
    if (state.hasType (MasterTrack::trackType))  return std::make_unique<MasterTrack> (edit, state);
    if (state.hasType (FolderTrack::trackType))  return std::make_unique<FolderTrack> (edit, state);
    return {};
}
} // namespace

// The plug-in list only stores the reference at this stage; the derived constructors fill it from
// the state.
Track::Track (Edit& e, juce::ValueTree stateToUse)
    : edit (e), state (std::move (stateToUse)), pluginList (*this)
{
}

Track::~Track() = default;

juce::String Track::getName() const             { return state.getProperty (nameProperty).toString(); }
// The name is written through the undo manager, whereas the other state changes here pass null and
// cannot be undone.
void Track::setName (const juce::String& name)  { state.setProperty (nameProperty, name, &edit.getUndoManager()); }

//==============================================================================
const juce::Identifier TrackOutput::outputDeviceProperty ("outputDevice");

TrackOutput::TrackOutput (AudioTrack& t) : owner (t) {}

juce::String TrackOutput::getOutputDeviceID() const
{
    return owner.state.getProperty (outputDeviceProperty).toString();
}

void TrackOutput::setOutputToDeviceID (const juce::String& deviceID)
{
    owner.state.setProperty (outputDeviceProperty, deviceID, nullptr);
    owner.edit.editStructureChanged();
}

// The default device is expressed by the absence of the property, so it is removed rather than set
// to a value.
void TrackOutput::setOutputToDefaultDevice()
{
    owner.state.removeProperty (outputDeviceProperty, nullptr);
    owner.edit.editStructureChanged();
}

//==============================================================================
const juce::Identifier AudioTrack::trackType ("TRACK");

AudioTrack::AudioTrack (Edit& e, juce::ValueTree stateToUse)
    : Track (e, std::move (stateToUse)), output (*this)
{
    // These clips already have their state in the tree, so they are built directly, without the
    // reparenting and change notice of addWaveClip().
    for (auto child : state)
        if (child.hasType (WaveAudioClip::clipType))
            clips.push_back (std::make_unique<WaveAudioClip> (*this, child));

    pluginList.initialiseFromState();
}

AudioTrack::~AudioTrack()
{
    clips.clear();
}

// Returns a separate vector, so a caller such as deleteRegion() can remove clips while looping
// over the result.
std::vector<Clip*> AudioTrack::getClips() const
{
    std::vector<Clip*> result;

    for (auto& c : clips)
        result.push_back (c.get());

    return result;
}

WaveAudioClip* AudioTrack::addWaveClip (juce::ValueTree clipState)
{
    if (! clipState.isValid())
        clipState = juce::ValueTree (WaveAudioClip::clipType);

    // A state already under this track keeps its position; one from elsewhere is detached first,
    // since a node can have only one parent.
    if (clipState.getParent() != state)
    {
        if (auto parent = clipState.getParent(); parent.isValid())
            parent.removeChild (clipState, nullptr);

        state.appendChild (clipState, nullptr);
    }

    clips.push_back (std::make_unique<WaveAudioClip> (*this, clipState));
    auto* clip = static_cast<WaveAudioClip*> (clips.back().get());
    edit.editStructureChanged();
    return clip;
}

bool AudioTrack::removeClip (Clip* clip)
{
    for (auto it = clips.begin(); it != clips.end(); ++it)
    {
        if (it->get() == clip)
        {
            // The state is detached before the erase, which destroys the clip and leaves the
            // caller's pointer dangling.
            state.removeChild (clip->state, nullptr);
            clips.erase (it);
            edit.editStructureChanged();
            return true;
        }
    }

    return false;
}

double AudioTrack::getEndOfLastClip() const
{
    double end = 0.0;

    for (auto& c : clips)
        end = std::max (end, c->getPosition().getEnd());

    return end;
}

//==============================================================================
const juce::Identifier MasterTrack::trackType ("MASTERTRACK");

MasterTrack::MasterTrack (Edit& e, juce::ValueTree stateToUse)
    : Track (e, std::move (stateToUse))
{
    pluginList.initialiseFromState();
}

MasterTrack::~MasterTrack() = default;

//==============================================================================
const juce::Identifier FolderTrack::trackType ("FOLDERTRACK");

// The state is copied rather than moved because both initialisers need it. The copies refer to one
// node, so the sub-tracks are children of the folder's own state.
FolderTrack::FolderTrack (Edit& e, juce::ValueTree stateToUse)
    : Track (e, stateToUse), subTracks (e, stateToUse)
{
    pluginList.initialiseFromState();
}

FolderTrack::~FolderTrack() = default;

//==============================================================================
TrackList::TrackList (Edit& e, juce::ValueTree parent)
    : edit (e), parentState (std::move (parent))
{
    for (auto child : parentState)
        if (auto t = createTrackForState (edit, child))
            tracks.push_back (std::move (t));
}

TrackList::~TrackList()
{
    // Later tracks may refer to earlier ones (sends, folders): release in reverse.
    while (! tracks.empty())
        tracks.pop_back();
}

Track* TrackList::at (int index) const noexcept
{
    return juce::isPositiveAndBelow (index, (int) tracks.size()) ? tracks[(size_t) index].get() : nullptr;
}

std::vector<Track*> TrackList::getTracks() const
{
    std::vector<Track*> result;

    for (auto& t : tracks)
        result.push_back (t.get());

    return result;
}

// Visits a folder before its contents, in list order. A false from the visitor ends the whole walk
// at every level, which is how getMasterTrack() stops at its first match.
bool TrackList::visitAllRecursive (const std::function<bool (Track&)>& visitor) const
{
    for (auto& t : tracks)
    {
        if (! visitor (*t))
            return false;

        if (auto* sub = t->getSubTrackList())
            if (! sub->visitAllRecursive (visitor))
                return false;
    }

    return true;
}

Track* TrackList::add (std::unique_ptr<Track> track)
{
    if (track == nullptr)
        return nullptr;

    // The state is attached only when needed, and before the move below empties the pointer.
    if (track->state.getParent() != parentState)
        parentState.appendChild (track->state, nullptr);

    tracks.push_back (std::move (track));
    edit.editStructureChanged();
    return tracks.back().get();
}

Track* TrackList::insert (std::unique_ptr<Track> track, int index)
{
    if (track == nullptr)
        return nullptr;

    // An index outside the current tracks, -1 or an empty list included, appends instead.
    if (! juce::isPositiveAndBelow (index, (int) tracks.size()))
        return add (std::move (track));

    // Track indices differ from child indices. With the children TEMPOSEQUENCE and track A,
    // inserting at 0 finds A at child 1, so the new state lands between them.
    if (track->state.getParent() != parentState)
        parentState.addChild (track->state, parentState.indexOf (tracks[(size_t) index]->state), nullptr);

    auto* t = tracks.insert (tracks.begin() + index, std::move (track))->get();
    edit.editStructureChanged();
    return t;
}

bool TrackList::remove (Track* track)
{
    for (auto it = tracks.begin(); it != tracks.end(); ++it)
    {
        if (it->get() == track)
        {
            // The state must be detached while the track still exists; the erase destroys it, and
            // the loop returns without touching the invalidated iterator.
            parentState.removeChild (track->state, nullptr);
            tracks.erase (it);
            edit.editStructureChanged();
            return true;
        }
    }

    return false;
}
} // namespace lumora::engine

#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace lumora::engine
{
class Edit;
class EditPlaybackContext;
class WaveInputDevice;
class Clip;

/** Plays, stops and positions an Edit. A juce::ChangeBroadcaster: change
    messages (delivered on the message thread) follow every change of the play
    state. Control calls belong to the message thread; the play state and the
    position may be read from any thread.

    The playback context (the Edit's playback graph on the audio devices) is
    made by ensureContextAllocated() and released by freePlaybackContext(); this
    engine builds one only where audio devices can play it, so in runs without
    hardware there is none. The loop range and looping flag are published to
    the audio thread through atomics whenever the state tree changes, so the
    audio thread never reads the tree. */
class TransportControl : public juce::ChangeBroadcaster,
                         private juce::ValueTree::Listener
{
public:
    TransportControl (Edit&, juce::ValueTree stateToUse);
    ~TransportControl() override;

    Edit& edit;
    juce::ValueTree state;

    //==============================================================================
    /** Starts playing at the current position; does nothing while the Edit is
        rendering (a ScopedRenderStatus is held). The flag has no effect. */
    void play (bool justSendMMCIfEnabled);

    /** Stops at the current position; the flags have no effect. */
    void stop (bool discardRecordings, bool clearDevices, bool canSendMMCStop = true);

    bool isPlaying() const noexcept             { return playing.load (std::memory_order_acquire); }
    bool isStopping() const noexcept            { return stopping.load (std::memory_order_acquire); }
    bool isRecording() const noexcept           { return false; }

    /** The position in seconds. */
    double getPosition() const noexcept         { return position.load (std::memory_order_acquire); }
    void setPosition (double seconds);

    /** The playing driver moves the position with the audio (audio thread). */
    void advancePosition (double newPosition) noexcept  { position.store (newPosition, std::memory_order_release); }

    /** The playback context moves the position from the one its block started at
        to the block's end, wrapped into the loop range while looping (audio
        thread; reads only the published loop state). A seek made meanwhile on
        another thread wins: the position is then left as the seek set it. */
    void advancePositionFrom (double blockStart, double blockEnd) noexcept;

    /** The loop range and looping flag as last published to the audio thread:
        updated whenever the transport state's properties change. */
    juce::Range<double> getPublishedLoopRange() const noexcept;
    bool isLoopingPublished() const noexcept    { return loopingPublished.load (std::memory_order_acquire); }

    /** Looping on or off (stored in the transport state). */
    juce::CachedValue<bool> looping;

    juce::Range<double> getLoopRange() const noexcept;
    void setLoopRange (juce::Range<double> newRange);
    void setLoopIn (double seconds);
    void setLoopOut (double seconds);

    //==============================================================================
    void ensureContextAllocated (bool alwaysReallocate = false);
    void freePlaybackContext();
    EditPlaybackContext* getCurrentPlaybackContext() const noexcept     { return playbackContext.get(); }

    /** Called when the Edit's tracks, clips or plug-ins change: the playback
        graph is rebuilt unless a ReallocationInhibitor is held, in which case the
        rebuild runs when the last inhibitor goes. */
    void editHasChanged();
    bool isAllowedToReallocate() const noexcept { return numInhibitors.load() == 0; }

    /** While one exists, Edit changes do not rebuild the playback graph. */
    class ReallocationInhibitor
    {
    public:
        explicit ReallocationInhibitor (TransportControl&);
        ~ReallocationInhibitor();

        ReallocationInhibitor (const ReallocationInhibitor&) = delete;
        ReallocationInhibitor& operator= (const ReallocationInhibitor&) = delete;

    private:
        juce::WeakReference<TransportControl> transport;
    };

    //==============================================================================
    struct Listener
    {
        virtual ~Listener() = default;

        virtual void playbackContextChanged() = 0;
        virtual void autoSaveNow() {}
        virtual void setAllLevelMetersActive (bool) {}
        virtual void setVideoPosition (double, bool) {}
        virtual void startVideo() {}
        virtual void stopVideo() {}
        virtual void recordingStarted (double, std::optional<juce::Range<double>>) {}
        virtual void recordingStopped (double, bool) {}
        virtual void recordingAboutToStart (WaveInputDevice&, juce::String) {}
        virtual void recordingAboutToStop (WaveInputDevice&, juce::String) {}
        virtual void recordingFinished (WaveInputDevice&, juce::String, juce::Array<Clip*>) {}
    };

    /** Adding the same listener twice has no further effect. */
    void addListener (Listener*);
    void removeListener (Listener*);

    /** The transport's state as one object, for callers that stop through it. */
    class TransportState
    {
    public:
        explicit TransportState (TransportControl& t) : transport (t) {}
        void play (bool justSendMMCIfEnabled)   { transport.play (justSendMMCIfEnabled); }
        void stop (bool discardRecordings, bool clearDevices, bool canSendMMCStop = true) { transport.stop (discardRecordings, clearDevices, canSendMMCStop); }
        bool isPlaying() const noexcept     { return transport.isPlaying(); }

    private:
        TransportControl& transport;
    };

    TransportState& getTransportState() noexcept    { return transportState; }

private:
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void publishLoopState();
    void setPlaying (bool);
    void notifyPlaybackContextChanged();
    void reallocate();
    void buildPlaybackGraph();

    std::atomic<bool> playing { false }, stopping { false };
    std::atomic<double> position { 0.0 };
    std::atomic<int> numInhibitors { 0 };
    std::atomic<bool> loopingPublished { false };
    std::atomic<double> loopStartPublished { 0.0 }, loopEndPublished { 0.0 };
    bool reallocationPending = false;
    std::unique_ptr<EditPlaybackContext> playbackContext;
    std::vector<Listener*> listeners;
    TransportState transportState { *this };

    JUCE_DECLARE_WEAK_REFERENCEABLE (TransportControl)
};
} // namespace lumora::engine

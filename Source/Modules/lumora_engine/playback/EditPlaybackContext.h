#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>

namespace lumora::engine
{
class Edit;
class TransportControl;

/** The Edit's playback on the audio devices, owned by its transport while
    allocated. It records whether its playback graph has been created and the
    audible time (seconds) with the high-resolution millisecond time at which it
    was stored, under a small spin lock (an atomic flag taken by exchange). */
class EditPlaybackContext
{
public:
    explicit EditPlaybackContext (TransportControl&);
    ~EditPlaybackContext();

    EditPlaybackContext (const EditPlaybackContext&) = delete;
    EditPlaybackContext& operator= (const EditPlaybackContext&) = delete;

    TransportControl& transport;
    Edit& edit;

    /** True once the context has built its playback graph. */
    bool isPlaybackGraphCreated() const noexcept        { return graphCreated.load (std::memory_order_acquire); }

    /** Stores the audible time and its time stamp under the spin lock. Audio thread. */
    void setAudibleTime (double seconds, double timeStampMs) noexcept;

    struct AudibleTime
    {
        double seconds = 0.0;
        double timeStampMs = 0.0;
    };

    /** A consistent copy of the audible time and its time stamp. */
    AudibleTime getAudibleTime() const noexcept;

    /** Renders the next block of the Edit's playback into the device outputs
        (adding) and, while the transport plays, moves its position on by the
        block (wrapping into the loop range while looping). Audio thread; does
        nothing while no playback graph exists. It neither allocates nor reads
        the value tree: the transport publishes its state through atomics. */
    void fillNextAudioBlock (float* const* outputs, int numOutputChannels, int numSamples) noexcept;

    /** Builds the playback graph for this rate and block size (message thread):
        the Edit's clips through createNodeForEdit, the master plug-ins (each
        initialised) and the default wave output device's channels. The new
        graph is swapped in under the device manager's callback lock and the old
        one destroyed after it has been released. */
    void createPlaybackGraph (double sampleRate, int blockSize);

    /** Drops the playback graph (message thread) and deinitialises the master
        plug-ins it used. */
    void releasePlaybackGraph();

    /** The spin lock that guards the audible time. */
    void lockAudibleTime() const noexcept;
    void unlockAudibleTime() const noexcept;

private:
    struct PlaybackGraph;

    void swapGraph (std::unique_ptr<PlaybackGraph>&) noexcept;

    // Declared before the graph so that the graph's readers leave it first.
    juce::TimeSliceThread readAheadThread { "Lumora playback read-ahead" };
    std::unique_ptr<PlaybackGraph> graph;
    std::atomic<bool> graphCreated { false };
    mutable std::atomic<bool> audibleTimeLock { false };
    double audibleTime = 0.0;
    double audibleTimeStamp = 0.0;
};
} // namespace lumora::engine

/*
 * Builds a complete playback graph away from the audio thread, swaps it in, and renders it in the
 * device callback. Each callback is cut into chunks no longer than the prepared block size; for
 * each chunk the transport position sets the play head, the nodes fill a stereo buffer, the master
 * plug-ins process it, and the result is added to the device outputs. The transport is the source
 * of the position, and the play head follows it. The audible time is kept separately, as a pair of
 * values under its own small spin lock.
 */
#include "lumora_engine/playback/EditPlaybackContext.h"

#include "lumora_engine/devices/DeviceManager.h"
#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/edit/Track.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine/graph/NodePlayer.h"
#include "lumora_engine/graph/PlayHead.h"
#include "lumora_engine/playback/CreateNodeParams.h"
#include "lumora_engine/playback/ProcessState.h"
#include "lumora_engine/playback/TransportControl.h"
#include "lumora_engine/plugins/Plugin.h"

#include <cmath>
#include <thread>

namespace lumora::engine
{
/** Everything the audio thread touches, made and destroyed on the message thread. */
struct EditPlaybackContext::PlaybackGraph
{
    PlaybackGraph (Edit& e, double rate, int block)
        : sampleRate (rate), blockSize (block), processState (playHeadState, e.getTempoSequence())
    {
        masterBuffer.setSize (2, blockSize);
        midi.reserve (16);
    }

    const double sampleRate;
    const int blockSize;
    graph::PlayHead playHead;
    graph::PlayHeadState playHeadState { playHead };
    // Built from playHeadState, so it has to be declared after it: members are initialised in
    // declaration order.
    ProcessState processState;
    juce::AudioBuffer<float> masterBuffer;
    graph::MidiMessageArray midi;
    Plugin::Array masterPlugins;
    // -1 marks a side with no device channel, which the output step skips.
    int outputChannels[2] = { -1, -1 };
    int64_t referenceSample = 0;

    // Last, so that the nodes (which refer to the process state) go first.
    std::unique_ptr<graph::SimpleNodePlayer> player;
};

EditPlaybackContext::EditPlaybackContext (TransportControl& t)
    : transport (t), edit (t.edit)
{
    readAheadThread.startThread();
}

EditPlaybackContext::~EditPlaybackContext()
{
    // The graph goes first because its nodes were given the read-ahead thread, which must outlive
    // them.
    releasePlaybackGraph();
    readAheadThread.stopThread (2000);
}

void EditPlaybackContext::lockAudibleTime() const noexcept
{
    // exchange returns the previous value, so the loop ends for the one caller that found the lock
    // free. Holders only copy two numbers, which keeps the wait short.
    while (audibleTimeLock.exchange (true, std::memory_order_acquire))
        std::this_thread::yield();
}

void EditPlaybackContext::unlockAudibleTime() const noexcept
{
    audibleTimeLock.store (false, std::memory_order_release);
}

void EditPlaybackContext::setAudibleTime (double seconds, double timeStampMs) noexcept
{
    lockAudibleTime();
    // Both values change under one lock, so a reader cannot pair the seconds of one update with
    // the time stamp of another.
    audibleTime = seconds;
    audibleTimeStamp = timeStampMs;
    unlockAudibleTime();
}

EditPlaybackContext::AudibleTime EditPlaybackContext::getAudibleTime() const noexcept
{
    lockAudibleTime();
    const AudibleTime result { audibleTime, audibleTimeStamp };
    unlockAudibleTime();
    return result;
}

//==============================================================================
void EditPlaybackContext::swapGraph (std::unique_ptr<PlaybackGraph>& other) noexcept
{
    // The callback lock is the only lock the audio thread shares with us; it is
    // held here just for the pointer swap.
    const juce::ScopedLock sl (edit.engine.getDeviceManager().getAudioCallbackLock());
    std::swap (graph, other);
}

void EditPlaybackContext::createPlaybackGraph (double sampleRate, int blockSize)
{
    // Zero, negative, infinite and NaN rates fall back to 44100, since the rate is later used as a
    // divisor.
    sampleRate = sampleRate > 0.0 && std::isfinite (sampleRate) ? sampleRate : 44100.0;
    blockSize = std::max (1, blockSize);

    auto newGraph = std::make_unique<PlaybackGraph> (edit, sampleRate, blockSize);

    // The nodes are tied to the new graph's own process state, so the graph still playing is not
    // disturbed while this one is built.
    CreateNodeParams params { newGraph->processState };
    params.sampleRate = sampleRate;
    params.blockSize = blockSize;
    params.readAheadThread = &readAheadThread;
    newGraph->player = std::make_unique<graph::SimpleNodePlayer> (createNodeForEdit (edit, params), sampleRate, blockSize);

    // The master plug-ins in list order (the master volume first).
    if (auto* master = edit.getMasterTrack())
    {
        for (auto* plugin : master->pluginList.getPlugins())
        {
            plugin->baseClassInitialise ({ sampleRate, blockSize, transport.getPosition() });
            newGraph->masterPlugins.add (plugin);
        }
    }

    if (auto* out = edit.engine.getDeviceManager().getDefaultWaveOutDevice())
    {
        const auto& channels = out->getDeviceChannels();

        // A device with one channel fills only the first entry, so the right side is not sent
        // anywhere.
        for (size_t i = 0; i < std::min<size_t> (2, channels.size()); ++i)
            newGraph->outputChannels[i] = channels[i];
    }

    swapGraph (newGraph);
    graphCreated.store (true, std::memory_order_release);
    // newGraph now holds the old one: destroyed here, off the audio thread.
}

void EditPlaybackContext::releasePlaybackGraph()
{
    std::unique_ptr<PlaybackGraph> old;
    // Swapping with an empty pointer detaches the graph. From then on the callback finds null and
    // returns, so the plug-ins are deinitialised only once it no longer reaches them through this
    // graph.
    swapGraph (old);
    graphCreated.store (false, std::memory_order_release);

    if (old != nullptr)
        for (auto* plugin : old->masterPlugins)
            plugin->baseClassDeinitialise();
}

// Takes no lock itself: the caller must hold the audio callback lock, or swapGraph could replace
// the graph during rendering.
void EditPlaybackContext::fillNextAudioBlock (float* const* outputs, int numOutputChannels, int numSamples) noexcept
{
    auto* g = graph.get();

    if (g == nullptr || numSamples <= 0)
        return;

    const double rate = g->sampleRate;
    // Read once, so a start or stop during the callback takes effect in the next one and all
    // chunks agree.
    const bool isPlaying = transport.isPlaying();

    if (isPlaying != g->playHead.isPlaying())
    {
        if (isPlaying)
            g->playHead.play();
        else
            g->playHead.stop();
    }

    // With a block size of 512, a callback of 1200 samples is rendered as chunks of 512, 512 and
    // 176.
    for (int done = 0; done < numSamples;)
    {
        const int n = std::min (g->blockSize, numSamples - done);
        const double position = transport.getPosition();
        // Rounded to the nearest sample, because seconds times rate can land just under a whole
        // number and truncation would then slip back by one.
        const auto timelineStart = (int64_t) std::llround (position * rate);
        const juce::Range<int64_t> reference { g->referenceSample, g->referenceSample + n };

        // Has to come before the update, which consumes the pending position and anchors this
        // chunk to it. Chunks that follow on from each other still count as contiguous, because
        // that is judged by comparing positions.
        g->playHead.overridePosition (timelineStart);
        g->playHeadState.update (reference);
        g->processState.update (rate, reference);

        auto& buffer = g->masterBuffer;
        // Refers to the memory of masterBuffer without allocating; n never exceeds the block size
        // it was given.
        juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 2, n);
        // Cleared through the pointers: AudioBuffer::clear() would mark the block
        // as silent, and the master plug-ins skip a block marked so.
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::clear (block.getWritePointer (ch), n);

        // When stopped, the nodes are skipped but the silent block still passes through the master
        // plug-ins.
        if (isPlaying && g->player != nullptr)
        {
            g->midi.clear();
            graph::Node::ProcessContext pc { n, reference, { graph::AudioView (block), g->midi } };
            g->player->process (pc);
        }

        const double startTime = (double) timelineStart / rate;
        // Derived from the rounded sample position so the times match the rendered samples. When
        // stopped, the end equals the start.
        const double endTime = (double) (timelineStart + (isPlaying ? n : 0)) / rate;

        for (auto* plugin : g->masterPlugins)
        {
            if (! plugin->isEnabled())
                continue;

            PluginRenderContext rc;
            rc.destBuffer = &block;
            rc.bufferStartSample = 0;
            rc.bufferNumSamples = n;
            rc.editTime = { startTime, endTime };
            rc.isPlaying = isPlaying;
            rc.isRendering = false;
            plugin->applyToBuffer (rc);
        }

        for (int i = 0; i < 2; ++i)
        {
            const int ch = g->outputChannels[i];

            // Adds instead of assigning, which keeps sound already in the output. Channel numbers
            // outside this callback's range and null channel pointers are skipped.
            if (ch >= 0 && ch < numOutputChannels && outputs[ch] != nullptr)
                juce::FloatVectorOperations::add (outputs[ch] + done, block.getReadPointer (i), n);
        }

        // From 1.0 s at 48000 Hz, a chunk of 512 advances to 48512 / 48000, about 1.01067 s. The
        // next chunk reads the transport afresh, so it starts from whatever position is held
        // there.
        if (isPlaying)
            transport.advancePositionFrom (position, (double) (timelineStart + n) / rate);

        // Advances even when stopped, because the play head expects a reference clock that keeps
        // moving forward.
        g->referenceSample += n;
        done += n;
    }
}
} // namespace lumora::engine

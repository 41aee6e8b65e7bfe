#pragma once

#include "lumora_engine/edit/Clip.h"
#include "lumora_engine/engine/ClipResampler.h"
#include "lumora_engine/graph/Node.h"
#include "lumora_engine/playback/ProcessState.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace lumora::engine
{
/** Plays one wave clip at the process state's timeline position: the clip's
    range on the timeline, its offset into the file and its fades, two output
    channels (a mono file is played on both).

    A read ratio of 1 (speed 1, file rate = playback rate) reads straight
    through. Any other ratio (speed ratio × file rate ÷ playback rate) runs the
    file through one ClipResampler per channel, so pitch follows speed; a jump
    of the play head restarts the resamplers at the new place.

    With a read-ahead thread the file is read through a juce::BufferingAudioReader
    of readAheadSamples over the given reader; the audio thread then waits at
    most readTimeoutMs for read-ahead (0: not at all, the block plays silence
    while reading lags). Without one the reader is read directly (render
    threads, which may touch files). process() neither allocates nor locks
    beyond the buffering reader's own lock. */
class WaveClipNode final : public graph::Node
{
public:
    struct Placement
    {
        double start = 0.0, end = 0.0, offset = 0.0;
        double fadeIn = 0.0, fadeOut = 0.0;
        AudioClipBase::FadeType fadeInType = AudioClipBase::linear, fadeOutType = AudioClipBase::linear;

        /** Source frames read per output frame. */
        double readRatio = 1.0;
    };

    /** The resamplers (one per output channel) are used only when the read
        ratio is not 1; they may then not be null. */
    WaveClipNode (std::unique_ptr<juce::AudioFormatReader> reader, Placement, ProcessState&,
                  juce::TimeSliceThread* readAheadThread, int readAheadSamples, int readTimeoutMs,
                  std::unique_ptr<ClipResampler> left = {}, std::unique_ptr<ClipResampler> right = {});
    ~WaveClipNode() override;

    graph::NodeProperties getNodeProperties() override;
    void prepareToPlay (const graph::PlaybackInitialisationInfo&) override;
    void process (ProcessContext&) override;

    /** The gain of a fade of this type at proportion p (0 .. 1) of its length. */
    static float fadeGain (AudioClipBase::FadeType, double p) noexcept;

private:
    bool readStraight (float* const* channels, int numChannels, int64_t fileStart, int count) noexcept;
    bool readResampled (float* const* channels, int numChannels, int64_t from, int64_t clipStart, double rate, int count) noexcept;
    void applyFades (float* const* channels, int numChannels, int64_t from, int64_t clipStart, double rate, int count) const noexcept;

    std::unique_ptr<juce::AudioFormatReader> reader;
    std::unique_ptr<ClipResampler> resamplers[2];
    juce::AudioBuffer<float> sourceBlock;
    double nextSourcePosition = 0.0;
    int64_t expectedTimelineSample = -1;
    const Placement placement;
    ProcessState& processState;
    const int numFileChannels;
};
} // namespace lumora::engine

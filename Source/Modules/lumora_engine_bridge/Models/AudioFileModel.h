#pragma once

#include "lumora_core/utils/TypedCallbackList.h"
#include "lumora_core/utils/WeakRefDispatchHelper.h"
#include "lumora_engine/engine/AudioFile.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <vector>

namespace lumora::engine
{
class Engine;
}

/** One audio file of the file list: where it is, its format facts, a one-line
    information text, its loudness and average spectrum, and the rendered copy
    once the processed view made one. It never holds the file's samples.

    Reference counted and shared by the list, its views, the waveform viewer,
    the preview session, quick render and background work; posted work holds
    it through a juce::WeakReference. Plain members are written by loadFile
    (on a model no other thread uses yet, or on the message thread, which owns
    published models) and by the results applied on the message thread.

    The destructor may run on any thread: it refuses new background work and
    posts, waits up to 60 s for running loudness jobs and, off the message
    thread, up to 2 s for posted callbacks, then makes every weak reference
    resolve to null. A running job notices the refusal within one analysis
    window and then touches the model only through its weak reference. */
class AudioFileModel : public juce::ReferenceCountedObject,
                       public juce::AsyncUpdater
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<AudioFileModel>;

    explicit AudioFileModel (lumora::engine::Engine& engine);
    ~AudioFileModel() override;

    /** Reads the file's facts; true on success. A missing file, a folder, an
        empty file, no reader, or a channel count outside 1..32 or a rate not
        above 0 give false (normalizedPath is already set after the first two
        checks); an earlier successful load's facts then stay. */
    bool loadFile (const juce::File& fileToLoad);

    /** The full path with backslashes made slashes, in lower case; "" for an empty file. */
    static juce::String normalizePath (const juce::File& f);

    /** The extension of `file` in upper case without its dot; "" without one. */
    juce::String getAudioFormat() const;

    /** "0 B", "512 B", "1.5 KB", "1.0 MB", up to GB (2 TiB is "2048.0 GB"). */
    juce::String getFormattedFileSize() const;

    /** Tells the listeners that the model changed (asynchronously on the message
        thread, several changes giving one report; at once on this thread when
        there is no message loop at all); nothing while the model is destroyed
        or its file list shuts down. */
    void safelySendChangeMessage();

    void handleAsyncUpdate() override;

    //==============================================================================
    // The loudness cache on disk (see lumora_core/utils/LoudnessDiskCache.h).
    static juce::File getMetadataPath (const juce::File& source);
    static void saveCachedLoudnessData (const juce::File& source, float peak, float rms, float lufs);
    static bool loadCachedLoudnessData (const juce::File& source, float& peak, float& rms, float& lufs);

    /** Starts one background measurement of the file (first 30 s: peak, RMS,
        integrated loudness; then the whole file's average spectrum) on the
        engine's job pool and returns at once. The figures are written to the
        disk cache and applied on the message thread. */
    void startAsyncLoudnessAnalysis();

    /** Posts callback (AudioFileModel*) to the message thread; it runs only
        while the model exists and is not being destroyed. False when refused. */
    template <typename F>
    bool postWeakRefAsync (F&& callback)
    {
        if (quiesceState == nullptr)
            return false;
        return lumora::threading::WeakRefDispatchHelper::postWeakRefAsync (this, quiesceState, std::forward<F> (callback));
    }

    /** Loudness jobs that exist in the process. */
    static std::atomic<int> s_activeAsyncAnalysisJobs;

    //==============================================================================
    TypedCallbackList<> changeCallbacks;
    lumora::engine::Engine& engine;
    juce::File file;
    juce::String normalizedPath;
    juce::AudioBuffer<float> waveformBuffer;
    int numChannels = 0;
    double sampleRate = 0.0;
    double lengthInSeconds = 0.0;
    int bitsPerSample = 0;
    juce::int64 lastModifiedTime = 0;
    juce::int64 fileSize = 0;
    float rmsLevel = 0.0f;
    float peakLevel = 0.0f;
    float lufsLevel = -70.0f;
    juce::String infoString;
    bool waveformBufferPrepared = false;
    lumora::engine::AudioFile audioFile;
    juce::File processedFile;
    bool hasProcessedFile = false;
    std::vector<float> averageSpectrum;
    std::atomic<bool> isBeingDestroyed { false };
    std::shared_ptr<lumora::threading::WeakRefDispatchHelper::QuiesceState> quiesceState;
    std::atomic<bool> collectionShuttingDown { false };

    /** The information line "Mono | 44.1 kHz | 3:07" for these facts. */
    static juce::String makeInfoString (int channels, double rate, double seconds);

    /** The figures one loudness job hands back. */
    struct AnalysisResult
    {
        float rmsLevel = 0.0f;
        float peakLevel = 0.0f;
        float lufsLevel = -70.0f;
        std::vector<float> averageSpectrum;
    };

    /** The work of one job: measures the file, writes the cache and posts the
        result through the weak reference. `shouldCancel` covers the job's stop
        request, the application's shutdown and the model's quiescing; while it
        measures, the model (alive because the job counts as its worker) is
        also asked whether it is being destroyed. */
    static void performStreamingLoudnessAnalysisForFile (const juce::File& source,
                                                         const juce::WeakReference<AudioFileModel>& model,
                                                         const std::function<bool()>& shouldCancel);

private:
    juce::WeakReference<AudioFileModel>::Master masterReference;
    friend class juce::WeakReference<AudioFileModel>;

    JUCE_DECLARE_NON_COPYABLE (AudioFileModel)
};

/*
 * Holds one audio file's properties, its loudness figures and an averaged spectrum, and measures
 * the last two on the engine's job pool. Loading fills in the properties and any cached figures
 * and reports a change. Starting an analysis queues a job that streams the beginning of the file
 * through a loudness meter, caches the figures, then analyses the spectrum and posts everything
 * back to the model. The shared quiesce state, which can outlive the model, ties these together:
 * its counters tell the destructor what is still running, and its flag tells running work to stop.
 * Work that reaches the model again after measuring must read that flag first and then go through
 * the weak reference.
 */
#include "lumora_engine_bridge/Models/AudioFileModel.h"

#include "lumora_core/dsp/LoudnessMeter.h"
#include "lumora_core/utils/AppShutdownFlag.h"
#include "lumora_core/utils/FileModificationTime.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LoudnessDiskCache.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_engine/engine/BackgroundJobManager.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine_bridge/Models/FrequencyAnalyzer.h"

#include <cmath>

using lumora::threading::WeakRefDispatchHelper;

// Raised just before a job is created and lowered in the job's destructor, so it also counts jobs
// still queued and finished ones the pool has not deleted yet.
std::atomic<int> AudioFileModel::s_activeAsyncAnalysisJobs { 0 };

namespace
{
constexpr int kLoudnessBlockSamples = 512;
constexpr int kLoudnessRequestsPerSecond = 10;
// Upper limit on how much of a file the loudness pass reads; the spectrum pass is not bound by it.
constexpr double kMeasuredSeconds = 30.0;
constexpr juce::int64 kShortestMeasuredSamples = 1000;
// Stands in when there is no usable integrated loudness: for files too short to measure, and for
// meter results of -300 or lower.
constexpr float kSilentLufs = -70.0f;
constexpr int kSpectrumOrder = 11;
constexpr double kSpectrumSeconds = 0.025;
// Both waits bound the model's destructor. The worker wait is the longer one because a running
// measurement uses the model through a plain pointer.
constexpr auto kWorkerWait = std::chrono::milliseconds (60000);
constexpr auto kCallbackWait = std::chrono::milliseconds (2000);

bool appShuttingDown() noexcept
{
    return lumora::g_appShuttingDown.load (std::memory_order_acquire);
}

/** One measurement of one file on the engine's job pool. Holds the model only
    weakly; its two guards count it as a worker and as an in-flight callback of
    the model, so the model's destructor waits for its run. */
class LoudnessAnalysisJob : public lumora::engine::ThreadPoolJobWithProgress
{
public:
    // Both counters of the quiesce state must already have been raised for this job;
    // startAsyncLoudnessAnalysis does so before it creates one.
    LoudnessAnalysisJob (juce::WeakReference<AudioFileModel> m, juce::File f,
                         std::shared_ptr<WeakRefDispatchHelper::QuiesceState> state)
        : ThreadPoolJobWithProgress ("LoudnessAnalysis"),
          model (std::move (m)), file (std::move (f)), quiesce (state),
          inFlightGuard (state), workerGuard (state)
    {
    }

    ~LoudnessAnalysisJob() override
    {
        AudioFileModel::s_activeAsyncAnalysisJobs.fetch_sub (1, std::memory_order_acq_rel);
    }

    // Reports itself finished even when the run stopped early, so a cancelled measurement is not
    // run again by the pool.
    JobStatus runJob() override
    {
        run();
        progress.store (1.0f, std::memory_order_release);
        // The run is over: a destructor waiting for this worker may go on now,
        // before the pool gets round to deleting the job.
        workerGuard.release();
        return jobHasFinished;
    }

    float getCurrentTaskProgress() override { return progress.load (std::memory_order_acquire); }
    bool canCancel() const override { return true; }

private:
    void run()
    {
        // A job may have waited in the queue for a long time, so the stop conditions are read
        // before the file is opened.
        if (shouldExit() || appShuttingDown())
            return;

        {
            auto* m = model.get();
            if (m == nullptr || m->collectionShuttingDown.load (std::memory_order_acquire))
                return;
        }

        // The model's quiescing flag is part of the check, so a model that goes
        // away while its whole file's spectrum is analysed stops the job within
        // one analysis window instead of holding its destructor.
        const auto state = quiesce;
        // Captures the shared state rather than the model, so the check stays valid during the
        // spectrum pass, when the model may already be gone.
        const std::function<bool()> cancelCheck = [this, state]
        {
            return shouldExit() || appShuttingDown() || state->isBeingDestroyed.load (std::memory_order_acquire);
        };

        AudioFileModel::performStreamingLoudnessAnalysisForFile (file, model, cancelCheck);
    }

    juce::WeakReference<AudioFileModel> model;
    const juce::File file;
    std::atomic<float> progress { 0.0f };
    std::shared_ptr<WeakRefDispatchHelper::QuiesceState> quiesce;
    // Members are destroyed in reverse order, so the guards go before the quiesce pointer and the
    // weak reference above them.
    WeakRefDispatchHelper::SharedCounterGuard inFlightGuard;
    WeakRefDispatchHelper::SharedWorkerGuard workerGuard;
};

// Averages bin by bin, with the first window setting the number of bins: windows {2, 4} and {4, 8}
// give {3, 6}. No windows, as after an early stop, gives an empty spectrum instead of a division
// by zero.
std::vector<float> averageOf (const std::vector<FrequencyAnalyzer::FrequencyData>& windows)
{
    if (windows.empty())
        return {};

    std::vector<float> average (windows.front().frequencyBins.size(), 0.0f);
    for (const auto& w : windows)
    {
        const auto n = std::min (average.size(), w.frequencyBins.size());
        for (size_t k = 0; k < n; ++k)
            average[k] += w.frequencyBins[k];
    }

    const auto scale = 1.0f / static_cast<float> (windows.size());
    for (auto& v : average)
        v *= scale;
    return average;
}
} // namespace

//==============================================================================
AudioFileModel::AudioFileModel (lumora::engine::Engine& e)
    : engine (e),
      audioFile (e),
      quiesceState (std::make_shared<WeakRefDispatchHelper::QuiesceState>())
{
    // The weak-reference master is made now, on the creating thread: JUCE makes
    // it lazily and without synchronisation, and jobs take references from
    // other threads.
    static_cast<void> (masterReference.getSharedPointer (this));
}

// The order matters: raise the flags so that no new work starts, wait for the workers, then for
// posted callbacks, drop the pending update, and only then clear the weak references that the
// waited-for work may still be using.
AudioFileModel::~AudioFileModel()
{
    // Sequentially consistent to pair with startAsyncLoudnessAnalysis, which raises its counters
    // before reading this flag. Either that call sees the flag and backs out, or the waits below
    // see its counters.
    quiesceState->isBeingDestroyed.store (true, std::memory_order_seq_cst);
    isBeingDestroyed.store (true, std::memory_order_release);

    WeakRefDispatchHelper::cvWaitUntilWorkersZero (quiesceState, kWorkerWait);

    // Callbacks posted to the message thread can only run after this returns
    // when this is that thread; they will find the model gone.
    if (! WeakRefDispatchHelper::isCurrentThreadAsyncDispatchTarget())
        WeakRefDispatchHelper::cvWaitUntilZero (quiesceState, kCallbackWait);

    cancelPendingUpdate();

    {
        // With the message thread held, the references cannot be cleared halfway through a
        // callback that has just found the model alive.
        const lumora::message_loop::ScopedMessageThreadLock lock (lumora::message_loop::Interruptibility::Interruptible);
        masterReference.clear();
    }
}

//==============================================================================
juce::String AudioFileModel::normalizePath (const juce::File& f)
{
    // "C:\Music\Take.WAV" becomes "c:/music/take.wav".
    return f.getFullPathName().replaceCharacter ('\\', '/').toLowerCase();
}

// Derived from the file name, not the contents: "take.wav" gives "WAV". Empty until a load has
// succeeded.
juce::String AudioFileModel::getAudioFormat() const
{
    if (file.getFullPathName().isEmpty())
        return {};
    return file.getFileExtension().trimCharactersAtStart (".").toUpperCase();
}

juce::String AudioFileModel::getFormattedFileSize() const
{
    if (fileSize <= 0)
        return "0 B";
    if (fileSize < 1024)
        return juce::String (fileSize) + " B";

    static const char* const units[] = { "KB", "MB", "GB" };
    double value = static_cast<double> (fileSize) / 1024.0;
    int unit = 0;
    // Stops at GB, so larger sizes just grow in that unit: 1536 bytes read "1.5 KB" and 2 TB reads
    // "2048.0 GB".
    while (value >= 1024.0 && unit < 2)
    {
        value /= 1024.0;
        ++unit;
    }

    return juce::String (value, 1) + " " + units[unit];
}

juce::String AudioFileModel::makeInfoString (int channels, double rate, double seconds)
{
    // Fractions of a second are dropped, a non-finite length counts as 0 and the result is capped
    // at one day. 125.9 s at 44100 Hz with two channels gives "Stereo | 44.1 kHz | 2:05".
    const auto whole = static_cast<juce::int64> (juce::jlimit (0.0, 86400.0, std::trunc (std::isfinite (seconds) ? seconds : 0.0)));
    return juce::String (channels == 1 ? "Mono" : "Stereo")
         + " | " + juce::String (rate / 1000.0, 1) + " kHz"
         + " | " + juce::String (whole / 60) + ":" + juce::String (whole % 60).paddedLeft ('0', 2);
}

// Returns false for a missing, empty or unreadable file. The format fields are assigned only once
// the reader has passed its checks, so a failed load never leaves them half changed.
bool AudioFileModel::loadFile (const juce::File& fileToLoad)
{
    if (! fileToLoad.exists() || fileToLoad.isDirectory())
        return false;

    normalizedPath = normalizePath (fileToLoad);

    if (fileToLoad.getSize() <= 0)
        return false;

    auto reader = lumora::LumoraFormatManager::createReaderFor (fileToLoad);
    if (reader == nullptr)
        return false;

    const auto channels = static_cast<int> (reader->numChannels);
    // Written as a negated comparison so that a NaN rate is refused too; the rate is a divisor
    // below.
    if (channels < 1 || channels > 32 || ! (reader->sampleRate > 0.0))
        return false;

    file = fileToLoad;
    numChannels = channels;
    sampleRate = reader->sampleRate;
    bitsPerSample = static_cast<int> (reader->bitsPerSample);
    lengthInSeconds = static_cast<double> (reader->lengthInSamples) / sampleRate;
    audioFile = lumora::engine::AudioFile (engine, file);

    if (waveformBuffer.getNumChannels() > 0 || waveformBuffer.getNumSamples() > 0)
        waveformBuffer.setSize (0, 0);
    waveformBufferPrepared = true;

    try
    {
        infoString = makeInfoString (numChannels, sampleRate, lengthInSeconds);
    }
    catch (...)
    {
        infoString = "Unknown format";
    }

    // The result is ignored because a file without cached figures is still a successful load.
    static_cast<void> (loadCachedLoudnessData (file, peakLevel, rmsLevel, lufsLevel));
    safelySendChangeMessage();

    lastModifiedTime = lumora::files::getModificationTimeMs (file);
    fileSize = std::max<juce::int64> (0, file.getSize());
    return true;
}

// Normally coalesced: several calls before the update is delivered lead to one round of callbacks.
// With neither a message manager nor a running headless worker nothing would deliver it, so the
// callbacks run at once on the calling thread.
void AudioFileModel::safelySendChangeMessage()
{
    if (isBeingDestroyed.load (std::memory_order_acquire) || collectionShuttingDown.load (std::memory_order_acquire))
        return;

    const auto headless = lumora::threading::HeadlessMessageThread::getActive();
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr && ! headless.isWorkerRunning())
    {
        changeCallbacks.call();
        return;
    }

    triggerAsyncUpdate();
}

void AudioFileModel::handleAsyncUpdate()
{
    // Read again because shutdown may have begun between the trigger and the delivery.
    if (isBeingDestroyed.load (std::memory_order_acquire) || collectionShuttingDown.load (std::memory_order_acquire))
        return;

    changeCallbacks.call();
}

//==============================================================================
juce::File AudioFileModel::getMetadataPath (const juce::File& source)
{
    return lumora::loudness_cache::getMetadataPath (source);
}

void AudioFileModel::saveCachedLoudnessData (const juce::File& source, float peak, float rms, float lufs)
{
    lumora::loudness_cache::saveCachedLoudnessData (source, peak, rms, lufs);
}

bool AudioFileModel::loadCachedLoudnessData (const juce::File& source, float& peak, float& rms, float& lufs)
{
    return lumora::loudness_cache::loadCachedLoudnessData (source, peak, rms, lufs);
}

void AudioFileModel::startAsyncLoudnessAnalysis()
{
    if (isBeingDestroyed.load (std::memory_order_acquire) || collectionShuttingDown.load (std::memory_order_acquire)
        || ! file.existsAsFile())
        return;

    // The job gets its own copy, so a later load into this model does not change which file it
    // measures.
    const auto source = file;
    if (collectionShuttingDown.load (std::memory_order_acquire))
        return;

    // Counted before the flag is read, as posts are: a destructor that set the
    // flag and then sees zero workers can rely on no job slipping in.
    auto state = quiesceState;
    state->pendingCallbacks.fetch_add (1, std::memory_order_seq_cst);
    state->pendingDetachedWorkers.fetch_add (1, std::memory_order_seq_cst);
    if (state->isBeingDestroyed.load (std::memory_order_seq_cst))
    {
        // Undoes both counts and wakes the waiters, since a destructor may already be blocked on
        // them.
        state->pendingCallbacks.fetch_sub (1, std::memory_order_acq_rel);
        state->pendingDetachedWorkers.fetch_sub (1, std::memory_order_acq_rel);
        state->notifyWaiters();
        return;
    }

    s_activeAsyncAnalysisJobs.fetch_add (1, std::memory_order_acq_rel);
    auto* job = new LoudnessAnalysisJob (juce::WeakReference<AudioFileModel> (this), source, state);
    // The pool owns the job from here on and deletes it, so the pointer must not be used after
    // this call.
    engine.getBackgroundJobManager().addJob (job, true);
}

void AudioFileModel::performStreamingLoudnessAnalysisForFile (const juce::File& source,
                                                              const juce::WeakReference<AudioFileModel>& model,
                                                              const std::function<bool()>& shouldCancel)
{
    // During the measurement the model is alive: the job counts as its worker
    // and its destructor waits for workers before it releases anything.
    auto* measuredFor = model.get();
    if (measuredFor == nullptr || measuredFor->isBeingDestroyed.load (std::memory_order_acquire)
        || ! source.existsAsFile())
        return;

    auto reader = lumora::LumoraFormatManager::createReaderFor (source);
    if (reader == nullptr)
        return;

    const auto channels = static_cast<int> (reader->numChannels);
    lumora::LoudnessMeter meter;
    meter.prepareToPlay (reader->sampleRate, channels, kLoudnessBlockSamples, kLoudnessRequestsPerSecond);
    juce::AudioBuffer<float> block (channels, kLoudnessBlockSamples);

    // At 44100 Hz the limit is 1,323,000 samples, read as 2583 full blocks and a last one of 504.
    // A shorter file is measured to its end.
    const auto measured = std::min (static_cast<juce::int64> (std::trunc (reader->sampleRate * kMeasuredSeconds)),
                                    reader->lengthInSamples);
    if (measured < kShortestMeasuredSamples)
    {
        // Caching the silent figures gives later loads a result for this file; nothing is posted
        // to the model on this path.
        saveCachedLoudnessData (source, 0.0f, 0.0f, kSilentLufs);
        return;
    }

    float peak = 0.0f;
    double sumOfSquares = 0.0;
    juce::int64 count = 0;

    for (juce::int64 position = 0; position < measured;)
    {
        // Checked once per block, so a stop request waits for 512 samples at most. Nothing is
        // cached then, because partial figures would pass for the file's real ones.
        if (measuredFor->isBeingDestroyed.load (std::memory_order_acquire) || shouldCancel())
            return;

        const auto n = static_cast<int> (std::min<juce::int64> (measured - position, kLoudnessBlockSamples));
        // A failed read ends the loop but not the analysis: the figures come from the blocks read
        // so far.
        if (! reader->read (&block, 0, n, position, true, true))
            break;

        if (n == kLoudnessBlockSamples)
        {
            meter.processBlock (block);
        }
        else
        {
            // The meter processes a whole buffer, and beyond n the block still holds samples of
            // the previous read, so the remainder goes into a buffer of its exact size.
            juce::AudioBuffer<float> last (channels, n);
            if (block.hasBeenCleared())
                last.clear();
            else
                for (int ch = 0; ch < channels; ++ch)
                    last.copyFrom (ch, 0, block, ch, 0, n);
            meter.processBlock (last);
        }

        for (int ch = 0; ch < channels; ++ch)
        {
            const float* data = block.getReadPointer (ch);
            for (int i = 0; i < n; ++i)
            {
                peak = std::max (peak, std::abs (data[i]));
                // Summed in double because millions of small squares would lose precision in a
                // float.
                sumOfSquares += static_cast<double> (data[i]) * data[i];
            }
        }

        // Counts samples of all channels, making the RMS one figure over the pooled channels: a
        // constant 0.5 on the left and silence on the right give sqrt(0.125), about 0.354.
        count += static_cast<juce::int64> (channels) * n;
        position += n;
    }

    AnalysisResult result;
    result.peakLevel = peak;
    result.rmsLevel = count > 0 ? static_cast<float> (std::sqrt (sumOfSquares / static_cast<double> (count))) : 0.0f;
    const auto integrated = meter.getIntegratedLoudness();
    // A NaN also fails this comparison and becomes the silent value.
    result.lufsLevel = integrated > -300.0f ? integrated : kSilentLufs;

    // Stored before the spectrum pass, so the figures are kept even if the model goes away or the
    // application shuts down meanwhile.
    saveCachedLoudnessData (source, result.peakLevel, result.rmsLevel, result.lufsLevel);

    // From here on the model is reached only through its weak reference, and
    // only after its quiescing flag was read: a model whose destructor gave up
    // waiting for this job must not be touched. A stop request during the
    // spectrum still posts the measured figures, with an empty spectrum.
    const auto state = measuredFor->quiesceState;
    measuredFor = nullptr;
    if (state->isBeingDestroyed.load (std::memory_order_acquire) || appShuttingDown())
        return;

    FrequencyAnalyzer analyzer (kSpectrumOrder, 1 << kSpectrumOrder);
    result.averageSpectrum = averageOf (analyzer.analyzeFile (source, kSpectrumSeconds, shouldCancel, 1, reader.get()));

    if (appShuttingDown() || state->isBeingDestroyed.load (std::memory_order_acquire))
        return;

    auto* target = model.get();
    if (target == nullptr)
        return;

    // The result travels inside the callback, so the worker never writes to the model's fields
    // itself. The flags are read again on delivery, and all four fields are set before listeners
    // are called, so they see figures from one measurement.
    static_cast<void> (target->postWeakRefAsync ([result = std::move (result)] (AudioFileModel* m)
    {
        if (m->quiesceState->isBeingDestroyed.load (std::memory_order_acquire)
            || m->isBeingDestroyed.load (std::memory_order_acquire)
            || m->collectionShuttingDown.load (std::memory_order_acquire))
            return;

        m->rmsLevel = result.rmsLevel;
        m->peakLevel = result.peakLevel;
        m->lufsLevel = result.lufsLevel;
        m->averageSpectrum = result.averageSpectrum;

        if (! m->collectionShuttingDown.load (std::memory_order_acquire))
            m->changeCallbacks.call();
    }));
}

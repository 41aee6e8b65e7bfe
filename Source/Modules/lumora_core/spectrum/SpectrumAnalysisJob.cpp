/*
 * Runs one file through a private matcher on a pool thread and hands the finished record to the
 * manager's complete on the message thread. The manager is held as a raw pointer, so the posted
 * call first asks the shared guard whether it may still be used. A cancelled job posts nothing.
 */
#include "lumora_core/spectrum/SpectrumAnalysisJob.h"

#include "lumora_core/dsp/EQMatcher.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

SpectrumAnalysisJob::SpectrumAnalysisJob (SpectrumCacheManager& m, std::shared_ptr<SpectrumCacheManager::DispatchGuard> g,
                                          const juce::File& f, const SpectrumCacheManager::AnalysisParams& p, juce::int64 key)
    : juce::ThreadPoolJob ("SpectrumAnalysis"), manager (&m), guard (std::move (g)), file (f), params (p), cacheKey (key)
{
}

SpectrumCacheManager::SpectrumData SpectrumAnalysisJob::analyse (const juce::File& file, const SpectrumCacheManager::AnalysisParams& params,
                                                                 juce::int64 cacheKey)
{
    SpectrumCacheManager::SpectrumData record;
    record.cacheKey = cacheKey;
    record.filePath = file.getFullPathName();
    // Size and time are taken before the audio is read. If the file changes during the analysis,
    // the record keeps the old values and a later lookup will not match it.
    const bool examinable = file.existsAsFile();
    record.fileSize = examinable ? file.getSize() : 0;
    record.lastModified = examinable ? SpectrumCacheManager::modificationTimeMs (file) : 0;
    record.analysisTime = juce::Time::currentTimeMillis();
    // The requested rate stands only when loading fails; a successful load replaces it with the
    // rate the matcher reports.
    record.sampleRate = params.sampleRate;
    record.fftSize = params.fftSize;
    record.analyzerVersion = params.analyzerVersion;
    record.noiseFloorDB = params.noiseFloorDB;
    record.silenceThresholdDB = params.silenceThresholdDB;

    // A matcher of the job's own: jobs running side by side share nothing.
    LumoraAudio::EQMatcher matcher;
    matcher.prepare (params.sampleRate, 512, 1, juce::AudioChannelSet());
    matcher.setNoiseFloor (params.noiseFloorDB);
    matcher.setSilenceThreshold (params.silenceThresholdDB);

    if (matcher.loadReference (file))
    {
        auto spectrum = matcher.getReferenceSpectrum();
        record.sampleRate = matcher.getAnalysisSampleRate();

        if (! spectrum.empty())
            record.spectrum = std::make_shared<const std::vector<float>> (std::move (spectrum));
    }

    return record;
}

juce::ThreadPoolJob::JobStatus SpectrumAnalysisJob::runJob()
{
    if (shouldExit())
        return jobHasFinished;

    auto record = analyse (file, params, cacheKey);

    // Asked again because the analysis is the long step and the pool may have been told to stop
    // meanwhile.
    if (shouldExit())
        return jobHasFinished;

    // Worked out before the record is moved into the lambda, which leaves its spectrum pointer
    // null here.
    const bool success = record.spectrum != nullptr && ! record.spectrum->empty();
    MessageThreadInvoker::invokeAsync ([target = manager, g = guard, key = cacheKey, success, r = std::move (record)]
                                       {
                                           // The lambda's own reference keeps the guard alive
                                           // after the manager is gone. The check protects the
                                           // call only if shutdown also runs on the message
                                           // thread, where the two cannot overlap.
                                           if (g->alive.load (std::memory_order_acquire))
                                               target->complete (key, success, r);
                                       });
    return jobHasFinished;
}

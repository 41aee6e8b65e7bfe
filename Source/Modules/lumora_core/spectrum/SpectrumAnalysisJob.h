#pragma once

#include "lumora_core/spectrum/SpectrumCacheManager.h"

/** Analyses one file for the spectrum cache on a pool thread with a matcher of
    its own, then posts the result to the message thread. The guard is the only
    thing it shares with the manager: a completion after shutdown touches
    nothing else. */
class SpectrumAnalysisJob : public juce::ThreadPoolJob
{
public:
    SpectrumAnalysisJob (SpectrumCacheManager& manager, std::shared_ptr<SpectrumCacheManager::DispatchGuard> guard,
                         const juce::File& file, const SpectrumCacheManager::AnalysisParams& params, juce::int64 cacheKey);

    JobStatus runJob() override;

    /** The analysis alone: the record for the file as it is now, its spectrum
        null when the file could not be analysed. */
    static SpectrumCacheManager::SpectrumData analyse (const juce::File& file, const SpectrumCacheManager::AnalysisParams& params,
                                                       juce::int64 cacheKey);

private:
    SpectrumCacheManager* manager;
    std::shared_ptr<SpectrumCacheManager::DispatchGuard> guard;
    juce::File file;
    SpectrumCacheManager::AnalysisParams params;
    juce::int64 cacheKey;
};

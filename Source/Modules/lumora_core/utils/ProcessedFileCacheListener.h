#pragma once

#include <juce_core/juce_core.h>

namespace lumora::engine
{
class AudioFile;
} // namespace lumora::engine

/** Receives the progress of renders made for the processed-file cache. The cache
    exposes it as TracktionProcessedFileCache::Listener; the headless batch run
    also calls a listener directly.

    Every operation has a default; the detailed forms forward to the plain ones. */
class ProcessedFileCacheListener
{
public:
    using AudioFile = lumora::engine::AudioFile;

    virtual ~ProcessedFileCacheListener() = default;

    virtual void processingStarted (const AudioFile& source) {}

    /** progress runs from 0 to 1. */
    virtual void processingProgress (const AudioFile& source, float progress) {}

    virtual void processingProgressDetailed (const AudioFile& source, const juce::File& output, float progress)
    {
        processingProgress (source, progress);
    }

    virtual void processingCompleted (const AudioFile& source, const AudioFile& processed) {}

    virtual void processingFailed (const AudioFile& source, const juce::String& error) {}

    virtual void processingFailedForOutput (const AudioFile& source, unsigned int outputNodeId,
                                            const juce::String& error)
    {
        processingFailed (source, error);
    }
};

#include "lumora_engine/engine/AudioFile.h"

#include "lumora_engine/engine/Engine.h"

namespace lumora::engine
{
int64_t AudioFile::hashPath (const juce::String& fullPath) noexcept
{
    return (int64_t) fullPath.hashCode64();
}

AudioFile::AudioFile (Engine& e)
    : engine (&e)
{
}

AudioFile::AudioFile (Engine& e, const juce::File& f)
    : engine (&e), file (f), hash (hashPath (f.getFullPathName()))
{
}

AudioFileInfo AudioFile::getInfo() const
{
    if (isNull())
        return {};

    return engine->getAudioFileManager().getInfo (*this);
}

bool AudioFile::isValid() const             { return ! isNull() && file.existsAsFile() && getInfo().wasParsedOk; }
double AudioFile::getSampleRate() const     { return getInfo().sampleRate; }
double AudioFile::getLength() const         { return getInfo().getLengthInSeconds(); }
int64_t AudioFile::getLengthInSamples() const { return getInfo().lengthInSamples; }
int AudioFile::getNumChannels() const       { return getInfo().numChannels; }
int AudioFile::getBitsPerSample() const     { return getInfo().bitsPerSample; }

//==============================================================================
AudioFileManager::AudioFileManager (Engine& e)
    : engine (e)
{
}

AudioFileManager::~AudioFileManager() = default;

AudioFileInfo AudioFileManager::readInfo (Engine& e, const juce::File& file)
{
    AudioFileInfo info;
    info.fileModificationTime = file.getLastModificationTime();
    info.fileSize = file.getSize();

    if (! file.existsAsFile())
        return info;

    if (auto reader = e.createReaderFor (file))
    {
        info.wasParsedOk = reader->sampleRate > 0.0 && reader->numChannels > 0;
        info.sampleRate = reader->sampleRate;
        info.lengthInSamples = reader->lengthInSamples;
        info.numChannels = (int) reader->numChannels;
        info.bitsPerSample = (int) reader->bitsPerSample;
        info.isFloatingPoint = reader->usesFloatingPointData;
        info.formatName = reader->getFormatName();
        info.metadata = reader->metadataValues;
    }

    return info;
}

AudioFileInfo AudioFileManager::getInfo (const AudioFile& audioFile)
{
    if (audioFile.isNull())
        return {};

    {
        const std::lock_guard<std::mutex> sl (lock);
        auto it = known.find (audioFile.getHash());

        if (it != known.end())
            return it->second;
    }

    // Read outside the lock: the header read may be slow and the reader factory
    // has its own serialisation.
    auto info = readInfo (engine, audioFile.getFile());

    const std::lock_guard<std::mutex> sl (lock);
    return known.emplace (audioFile.getHash(), info).first->second;
}

bool AudioFileManager::checkFileForChanges (const AudioFile& audioFile)
{
    if (audioFile.isNull())
        return false;

    const auto& file = audioFile.getFile();
    const auto modTime = file.getLastModificationTime();
    const auto size = file.getSize();

    const std::lock_guard<std::mutex> sl (lock);
    auto it = known.find (audioFile.getHash());

    if (it == known.end())
        return false;

    if (it->second.fileModificationTime == modTime && it->second.fileSize == size)
        return false;

    known.erase (it);
    return true;
}

void AudioFileManager::releaseFile (const AudioFile& audioFile)
{
    const std::lock_guard<std::mutex> sl (lock);
    known.erase (audioFile.getHash());
}

void AudioFileManager::releaseAllFiles()
{
    const std::lock_guard<std::mutex> sl (lock);
    known.clear();
}

std::unique_ptr<juce::AudioFormatReader> AudioFileManager::createReader (const AudioFile& audioFile)
{
    if (audioFile.isNull())
        return {};

    return engine.createReaderFor (audioFile.getFile());
}
} // namespace lumora::engine

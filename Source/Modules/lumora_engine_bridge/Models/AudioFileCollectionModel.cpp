#include "lumora_engine_bridge/Models/AudioFileCollectionModel.h"

AudioFileCollectionModel::AudioFileCollectionModel (lumora::engine::Engine& e, lumora::ISettingsStore* store)
    : engine (e), settingsStore (store)
{
}

bool AudioFileCollectionModel::addFile (const juce::File& file)
{
    const std::lock_guard guard (lock);
    if (files.contains (file))
        return false;
    files.add (file);
    return true;
}

bool AudioFileCollectionModel::removeFile (const juce::File& file)
{
    const std::lock_guard guard (lock);
    const int index = files.indexOf (file);
    if (index < 0)
        return false;
    files.remove (index);
    return true;
}

juce::Array<juce::File> AudioFileCollectionModel::getFiles() const
{
    const std::lock_guard guard (lock);
    return files;
}

int AudioFileCollectionModel::size() const
{
    const std::lock_guard guard (lock);
    return files.size();
}

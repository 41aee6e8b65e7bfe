#pragma once

#include <juce_core/juce_core.h>

#include <mutex>

namespace lumora
{
class ISettingsStore;
namespace engine
{
class Engine;
}
} // namespace lumora

/** The audio files the user has gathered for preview and processing. This form
    holds the list only; the library views and their persistence build on it. */
class AudioFileCollectionModel
{
public:
    AudioFileCollectionModel (lumora::engine::Engine& engine, lumora::ISettingsStore* settingsStore);

    /** Adds the file unless it is already in the collection; false then. */
    bool addFile (const juce::File& file);
    bool removeFile (const juce::File& file);
    juce::Array<juce::File> getFiles() const;
    int size() const;

    lumora::engine::Engine& getEngine() const noexcept { return engine; }
    lumora::ISettingsStore* getSettingsStore() const noexcept { return settingsStore; }

private:
    lumora::engine::Engine& engine;
    lumora::ISettingsStore* settingsStore;
    mutable std::mutex lock;
    juce::Array<juce::File> files;
};

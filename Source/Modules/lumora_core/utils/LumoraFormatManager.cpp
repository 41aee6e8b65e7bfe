#include "lumora_core/utils/LumoraFormatManager.h"

#include <mutex>

namespace lumora
{
namespace
{
std::mutex& readerOpenMutex()
{
    static std::mutex mutex;
    return mutex;
}

void countReader (const juce::AudioFormatReader* reader) noexcept
{
    if (reader == nullptr)
        return;

    if (auto* counter = LumoraFormatManager::s_readerOpenCounter.load (std::memory_order_acquire))
        counter->fetch_add (1, std::memory_order_relaxed);
}
} // namespace

std::atomic<std::atomic<int>*> LumoraFormatManager::s_readerOpenCounter { nullptr };

LumoraFormatManager::LumoraFormatManager()
{
    registerFormat (new juce::WavAudioFormat(), true);
    registerFormat (new juce::AiffAudioFormat(), false);
#if JUCE_USE_FLAC
    registerFormat (new juce::FlacAudioFormat(), false);
#endif
#if JUCE_USE_OGGVORBIS
    registerFormat (new juce::OggVorbisAudioFormat(), false);
#endif
#if JUCE_MAC || JUCE_IOS
    registerFormat (new juce::CoreAudioFormat(), false);
#endif
}

juce::AudioFormatManager& LumoraFormatManager::shared()
{
    static LumoraFormatManager instance;
    return instance;
}

std::unique_ptr<juce::AudioFormatReader> LumoraFormatManager::createReaderFor (const juce::File& file)
{
    auto& manager = shared();
    const std::lock_guard<std::mutex> lock (readerOpenMutex());
    std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));
    countReader (reader.get());
    return reader;
}

std::unique_ptr<juce::AudioFormatReader> LumoraFormatManager::createReaderFor (std::unique_ptr<juce::InputStream> stream)
{
    if (stream == nullptr)
        return nullptr;

    auto& manager = shared();
    const std::lock_guard<std::mutex> lock (readerOpenMutex());
    std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (std::move (stream)));
    countReader (reader.get());
    return reader;
}
} // namespace lumora

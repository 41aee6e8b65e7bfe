#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "lumora_core/utils/IKnownPluginList.h"

#include <atomic>

/** The process-wide owner of what the program knows about hostable plug-ins.

    For now it holds the known-plug-in list and answers look-ups by identifier;
    formats, folders, the block list and scanning are not part of it yet, so no
    scan is ever started and isScanInProgress() stays false. */
class PluginManager : public lumora::IKnownPluginList
{
public:
    /** Created on the first call, kept for the life of the process; never null.
        Not guarded against concurrent first calls: the application creates it
        on the message thread during start-up. */
    static PluginManager* getInstance();

    ~PluginManager() override;

    /** True while a scan started by the manager runs. */
    bool isScanInProgress() const noexcept { return scanning.load (std::memory_order_acquire); }

    juce::KnownPluginList& getKnownPluginList() noexcept { return knownPluginList; }
    const juce::KnownPluginList& getKnownPluginList() const noexcept { return knownPluginList; }

    /** The first known type, in list order, whose identifier string equals the
        identifier; otherwise an empty description. The name hint is not used yet. */
    juce::PluginDescription getPluginDescriptionByID (const juce::String& identifier,
                                                      const juce::String& name) const override;

private:
    PluginManager() = default;

    juce::KnownPluginList knownPluginList;
    std::atomic<bool> scanning { false };

    JUCE_DECLARE_NON_COPYABLE (PluginManager)
};

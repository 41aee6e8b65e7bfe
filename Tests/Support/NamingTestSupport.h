#pragma once

#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/FileNamingUtility.h"

#include <atomic>

namespace lumora::test
{
/** A settings store whose user settings are an in-memory property set;
    counts its saves. */
class InMemorySettingsStore : public lumora::DefaultSettingsStore
{
public:
    juce::PropertySet* getUserSettings() const override { return &properties; }
    bool isInitialized() const override { return true; }
    bool saveSettings() override
    {
        ++saves;
        return true;
    }

    mutable juce::PropertySet properties;
    std::atomic<int> saves { 0 };
};

/** A store without user settings, as the headless run's fallback store. */
class NoUserSettingsStore : public lumora::DefaultSettingsStore
{
};
} // namespace lumora::test

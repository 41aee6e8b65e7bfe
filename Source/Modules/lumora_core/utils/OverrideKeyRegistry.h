#pragma once

#include <juce_core/juce_core.h>

#include <mutex>

namespace LumoraUtils
{
/** The table of the settings a per-output override can change, built once on
    first use and then only read. */
class OverrideKeyRegistry
{
public:
    struct OverrideKeyInfo
    {
        juce::String key;
        juce::StringArray aliases;
        juce::String description;
        juce::String type;
        juce::StringArray validValues;
        juce::String defaultValue;
        juce::String example;
        bool supportsPerOutput = true;
    };

    /** The entry whose key or alias equals the name (lower-cased and trimmed);
        null when there is none. */
    static const OverrideKeyInfo* getKeyInfo (const juce::String& name);

    /** The text printed for --list-override-keys. */
    static juce::String getFormattedKeyList();

    /** The keys as a one-line JSON array. */
    static juce::String getKeysAsJson();

    /** The whole table, in registration order. */
    static const juce::Array<OverrideKeyInfo>& getAllKeys();

private:
    static void initializeRegistry();

    static juce::Array<OverrideKeyInfo> s_registry;
    static std::once_flag s_initFlag;
};
} // namespace LumoraUtils

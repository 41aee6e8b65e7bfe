#pragma once

#include "lumora_engine/lumora_engine.h"

// Engine settings kept in a folder of the test's own, so that an engine made in
// a test never touches the user's preferences.
namespace lumora::test
{
class FolderPropertyStorage : public lumora::engine::PropertyStorage
{
public:
    explicit FolderPropertyStorage (juce::File f, const juce::String& appNameToUse = "LumoraEngineTests")
        : lumora::engine::PropertyStorage (appNameToUse), folder (std::move (f)) {}

    juce::File getAppPrefsFolder() override
    {
        folder.createDirectory();
        return folder;
    }

private:
    juce::File folder;
};
} // namespace lumora::test

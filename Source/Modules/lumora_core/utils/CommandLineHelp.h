#pragma once

#include <juce_core/juce_core.h>

namespace LumoraUtils
{
/** The command line's help: as text for three contexts, by section, and as JSON. */
class CommandLineHelp
{
public:
    enum class Context
    {
        Full,
        BatchOnly,
        Quick
    };

    static juce::String getHelpText (Context context);
    /** One section by its (case-insensitive) name; empty for an unknown name. */
    static juce::String getSection (const juce::String& name);
    static juce::String getBatchOptionsSection();
    static juce::String getUserTokensSection();
    static juce::String getSupportedFormatsSection();
    static juce::String getExamplesSection (Context context);
    /** The whole help as a one-line JSON document. */
    static juce::String getHelpAsJson();
};
} // namespace LumoraUtils

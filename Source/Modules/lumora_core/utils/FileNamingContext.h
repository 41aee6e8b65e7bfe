#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/utils/RenderedFileProperties.h"

#include <map>

/** Everything that naming one output file needs beyond the templates and the
    stored tokens. One context per source file and output; a fresh context per
    file keeps one file's values out of the next file's name. A plain value
    type: a copy shares nothing with its original. */
struct FileNamingContext
{
    FileNamingContext (const juce::File& sourceFile, const juce::String& outputNodeName);

    juce::File sourceFile;
    juce::String outputNodeName;
    juce::File sourceDirectory;

    /** Token values that win over every other kind of token; kept in name
        order, compared exactly. Mutable: template substitution caches the
        counter value here through a constant context. */
    mutable std::map<juce::String, juce::String> contextTokens;

    /** When set, "$counter" shows the counter without advancing it. */
    bool isPreview = false;

    /** When false, every space in an inserted value becomes "_". */
    bool preserveSpaces = true;
};

namespace LumoraUtils
{
/** Adds the render-property tokens (rate, depth, channels, duration, the
    source file's dates and parent folder, their aliases and "file_size") to
    the context; an entry already present keeps its value. */
void populateMetadataTokens (FileNamingContext& context, const juce::File& sourceFile,
                             const LumoraNodes::RenderedFileProperties& properties);

/** The file's creation time where the file system keeps one, otherwise its
    modification time. */
juce::Time getFileCreationTime (const juce::File& file);
} // namespace LumoraUtils

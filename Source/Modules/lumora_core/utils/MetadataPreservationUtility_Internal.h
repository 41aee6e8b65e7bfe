#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace lumora
{
namespace metadata_detail
{
/** A reader from the first of `formats`, in order, that takes the file by its
    extension and opens it; `chosen` receives that format. */
std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file, juce::AudioFormatManager& formats,
                                                     juce::AudioFormat** chosen);

/** extractSourceMetadata through the given formats. */
juce::StringPairArray extractSourceMetadata (const juce::File& file, juce::AudioFormatManager& formats);
} // namespace metadata_detail
} // namespace lumora

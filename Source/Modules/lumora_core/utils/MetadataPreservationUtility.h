#pragma once

#include "lumora_core/Models/LumoraNodes/RenderSettings.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <optional>

// The metadata of every rendered file: the set handed to the writer of an output,
// the rewrite of a finished file's metadata, and the loudness sidecar and WAV
// loudness tags written when an output asks for metadata files. Static
// operations only; failures are reported through results, never thrown or logged
// (a source's implausible metadata lists are dropped with a warning in the log).

namespace lumora
{
class MetadataPreservationUtility
{
public:
    MetadataPreservationUtility() = delete;

    /** The render settings of the output whose metadata is made. */
    using Settings = LumoraNodes::RenderSettings;

    /** The levels of one rendered file. */
    struct SidecarLoudness
    {
        float peak = 0.0f;   // largest absolute sample, 1.0 full scale
        float rms = 0.0f;    // linear
        float lufs = -70.0f; // estimate from rms, -70 for silence
    };

    /** What identifies the render a sidecar describes. */
    struct SidecarIdentity
    {
        juce::String parameterHash;
        juce::String presetName;
        juce::StringPairArray customMetadata;
    };

    //==============================================================================
    /** The metadata set for the writer of one output. */
    static juce::StringPairArray collectMetadataForWriter (const juce::File& sourceFile, const Settings& settings,
                                                           bool includeSourceMetadata);

    /** The file's metadata set with its embedded block decoded ("LUMX" never among them). */
    static juce::StringPairArray extractSourceMetadata (const juce::File& file);

    /** The most entries a counted metadata list (cue points, cue labels, notes
        and regions, sample loops) may declare; AIFF counts its markers in 16 bits. */
    static constexpr int kMaxCountedMetadataEntries = 65535;

    /** Removes every counted metadata list whose count key ("NumCuePoints",
        "NumCueLabels", "NumCueNotes", "NumCueRegions", "NumSampleLoops") is not
        a plain number from 0 to kMaxCountedMetadataEntries or declares more
        entries than `sourceBytes` bytes can hold (at least 8 bytes an entry in
        every format; a negative size skips that test): the count goes with all
        its numbered entries ("Cue<N>...", "CueLabel<N>...", "Loop<N>..."),
        because JUCE's WAV and AIFF writers size and fill their chunks from
        these counts without a bound. Gives one reason per list removed. */
    static juce::StringArray dropImplausibleCountedMetadata (juce::StringPairArray& metadata, juce::int64 sourceBytes);

    /** The six "LUMORA_" processing keys, from one reading of the clock. */
    static juce::StringPairArray generateProcessingMetadata (const Settings& settings);

    /** The template with its eleven tokens replaced. */
    static juce::String replaceTokens (const juce::String& templateText, const juce::File& sourceFile,
                                       const Settings& settings);

    /** The key = value pairs of a template text. */
    static juce::StringPairArray parseMetadataTemplate (const juce::String& text);

    /** The custom pairs of one output; empty for an empty template. */
    static juce::StringPairArray processCustomMetadata (const juce::String& templateText, const juce::File& sourceFile,
                                                        const Settings& settings);

    /** Rewrites the file with this set; false (file unchanged, no temporary left)
        on any failure, including an existing temporary sibling. */
    static bool writeMetadataToFile (const juce::File& file, const juce::StringPairArray& metadata);

    /** writeMetadataToFile through the given formats instead of the registry. */
    static bool writeMetadataToFile (const juce::File& file, const juce::StringPairArray& metadata,
                                     juce::AudioFormatManager& formats);

    /** Rewrites the file with its own metadata and these pairs; true for an empty set. */
    static bool appendMetadataToFile (const juce::File& file, const juce::StringPairArray& metadata);

    /** The processing summary, such as 'SR:Source BD:Source Dithered'. */
    static juce::String processingSummary (const Settings& settings);

    /** "WAV", "AIFF", "FLAC", "OGG" or "MP3"; WAV for anything else. */
    static juce::String outputFormatName (const Settings& settings);

    //==============================================================================
    /** Peak, RMS and an RMS-derived loudness of the first 30 seconds of the file. */
    static SidecarLoudness analyzeRenderedFileLoudness (const juce::File& file);

    /** "take.wav" -> "take.metadata.json" in the same folder. */
    static juce::File getSidecarPathFor (const juce::File& outputFile);

    /** The sidecar text for these values, as writeLoudnessSidecar stores it. */
    static juce::String makeLoudnessSidecarText (const SidecarLoudness& loudness, const SidecarIdentity& identity,
                                                 juce::int64 timestampMs);

    /** Replaces the sidecar whole; false when it cannot be written. */
    static bool writeLoudnessSidecar (const juce::File& outputFile, const SidecarLoudness& loudness,
                                      const SidecarIdentity& identity);

    /** The levels of an acceptable sidecar; nothing otherwise. */
    static std::optional<SidecarLoudness> readLoudnessSidecar (const juce::File& outputFile);

    /** Adds the loudness tags to a WAV output; true without touching other files. */
    static bool embedLoudnessTagsIfWav (const juce::File& file, const SidecarLoudness& loudness,
                                        const juce::String& presetName);
};
} // namespace lumora

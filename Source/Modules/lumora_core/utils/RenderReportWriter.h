#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/utils/BatchProcessingResults.h"

#include <cstdint>

/** Collects the outcome of one command-line batch render and writes it as the
    JSON render report: session data, a summary with the run's exit code, the
    parameter overrides and one entry per file. One thread at a time. */
class RenderReportWriter
{
public:
    struct ParameterOverride
    {
        int nodeId = 0;
        juce::String parameterId;
        juce::String value;
    };

    /** One file's outcome; the caller fills it and hands it over by value. */
    struct FileResult
    {
        juce::String input;
        juce::String output;
        juce::String status; // "success", "failed" or "skipped"; other texts are kept as they are
        juce::String error;
        std::int64_t duration = 0;   // milliseconds
        std::int64_t inputSize = 0;  // bytes
        std::int64_t outputSize = 0; // bytes
        double inputSampleRate = 0.0;
        int inputBitDepth = 0;
        int inputChannels = 0;
        double outputSampleRate = 0.0;
        int outputBitDepth = 0;
        int outputChannels = 0;
        float peakLevel = 0.0f; // dB
        juce::StringArray warnings;
    };

    RenderReportWriter() = default;

    void setSessionInfo (const juce::String& sessionName, const juce::String& presetName);
    void setLumoraVersion (const juce::String& version);
    void setStartTime (juce::Time time);
    void setEndTime (juce::Time time);

    /** Pins the total number of input files; a negative count counts the entries instead. */
    void setTotalFiles (int count);
    void setCancelledFiles (int count);
    void setTerminationCause (lumora::TerminationCause cause);

    /** Marks the report as one of a dry run, the only kind of run that may
        account for no file at all and still succeed. */
    void setDryRun (bool isDryRun);

    void addParameterOverride (int nodeId, const juce::String& parameterId, const juce::String& value);
    void recordFileResult (const FileResult& result);

    /** The run's exit code: 130 cancelled (whatever was counted), 2
        configuration error or no input, 1 failure, 0 success. */
    int getExitCode() const;

    /** The report document, built anew from the current state. */
    juce::var toJSON() const;

    /** Writes the report as one line of UTF-8 JSON; true when the file was written. */
    bool writeToFile (const juce::File& file) const;

    /** The exit-code rule shared by the report and the process: the first
        matching step decides. */
    static int computeExitCode (lumora::TerminationCause cause, int total, int succeeded, int failed,
                                int skipped, int cancelled, bool isDryRun);

    /** {"sampleRate", "bitDepth", "channels"} */
    static juce::var createFormatObject (double sampleRate, int bitDepth, int channels);

private:
    int countStatus (const char* status) const;
    int getTotal() const;

    juce::String sessionName;
    juce::String preset;
    juce::String lumoraVersion;
    juce::Time startTime { 0 };
    juce::Time endTime { 0 };
    int cancelledFiles = 0;
    int pinnedTotal = -1;
    lumora::TerminationCause terminationCause = lumora::TerminationCause::Completed;
    bool dryRun = false;
    juce::Array<ParameterOverride> parameterOverrides;
    juce::Array<FileResult> fileResults;
};

#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

/** The error list of one batch run: one record per failure, with its file, the
    message, a category and an error code classified from the message.

    Records are only ever appended (from any thread); nothing is removed or
    reordered while the list lives. Not copyable: the holder owns it through a
    unique pointer.
*/
class BatchProcessingErrors
{
public:
    /** Grouped by hundreds: 1xx file system, 2xx audio format, 3xx processing,
        4xx resources, 5xx arguments. */
    enum class ErrorCode : std::int32_t
    {
        Unknown = 0,

        FileNotFound = 100,
        FileReadError = 101,
        FileWriteError = 102,
        DirectoryNotFound = 103,
        PermissionDenied = 104,
        DiskFull = 105,

        UnsupportedFormat = 200,
        InvalidSampleRate = 201,
        InvalidBitDepth = 202,
        InvalidChannelCount = 203,
        CorruptedFile = 204,

        ProcessingFailed = 300,
        NodeGraphError = 301,
        RenderTimeout = 302,
        MemoryExhausted = 303,
        PluginLoadError = 304,

        ResourceNotFound = 400, // never produced by classification
        PresetNotFound = 401,

        InvalidArgument = 500,
        MissingRequiredArg = 501,
        ValueOutOfRange = 502
    };

    /** One failure. A plain value: copying copies every field. */
    struct ProcessingError
    {
        juce::File sourceFile;   // empty when the failure concerns the whole run
        juce::File targetFile;   // empty when there is no output file
        juce::String message;
        juce::String category;
        ErrorCode errorCode = ErrorCode::Unknown;
        juce::Time timestamp;
        std::int32_t threadId = 0; // 0..9999, tells threads apart in reports
        std::int32_t retryCount = 0;
        bool isRetryable = false;
    };

    BatchProcessingErrors() = default;
    ~BatchProcessingErrors() = default;

    BatchProcessingErrors (const BatchProcessingErrors&) = delete;
    BatchProcessingErrors& operator= (const BatchProcessingErrors&) = delete;

    /** Same as the four-argument form with no target file. */
    void addError (const juce::File& file, const juce::String& message, const juce::String& category);

    /** Appends one record; an empty category is derived from the message.
        Callable from any thread; never fails. */
    void addError (const juce::File& sourceFile, const juce::File& targetFile,
                   const juce::String& message, const juce::String& category);

    /** The code a message text reads as (first matching rule wins). */
    static ErrorCode categorizeErrorCode (const juce::String& message);

    /** Whether a message reads as a file-system failure. */
    static bool isFileSystemError (const juce::String& message);

    /** The code's name ("RENDER_TIMEOUT"); any value outside the table gives "UNKNOWN". */
    static juce::String errorCodeToString (ErrorCode code);

    /** True exactly for read, write, disk-full, timeout and memory failures. */
    static bool isRetryableError (ErrorCode code);

    /** The distinct categories present, sorted by code point (case-sensitive). */
    juce::StringArray getAllCategories() const;

    /** Copies of the records whose category equals the argument exactly, in order added. */
    juce::Array<ProcessingError> getErrorsByCategory (const juce::String& category) const;

    /** The number of records added; read without the lock. */
    std::int32_t getTotalErrors() const noexcept { return totalErrors.load(); }

    /** Raises the retry count of every record of this source file (path compared
        without regard to letter case). */
    void incrementRetryCount (const juce::File& sourceFile);

private:
    juce::Array<ProcessingError> errors;
    juce::CriticalSection lock;
    std::atomic<std::int32_t> totalErrors { 0 };
};

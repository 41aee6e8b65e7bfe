/*
 * Turns free-text failure messages into classified records and keeps them in one list. addError
 * derives the code, the retry flag and, if none was given, the category from the message, then
 * appends the record under the lock and raises a separate atomic counter. Classification is plain
 * substring search on the lower-cased text, so rewording a message elsewhere can change its code
 * and whether it counts as retryable. The query methods take the same lock and hand out copies.
 */
#include "lumora_core/utils/BatchProcessingErrors.h"

#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>

namespace
{
using ErrorCode = BatchProcessingErrors::ErrorCode;

// The search is case-sensitive: callers pass text already in lower case, and the phrases must be
// lower case too.
bool containsAny (const juce::String& text, std::initializer_list<const char*> phrases)
{
    for (const auto* phrase : phrases)
        if (text.contains (phrase))
            return true;

    return false;
}

// The groups are tried in order and the first hit wins. "Invalid file format" is "File System",
// because "file" with "invalid" is tested before "format"; "Channel mismatch in clip" is "Format",
// because "channel" is tested before "clip".
juce::String automaticCategory (const juce::String& message)
{
    if (BatchProcessingErrors::isFileSystemError (message))
        return "File System";

    const auto lower = message.toLowerCase();

    if (containsAny (lower, { "format", "sample rate", "bit depth", "channel", "codec", "unsupported" }))
        return "Format";

    if (containsAny (lower, { "process", "render", "graph", "node", "clip", "track" }))
        return "Processing";

    return "Unknown";
}

// A std::thread::id has no numeric value, so its printed form is hashed and reduced to 0..9999.
// Two threads can share a number, so it must not serve as a key.
std::int32_t shortThreadNumber()
{
    std::ostringstream printed;
    printed << std::this_thread::get_id();
    return (std::int32_t) (std::hash<std::string> {} (printed.str()) % 10000u);
}
} // namespace

void BatchProcessingErrors::addError (const juce::File& file, const juce::String& message,
                                      const juce::String& category)
{
    addError (file, juce::File(), message, category);
}

void BatchProcessingErrors::addError (const juce::File& sourceFile, const juce::File& targetFile,
                                      const juce::String& message, const juce::String& category)
{
    // Built outside the lock: only the append is serialised.
    ProcessingError record;
    record.sourceFile = sourceFile;
    record.targetFile = targetFile;
    record.message = message;
    // A category given by the caller is kept as it is, even where it disagrees with the error
    // code, which is derived from the message in either case.
    record.category = category.isNotEmpty() ? category : automaticCategory (message);
    record.errorCode = categorizeErrorCode (message);
    record.timestamp = juce::Time::getCurrentTime();
    record.threadId = shortThreadNumber();
    record.retryCount = 0;
    record.isRetryable = isRetryableError (record.errorCode);

    {
        const juce::ScopedLock sl (lock);
        errors.add (record);
    }

    // Raised after the lock is released, so getTotalErrors can briefly be one behind the list.
    ++totalErrors;
}

bool BatchProcessingErrors::isFileSystemError (const juce::String& message)
{
    const auto lower = message.toLowerCase();

    if (containsAny (lower, { "disk full", "no space", "out of space" }))
        return true;

    // These phrases count only beside the word "file": "File access denied" is a file-system
    // message, "Access denied" alone is not. The disk-space phrases above need no such company.
    if (lower.contains ("file"))
        return containsAny (lower, { "not found", "does not exist", "invalid", "permission",
                                     "access denied", "directory" });

    return false;
}

BatchProcessingErrors::ErrorCode BatchProcessingErrors::categorizeErrorCode (const juce::String& message)
{
    // The order of the rules is part of the result. "Read error: permission denied" satisfies both
    // the permission rule and the read rule; the permission rule comes first, so the code is
    // PermissionDenied and the failure is not retryable. A new rule must be placed with the later
    // ones it would shadow in mind.
    const auto m = message.toLowerCase();
    const auto has = [&m] (const char* phrase) { return m.contains (phrase); };
    const auto invalidOrUnsupported = has ("invalid") || has ("unsupported");

    if (has ("not found") || has ("does not exist"))                         return ErrorCode::FileNotFound;
    if (has ("permission") || has ("access denied"))                         return ErrorCode::PermissionDenied;
    if (has ("disk full") || has ("no space") || has ("out of space"))       return ErrorCode::DiskFull;
    if (has ("directory") && has ("invalid"))                                return ErrorCode::DirectoryNotFound;
    if (has ("read") && has ("error"))                                       return ErrorCode::FileReadError;
    if (has ("write") && has ("error"))                                      return ErrorCode::FileWriteError;
    if (has ("unsupported format") || has ("unknown format"))                return ErrorCode::UnsupportedFormat;
    // The subject alone is not enough: "Invalid sample rate" gets this code, while a message that
    // merely mentions a sample rate falls through to the later rules.
    if (has ("sample rate") && invalidOrUnsupported)                         return ErrorCode::InvalidSampleRate;
    if (has ("bit depth") && invalidOrUnsupported)                           return ErrorCode::InvalidBitDepth;
    if (has ("channel") && (invalidOrUnsupported || has ("mismatch")))       return ErrorCode::InvalidChannelCount;
    if (has ("corrupt") || has ("damaged") || has ("malformed"))             return ErrorCode::CorruptedFile;
    if (has ("timeout") || has ("timed out"))                                return ErrorCode::RenderTimeout;
    if (has ("memory") || has ("out of memory") || has ("allocation"))       return ErrorCode::MemoryExhausted;
    if (has ("plugin") && (has ("load") || has ("failed")))                  return ErrorCode::PluginLoadError;
    // Tested before the general processing rule, so "Node graph failed to render" gives
    // NodeGraphError and not ProcessingFailed.
    if (has ("graph") || has ("node"))                                       return ErrorCode::NodeGraphError;
    if (has ("process") || has ("render"))                                   return ErrorCode::ProcessingFailed;
    if (has ("preset") && has ("missing"))                                   return ErrorCode::PresetNotFound;
    if (has ("invalid argument") || has ("invalid parameter"))               return ErrorCode::InvalidArgument;
    if (has ("missing") && (has ("required") || has ("argument")))           return ErrorCode::MissingRequiredArg;
    if (has ("out of range") || has ("range"))                               return ErrorCode::ValueOutOfRange;

    return ErrorCode::Unknown;
}

juce::String BatchProcessingErrors::errorCodeToString (ErrorCode code)
{
    // There is no default case, so a new enumerator needs its own line here or it is reported as
    // "UNKNOWN".
    switch (code)
    {
        case ErrorCode::Unknown:             return "UNKNOWN";
        case ErrorCode::FileNotFound:        return "FILE_NOT_FOUND";
        case ErrorCode::FileReadError:       return "FILE_READ_ERROR";
        case ErrorCode::FileWriteError:      return "FILE_WRITE_ERROR";
        case ErrorCode::DirectoryNotFound:   return "DIRECTORY_NOT_FOUND";
        case ErrorCode::PermissionDenied:    return "PERMISSION_DENIED";
        case ErrorCode::DiskFull:            return "DISK_FULL";
        case ErrorCode::UnsupportedFormat:   return "UNSUPPORTED_FORMAT";
        case ErrorCode::InvalidSampleRate:   return "INVALID_SAMPLE_RATE";
        case ErrorCode::InvalidBitDepth:     return "INVALID_BIT_DEPTH";
        case ErrorCode::InvalidChannelCount: return "INVALID_CHANNEL_COUNT";
        case ErrorCode::CorruptedFile:       return "CORRUPTED_FILE";
        case ErrorCode::ProcessingFailed:    return "PROCESSING_FAILED";
        case ErrorCode::NodeGraphError:      return "NODE_GRAPH_ERROR";
        case ErrorCode::RenderTimeout:       return "RENDER_TIMEOUT";
        case ErrorCode::MemoryExhausted:     return "MEMORY_EXHAUSTED";
        case ErrorCode::PluginLoadError:     return "PLUGIN_LOAD_ERROR";
        case ErrorCode::ResourceNotFound:    return "RESOURCE_NOT_FOUND";
        case ErrorCode::PresetNotFound:      return "PRESET_NOT_FOUND";
        case ErrorCode::InvalidArgument:     return "INVALID_ARGUMENT";
        case ErrorCode::MissingRequiredArg:  return "MISSING_REQUIRED_ARG";
        case ErrorCode::ValueOutOfRange:     return "VALUE_OUT_OF_RANGE";
    }

    return "UNKNOWN";
}

bool BatchProcessingErrors::isRetryableError (ErrorCode code)
{
    return code == ErrorCode::FileReadError
        || code == ErrorCode::FileWriteError
        || code == ErrorCode::DiskFull
        || code == ErrorCode::RenderTimeout
        || code == ErrorCode::MemoryExhausted;
}

juce::StringArray BatchProcessingErrors::getAllCategories() const
{
    juce::StringArray categories;

    {
        const juce::ScopedLock sl (lock);
        // Case counts: "Format" and "format" would be two categories. Only the collecting needs
        // the lock; the sort below works on the local list.
        for (const auto& e : errors)
            categories.addIfNotAlreadyThere (e.category, false);
    }

    categories.sort (false);
    return categories;
}

juce::Array<BatchProcessingErrors::ProcessingError>
BatchProcessingErrors::getErrorsByCategory (const juce::String& category) const
{
    juce::Array<ProcessingError> matching;

    const juce::ScopedLock sl (lock);
    for (const auto& e : errors)
        if (e.category == category)
            matching.add (e);

    return matching;
}

// Raises every matching record, not just the first. Records added later start again at 0, and an
// empty file matches all records that have no source file.
void BatchProcessingErrors::incrementRetryCount (const juce::File& sourceFile)
{
    const auto path = sourceFile.getFullPathName();

    const juce::ScopedLock sl (lock);
    for (auto& e : errors)
        if (e.sourceFile.getFullPathName().equalsIgnoreCase (path))
            ++e.retryCount;
}

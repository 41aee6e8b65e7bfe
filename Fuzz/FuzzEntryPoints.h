#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

// The bodies of the fuzz targets: one function per reader of outside input,
// each taking the raw bytes of one input. The libFuzzer programs (Fuzz/) and
// the regression replay test link the same functions, so that a saved input
// replays exactly the way the fuzzer ran it.
//
// Every entry point turns the bytes into text the way a file is read
// (juce::String::createStringFromData), hands it to the reader and then uses
// the result the way the program does. A broken promise of a reader (a graph
// that loads but whose saved form cannot be loaded again, a memory block
// larger than its text, a scrubbed text that still names the user) ends the
// process with a message on stderr, so the fuzzer keeps it as a finding.
//
// The entry points are not thread-safe: the graph ones share one process-wide
// pair of graphs.

class LumoraNodeGraph;

namespace lumora
{
struct LumoraCoreContext;
}

namespace lumora::fuzz
{
using EntryPoint = int (*) (const std::uint8_t* data, std::size_t size);

/** lumora::json::parseUntrusted, and the writer on what it accepted. */
int runJson (const std::uint8_t* data, std::size_t size);
/** lumora::xml::parseUntrusted, and the writer on what it accepted. */
int runXml (const std::uint8_t* data, std::size_t size);
/** The graph loader from the JSON form; an accepted graph must save and load again. */
int runGraphJson (const std::uint8_t* data, std::size_t size);
/** The graph loader from the value-tree XML form; an accepted graph must save and load again. */
int runGraphXml (const std::uint8_t* data, std::size_t size);
/** The complete preset state; an accepted graph must save and load again. */
int runPresetState (const std::uint8_t* data, std::size_t size);
/** The storage strings of value-tree properties, binary blocks, envelopes and custom data. */
int runStorageStrings (const std::uint8_t* data, std::size_t size);
/** The crash-marker reader and the report text made from its record. */
int runCrashMarker (const std::uint8_t* data, std::size_t size);
/** The summary read from the system's JSON crash report. */
int runCrashReport (const std::uint8_t* data, std::size_t size);
/** The scrubber of texts that leave the machine in bug reports. */
int runScrubber (const std::uint8_t* data, std::size_t size);
/** The command line (one argument per line): parse, validate, help choice. */
int runCommandLine (const std::uint8_t* data, std::size_t size);
/** An output-name template (first line) with a user token value (second line):
    validation, substitution and the cleaning of the resolved name, which must
    never keep a "." or ".." segment or an absolute start. */
int runNamingTemplate (const std::uint8_t* data, std::size_t size);

/** An audio file's header as a source of a render: the registry's reader
    opens it, its metadata passes the checks a source's metadata gets, and the
    WAV and AIFF writers are made with it as their metadata. */
int runSourceMetadata (const std::uint8_t* data, std::size_t size);

struct Target
{
    const char* name;  // folder name under corpus/, dict/ and regressions/
    EntryPoint run;
};

/** Every target, in a fixed order. */
std::span<const Target> targets() noexcept;

/** The target of that name, or null. */
const Target* findTarget (std::string_view name) noexcept;

/** Runs the target on the bytes of a file; false when the file cannot be read. */
bool runFile (const Target& target, const juce::File& file);

/** The Fuzz folder of the source tree (corpus/, dict/, regressions/). */
juce::File sourceFolder();

/** A graph made the way a headless batch run makes it (no default nodes);
    the process environment is as it was once this returns. */
std::unique_ptr<LumoraNodeGraph> makeHeadlessGraph (lumora::LumoraCoreContext* context);

/** Sends juce::Logger output nowhere for the rest of the process (the fuzz
    programs call it: loaders log every refused input). */
void silenceLogging();
} // namespace lumora::fuzz

/*
 * Collects facts about one render and writes them out as JSON. The constructor reads the
 * environment once to decide whether telemetry is on, the record methods store values only if it
 * is, and the destructor appends the finished record as one line. A render that never reached
 * markComplete also gets a failure bundle from the destructor, whether telemetry is on or not.
 * Both outputs are built by the same assembly method from the same fields. Appends from all
 * emitters in the process share one mutex.
 */
#include "lumora_core/render/RenderTelemetry.h"

#include "lumora_core/render/ScratchDirRegistryFile.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace lumora
{
namespace
{
std::mutex& appendMutex()
{
    static auto* s_appendMutex = new std::mutex(); // never destroyed: renders may end during exit
    return *s_appendMutex;
}

// The var holds a counted reference to the new object, so nested objects need no explicit delete.
juce::var object() { return juce::var (new juce::DynamicObject()); }

/** The line to the installed logger, else to standard error through stdio (whose
    stream lock keeps lines of concurrent renders whole; JUCE's fallback writes
    std::cerr without one). */
void log (const juce::String& line)
{
    if (juce::Logger::getCurrentLogger() != nullptr)
    {
        juce::Logger::writeToLog (line);
        return;
    }

    std::fputs ((line + "\n").toRawUTF8(), stderr);
    std::fflush (stderr);
}
} // namespace

RenderTelemetryEmitter::RenderTelemetryEmitter (const juce::Uuid& id, juce::File source)
    : renderId (id), sourceFile (std::move (source))
{
    // An unset or empty variable leaves telemetryFile empty, and telemetry then stays off for the
    // whole life of the emitter.
    const char* value = std::getenv ("LUMORA_RENDER_TELEMETRY");
    if (value != nullptr && *value != '\0')
        telemetryFile = paths::detail::fileFromPossiblyPortablePath (juce::String::fromUTF8 (value));
    enabled = telemetryFile.getFullPathName().isNotEmpty();
}

// Reports the outcome at the end of the render's scope. The failure text is set before either
// output is built, so the bundle and the telemetry line agree. An error text that is already
// present is kept.
RenderTelemetryEmitter::~RenderTelemetryEmitter()
{
    if (! completed)
    {
        success = false;
        if (errorMessage.isEmpty())
            errorMessage = "exception escaped run() without markComplete";
        writeFailureBundle();
    }
    if (enabled)
        emitJsonRecord();
}

// Does nothing while telemetry is off, like the other record methods. A failure bundle written in
// that state therefore lacks these sections and holds only the identity, the source path and the
// result.
void RenderTelemetryEmitter::recordSourceInfo (double sampleRate, juce::int64 lengthSamples, int channels)
{
    if (! enabled)
        return;
    sourceSampleRate = sampleRate;
    sourceLengthSamples = lengthSamples;
    sourceChannels = channels;
    hasSourceInfo = true;
}

void RenderTelemetryEmitter::recordRenderInfo (double sampleRate, int channels, int bitDepth, const juce::String& formatName)
{
    if (! enabled)
        return;
    renderSampleRate = sampleRate;
    renderChannels = channels;
    renderBitDepth = bitDepth;
    renderFormat = formatName;
    hasRenderInfo = true;
}

void RenderTelemetryEmitter::recordLoudness (float peak, float rms, float lufs, const juce::String& source)
{
    if (! enabled)
        return;
    loudnessPeak = peak;
    loudnessRms = rms;
    loudnessLufs = lufs;
    loudnessSource = source;
    hasLoudness = true;
}

// Keeps one time per phase in the order of first arrival. A repeated phase replaces its earlier
// value instead of adding to it: 120 ms followed by 80 ms leaves 80.
void RenderTelemetryEmitter::recordPhaseTime (RenderPhase phase, double milliseconds)
{
    if (! enabled)
        return;
    const juce::String name (renderPhaseName (phase));
    for (size_t i = 0; i < phaseNames.size(); ++i)
        if (phaseNames[i] == name)
        {
            phaseMillis[i] = milliseconds;
            return;
        }
    // Both vectors must grow together, because a time belongs to the name at the same index.
    phaseNames.push_back (name);
    phaseMillis.push_back (milliseconds);
}

const char* RenderTelemetryEmitter::severityName (int severity) noexcept
{
    // The order is the mapping: 0 is "Ok" and 5 is "Fatal", while -1 or 6 gives "Unknown". A new
    // entry also needs the bound below raised.
    static const char* const names[] = { "Ok", "Mutated", "Skipped", "Warning", "Cancelled", "Fatal" };
    return severity >= 0 && severity < 6 ? names[severity] : "Unknown";
}

void RenderTelemetryEmitter::recordFinalizationSummary (const LumoraNodes::OfflineRenderAggregateResult& aggregate)
{
    if (! enabled)
        return;
    hasFinalize = true;
    mutatedRenderState = aggregate.mutatedRenderState;
    finalizeCancelled = aggregate.cancelled;
    // A second summary replaces the first instead of adding its nodes to the earlier ones.
    perNode.clear();
    for (const auto& r : aggregate.nodeResults)
        perNode.push_back ({ r.nodeId, r.nodeType, severityName (static_cast<int> (r.status)), r.reason });
}

// Static and independent of the telemetry switch, so these lines are logged even when no record is
// kept. Empty type, id and reason fields are left out, and the aggregate line comes last, even
// with no nodes.
void RenderTelemetryEmitter::logFinalizeBreadcrumbs (const LumoraNodes::OfflineRenderAggregateResult& aggregate)
{
    for (const auto& r : aggregate.nodeResults)
    {
        juce::String line ("[RenderFinalization] ");
        if (r.nodeType.isNotEmpty())
            line << r.nodeType << " ";
        if (r.nodeId.isNotEmpty())
            line << "id=" << r.nodeId << " ";
        line << "severity=" << severityName (static_cast<int> (r.status));
        if (r.reason.isNotEmpty())
            line << " message=\"" << r.reason << "\"";
        log (line);
    }
    log (juce::String ("[RenderFinalization] aggregate mutated=") + (aggregate.mutatedRenderState ? "true" : "false")
         + " cancelled=" + (aggregate.cancelled ? "true" : "false") + " success=" + (aggregate.success ? "true" : "false")
         + " nodes=" + juce::String (static_cast<int> (aggregate.nodeResults.size())));
}

// Only stores the outcome. Once it has run, the destructor no longer writes a bundle, so a failed
// render gets one only through a direct call to writeFailureBundle(). That call must come after
// this one to contain the error text. On success, any text passed in is dropped.
void RenderTelemetryEmitter::markComplete (bool succeeded, const juce::String& error)
{
    completed = true;
    success = succeeded;
    errorMessage = succeeded ? juce::String() : error;
}

// Replaces the folder part with a hash but leaves the file name readable. The same path gives the
// same hash, so records about one file can be matched.
juce::String RenderTelemetryEmitter::redactedPath (const juce::File& file)
{
    const auto path = file.getFullPathName();
    if (path.isEmpty())
        return {};
    juce::uint64 h = 0;
    for (auto p = path.getCharPointer(); ! p.isEmpty();)
        h = h * 101u + static_cast<juce::uint64> (p.getAndAdvance());
    return "hash:" + juce::String::toHexString (static_cast<juce::int64> (h)) + ":" + file.getFileName();
}

juce::File RenderTelemetryEmitter::getFailureBundleFile (const juce::Uuid& id)
{
    // A private per-user folder (0700): bundles carry full paths and error texts.
    return paths::detail::getPrivateTempFolder ("lumora-render")
        .getChildFile ("lumora-render-fail-" + id.toString().toLowerCase() + ".json");
}

// Builds the record from whatever has been stored so far. Sections without data are left out
// rather than filled with zeros, so a reader must expect them to be missing.
juce::var RenderTelemetryEmitter::assembleRecordVar() const
{
    auto record = object();
    // A plain pointer into the object that record owns, valid only while record is alive.
    auto* r = record.getDynamicObject();
    r->setProperty ("renderId", renderId.toString().toLowerCase());
    // Taken at assembly, so a bundle and the later telemetry line of one render can carry
    // different times.
    r->setProperty ("timestamp", juce::Time::getCurrentTime().toISO8601 (true));

    auto source = object();
    source.getDynamicObject()->setProperty ("path", redactedPath (sourceFile));
    if (hasSourceInfo)
    {
        source.getDynamicObject()->setProperty ("sampleRate", sourceSampleRate);
        source.getDynamicObject()->setProperty ("lengthSamples", sourceLengthSamples);
        source.getDynamicObject()->setProperty ("channels", sourceChannels);
    }
    r->setProperty ("source", source);

    if (hasRenderInfo)
    {
        auto render = object();
        render.getDynamicObject()->setProperty ("sampleRate", renderSampleRate);
        render.getDynamicObject()->setProperty ("channels", renderChannels);
        render.getDynamicObject()->setProperty ("bitDepth", renderBitDepth);
        render.getDynamicObject()->setProperty ("format", renderFormat);
        r->setProperty ("render", render);
    }
    if (hasLoudness)
    {
        auto loudness = object();
        loudness.getDynamicObject()->setProperty ("source", loudnessSource);
        loudness.getDynamicObject()->setProperty ("peak", static_cast<double> (loudnessPeak));
        loudness.getDynamicObject()->setProperty ("rms", static_cast<double> (loudnessRms));
        loudness.getDynamicObject()->setProperty ("lufs", static_cast<double> (loudnessLufs));
        r->setProperty ("loudness", loudness);
    }
    if (! phaseNames.empty())
    {
        auto phases = object();
        for (size_t i = 0; i < phaseNames.size(); ++i)
            phases.getDynamicObject()->setProperty (juce::Identifier (phaseNames[i]), phaseMillis[i]);
        r->setProperty ("phaseTimings", phases);
    }
    if (hasFinalize)
    {
        auto finalize = object();
        finalize.getDynamicObject()->setProperty ("mutatedRenderState", mutatedRenderState);
        finalize.getDynamicObject()->setProperty ("cancelled", finalizeCancelled);
        juce::Array<juce::var> nodes;
        for (const auto& n : perNode)
        {
            auto entry = object();
            entry.getDynamicObject()->setProperty ("nodeId", n.nodeId);
            entry.getDynamicObject()->setProperty ("nodeType", n.nodeType);
            entry.getDynamicObject()->setProperty ("severity", n.severity);
            entry.getDynamicObject()->setProperty ("errorMessage", n.errorMessage);
            nodes.add (entry);
        }
        finalize.getDynamicObject()->setProperty ("perNode", nodes);
        r->setProperty ("finalize", finalize);
    }

    auto result = object();
    result.getDynamicObject()->setProperty ("success", success);
    result.getDynamicObject()->setProperty ("errorMessage", errorMessage);
    r->setProperty ("result", result);
    // The outcome appears twice, inside "result" and at the top level. Both copies must be changed
    // together.
    r->setProperty ("success", success);
    r->setProperty ("errorMessage", errorMessage);
    return record;
}

// Lets no exception out, because the destructor calls it and an exception leaving a destructor
// ends the program. Problems are only logged.
void RenderTelemetryEmitter::writeFailureBundle()
{
    try
    {
        const auto file = getFailureBundleFile (renderId);
        const auto folder = file.getParentDirectory();
        if (folder.getFullPathName().isEmpty() || ! folder.isDirectory())
        {
            log ("[RenderTelemetry] failure-bundle parent dir missing: " + folder.getFullPathName());
            return;
        }
        // The false asks for output over several lines, whereas emitJsonRecord() passes true since
        // its file holds one record per line.
        const auto text = juce::JSON::toString (assembleRecordVar(), false, 15);
        // Whole file or none: staging beside it (0600), fsync, rename, folder fsync.
        if (detail::writeFileAtomically (file, detail::withCrLf (text.toStdString()), 0600))
            log ("[RenderTelemetry] failure bundle written: " + file.getFullPathName());
        else
            log ("[RenderTelemetry] failed to write failure bundle to " + file.getFullPathName());
    }
    catch (const std::exception& e)
    {
        log ("[RenderTelemetry] failure bundle threw: " + juce::String (e.what()));
    }
    catch (...)
    {
        log ("[RenderTelemetry] failure bundle threw unknown exception");
    }
}

void RenderTelemetryEmitter::emitJsonRecord()
{
    const auto line = (juce::JSON::toString (assembleRecordVar(), true, 15) + "\n").toStdString();
    // A line may take several writes, so the lock keeps lines from different emitters in this
    // process from mixing.
    const std::lock_guard<std::mutex> guard (appendMutex());
    // O_APPEND puts each write at the current end of the file. The 0600 mode applies only when
    // this call creates the file, and a failed open drops the record silently.
    const int fd = ::open (telemetryFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < line.size())
    {
        // A write may accept only part of the line, so the loop continues from the bytes already
        // done. An interrupted call is repeated, while any other error ends the attempt and can
        // leave a partial line.
        const auto n = ::write (fd, line.data() + done, line.size() - done);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<size_t> (n);
    }
    ::close (fd);
}
} // namespace lumora

/*
 * Checks a batch request, loads its preset into a node graph and prepares an offline engine
 * session in which that graph can run without audio hardware. validateOptions is the gate: it
 * tests the structure of the preset file, builds or reconnects the session through
 * initializeRenderingInfrastructure, and gathers the input files into its result. loadPreset fills
 * the graph, applyRenderOverridesToOutputNodes rewrites the settings of its output nodes, and
 * resolveEffectiveFormat turns such settings and the source's properties into a concrete rate,
 * depth and extension. The graph, device adapter and audio system manager are owned by the
 * processor, while audioSession is borrowed from the manager and must be dropped when the manager
 * goes.
 */
#include "lumora_engine_bridge/HeadlessBatch/HeadlessBatchProcessor.h"

#include "lumora_core/Models/LoadResult.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/OutputRenderSettings.h"
#include "lumora_core/Models/PresetInfo.h"
#include "lumora_core/Models/PresetManager.h"
#include "lumora_core/Models/PresetSerializer.h"
#include "lumora_core/utils/AudioFileDiscovery.h"
#include "lumora_core/utils/AudioFileExtensions.h"
#include "lumora_core/utils/CommandLineParser.h"
#include "lumora_core/utils/CommandLineValidator.h"
#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/FileNamingContext.h"
#include "lumora_core/utils/FileNamingUtility.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/TokenRegistry.h"
#include "lumora_engine/engine/AudioFile.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine/engine/TemporaryFileManager.h"
#include "lumora_engine/playback/TransportControl.h"
#include "lumora_core/utils/ConsoleProgressReporter.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_engine_bridge/Models/AudioSystemManager.h"
#include "lumora_engine_bridge/utils/RenderContextPool.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>
#include <vector>

namespace
{
constexpr const char* kCategory = "HeadlessBatchProcessor";

/** A JSON object proper: JUCE counts arrays as objects too. */
bool isJsonObject (const juce::var& value)
{
    return value.getDynamicObject() != nullptr && ! value.isArray();
}

// The caller builds the text before the flag is tested, so whatever goes into a message must be
// valid to evaluate even when output is off.
void note (bool enabled, const juce::String& text)
{
    if (! enabled)
        return;
    // With no logger installed JUCE sends log text to its debug output, which is not a console on
    // every platform. Writing to standard error directly keeps the message visible there.
    if (juce::Logger::getCurrentLogger() != nullptr)
        juce::Logger::writeToLog (text);
    else
        std::cerr << text << std::endl;
}

const char* reasonText (lumora::UnavailableNode::Reason reason)
{
    // There is no default label, so a compiler can warn when an enumerator is added without a
    // text. NewerSchema leaves the switch and shares the final return with any value outside the
    // enumeration, so the result is never null.
    switch (reason)
    {
        case lumora::UnavailableNode::Reason::MissingPlugin: return "missing plugin";
        case lumora::UnavailableNode::Reason::UnknownType: return "unknown type";
        case lumora::UnavailableNode::Reason::NewerSchema: break;
    }
    return "newer schema";
}

// Goes straight to standard error and ignores the verbose flag, because a preset with missing
// effects still loads and the user would otherwise hear a difference without being told. A result
// with neither unavailable nodes nor notes prints nothing.
void reportLoadResultToStderr (const juce::File& presetFile, const lumora::LoadResult& result)
{
    if (result.unavailable.empty() && result.notes.isEmpty())
        return;
    std::cerr << "Warning: preset '" << presetFile.getFileName()
              << "' has unavailable effects (audio passes through where missing):" << std::endl;
    for (const auto& node : result.unavailable)
        std::cerr << "  - unavailable node '" << node.originalType << "' (id " << node.nodeId << ", "
                  << reasonText (node.reason) << ")" << std::endl;
    for (const auto& text : result.notes)
        std::cerr << "  - " << text << std::endl;
}

/** An output node that nothing feeds renders silent files that look like
    success: told once when the preset is loaded. */
void reportOutputsWithoutInput (const LumoraNodeGraph& graph)
{
    const auto connections = graph.getAllConnections();
    for (const auto id : graph.getOutputNodes())
    {
        // A single incoming connection is enough to count as fed; whether its source is itself fed
        // is not followed further up the graph.
        const bool fed = std::any_of (connections.begin(), connections.end(),
                                      [id] (const auto& connection) { return connection.destNodeId == id; });
        if (fed)
            continue;
        const auto info = graph.getNodeInfo (id);
        // A node without info or with an empty name is shown by its id, so the warning still says
        // which output is meant.
        const auto name = info.has_value() && info->name.isNotEmpty() ? info->name : juce::String (id);
        std::cerr << "WARNING: output '" << name << "' has no input; it renders silence" << std::endl;
    }
}

/** The render settings of a preset's output that the command line also sets,
    and the option whose check they share: a preset value the command line
    would refuse is refused, not quietly replaced by a default. */
struct CheckedRenderSetting
{
    // Property name looked up in the stored settings object; a setting that is absent there is not
    // checked.
    const char* presetKey;
    // Name passed to validateOverrideKeyValue, where it selects the rule. The two names differ for
    // the same setting: a stored "bitDepth" is judged as "output-bit-depth".
    const char* optionKey;
};
// checkOutputRenderSettings walks this table, so a new row is all that is needed to check a
// further stored setting, provided the validator knows the option name.
constexpr CheckedRenderSetting kCheckedRenderSettings[] {
    { "sampleRate", "output-sample-rate" }, { "bitDepth", "output-bit-depth" },     { "fileFormat", "output-format" },
    { "channelCount", "output-channels" },  { "targetLoudness", "target-loudness" }, { "tailLengthSeconds", "tail-length" },
};

/** Every "RenderSettings" object at or below the value (a node keeps one
    directly and one in its stored state), to a small depth. */
void collectRenderSettings (const juce::var& value, int depth, juce::Array<juce::var>& found)
{
    // The node itself is depth 0, so an object six members below it is still examined and one
    // seven below is not. The bound keeps a deeply nested file from driving the recursion. Arrays
    // fail isJsonObject and are not entered.
    if (depth > 6 || ! isJsonObject (value))
        return;
    if (value.getProperty ("$$type$$", {}).toString() == "RenderSettings")
    {
        // The var shares the underlying object, so nothing is copied deeply. The search ends at a
        // match: settings nested inside other settings are not collected.
        found.add (value);
        return;
    }
    for (const auto& member : value.getDynamicObject()->getProperties())
        collectRenderSettings (member.value, depth + 1, found);
}

// Returns the first refusal, or nullopt when every setting found is acceptable. All collected
// copies are tested, so a bad value in the node's stored state refuses the preset even if the
// direct copy is fine.
std::optional<juce::String> checkOutputRenderSettings (const juce::var& node)
{
    juce::Array<juce::var> settingsObjects;
    collectRenderSettings (node, 0, settingsObjects);
    const auto name = node.getProperty ("name", juce::String()).toString();
    for (const auto& settings : settingsObjects)
        for (const auto& key : kCheckedRenderSettings)
        {
            if (! settings.hasProperty (key.presetKey))
                continue;
            // The validator takes text as typed on the command line, so a stored integer 48000 is
            // judged as "48000".
            const auto text = settings[key.presetKey].toString();
            const auto check = LumoraUtils::CommandLineValidator::validateOverrideKeyValue (key.optionKey, text);
            if (! check.isValid)
                return "Preset output '" + name + "' has render setting '" + juce::String (key.presetKey) + "' = '" + text
                     + "' that is not allowed: " + check.message;
        }
    return std::nullopt;
}

// Returns the first reason for refusal, or nullopt when the preset is acceptable. Checks run from
// cheap to costly, and later ones rely on earlier ones: nodes and connections are iterated only
// after both are known to be arrays. The parsed argument may already be filled when a later check
// refuses, so a caller must look at the return value before using it.
std::optional<juce::String> checkPresetStructure (const juce::File& presetFile, juce::var& parsed)
{
    if (! presetFile.hasFileExtension (".lumorafx"))
        return juce::String ("Preset file must have .lumorafx extension");
    // Tested before loadFileAsString, so an oversized file is never read into memory.
    if (presetFile.getSize() > PresetSerializer::maxPresetFileSize)
        return "Preset file exceeds maximum allowed size (" + juce::String (PresetSerializer::maxPresetFileSize / (1024 * 1024))
             + " MB)";
    // The reader's reason carries the line and column of a syntax error.
    juce::String parseError;
    if (! lumora::json::parseUntrusted (presetFile.loadFileAsString(), parsed, &parseError))
        return "Preset file is not valid JSON: " + parseError;
    if (! isJsonObject (parsed))
        return juce::String ("Preset file must be valid JSON object");
    if (! parsed.hasProperty ("graph"))
        return juce::String ("Preset file must be JSON with a 'graph' object");
    const auto graph = parsed["graph"];
    if (! isJsonObject (graph))
        return juce::String ("Preset 'graph' must be a JSON object");
    // Both lists may be stored bare or wrapped in an object; presetListOf brings them to an array
    // where it can and hands back anything else unchanged, which the isArray test below then
    // refuses.
    const auto nodes = HeadlessBatchProcessor::presetListOf (graph["nodes"], "node");
    const auto connections = HeadlessBatchProcessor::presetListOf (graph["connections"], "connection");
    if (! nodes.isArray() || ! connections.isArray())
        return juce::String ("Preset graph missing required properties (nodes/connections)");
    if (nodes.size() == 0)
        return juce::String ("Preset graph has no nodes");

    // Ids of the nodes seen so far. Zero stands for a missing id and is never inserted, which lets
    // the lookups below treat an absent id and an unknown one alike.
    std::set<juce::int64> known;
    juce::int64 defaultOutput = 0;
    bool hasInput = false, hasOutput = false;
    for (const auto& node : *nodes.getArray())
    {
        const auto type = node.getProperty ("type", juce::String()).toString();
        const auto id = (juce::int64) node.getProperty ("id", 0);
        if (id != 0)
            known.insert (id);
        // The first Output with a usable id becomes the default. With Outputs whose ids are 0, 5
        // and 7 the default is 5. If the only Output has no id, hasOutput is still true but the
        // default stays 0, and the preset is refused at the active output check unless it names
        // another node.
        if (type == "Output" && id != 0 && defaultOutput == 0)
            defaultOutput = id;
        hasInput = hasInput || type == "Input";
        hasOutput = hasOutput || type == "Output";
    }
    if (! hasInput || ! hasOutput)
        return juce::String ("Preset graph must contain Input and Output nodes");
    if (connections.size() == 0)
        return juce::String ("Preset graph has no connections");
    // A stored activeOutputNode wins over the default whenever the property exists, even if its
    // value is 0, which is then refused.
    const auto active = graph.hasProperty ("activeOutputNode") ? (juce::int64) graph["activeOutputNode"] : defaultOutput;
    if (active == 0 || known.count (active) == 0)
        return juce::String ("Preset graph activeOutputNode is missing or invalid");
    // An endpoint that is missing from the connection reads as 0 and so fails the lookup just like
    // an id that no node carries.
    for (const auto& connection : *connections.getArray())
        if (known.count ((juce::int64) connection.getProperty ("sourceNodeId", 0)) == 0
            || known.count ((juce::int64) connection.getProperty ("destNodeId", 0)) == 0)
            return juce::String ("Preset graph contains connection with unknown node IDs");
    // Render settings are checked last, once the graph's shape is known to be sound, and only on
    // Output nodes.
    for (const auto& node : *nodes.getArray())
        if (node.getProperty ("type", juce::String()).toString() == "Output")
            if (auto refusal = checkOutputRenderSettings (node))
                return refusal;
    return std::nullopt;
}
} // namespace

// Keeps the addresses of the engine and the context without owning them, so both must outlive this
// object. The context may be null. The graph exists from here on, before there is any session,
// which lets a headless run validate without building one.
HeadlessBatchProcessor::HeadlessBatchProcessor (lumora::engine::Engine& engineToUse, lumora::LumoraCoreContext* context)
    : engine (&engineToUse), coreContext (context)
{
    nodeGraph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), coreContext);
    // The context's store is used when there is one, otherwise the shared default. The device
    // adapter is later given a store chosen by the same rule, so naming and audio settings come
    // from one place.
    lumora::ISettingsStore* store = (coreContext != nullptr && coreContext->settingsStore != nullptr)
                                        ? coreContext->settingsStore
                                        : &lumora::DefaultSettingsStore::shared();
    namingUtility = std::make_unique<FileNamingUtility> (store, &TokenRegistry::forContext (coreContext));
    jobContext = std::make_shared<lumora::JobContext>();
}

// Stops work first and dismantles second. Flags and cancellations are raised before the waits so
// that running calls have a reason to end, and nothing is released until they have. After that the
// order follows who uses whom: the graph leaves the session, playback is freed, the graph is
// cleared, then the manager goes, and last the adapter.
HeadlessBatchProcessor::~HeadlessBatchProcessor()
{
    teardownStarted.store (true, std::memory_order_release);
    {
        // Set under the mutex that also guards activeExecuteCalls. The scope ends before the
        // cancellations below, so they run without the lock held.
        const std::lock_guard<std::mutex> lock (stateMutex);
        shuttingDown = true;
    }
    cancelRequested.store (true, std::memory_order_release);
    if (auto run = getActiveBatchRun())
        run->cancel();
    if (jobContext != nullptr)
        jobContext->cancel();

    {
        std::unique_lock<std::mutex> lock (stateMutex);
        // Waits without a time limit. The predicate covers a count that is already zero as well as
        // spurious wake-ups. Because the count must reach zero, this object must not be destroyed
        // from inside a call that is counted.
        stateCondition.wait (lock, [this] { return activeExecuteCalls == 0; });
    }
    if (jobContext != nullptr)
    {
        // Cancelled once more now that no execute call is left, then awaited, so that jobs are
        // finished before the graph and session are taken apart.
        jobContext->cancel();
        jobContext->waitForJobs (-1);
    }

    logDebug ("=== HeadlessBatchProcessor: Destructor started - ensuring proper cleanup order ===", verbose);
    cleanupAfterProcessing();

    if (nodeGraph != nullptr)
    {
        logDebug ("=== HeadlessBatchProcessor: Disconnecting NodeGraph (pre-early-return safety) ===", verbose);
        nodeGraph->connectToAudioSession (nullptr);
    }

    if (audioSession != nullptr)
        if (auto* edit = audioSession->getEdit())
        {
            auto& transport = edit->getTransport();
            // Playback is stopped before its context is freed. A session without an Edit has
            // nothing to stop and is skipped.
            if (transport.isPlaying())
                transport.stop (false, false);
            transport.freePlaybackContext();
        }

    if (nodeGraph != nullptr)
    {
        // The graph is emptied while the session's Edit still exists, because the manager below
        // takes the Edit down.
        nodeGraph->beginBatchOperation();
        nodeGraph->clearGraph();
        nodeGraph->endBatchOperation();
    }
    if (audioSystemManager != nullptr)
    {
        logDebug (juce::String (juce::CharPointer_UTF8 ("=== HeadlessBatchProcessor: AudioSystemManager::teardownForShutdown "
                                                        "(cache \xe2\x86\x92 AudioSession \xe2\x86\x92 Edit) ===")),
                  verbose);
        audioSystemManager->teardownForShutdown();
        // The manager owns the session, so the borrowed pointer is cleared before the manager is
        // deleted and cannot be left dangling.
        audioSession = nullptr;
        audioSystemManager.reset();
    }
    // Released after the manager, which was constructed with a reference to this adapter.
    deviceAdapter.reset();
    audioSession = nullptr;
    logDebug ("=== HeadlessBatchProcessor: Destructor completed ===", verbose);
}

// ---------------------------------------------------------------------------------------------------------------
// Reporting

void HeadlessBatchProcessor::reportProgress (const juce::String& message, bool verboseFlag)
{
    // Progress goes to standard output whether verbose or not, while errors use standard error, so
    // a calling script can separate the two. With the verbose flag the message is also logged;
    // when no logger is installed that second copy appears on standard error.
    std::cout << message << std::endl;
    if (verboseFlag)
        note (true, "[VERBOSE] " + message);
}

void HeadlessBatchProcessor::reportError (const juce::String& message)
{
    std::cerr << "ERROR: " << message << std::endl;
    // Without a logger the log is standard error itself: one line is enough.
    if (juce::Logger::getCurrentLogger() != nullptr)
        juce::Logger::writeToLog ("ERROR: " + message);
}

void HeadlessBatchProcessor::logDebug (const juce::String& message, bool enabled)
{
    note (enabled, message);
}

// ---------------------------------------------------------------------------------------------------------------
// Preset

juce::var HeadlessBatchProcessor::presetListOf (const juce::var& value, const juce::String& childName)
{
    // Brings a list to array form. A wrapper whose child is an array yields that array, a wrapper
    // whose child is one object yields an array of one, and a bare array comes back as it is. For
    // example, an object with "node" holding a single node becomes a list of length 1.
    if (isJsonObject (value) && value.hasProperty (juce::Identifier (childName)))
    {
        const auto inner = value[juce::Identifier (childName)];
        if (inner.isArray())
            return inner;
        if (isJsonObject (inner))
            return juce::var (juce::Array<juce::var> { inner });
    }
    // Also reached when the wrapper's child is neither an array nor an object. The result is then
    // not an array, so callers have to test for that.
    return value;
}

// Turns the structural check into a yes or no with a message. The error text is written only on
// failure and the parsed document only on success, so neither output is disturbed in the other
// case. The parsed pointer may be null when just the verdict is wanted.
bool HeadlessBatchProcessor::validatePreset (const juce::File& presetFile, juce::String& error, juce::var* parsed)
{
    juce::var document;
    std::optional<juce::String> reason;
    // Anything thrown while reading or converting becomes an ordinary refusal, so callers need no
    // handler of their own.
    try
    {
        reason = checkPresetStructure (presetFile, document);
    }
    catch (...)
    {
        reason = juce::String ("Failed to parse preset file");
    }
    if (reason.has_value())
    {
        error = "Invalid preset file: " + *reason;
        return false;
    }
    if (parsed != nullptr)
        *parsed = document;
    return true;
}

// Reads the file itself and does not use validatedPresetData. The graph object must exist. The
// dryRun flag only silences the log lines here: the graph is loaded and its parameters synced
// either way.
bool HeadlessBatchProcessor::loadPreset (const juce::File& presetFile, bool dryRun)
{
    // The preset manager's reader: the same size bound, schema check and
    // metadata check as a preset loaded in the window.
    PresetInfo info;
    juce::StringArray readingWarnings;
    const auto [readResult, document] = PresetManager::loadJsonPresetInternal (presetFile, info, &readingWarnings);
    if (readResult.failed())
    {
        juce::Logger::writeToLog ("Failed to load preset (JSON required): " + readResult.getErrorMessage());
        return false;
    }
    // Checked before the graph is touched, so a document without a graph object leaves the current
    // graph as it was.
    const auto graph = document["graph"];
    if (! isJsonObject (graph))
    {
        juce::Logger::writeToLog ("HeadlessBatchProcessor: Preset JSON missing 'graph' property");
        return false;
    }

    // The reader's warnings and the graph loader's findings are gathered in one result, so the
    // user gets a single report for the preset.
    lumora::LoadResult result;
    for (const auto& text : readingWarnings)
        result.addNote (text);
    if (! nodeGraph->loadGraphFromVar (graph, false, &result))
        return false;
    reportLoadResultToStderr (presetFile, result);
    reportOutputsWithoutInput (*nodeGraph);

    // The sync comes before the flush, so that any parameter changes it leaves pending are flushed
    // too and do not wait for a later update.
    nodeGraph->syncUnifiedNodesToCoresForRender ("HBP::loadPreset");
    nodeGraph->flushPendingParameterChangesForRender();
    if (! dryRun && verbose)
        juce::Logger::writeToLog ("HeadlessBatchProcessor: Synced graph parameters after load");

    // Replaced only after the graph has loaded; a failed load keeps the previous document.
    presetData = document;
    if (! dryRun && verbose)
    {
        juce::Logger::writeToLog ("HeadlessBatchProcessor: Loaded preset with " + juce::String (nodeGraph->getAllNodeIds().size())
                                  + " nodes");
        juce::Logger::writeToLog ("HeadlessBatchProcessor: Preset has " + juce::String (nodeGraph->getOutputNodes().size())
                                  + " output nodes");
    }
    return true;
}

// Prefers the name the user typed over the file's own. An argument of " Warm " that is not
// recognised as a path gives "Warm"; one that is a path is ignored and the stem of presetFile is
// used, so folders do not end up in metadata.
juce::String HeadlessBatchProcessor::getPresetNameForMetadata (const ProcessingOptions& options)
{
    if (options.presetArgument.isNotEmpty()
        && ! LumoraUtils::CommandLineParser::looksLikePath (options.presetArgument.trim()))
        return options.presetArgument.trim();
    const auto stem = options.presetFile.getFileNameWithoutExtension();
    if (stem.isNotEmpty())
        return stem;
    // Last resort; still empty when the options carry no preset file at all.
    return options.presetFile.getFileName().trim();
}

// Builds the adapter, the manager and the session in that order, since each needs the one before,
// and finally ties the graph to the session. Returns false with a reason in error. The quiet flag
// drops the detailed messages but keeps the few that depend on verbose alone; it does not change
// what is built.
bool HeadlessBatchProcessor::initializeRenderingInfrastructure (juce::String& error, bool quiet)
{
    const bool loud = verbose && ! quiet;
    note (verbose, "=== BATCH: Initializing ISOLATED processing infrastructure ===");
    try
    {
        // The usual path of a second run: the existing manager, session and Edit are kept and only
        // the graph's link is renewed.
        if (audioSystemManager != nullptr && audioSession != nullptr)
        {
            note (loud, "=== BATCH: Isolated infrastructure already initialized ===");
            // The clean-up of the previous run disconnected the kept graph.
            if (nodeGraph != nullptr && nodeGraph->getAudioSession() != audioSession)
                nodeGraph->connectToAudioSession (audioSession);
            return true;
        }

        if (deviceAdapter == nullptr)
        {
            note (verbose, "=== BATCH: Creating ISOLATED TracktionDeviceAdapter ===");
            lumora::ISettingsStore* store = (coreContext != nullptr && coreContext->settingsStore != nullptr)
                                                ? coreContext->settingsStore
                                                : &lumora::DefaultSettingsStore::shared();
            deviceAdapter = std::make_unique<TracktionDeviceAdapter> (*engine, store);
            // A batch never opens audio hardware: the adapter runs offline.
            deviceAdapter->initializeOffline();
            note (loud, "=== BATCH: Created isolated TracktionDeviceAdapter - no shared resources ===");
        }

        if (audioSystemManager == nullptr)
        {
            note (verbose, "=== BATCH: Creating ISOLATED AudioSystemManager ===");
            // Takes references to the engine and the adapter, so the adapter has to exist already
            // and has to be destroyed later.
            audioSystemManager = std::make_unique<AudioSystemManager> (*engine, *deviceAdapter, nullptr, true, true,
                                                                       coreContext);
            note (loud, "=== BATCH: Created isolated AudioSystemManager with device adapter (offline mode, deferEditCreation) ===");
        }

        if (audioSession == nullptr && audioSystemManager->getAudioSession() != nullptr)
        {
            audioSession = audioSystemManager->getAudioSession();
            note (loud, "=== BATCH: Got isolated AudioSession ===");

            // Set before ensureEditExists, so that an Edit created there comes into being with
            // offline mode already on.
            audioSession->setOfflineRenderingMode (true);
            // An Edit that is already present may hold a playback context; it is stopped and freed
            // before the session is used for rendering.
            if (auto* existing = audioSession->getEdit())
            {
                existing->getTransport().stop (false, false, false);
                existing->getTransport().freePlaybackContext();
            }
            note (loud, "=== BATCH: Enabled offline rendering mode ===");

            if (! audioSession->ensureEditExists (false))
            {
                error = "Isolated AudioSession does not have an Edit - required for unified graph";
                return false;
            }
            auto* edit = audioSession->getEdit();
            note (loud, "=== BATCH: Isolated Edit created - Edit ID: "
                            + juce::String::toHexString ((juce::pointer_sized_int) edit) + " ===");
            edit->getTransport().looping = false;
            edit->getTransport().stop (false, true, true);
            note (loud, "=== BATCH: Isolated Edit configured for batch processing ===");
        }

        // The session is still null here if the manager had none to offer: the block above is then
        // skipped without an error of its own, and this test reports it.
        if (nodeGraph == nullptr || audioSession == nullptr)
        {
            error = "Missing LumoraNodeGraph or isolated AudioSession for connection";
            return false;
        }
        nodeGraph->connectToAudioSession (audioSession);
        note (loud, "=== BATCH: Connected LumoraNodeGraph to isolated AudioSession ===");
        // The connect call reports nothing back, so success is confirmed by reading the session
        // from the graph.
        if (nodeGraph->getAudioSession() != audioSession)
        {
            error = "LumoraNodeGraph connection to isolated AudioSession failed";
            return false;
        }
        note (loud, "=== BATCH: Verified isolated connection - no shared state ===");
        note (loud, "=== BATCH: ISOLATED processing infrastructure initialization complete ===");

        // Logs object addresses so that a trace can tell one processor's infrastructure from
        // another's. The text is built only when tracing is on.
        if (lumora::logging::isTraceEnabled ("LUMORA_HEADLESS_TRACE"))
            lumora::logging::write (lumora::logging::Severity::Trace, "HeadlessBatchProcessor",
                                    "Dedicated infrastructure: TracktionDeviceAdapter=0x"
                                        + juce::String::toHexString ((juce::pointer_sized_int) deviceAdapter.get())
                                        + ", AudioSystemManager=0x"
                                        + juce::String::toHexString ((juce::pointer_sized_int) audioSystemManager.get())
                                        + ", Edit=0x"
                                        + juce::String::toHexString ((juce::pointer_sized_int) audioSession->getEdit()));
        return true;
    }
    catch (const std::exception& e)
    {
        error = "Exception during isolated infrastructure initialization: " + juce::String (e.what());
        lumora::logging::write (lumora::logging::Severity::Error, "HeadlessBatchProcessor", error);
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Validation

HeadlessBatchProcessor::BatchDiscoveryResult HeadlessBatchProcessor::validateOptions (const ProcessingOptions& options)
{
    // Runs the checks in order and returns at the first hard failure. It also changes state: the
    // parsed preset is kept, the session is built or the graph detached, and the discovered files
    // travel in the result. A dry run tolerates a missing input path, a missing preset or an empty
    // file list, but still refuses a preset that exists and is malformed.
    BatchDiscoveryResult result;
    const bool dry = options.dryRun;
    // Moves the shared result into the return value, so result must not be used after a call; each
    // use therefore returns at once.
    auto fail = [&result] (const juce::String& reason)
    {
        result.valid = false;
        result.errorMessage = reason;
        lumora::logging::write (lumora::logging::Severity::Error, kCategory, "Validation failed: " + reason);
        return std::move (result);
    };
    // Success messages are left out of a dry run, while notes and warnings still appear when
    // verbose.
    auto pass = [this, dry] (const juce::String& text) { note (verbose && ! dry, text); };

    const bool headlessEnvironment = lumora::environment::isHeadlessProcess();
    // forceHeadlessMode decides alone when set. Otherwise a headless process is treated as
    // headless unless full graph processing is requested, and a process with a display never is.
    // This choice determines whether an audio session is built below.
    const bool headlessRun = options.forceHeadlessMode || (headlessEnvironment && ! options.forceFullGraphProcessing);
    note (verbose, "=== BATCH VALIDATION: Comprehensive validation started ===");
    if (headlessEnvironment && options.forceFullGraphProcessing)
        note (verbose, "=== BATCH VALIDATION: Headless environment detected but forceFullGraphProcessing requested - "
                       "validating full infrastructure ===");

    // 2. Engine
    const auto tempFolder = engine != nullptr ? engine->getTemporaryFileManager().getTempDirectory() : juce::File();
    if (tempFolder.getFullPathName().isEmpty() || ! tempFolder.isDirectory())
        return fail ("Tracktion Engine temp directory missing - engine not properly initialized");
    pass ("=== VALIDATION PASS: Tracktion Engine state verified ===");

    // 3. Input
    bool inputUsable = true;
    const auto& input = options.inputPath;
    if (input.getFullPathName().isEmpty() || ! input.exists())
    {
        if (! dry)
            return fail ("Input path does not exist: " + input.getFullPathName());
        note (verbose, "=== VALIDATION NOTE: Input path missing but allowed in dry run ===");
        // Skips file discovery further down, so the result's list stays empty and the summary
        // reports 0 files.
        inputUsable = false;
    }
    else if (input.isDirectory() && ! input.hasReadAccess())
        return fail ("Input directory is not readable: " + input.getFullPathName());
    else if (! input.isDirectory() && ! input.hasReadAccess())
        return fail ("Input file is not readable: " + input.getFullPathName());
    if (inputUsable)
        pass ("=== VALIDATION PASS: Input path accessible ===");

    // 4. Preset
    const auto& preset = options.presetFile;
    if (preset.getFullPathName().isEmpty() || ! preset.exists())
    {
        if (! dry)
            return fail ("Preset file does not exist: " + preset.getFullPathName());
        note (verbose, "=== VALIDATION NOTE: Preset file missing but allowed in dry run ===");
    }
    else
    {
        if (! preset.hasReadAccess())
            return fail ("Preset file is not readable: " + preset.getFullPathName());
        juce::String presetError;
        juce::var parsed;
        if (! validatePreset (preset, presetError, &parsed))
            return fail (presetError);
        // Stored as soon as the preset passes, so it is set even if a later check, such as the
        // thread count, makes the whole validation fail.
        validatedPresetData = parsed;
        if (verbose && ! dry)
            juce::Logger::writeToLog ("=== BATCH DEBUG: Valid Lumora JSON preset file ===");
        pass ("=== VALIDATION PASS: Preset file valid and readable ===");
    }

    note (verbose, "=== BATCH VALIDATION: Section 4 starting, headlessTestMode=" + juce::String (headlessRun ? "YES" : "NO")
                       + " ===");

    // 6. Graph
    if (nodeGraph == nullptr)
        return fail ("LumoraNodeGraph is not initialized - critical system failure");
    pass ("=== BATCH VALIDATION: m_nodeGraph check passed ===");

    // 7. Rendering infrastructure
    if (! headlessRun)
    {
        juce::String infrastructureError;
        // The dry flag is passed as quiet: a dry run outside headless mode really builds the
        // session and only says less about it.
        if (! initializeRenderingInfrastructure (infrastructureError, dry))
            return fail ("Failed to validate rendering infrastructure: " + infrastructureError);
        pass ("=== VALIDATION PASS: Audio infrastructure initialized and verified ===");
    }
    else
    {
        note (verbose, "=== BATCH VALIDATION: Headless mode - skipping AudioSession validation ===");
        note (verbose, "=== BATCH VALIDATION: Headless mode - skipping audio device setup ===");
        // Detaches the graph from a session that an earlier full run may have left connected.
        nodeGraph->connectToAudioSession (nullptr);
    }

    // 8. Input files
    if (inputUsable)
    {
        result.files = AudioFileDiscovery::discoverAudioFileCandidates (input, true);
        const int n = result.files.size();
        if (dry && n == 0)
        {
            note (verbose, "=== VALIDATION NOTE: No audio files discovered during dry run ===");
        }
        else
        {
            if (! dry)
            {
                note (verbose, "=== BATCH VALIDATION: discoverAudioFiles returned " + juce::String (n) + " files ===");
                if (n == 0)
                    return fail ("No audio files found in: " + input.getFullPathName());
            }
            // Discovery lists regular files only; the test is made again right
            // before the open, since opening a FIFO would block the batch.
            const bool firstIsRegular = AudioFileExtensions::isRegularFile (result.files.getFirst());
            // The list cannot be empty here, since zero files were handled above for both modes.
            // When the first entry is not a regular file the engine is given an empty File in its
            // place, and the test below ends at firstIsRegular.
            const lumora::engine::AudioFile first (*engine, firstIsRegular ? result.files.getFirst() : juce::File());
            if (firstIsRegular && first.isValid() && first.getSampleRate() > 0.0)
            {
                pass ("=== VALIDATION PASS: Audio file format verification successful - " + juce::String (first.getNumChannels())
                      + " channels, " + juce::String (first.getSampleRate()) + " Hz ===");
            }
            else
            {
                // Only a warning: validation goes on and can still succeed with this text in
                // errorMessage, so callers must decide by the valid flag and not by whether the
                // message is empty. Just the first file is probed; problems in later files do not
                // show here.
                result.errorMessage = "First audio file cannot be opened/validated: " + result.files.getFirst().getFileName()
                                    + " (may indicate format/permission issues)";
                note (verbose, "=== VALIDATION WARNING: " + result.errorMessage + " ===");
            }
            pass ("=== VALIDATION PASS: " + juce::String (n) + " audio files discovered ===");
        }
    }

    // 9. Output folder
    const auto& outputDir = options.outputDirectory;
    // A missing folder is accepted and not created here. An existing path must be a folder and
    // writable, otherwise results could not be saved after a long render.
    if (outputDir.getFullPathName().isEmpty())
        note (verbose, "=== VALIDATION NOTE: No output directory specified - will use input directory ===");
    else if (! outputDir.exists())
        note (verbose, dry ? "=== VALIDATION NOTE: Missing output directory will not be created in dry run ==="
                           : "=== VALIDATION NOTE: Missing output directory will be created after target validation ===");
    else if (! outputDir.isDirectory())
        return fail ("Output path exists but is not a directory: " + outputDir.getFullPathName());
    else if (! outputDir.hasWriteAccess())
        return fail ("Output directory is not writable: " + outputDir.getFullPathName());

    // 10. Threads
    if (options.maxThreads < 1)
        return fail ("Invalid thread count: " + juce::String (options.maxThreads) + " (must be at least 1)");
    pass ("=== VALIDATION PASS: Thread count valid (maxThreads=" + juce::String (options.maxThreads) + ") ===");

    // 11. Global render overrides
    const auto keys = options.renderOverrides.getAllKeys();
    const auto values = options.renderOverrides.getAllValues();
    for (int i = 0; i < keys.size(); ++i)
    {
        const auto key = keys[i];
        const auto value = i < values.size() ? values[i] : juce::String();
        const auto check = LumoraUtils::CommandLineValidator::validateOverrideKeyValue (key, value);
        if (! check.isValid)
            return fail ("Invalid render override '" + key + "=" + value + "': " + check.message);
    }
    if (keys.size() > 0)
        pass ("=== VALIDATION PASS: " + juce::String (keys.size()) + " render overrides validated ===");

    // 12. Summary
    auto presetName = preset.getFileName();
    // For an argument "Warm" that is not a path, the file warm.lumorafx and 12 inputs, the summary
    // reads "Preset: Warm (warm.lumorafx) (12 files to process)". With a path argument just the
    // file name is shown.
    if (options.presetArgument.isNotEmpty() && ! HeadlessBatchInternal::looksLikePresetPath (options.presetArgument))
        presetName = options.presetArgument + " (" + preset.getFileName() + ")";
    result.summary = "Preset: " + presetName + " (" + juce::String (result.files.size()) + " files to process)";
    result.valid = true;

    if (! dry)
    {
        note (verbose, "=== VALIDATION SUCCESS: All systems validated and ready for processing ===");
        note (verbose, "  - Engine: OK");
        note (verbose, "  - Input: " + juce::String (result.files.size()) + " audio files");
        note (verbose, "  - Preset: " + presetName);
        note (verbose, "  - Audio Infrastructure: OK");
        note (verbose, "  - Output: " + (outputDir.getFullPathName().isEmpty() ? juce::String ("Same as input")
                                                                               : outputDir.getFullPathName()));
    }
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Output nodes and formats

juce::Array<NodeID> HeadlessBatchProcessor::getOutputNodeIds() const
{
    return nodeGraph != nullptr ? nodeGraph->getOutputNodes() : juce::Array<NodeID>();
}

// Edits the output nodes in the loaded graph itself, so it has to run after the preset is loaded;
// loading again would bring back the preset's own values. Without any override the nodes are not
// touched.
void HeadlessBatchProcessor::applyRenderOverridesToOutputNodes (const ProcessingOptions& options)
{
    if (options.renderOverrides.size() == 0 && options.outputOverrides.isEmpty())
        return;
    if (nodeGraph == nullptr)
        return;

    for (const auto id : nodeGraph->getOutputNodes())
    {
        auto* output = dynamic_cast<LumoraNodes::LumoraOutputNode*> (nodeGraph->getNode (id));
        if (output == nullptr)
            continue;
        // A local copy: the overrides accumulate in it and reach the node in one setRenderSettings
        // call at the end.
        auto settings = output->getRenderSettings();
        const auto info = nodeGraph->getNodeInfo (id);
        const auto name = info.has_value() ? info->name : juce::String();

        // Declared inside the loop because outputs can receive different overrides; one output's
        // loudness must not count for the next.
        bool normalizationGiven = false, loudnessGiven = false;
        auto apply = [&] (const juce::String& key, const juce::String& value)
        {
            HeadlessBatchInternal::applyOverrideToRenderSettings (settings, key, value);
            // Folded for comparison only, so a key typed as " Normalization " is recognised too.
            const auto folded = key.trim().toLowerCase();
            normalizationGiven = normalizationGiven || folded == "normalization";
            loudnessGiven = loudnessGiven || folded == "target-loudness";
        };
        const auto keys = options.renderOverrides.getAllKeys();
        const auto values = options.renderOverrides.getAllValues();
        for (int i = 0; i < keys.size(); ++i)
            apply (keys[i], values[i]);
        // Applied after the global overrides, so an entry aimed at one output wins over a global
        // value for the same key.
        for (const auto& entry : options.outputOverrides)
            if (HeadlessBatchInternal::matchesOutputSelector (entry.target, id, name))
                apply (entry.key, entry.value);

        // A target stored for one kind of normalization makes no sense for another, so choosing
        // the type without a target resets it. A preset with LUFS at -16 and an override that
        // selects Peak ends at -1, not -16. The reset also happens when the override names the
        // type already in use; None leaves the stored value alone.
        if (normalizationGiven && ! loudnessGiven)
        {
            switch (settings.normalizationType)
            {
                case LumoraNodes::NormalizationType::None: break;
                case LumoraNodes::NormalizationType::Peak: settings.targetLoudness = -1.0f; break;
                case LumoraNodes::NormalizationType::RMS: settings.targetLoudness = -20.0f; break;
                case LumoraNodes::NormalizationType::LUFS: settings.targetLoudness = -14.0f; break;
                default: settings.targetLoudness = 0.0f; break;
            }
        }
        output->setRenderSettings (settings);

        if (! options.dryRun && (options.verbose || verbose))
            juce::Logger::writeToLog ("Applied render overrides to output node " + juce::String (id) + " - Format: "
                                      + juce::String ((int) settings.fileFormat) + ", SampleRate: "
                                      + juce::String ((int) settings.sampleRate) + ", BitDepth: "
                                      + juce::String ((int) settings.bitDepth) + ", Normalization: "
                                      + juce::String ((int) settings.normalizationType));
    }
}

// Returns a depth that the format can write, changing the request only when it must.
int HeadlessBatchProcessor::nearestWritableBitDepth (juce::AudioFormat& format, int requested)
{
    const auto possible = format.getPossibleBitDepths();
    // A format that lists no depths offers nothing to choose from, so the request passes through
    // unchanged.
    if (possible.isEmpty() || possible.contains (requested))
        return requested;
    // Nearest; of two equally near the deeper, so that nothing is lost twice.
    int best = possible.getFirst();
    for (const auto depth : possible)
    {
        // Requesting 20 from a format that offers 16 and 24 starts with 16 at distance 4; 24 is
        // equally far but deeper and is chosen. Requesting 32 from the same format gives 24, at
        // distance 8 against 16.
        const auto distance = std::abs (depth - requested), bestDistance = std::abs (best - requested);
        if (distance < bestDistance || (distance == bestDistance && depth > best))
            best = depth;
    }
    return best;
}

// Settles rate, depth and extension independently. Each comes from the source when the original
// format is to be preserved, otherwise from the setting's numeric code, and each has a fixed
// fallback so that the result is usable even when the source's properties are unknown.
HeadlessBatchProcessor::EffectiveFormat HeadlessBatchProcessor::resolveEffectiveFormat (
    const LumoraNodes::RenderSettings& settings, double sourceSampleRate, int sourceBitDepth, const juce::File& sourceFile)
{
    EffectiveFormat format;
    // A source depth below 1 means it is not known; 32 is then used.
    const int fallbackDepth = sourceBitDepth >= 1 ? sourceBitDepth : 32;
    const int rateCode = (int) settings.sampleRate;
    // Codes 1 to 6 select a fixed rate; anything else follows the source. Code 0 with a 48000 Hz
    // source gives 48000, and with an unknown rate of 0 it gives 44100.
    if (settings.preserveOriginalFormat || rateCode < 1 || rateCode > 6)
        format.sampleRate = sourceSampleRate > 0.0 ? sourceSampleRate : 44100.0;
    else
        format.sampleRate = LumoraNodes::RenderSettings::sampleRateForOption (rateCode);

    const int depthCode = (int) settings.bitDepth;
    // Maps code 1 to 16, 2 to 24 and 3 to 32. Any other code takes the fallback depth. The formula
    // depends on the numeric order of the enumeration, so reordering it would change the depths
    // without a compile error.
    format.bitDepth = (! settings.preserveOriginalFormat && depthCode >= 1 && depthCode <= 3) ? depthCode * 8 + 8
                                                                                                : fallbackDepth;

    juce::String extension;
    if (settings.preserveOriginalFormat)
        extension = sourceFile.getFileExtension();
    else
        switch ((int) settings.fileFormat)
        {
            case 1: extension = ".aiff"; break;
            case 2: extension = ".flac"; break;
            case 3: extension = ".ogg"; break;
            case 4: extension = ".mp3"; break;
            // Covers code 0 and any code without a case of its own.
            default: extension = ".wav"; break;
        }
    extension = extension.trim();
    // Can be empty only on the preserve path, when the source file has no extension.
    if (extension.isEmpty())
        extension = ".wav";
    else if (! extension.startsWithChar ('.'))
        extension = "." + extension;
    format.extension = extension;
    // Lowercase and without the dot, while the extension keeps the source's spelling: ".AIFF"
    // stays as it is and the format name becomes "aiff".
    format.formatName = extension.trimCharactersAtStart (".").toLowerCase();
    // Reached when the extension consists of dots alone, as with a source name that ends in a dot.
    if (format.formatName.isEmpty())
        format.formatName = "wav";
    return format;
}

#pragma once

#include "lumora_core/Models/GraphFingerprint.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/utils/FileNamingUtility.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine_bridge/Models/AudioSession.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class TracktionProcessedFileCache;

/** The private engine objects of one render worker: a node graph of its own, an
    audio session in offline rendering mode with its device adapter, an Edit, a
    file-naming utility and a processed-file cache. Always made with
    std::make_shared; the render context pool and at most one lease share it.

    Building and tearing these objects down follows one rule of the engine: in a
    windowed process the engine work on them runs on the message thread and their
    destruction holds the message-manager lock; a worker only hands the work over
    and waits with a time limit. In headless mode the work runs on the calling
    thread. Where neither can be arranged in time, objects are left alive for the
    rest of the process instead of being destroyed on the wrong thread.

    Every step that can fail gives a juce::Result whose message is the reason,
    so that a render that cannot start can say why. */
class RenderContext
{
public:
    /** What every graph is prepared with before a render; the render itself
        prepares it again for its source. */
    static constexpr double preparationSampleRate = 44100.0;
    static constexpr int preparationBlockSize = 512;

    /** Builds a context: its Edit (only when withOwnEdit; the processed-file
        cache's contexts have none), a node graph, the file-naming utility, an
        offline device adapter and audio session, and the graph attached to the
        session. Null when a step failed: the reason is logged, and the partly
        built context is destroyed on the calling thread. */
    static std::shared_ptr<RenderContext> create (lumora::engine::Engine& engine, lumora::LumoraCoreContext* coreContext,
                                                  bool withOwnEdit);

    RenderContext() = default;

    /** Disconnects the graph from the session, then destroys the graph, the
        session's own state, the utilities, and the session, device adapter and
        Edit, in that order. Off the message thread the engine objects are
        destroyed under the message-manager lock; when that lock cannot be had
        they are left alive for good (logged). Runs on whichever thread drops the
        last reference. */
    ~RenderContext();

    /** The two message-thread steps of attachGraph. */
    enum class AttachStep
    {
        sessionPreparation,
        graphConnection
    };

    /** Puts the audio session into offline rendering (its transport stopped and
        its playback context freed, its Edit made when missing), then connects
        the node graph and the session to each other. Both objects must exist.
        The cancel callback (may be empty) is asked at the start of each step.
        On failure, failedStep names the step and the result says why: the
        hand-over's time-out, the cancellation, or the session's Edit. */
    juce::Result attachGraph (const std::function<bool()>& cancel, AttachStep& failedStep);

    /** Makes the file-naming utility when there is none, on the message thread,
        over the core context's settings store and token registry (the shared
        ones when it has none). */
    juce::Result ensureFileNaming (lumora::LumoraCoreContext* coreContext);

    /** prepareOfflineRenderClone with the preparation values above; the result
        carries the graph's own reason. */
    juce::Result prepareForOfflineRender();

    /** Installs a new graph: the old one is disconnected from the session and
        destroyed as destroyGraph does. The new one is not connected yet. */
    void replaceGraph (std::unique_ptr<LumoraNodeGraph> graph, const char* leakMessage);

    /** Destroys the graph where engine objects may be destroyed (see the class
        comment); when it cannot be, logs the message and keeps it alive for
        good. The pointer is empty afterwards either way. */
    static void destroyGraph (std::unique_ptr<LumoraNodeGraph>& graph, const char* leakMessage);

    std::unique_ptr<lumora::engine::Edit> edit;
    std::unique_ptr<TracktionDeviceAdapter> deviceAdapter;
    std::shared_ptr<TracktionProcessedFileCache> fileCache;
    std::unique_ptr<FileNamingUtility> fileNaming;
    std::unique_ptr<AudioSession> audioSession;
    std::unique_ptr<LumoraNodeGraph> nodeGraph;
    std::atomic<bool> inUse { false };
    juce::String processingInputFile, processingOutputFile;

    /** What the node graph was last loaded from, so that the next render of
        the same preset can keep it instead of building every node again. */
    struct PreparedGraph
    {
        juce::var presetData;             // held, so that its object cannot be replaced at the same address
        std::uint32_t loadedOutputNodeId = 0; // the preset's own active output, right after the load
        std::uint32_t activeOutputNodeId = 0; // the output the graph was prepared for
        GraphFingerprint fingerprint;     // node ids, parameter states and connections after the load
        juce::String renderedSourceFormat; // the source format of the renders done since, or empty
        bool clean = false;               // false from the start of a render until it succeeded
    };

    PreparedGraph prepared;

    JUCE_DECLARE_NON_COPYABLE (RenderContext)
};

namespace render_context_detail
{
/** Runs the job where engine objects may be touched: on the calling thread in
    headless mode, with a running headless message thread or without a message
    manager (marked as allowed to build graphs and as holding exclusive access
    for the job's duration); at once on the message thread; else handed to the
    message thread with the time limit. False with "Timed out waiting for
    message thread" when it did not run in time. */
bool callOnMessageThreadBlocking (const std::function<bool()>& job, int timeoutMs, juce::String& error);

/** Destroys the context on the dispatch thread within the time limit, or leaves
    it alive for good (logged) when that cannot be done. Always empties the
    pointer given. */
bool destroyRenderContextOnDispatchThread (std::shared_ptr<RenderContext>& context, int timeoutMs);

/** Asks the free contexts' node threads to end, then destroys every context in
    turn as destroyRenderContextOnDispatchThread does, serving what each
    destruction posted before the next. Empties the list; true when every one
    was destroyed. */
bool destroyContextsOnDispatchThread (std::vector<std::shared_ptr<RenderContext>>& contexts, int timeoutMs);

/** Makes sure the context has its Edit (created on the message thread in a
    windowed session, here otherwise). */
bool ensureEditOnMessageThread (RenderContext& context, lumora::engine::Engine& engine, juce::String& error,
                                lumora::LumoraCoreContext* coreContext);

/** Keeps an object that cannot be destroyed safely reachable for the rest of
    the process; it is never destroyed. */
void keepAliveForever (std::shared_ptr<void> object);

/** One line to the JUCE logger, or to standard error when none is installed. */
void logLine (const juce::String& text);

/** One line to standard error, flushed, when the destructor-trace switch is on. */
void dtorTrace (const juce::String& text);

/** One entry of the render-context trace file, when detailed logging is on or
    the critical filter keeps the text. */
void appendInstrumentationLog (const juce::String& text);

/** "unified_batch_trace.log" in the "test_logs" folder seven levels above the
    executable's folder when that exists, else in a "lumora_headless_logs"
    folder inside this user's private temporary folder. */
juce::File getInstrumentationLogFileForPool();

/** Appends one entry to the file: opened with O_APPEND | O_NOFOLLOW | O_CLOEXEC
    and mode 0600, so a planted link is never followed. False when it cannot be
    opened. Lone line feeds become carriage return and line feed. */
bool appendEntryToFile (const juce::File& file, const juce::String& text);
} // namespace render_context_detail

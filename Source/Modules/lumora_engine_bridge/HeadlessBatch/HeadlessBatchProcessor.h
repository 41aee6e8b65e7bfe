#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/Models/LumoraNodes/RenderSettings.h"
#include "lumora_core/Models/NodeGraphTypes.h"
#include "lumora_core/utils/BatchProcessingResults.h"
#include "lumora_core/utils/OutputOverride.h"
#include "lumora_core/render/ProgressDispatcher.h"
#include "lumora_core/utils/JobContext.h"
#include "lumora_engine_bridge/utils/RenderContextPool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

class LumoraNodeGraph;
class FileNamingUtility;
class ConsoleProgressReporter;
class TracktionDeviceAdapter;
class AudioSystemManager;
class AudioSession;
class RenderContextPool;

namespace lumora::threading
{
class HeadlessMessageThread;
}

namespace LumoraUtils
{
class CommandLineParser;
}

namespace lumora
{
struct LumoraCoreContext;
struct OutputRenderSettings;

namespace engine
{
class Engine;
}

/** The output paths claimed in one batch run: no two outputs of a run write
    the same file. Safe from any thread. */
class OutputPathReservationSet
{
public:
    /** True when the target was free and is claimed now; false when this set
        claimed it before. The key is the canonical path, exactly as it is
        (the file system's names are case-sensitive). */
    bool claim (const juce::File& target);

    /** What one source holds of the run's output paths: decided once per run,
        before any of its outputs renders. */
    struct SourceClaim
    {
        bool granted = false;                          // false: none of its paths is held
        juce::Array<juce::File> taken;                 // the paths another source held first
        std::map<juce::uint32, juce::File> targets;    // the held path of each output
        std::map<juce::uint32, juce::String> refusals; // outputs without a path: the reason (empty: a skip, told already)
    };

    /** Claims every target of `proposal` for the source in one step, all or
        none: granted when no other source claimed any of them before, else
        nothing is claimed and `taken` lists the paths held already. When
        granted, each held path for which `skipHeld` is true becomes a skip of
        its output (the path stays held). A source that has claimed in this run
        keeps its first claim, which is answered. */
    SourceClaim claimForSource (const juce::File& source, SourceClaim proposal,
                                const std::function<bool (juce::uint32, const juce::File&)>& skipHeld = {});

    /** The source's claim in this run, if it made one. */
    std::optional<SourceClaim> claimOf (const juce::File& source) const;

    /** Hands the held path of one output of the source to its render, once:
        nothing when the source holds no path for it (any more). */
    std::optional<juce::File> takeTarget (const juce::File& source, juce::uint32 outputNodeId);

    /** Waits until a source claims or the time passes, whichever is first. */
    void waitForNextClaim (int timeoutMs);

    void clear();

private:
    std::string keyOf (const juce::File& target) const;

    std::mutex claimMutex;
    std::condition_variable claimMade;
    std::uint64_t claimsMade = 0; // under claimMutex

    juce::CriticalSection lock;
    std::unordered_set<std::string> keys;
    std::map<std::string, SourceClaim> sources; // by the source's full path
    std::map<std::string, std::set<juce::uint32>> handedOut; // outputs whose path went to their render
};
} // namespace lumora

/** Runs a command-line batch: validated options, a preset loaded into a graph
    of its own, output selection, naming and reservation of every output path,
    and (through the run driver) the rendering of every file. */
class HeadlessBatchProcessor
{
public:
    struct ProcessingOptions
    {
        using OutputOverride = lumora::OutputOverride;

        juce::File inputPath;
        juce::File presetFile;
        juce::String presetArgument;    // "--preset" as typed, or the full path of a path-like preset
        bool presetFromCatalog = false; // a catalogue name was resolved to an existing file
        juce::File outputDirectory;
        juce::StringPairArray renderOverrides { true };
        juce::StringPairArray userTokens { true };
        int maxThreads = 4;
        bool progress = false;
        bool verbose = false;
        std::function<void (const ProgressDispatcher::ProgressInfo&)> progressCallback;
        bool dryRun = false;
        juce::StringArray outputSelectors;
        juce::String logFile;
        bool pluginScannerSubprocess = false;
        juce::String pluginScannerToken;
        juce::Array<OutputOverride> outputOverrides;
        juce::Array<juce::uint32> outputNodeIds;
        bool forceHeadlessMode = false;
        bool forceFullGraphProcessing = false;
        std::optional<bool> preserveSpaces;
        bool overwriteOutputs = false;
        bool inPlace = false;
        bool failFast = false;
        bool useOutputPathTemplates = false;
        std::optional<std::chrono::milliseconds> timeLimit;
        std::function<bool()> cancellationCallback;
    };

    using ProcessingResults = HeadlessBatchProcessingResults;

    enum class RenderResult : int
    {
        Success = 0,
        Failed = 1,
        Skipped = 2,
        Cancelled = 3
    };

    struct BatchDiscoveryResult
    {
        bool valid = false;
        juce::String errorMessage;
        juce::StringArray notes;
        juce::Array<juce::File> files;
        juce::String summary;
    };

    /** The options built from a command line, or why they could not be. */
    struct OptionsOutcome
    {
        ProcessingOptions options;
        bool success = false;
        juce::String error;
    };

    /** The concrete format one output is written in. */
    struct EffectiveFormat
    {
        double sampleRate = 44100.0;
        int bitDepth = 32;
        juce::String extension { ".wav" }; // with its dot
        juce::String formatName { "wav" }; // lower case, without dots
    };

    /** Renders one source file through one output node (0: the outputs the
        options select, one by one through `renderOutputs`); the reason of a
        failure goes to the error text. */
    using RenderFunction = std::function<RenderResult (const juce::File& source, const ProcessingOptions& options,
                                                       juce::uint32 nodeId, juce::String& error)>;

    /** The state one batch run shares between the driver and its file jobs. */
    struct BatchRunContext
    {
        explicit BatchRunContext (std::shared_ptr<lumora::JobContext> jobs) : jobContext (std::move (jobs)) {}

        /** Marks the run and its job context cancelled and wakes the driver. */
        void cancel();

        /** The run or its job context was cancelled: the run's own flags,
            without asking the processor (which asks this). */
        bool cancelFlagged() const noexcept;

        /** Whether the run's work stops: its own flags, then `isCancelled`
            (the processor's cancel request, shutdown signal and time limit). */
        bool shouldStop() const;

        /** A failure stopped the run under "--fail-fast": the rest of its
            files and outputs are not rendered. */
        void stopAfterFailure();

        /** Counts how one file ended into `results` and tells it (console
            reporter or `reportError`, then the progress callback and the
            dispatcher), under `resultsLock`; a failure under `failFast`
            then stops the run. Every path books its files here. */
        void bookOutcome (const juce::File& source, RenderResult outcome, juce::String message, bool failFast);

        /** Wakes the driver's wait loop. */
        void wake();

        /** One submitted job's hold on the run: the run itself and the job's
            registration with the job context. Released exactly once. */
        struct SubmittedJobTicket
        {
            explicit SubmittedJobTicket (std::shared_ptr<BatchRunContext> run);
            ~SubmittedJobTicket();
            SubmittedJobTicket (const SubmittedJobTicket&) = delete;
            SubmittedJobTicket& operator= (const SubmittedJobTicket&) = delete;

            bool isActive() const noexcept { return scopedJob != nullptr && scopedJob->valid(); }
            void release();

            std::shared_ptr<BatchRunContext> run;
            std::unique_ptr<lumora::JobContext::ScopedJob> scopedJob;
            bool released = false;
        };

        std::shared_ptr<lumora::JobContext> jobContext;
        lumora::engine::Engine* engine = nullptr; // null: no processing services
        ConsoleProgressReporter* progressReporter = nullptr;
        ProgressDispatcher* progressDispatcher = nullptr;
        std::function<void (const ProgressDispatcher::ProgressInfo&)> progressCallback;
        std::function<bool()> isCancelled;
        std::function<bool()> isTearingDown;
        std::function<void (const juce::String&)> reportError;
        RenderFunction renderFile;
        ProcessingResults results;
        juce::CriticalSection resultsLock;
        std::mutex wakeMutex;
        std::condition_variable wakeCondition;
        std::atomic<bool> wakePending { false };
        std::atomic<bool> cancelled { false };
        std::atomic<bool> failFastTriggered { false };
        bool stopAfterFailureAnnounced = false; // under resultsLock
    };

    /** The thread-pool job that processes one source file of a run and books
        its outcome into the run. */
    class FileProcessingJob : public juce::ThreadPoolJob
    {
    public:
        FileProcessingJob (std::shared_ptr<BatchRunContext> run, const juce::File& source, const ProcessingOptions& options);
        ~FileProcessingJob() override;

        JobStatus runJob() override;

        /** The per-file work: cancellation test, source inspection, render. */
        RenderResult processFileThreadSafe (const juce::File& source, const ProcessingOptions& options, juce::String& error);

        bool hasActiveTicket() const noexcept { return ticket != nullptr && ticket->isActive(); }
        const juce::File& getSource() const noexcept { return source; }

    private:
        std::shared_ptr<BatchRunContext> run;
        juce::File source;
        std::unique_ptr<BatchRunContext::SubmittedJobTicket> ticket;
        ProcessingOptions options;
    };

    /** What a file's outputs see of the run they belong to: asked before
        each output whether the run stops, told when a failure under
        "--fail-fast" stops it. Without a run only the processor's own
        cancellation sources count. */
    class CancelToken
    {
    public:
        CancelToken (const HeadlessBatchProcessor& owner, std::shared_ptr<BatchRunContext> runToUse)
            : processor (owner), run (std::move (runToUse))
        {
        }

        bool isCancelled() const { return processor.isCancellationRequested (run.get()); }
        void stopAfterFailure() const
        {
            if (run != nullptr)
                run->stopAfterFailure();
        }

    private:
        const HeadlessBatchProcessor& processor;
        std::shared_ptr<BatchRunContext> run;
    };

    /** One source and the outputs it is rendered through, in order; the
        options list the same outputs as `outputNodeIds`, so that the first
        render claims the paths of all of them at once. */
    struct OutputsJob
    {
        juce::File source;
        ProcessingOptions options;
        juce::Array<NodeID> outputs;
    };

    /** The dry run's plan: every selected output with its naming template
        checked, and the path each source would be written to by each output. */
    struct BatchPlan
    {
        struct PlannedOutput
        {
            NodeID id = 0;
            juce::String name;
            juce::StringArray templateErrors, templateWarnings;
            juce::StringArray unknownTokens; // "$name (requires: what)"
        };

        enum class PathFate
        {
            Process, // the path is free: the output would be written
            Skip,    // kept existing file, or a path an earlier source claimed
            Fail     // refused: `error` says why
        };

        struct PlannedPath
        {
            int sourceIndex = 0;
            NodeID output = 0;
            std::optional<juce::File> target;
            PathFate fate = PathFate::Process;
            juce::String error;
        };

        juce::String selectionError;  // "--output" selectors that select nothing
        juce::String unplannedReason; // why no output could be planned, when none was
        std::vector<PlannedOutput> outputs;
        std::vector<PlannedPath> paths; // sources x planned outputs, output by output
    };

    /** Looks a preset name up in the preset catalogue: the stored file path of
        the entry, or nothing when the catalogue does not know the name. */
    using CatalogLookup = std::function<std::optional<juce::String> (const juce::String& name)>;

    explicit HeadlessBatchProcessor (lumora::engine::Engine& engine, lumora::LumoraCoreContext* coreContext = nullptr);
    ~HeadlessBatchProcessor();

    HeadlessBatchProcessor (const HeadlessBatchProcessor&) = delete;
    HeadlessBatchProcessor& operator= (const HeadlessBatchProcessor&) = delete;

    // Options
    static OptionsOutcome createProcessingOptions (const LumoraUtils::CommandLineParser& parser);
    void resolveCatalogPreset (ProcessingOptions& options) const;
    void setCatalogLookup (CatalogLookup lookup) { catalogLookup = std::move (lookup); }

    // Validation and preset
    BatchDiscoveryResult validateOptions (const ProcessingOptions& options);
    /** The structure check of a preset file, including its outputs' render
        settings against the command line's checks of the same values; false
        with the reason in `error`. The parsed document goes to `parsed` when given. */
    static bool validatePreset (const juce::File& presetFile, juce::String& error, juce::var* parsed = nullptr);
    /** A node or connection list: an array as given, or the named child of an
        object (an inner object becomes an array of one). */
    static juce::var presetListOf (const juce::var& value, const juce::String& childName);
    bool loadPreset (const juce::File& presetFile, bool dryRun);
    /** The bit depth a writer of the format is asked for: the requested depth
        when the format writes it (or names no depths), else the nearest one it
        writes (a "same" depth of a float source gives 24 for FLAC, 16 for MP3). */
    static int nearestWritableBitDepth (juce::AudioFormat& format, int requested);
    static juce::String getPresetNameForMetadata (const ProcessingOptions& options);
    bool initializeRenderingInfrastructure (juce::String& error, bool dryRun);

    // Output nodes and formats
    void applyRenderOverridesToOutputNodes (const ProcessingOptions& options);
    juce::Array<NodeID> getOutputNodeIds() const;
    static EffectiveFormat resolveEffectiveFormat (const LumoraNodes::RenderSettings& settings, double sourceSampleRate,
                                                   int sourceBitDepth, const juce::File& sourceFile);

    /** Plans a dry run over the validated files into `results`: every output path
        the real run would write is resolved and claimed in a set of the dry run's
        own, every naming template is checked; nothing is rendered. */
    void planDryRun (const ProcessingOptions& options, const juce::Array<juce::File>& files, ProcessingResults& results);
    /** Plans the loaded preset over the sources: the outputs the options select,
        each template checked and each path resolved and claimed in a
        reservation set of the plan's own. Renders and prints nothing. */
    BatchPlan planBatch (const ProcessingOptions& options, const juce::Array<juce::File>& sources);

    // Running a batch
    /** Runs one batch from validation to the last rendered file; never throws. */
    ProcessingResults executeProcessing (const ProcessingOptions& options);
    /** Asks the running batch (and the processor's jobs) to stop; any thread. */
    void cancelProcessing();
    /** Releases the last run's processing resources; keeps the graph, cleared
        and disconnected, for the next run. Does nothing a second time. */
    void cleanupAfterProcessing();
    void teardownProgressReporting();
    bool isCancellationRequested() const;
    /** The same with the run given (null: none) instead of the active one looked
        up under its mutex: for the checks a render makes on every block. */
    bool isCancellationRequested (const BatchRunContext* run) const;

    std::shared_ptr<BatchRunContext> getActiveBatchRun() const;
    void setActiveBatchRun (std::shared_ptr<BatchRunContext> run);
    void clearActiveBatchRunIf (const std::shared_ptr<BatchRunContext>& run);

    /** The outputs of the loaded preset one source goes through: the options'
        `outputNodeIds` when they list any (ids the graph lacks are warned
        about as "id:<n>"), else the outputs its `outputSelectors` select. Empty
        with `error` set when none is selected. What selected nothing is logged
        as a warning, or given to `unmatched` when that is not null (the dry
        run reports a selection its own way). The one selection rule of every
        path. */
    juce::Array<NodeID> selectOutputs (const ProcessingOptions& options, juce::String& error,
                                       juce::StringArray* unmatched = nullptr) const;

    /** Renders the job's source through each of its outputs in turn, with the
        per-output render (`renderFile` with the output's id). Before each
        output the token is asked: a cancel stops the file's remaining
        outputs. A failure under "--fail-fast" stops the run through the token.
        One output answers its own result and error; several answer Failed
        when any failed (every reason, `multiOutputFailure`), else Cancelled,
        Skipped or Success. Both execution paths render files through this. */
    RenderResult renderOutputs (const OutputsJob& job, const CancelToken& cancel, juce::String& error);

    /** The sequential path's work on one source file: inspection, output
        selection, then one render per selected output. */
    RenderResult processFile (const juce::File& source, const ProcessingOptions& options, juce::String& error);
    RenderResult processFileWithMultipleOutputs (const juce::File& source, const ProcessingOptions& options,
                                                 juce::String& error);
    /** The per-output render every path goes through. */
    RenderResult renderFile (const juce::File& source, const ProcessingOptions& options, juce::uint32 nodeId,
                             juce::String& error);
    /** Replaces the per-output render (tests): it is asked for one output at
        a time, after the same selection and fan-out as the real render. */
    void setRenderFunctionForTesting (RenderFunction function) { renderOverrideForTesting = std::move (function); }

    /** Checks a batch source file's header against the batch limits (8000 to
        384000 Hz, at most 64 channels, not empty); the failure text names the
        file. Every execution path applies it. */
    static bool inspectSourceFile (const juce::File& source, juce::String& error);

    /** Creates the run's render context pool (and, without any message loop, the
        processor's headless message thread). */
    bool initializeResourcePool (juce::String& error);
    /** Creates and starts the run's progress dispatcher, forwarding every record
        to the console reporter and the options' progress callback. */
    void initializeProgressDispatcher (const ProcessingOptions& options);
    /** The dispatcher's callback: the console reporter first, then the user's
        callback for every record but the file jobs' own "Batch Processing"
        records (the jobs deliver those directly); never throws. */
    void forwardProgressRecord (const ProgressDispatcher::ProgressInfo& info,
                                const std::function<void (const ProgressDispatcher::ProgressInfo&)>& userCallback);
    ProgressDispatcher* getProgressDispatcher() const noexcept { return progressDispatcher.get(); }
    RenderContextPool* getRenderContextPool() const noexcept { return renderContextPool.get(); }
    ConsoleProgressReporter* getProgressReporter() const noexcept { return progressReporter.get(); }
    /** Gives the processor a console reporter of its own (tests). */
    void setProgressReporterForTesting (std::unique_ptr<ConsoleProgressReporter> reporter);
    bool ownsHeadlessMessageThread() const;

    // Rendering one output
    /** What the swap step knows of the destination before the render. */
    struct PriorDestinationInfo
    {
        bool known = false;              // the render writes a temporary file that replaces the output later
        std::int64_t existingBytes = 0;  // size of the existing output file, 0 when there is none
        bool mayReplace = true;          // false: a file that appears at the output meanwhile is kept (a skip)
    };

    /** The writer a render settings record asks for. */
    struct WriterChoice
    {
        juce::String extension; // without its dot
        int bitDepth = 24;
        int qualityOptionIndex = 0;
    };

    /** Renders one source through one output (id not 0) or through every selected
        output (id 0) on leased render contexts. Any worker thread. */
    RenderResult renderWithResourcePoolForNode (const juce::File& source, const ProcessingOptions& options,
                                                int outputNodeId, juce::String& error);
    /** The output's render settings with the command line's render and
        per-output overrides applied; `announce` writes each to the debug log. */
    LumoraNodes::RenderSettings settingsWithOverrides (const lumora::OutputRenderSettings& active,
                                                       const ProcessingOptions& options, int outputNodeId,
                                                       bool announce) const;
    /** The source's claim of the paths of all its outputs (the options'
        `outputNodeIds` when they list this one, else this one alone), made on
        the first call for the source in a run: every path is named once and all
        are claimed in one step, or none when another source holds any. */
    lumora::OutputPathReservationSet::SourceClaim claimOutputsOfSource (const juce::File& source,
                                                                        const ProcessingOptions& options,
                                                                        int outputNodeId,
                                                                        const RenderContextPool::GraphRequest& request);
    static void logAlreadyClaimed (const juce::File& target);
    /** On a worker of the run's thread pool: returns once every file submitted
        before this thread's file has claimed its outputs or finished (or the run
        is cancelled), so that files claim in the run's file order. */
    void waitForEarlierFilesToClaim();
    /** Makes the output the active output of the lease's graph and primes it. */
    bool setContextActiveOutputNode (RenderContextPool::ContextLease& lease, unsigned int outputNodeId,
                                     juce::String& error);
    /** A leased context loaded with the preset (or keeping the graph it has, as
        the request allows); empty with `error` set on failure. */
    RenderContextPool::ContextLease acquireAndInitializeContext (juce::String& error, juce::uint32 outputNodeId,
                                                                 int timeoutMs,
                                                                 const RenderContextPool::GraphRequest& request = {});
    /** The output file of one output of a source; nothing when no output is to be
        written (`error` says why, or is empty for a skip). */
    static std::optional<juce::File> determineOutputFileWithContext (RenderContextPool::ContextLease& lease,
                                                                     const juce::File& source,
                                                                     const ProcessingOptions& options,
                                                                     int outputNodeId,
                                                                     const LumoraNodes::RenderSettings& settings,
                                                                     juce::String& error);
    /** Renders into the output through the swap guard; true when the output holds
        the finished render. False with `error` empty (and not cancelled): the
        output was skipped, because a file appeared there during the render and
        `mayReplace` is false. */
    bool renderWithStreamingIfNeeded (RenderContextPool::ContextLease& lease, const juce::File& source,
                                      const juce::File& output, const LumoraNodes::RenderSettings& settings,
                                      unsigned int outputNodeId, juce::String& error, bool& cancelled,
                                      bool mayReplace = true);
    /** Feeds the source into the lease's graph and writes the target through the
        offline render pipeline, then its metadata sidecar and tags. */
    bool renderWithInsertMode (RenderContextPool::ContextLease& lease, const juce::File& source,
                               const juce::File& target, const LumoraNodes::RenderSettings& settings,
                               unsigned int outputNodeId, juce::String& error, const PriorDestinationInfo& prior,
                               bool& cancelled);

    /** Extension, bit depth and quality option of the writer for the settings'
        file format, given the effective bit depth. */
    static WriterChoice chooseWriter (const LumoraNodes::RenderSettings& settings, int effectiveBitDepth);
    /** The file format that keeps a source's container ("wav", "bwf", "aiff",
        "aif", "flac", "ogg", "mp3"); nothing for any other extension. */
    static std::optional<LumoraNodes::RenderSettings::FileFormat> preservedFormatFor (const juce::String& extension);

    TracktionDeviceAdapter* getDeviceAdapter() const noexcept { return deviceAdapter.get(); }
    AudioSystemManager* getAudioSystemManager() const noexcept { return audioSystemManager.get(); }
    AudioSession* getAudioSession() const noexcept { return audioSession; }
    bool isCleanupPerformed() const noexcept { return cleanupPerformed; }

    // Reporting
    static void reportProgress (const juce::String& message, bool verboseFlag);
    static void reportError (const juce::String& message);
    static void logDebug (const juce::String& message, bool enabled);

    LumoraNodeGraph* getNodeGraph() const noexcept { return nodeGraph.get(); }
    FileNamingUtility* getNamingUtility() const noexcept { return namingUtility.get(); }
    const juce::var& getPresetData() const noexcept { return presetData; }
    const juce::var& getValidatedPresetData() const noexcept { return validatedPresetData; }

private:
    /** Tests reach the processor's settings through this seam, defined by the tests. */
    friend struct HeadlessBatchProcessorTestAccess;

    lumora::engine::Engine* engine = nullptr;
    lumora::LumoraCoreContext* coreContext = nullptr;
    bool verbose = false;
    int threadCount = 4;

    /** The run context of a real run over the processor's reporter,
        dispatcher, callbacks and render function, published as the active run. */
    std::shared_ptr<BatchRunContext> startRunContext (ProcessingResults& results);
    /** Takes the run's results back and ends the run: fail-fast is told, the
        run is no longer the active one. */
    void finishRunContext (const std::shared_ptr<BatchRunContext>& run, ProcessingResults& results);
    /** Selection and fan-out of one source over the run that is active. */
    RenderResult renderSelectedOutputs (const juce::File& source, const ProcessingOptions& options, juce::String& error);
    struct RunGuard;
    void runRealBatch (const ProcessingOptions& options, const BatchDiscoveryResult& discovery,
                       ProcessingResults& results, bool& cancellationObserved);
    void runThreadPoolPath (const ProcessingOptions& options, const juce::Array<juce::File>& files, int threads,
                            ProcessingResults& results, bool& cancellationObserved);
    void runSequentialPath (const ProcessingOptions& options, const juce::Array<juce::File>& files,
                            ProcessingResults& results, bool& cancellationObserved);
    void reportUnmatchedOverrideTargets (const ProcessingOptions& options) const;
    void reportTemplateProblems (const ProcessingOptions& options, const juce::Array<juce::File>& files);

    std::unique_ptr<LumoraNodeGraph> nodeGraph;
    std::unique_ptr<FileNamingUtility> namingUtility;
    juce::var presetData;          // the parsed preset the render clones are built from
    juce::var validatedPresetData; // the preset as validation parsed it
    lumora::OutputPathReservationSet outputReservations;
    CatalogLookup catalogLookup;

    std::unique_ptr<ConsoleProgressReporter> progressReporter;
    std::unique_ptr<RenderContextPool> renderContextPool;
    std::unique_ptr<ProgressDispatcher> progressDispatcher;
    std::function<void (const ProgressDispatcher::ProgressInfo&)> progressCallback;
    std::unique_ptr<juce::ThreadPool> threadPool;
    RenderFunction renderOverrideForTesting;

    std::atomic<bool> cancelRequested { false };
    std::atomic<std::int64_t> deadline { 0 }; // steady-clock nanoseconds; 0: none
    std::function<bool()> cancellationCallback;
    bool headlessMode = false;
    bool forcedHeadlessMode = false;
    bool cleanupPerformed = false;
    std::atomic<bool> teardownStarted { false };
    std::mutex stateMutex;
    std::condition_variable stateCondition;
    bool shuttingDown = false;
    int activeExecuteCalls = 0;
    std::shared_ptr<lumora::JobContext> jobContext;
    mutable std::mutex activeRunMutex;
    std::shared_ptr<BatchRunContext> activeBatchRun;
    std::unique_ptr<lumora::threading::HeadlessMessageThread> headlessMessageThread;
    mutable std::mutex headlessMessageThreadMutex; // the processor makes at most one headless message thread
    bool ensureOwnHeadlessMessageThread();
    mutable std::mutex metadataPresetMutex;
    juce::String metadataPresetName; // the preset name written into metadata sidecars
    std::unique_ptr<TracktionDeviceAdapter> deviceAdapter;
    std::unique_ptr<AudioSystemManager> audioSystemManager;
    AudioSession* audioSession = nullptr; // owned by audioSystemManager
};

namespace HeadlessBatchInternal
{
/** True when a preset argument names a file rather than a catalogue entry. */
bool looksLikePresetPath (const juce::String& text);

/** Whether one "--output" selector (name, name glob, id, "id:<n>", "#<n>",
    "*" or "all") selects the output node. */
bool matchesOutputSelector (const juce::String& selector, juce::uint32 nodeId, const juce::String& nodeName);

/** The selected output node ids in ascending order; selectors that selected
    nothing are appended to `unmatched` once each. */
juce::Array<NodeID> resolveOutputSelection (const juce::StringArray& selectors, const LumoraNodeGraph& graph,
                                            juce::StringArray& unmatched);

/** The error of a file some of whose outputs failed: how many of how many,
    then one "Node <id>: <reason>" line per failure. */
juce::String multiOutputFailure (const juce::StringArray& failures, int outputCount);

/** Writes the line to standard error unless the same line was written since
    the last resetWarnOnce: a problem of an output that every file of a run meets
    is told once per run, not once per file. Thread-safe. */
void warnOnce (const juce::String& line);
/** Forgets the lines warnOnce wrote; called when a run starts. */
void resetWarnOnce();
/** The configuration error of "--output" selectors that select none of the
    graph's output nodes ("No output nodes matched selection: " + the
    selectors), or empty when they select one, when none is given, or when the
    graph has no output node (each file then fails on its own). A dry run and a
    real run refuse such a selection alike, before anything is rendered. */
juce::String unmatchedSelectionError (const juce::StringArray& selectors, const LumoraNodeGraph& graph);

/** Whether the target is the source file itself (canonical paths, symlinks
    resolved, compared exactly). */
bool targetIsSource (const juce::File& target, const juce::File& source);

/** True, with the skip written to the log, when an existing file at the
    target is kept: it is not the source itself and "--overwrite-outputs" was
    not given. */
bool keepsExistingOutput (const juce::File& target, bool same, const HeadlessBatchProcessor::ProcessingOptions& options);

/** Whether the command line gives this output an explicit folder template. */
bool hasExplicitCliPathTemplateOverride (const HeadlessBatchProcessor::ProcessingOptions& options, juce::uint32 nodeId,
                                         const juce::String& nodeName);
} // namespace HeadlessBatchInternal

struct FileNamingContext;

namespace LumoraUtils
{
/** Puts the command line's user tokens into the naming context, sanitised
    when a value is unsafe. */
void injectUserTokenOverrides (FileNamingContext& context, const juce::StringPairArray& userTokens);
} // namespace LumoraUtils

namespace lumora
{
/** The file one output of a source is written to, validated against the output
    path policy; nothing with `error` set on a refusal (left empty when an
    existing output is skipped). */
std::optional<juce::File> resolveOutputPath (FileNamingUtility& naming, const OutputRenderSettings& output,
                                             const juce::File& source,
                                             const HeadlessBatchProcessor::ProcessingOptions& options, juce::uint32 nodeId,
                                             const LumoraNodes::RenderSettings& settings, juce::String& error);
} // namespace lumora

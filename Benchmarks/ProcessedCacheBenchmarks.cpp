// The processed-file cache's look-up on the message thread, one trimming pass
// over a crowded cache folder, and a render into the cache against the render
// pipeline alone on the same graph (one core). Run under a display (or xvfb-run); the
// cache folder is made below a temporary caches folder of its own.
#include "MessageThreadBenchmarkMain.h"

#include "../Tests/Support/TestPropertyStorage.h"
#include "CoreAffinity.h"
#include "lumora_core/Models/LumoraNodes/LumoraGainNode.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/NodePlayerSwapManager.h"
#include "lumora_core/render/RenderPipelineBuilder.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_engine_bridge/Models/TracktionUnifiedGraphBuilder.h"
#include "lumora_engine_bridge/utils/RenderContext.h"
#include "lumora_engine_bridge/utils/RenderContextPool.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_engine/plugins/PluginManager.h"
#include "lumora_engine_bridge/Models/LumoraTracktionPlugin.h"
#include "lumora_engine_bridge/Models/TracktionProcessedFileCache.h"

#include <cstdlib>

namespace
{
namespace te = lumora::engine;

/** An engine and an Edit whose first track carries the graph plug-in with a
    graph of the given number of nodes; the cache folder lies in a temporary
    caches folder. */
struct CacheBench
{
    // The members are made in dependency order: the engine needs the folder, the edit the engine,
    // the plug-in the edit, and the cache both engine and edit. A new step has to go after
    // whatever it uses.
    explicit CacheBench (int nodes)
    {
        ::setenv ("XDG_CACHE_HOME", folder.getChildFile ("caches").getFullPathName().toRawUTF8(), 1);
        folder.createDirectory();
        engine = std::make_unique<te::Engine> (std::make_unique<lumora::test::FolderPropertyStorage> (folder.getChildFile ("prefs")), nullptr,
                                               std::make_unique<te::EngineBehaviour>());
        // The edit is moved out of these options below, and with no undo levels stored its changes
        // build up no history.
        te::Edit::Options options { *engine, te::createEmptyEdit (*engine), te::ProjectItemID (0, 3) };
        options.numUndoLevelsToStore = 0;
        edit = te::Edit::createEdit (std::move (options));
        // The type has to be registered before createPlugin, which finds the plug-in by the type
        // name in the state it is given.
        LumoraTracktionPlugin::registerBuiltInTypes (engine->getPluginManager());
        plugin = engine->getPluginManager().createPlugin (
            { *edit, te::PluginManager::createPluginState (LumoraTracktionPlugin::xmlTypeName, {}) });
        edit->getAudioTracks().front()->pluginList.insertPlugin (plugin, -1);

        graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);
        // The count includes nodes the graph's own constructor made, so 50 means 50 in total, not
        // 50 Gain nodes on top. With 0 the loop adds nothing, which RenderBench relies on to start
        // from the graph as constructed.
        while ((int) graph->getAllNodeIds().size() < nodes)
            graph->addNode ("Gain", "Gain", {});
        // The plug-in gets a raw pointer while this struct keeps ownership, so the destructor has
        // to detach the graph before freeing it. The reference cast throws std::bad_cast if the
        // plug-in made above is of another type.
        dynamic_cast<LumoraTracktionPlugin&> (*plugin).setLumoraNodeGraph (graph.get());
        cache = TracktionProcessedFileCache::create (*engine, *edit, nullptr);
    }

    // Tears down in reverse: the cache goes before the edit and engine it was created from, the
    // plug-in drops the graph pointer before the graph dies, and the edit goes before its engine.
    // The folder is deleted last, once its users are gone.
    ~CacheBench()
    {
        cache.reset();
        dynamic_cast<LumoraTracktionPlugin&> (*plugin).setLumoraNodeGraph (nullptr);
        plugin = nullptr;
        graph.reset();
        edit.reset();
        engine.reset();
        folder.deleteRecursively();
    }

    // createTempFile only picks an unused name; the directory itself is made in the constructor
    // body. As a default member initialiser it is set before that body runs, so the path is ready
    // for the environment variable.
    juce::File folder = juce::File::createTempFile ("lumora_cache_bench");
    std::unique_ptr<te::Engine> engine;
    std::unique_ptr<te::Edit> edit;
    te::Plugin::Ptr plugin;
    std::unique_ptr<LumoraNodeGraph> graph;
    std::shared_ptr<TracktionProcessedFileCache> cache;
};

// Times the look-up that finds a valid cached file. The set-up plants a processed file and a
// sidecar holding the edit's current hash, and the loop changes neither, so each pass should take
// the same UpToDate path.
void BM_CheckProcessedFileStatusFiftyNodes (benchmark::State& state)
{
    CacheBench bench (50);
    const auto sourceFile = bench.folder.getChildFile ("source.wav");
    {
        juce::WavAudioFormat wav;
        // The writer takes over the released stream. The enclosing block ends its life before the
        // source is opened below, which completes the WAV header and closes the file.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (sourceFile.createOutputStream().release(), 44100.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> silence (1, 4410);
        silence.clear();
        writer->writeFromAudioSampleBuffer (silence, 0, silence.getNumSamples());
    }

    const te::AudioFile source (*bench.engine, sourceFile);
    // The path comes from the cache itself, so the planted file lies just where the check will
    // look for it.
    const auto path = bench.cache->getProcessedFilePath (source, 0);
    path.replaceWithText ("audio");
    // withFileExtension replaces the last extension, so a processed file name.wav gets the sidecar
    // name.metadata.json. The hash is read after the graph is complete; a graph change after this
    // point could leave the sidecar stale.
    path.withFileExtension (".metadata.json")
        .replaceWithText ("{\"version\":1,\"parameterHash\":\"" + bench.cache->getCurrentEditHash() + "\"}");

    for (auto _ : state)
    {
        const auto status = bench.cache->checkProcessedFileStatus (source, 0);
        // Another state would mean a different path was timed, so the run is reported as an error
        // instead of giving a misleading figure.
        if (status.state != ProcessedFileStatus::State::UpToDate)
            state.SkipWithError ("the processed file is not up to date");
        benchmark::DoNotOptimize (status);
    }
}
BENCHMARK (BM_CheckProcessedFileStatusFiftyNodes)->Unit (benchmark::kMicrosecond);

// Only performCacheCleanup is timed. Each pass fills the folder anew, because the clean-up before
// it used up its own input. One node is enough, as the load here is the files and not the graph.
void BM_CacheCleanupOverTenThousandFiles (benchmark::State& state)
{
    CacheBench bench (1);
    const auto folder = TracktionProcessedFileCache::getProcessedAudioCacheDirectory();

    for (auto _ : state)
    {
        state.PauseTiming();
        // 10 000 files of 200 KiB (sparse): 1 953 MiB, so the pass removes about half.
        for (int i = 0; i < 10000; ++i)
        {
            // For i = 17 the name is v2_17_h_processed.wav, so every file in a pass is distinct.
            const auto file = folder.getChildFile ("v2_" + juce::String (i) + "_h_processed.wav");
            file.create();
            ::truncate (file.getFullPathName().toRawUTF8(), 200 * 1024);
        }
        state.ResumeTiming();

        bench.cache->performCacheCleanup();

        state.PauseTiming();
        // Whatever the clean-up kept is removed too, so the next pass starts from the same 10 000
        // files and not from those plus the survivors.
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*"))
            f.deleteFile();
        state.ResumeTiming();
    }
}
BENCHMARK (BM_CacheCleanupOverTenThousandFiles)->Unit (benchmark::kMillisecond)->Iterations (3);
/** Input 1 -> Gain 3 -> Output 2 on the graph plug-in, and a stereo 48 kHz
    24-bit sine source of the given length. */
struct RenderBench
{
    // Asks CacheBench for 0 nodes, so no extra Gain nodes join the chain built here. The writer is
    // local to this constructor, so the source file is complete once the object exists.
    explicit RenderBench (double seconds) : base (0)
    {
        auto& g = *base.graph;
        // The connections below address Input as 1 and Output as 2. If the graph starts empty,
        // Input therefore has to be added first.
        if (g.getAllNodeIds().isEmpty())
        {
            g.addNode ("Input", "Input", { 10.0, 20.0 });
            g.addNode ("Output", "Output", { 300.0, 20.0 });
        }
        // The fixed id 3 lets the connections name the node without looking it up.
        g.addNodeWithId ("Gain", "Gain", { 150.0, 20.0 }, 3);
        // -6 dB is a factor of about 0.501, so the sine's 0.25 peak leaves at about 0.125.
        if (auto* gain = dynamic_cast<LumoraNodes::LumoraGainNode*> (g.getNode (3)))
            gain->setGainDb (-6.0f);
        for (int ch = 0; ch < 2; ++ch)
        {
            g.connectNodes (1, ch, 3, ch);
            g.connectNodes (3, ch, 2, ch);
        }
        g.setActiveOutputNode (2);

        sourceFile = base.folder.getChildFile ("source.wav");
        juce::WavAudioFormat wav;
        const int frames = (int) (48000.0 * seconds);
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (sourceFile.createOutputStream().release(), 48000.0, 2, 24, {}, 0));
        juce::AudioBuffer<float> block (2, 48000);
        // Blocks hold one second: 60 s gives 60 full blocks, while 0.1 s gives a single one of
        // 4800 frames. The sine's phase uses start + i, so it runs on across block edges.
        for (int start = 0; start < frames; start += block.getNumSamples())
        {
            const int n = std::min (block.getNumSamples(), frames - start);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    block.setSample (ch, i, 0.25f * std::sin ((float) (start + i) * 0.01f));
            writer->writeFromAudioSampleBuffer (block, 0, n);
        }
    }

    CacheBench base;
    juce::File sourceFile;
};

void runProcessFileSimple (benchmark::State& state, double seconds)
{
    // Pinning comes before the set-up, since on Linux threads started later inherit their
    // creator's affinity.
    lumora::bench::pinToOneCore();
    RenderBench bench (seconds);
    const te::AudioFile source (*bench.base.engine, bench.sourceFile);

    for (auto _ : state)
    {
        juce::String error;
        // The 2 is the Output node's id, the same node the pipeline benchmark renders from.
        if (! bench.base.cache->processFileSimple (source, 2, {}, std::nullopt, &error, nullptr, std::nullopt, {}, 0, {}))
            state.SkipWithError (error.toRawUTF8());
    }
}

// A 60 s source into the cache, sidecar included; compare with BM_PipelineAloneSixtySeconds.
void BM_ProcessFileSimpleSixtySeconds (benchmark::State& state) { runProcessFileSimple (state, 60.0); }
BENCHMARK (BM_ProcessFileSimpleSixtySeconds)->Unit (benchmark::kMillisecond)->Iterations (3)->MeasureProcessCPUTime();

// The warm fixed cost of one cache render: a 0.1 s source.
void BM_ProcessFileSimpleFixedCost (benchmark::State& state) { runProcessFileSimple (state, 0.1); }
BENCHMARK (BM_ProcessFileSimpleFixedCost)->Unit (benchmark::kMillisecond)->Iterations (30)->MeasureProcessCPUTime();

// The render pipeline alone, in a context of the same cache's pool prepared
// once from the same live graph.
void BM_PipelineAloneSixtySeconds (benchmark::State& state)
{
    lumora::bench::pinToOneCore();
    RenderBench bench (60.0);
    auto pool = bench.base.cache->getRenderContextPool();
    auto lease = pool->acquireContext (10000);
    // The validity test has to come first: the short circuit keeps an invalid lease from being
    // dereferenced. The lease is declared after the pool and the bench, so it is released before
    // either is destroyed.
    if (! lease.isValid() || pool->initializeFromLiveGraph (*lease.get(), *bench.base.graph, 2, {}).failed())
    {
        state.SkipWithError ("no prepared context");
        return;
    }

    const auto target = bench.base.folder.getChildFile ("alone.wav");
    for (auto _ : state)
    {
        lumora::RenderPipelineInputs inputs;
        // This is the leased context's own graph, not the live one; the lease keeps ownership and
        // has to outlive the loop.
        inputs.processingGraph = lease->nodeGraph.get();
        inputs.sourceFile = bench.sourceFile;
        inputs.destinationFile = target;
        inputs.outputNodeId = 2;
        // Depth and rate equal those of the source written by RenderBench.
        inputs.bitDepth = 24;
        inputs.sampleRate = 48000.0;
        inputs.outputFormat = lumora::LumoraFormatManager::findWriterCapableFormat ("wav");
        const auto result = lumora::RenderPipelineBuilder().run (inputs);
        if (! result.success)
            state.SkipWithError (result.errorMessage.toRawUTF8());
    }
}
// Same iteration count and CPU clock as the cache render of 60 s, so the two results can be set
// side by side.
BENCHMARK (BM_PipelineAloneSixtySeconds)->Unit (benchmark::kMillisecond)->Iterations (3)->MeasureProcessCPUTime();
} // namespace

int main (int argc, char** argv)
{
    ::unsetenv ("LUMORA_HEADLESS");
    // Both makers are installed before any benchmark runs, because the fixtures build their graphs
    // and plug-ins inside the benchmark functions.
    lumora::BridgeNodeFactory::getShared().setUnifiedGraphBuilderMaker (
        [] (LumoraNodeGraph& g) { return std::make_unique<TracktionUnifiedGraphBuilder> (g); });
    LumoraTracktionPlugin::setNodePlayerMaker ([] { return std::make_unique<SafeNodePlayer>(); });
    return runBenchmarksOnMessageThread (argc, argv);
}

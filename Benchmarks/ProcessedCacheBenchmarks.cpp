// The processed-file cache's look-up on the message thread, and one trimming
// pass over a crowded cache folder. Run under a display (or xvfb-run); the
// cache folder is made below a temporary caches folder of its own.
#include "MessageThreadBenchmarkMain.h"

#include "../Tests/Support/TestPropertyStorage.h"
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
    explicit CacheBench (int nodes)
    {
        ::setenv ("XDG_CACHE_HOME", folder.getChildFile ("caches").getFullPathName().toRawUTF8(), 1);
        folder.createDirectory();
        engine = std::make_unique<te::Engine> (std::make_unique<lumora::test::FolderPropertyStorage> (folder.getChildFile ("prefs")), nullptr,
                                               std::make_unique<te::EngineBehaviour>());
        te::Edit::Options options { *engine, te::createEmptyEdit (*engine), te::ProjectItemID (0, 3) };
        options.numUndoLevelsToStore = 0;
        edit = te::Edit::createEdit (std::move (options));
        LumoraTracktionPlugin::registerBuiltInTypes (engine->getPluginManager());
        plugin = engine->getPluginManager().createPlugin (
            { *edit, te::PluginManager::createPluginState (LumoraTracktionPlugin::xmlTypeName, {}) });
        edit->getAudioTracks().front()->pluginList.insertPlugin (plugin, -1);

        graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);
        while ((int) graph->getAllNodeIds().size() < nodes)
            graph->addNode ("Gain", "Gain", {});
        dynamic_cast<LumoraTracktionPlugin&> (*plugin).setLumoraNodeGraph (graph.get());
        cache = TracktionProcessedFileCache::create (*engine, *edit, nullptr);
    }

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

    juce::File folder = juce::File::createTempFile ("lumora_cache_bench");
    std::unique_ptr<te::Engine> engine;
    std::unique_ptr<te::Edit> edit;
    te::Plugin::Ptr plugin;
    std::unique_ptr<LumoraNodeGraph> graph;
    std::shared_ptr<TracktionProcessedFileCache> cache;
};

void BM_CheckProcessedFileStatusFiftyNodes (benchmark::State& state)
{
    CacheBench bench (50);
    const auto sourceFile = bench.folder.getChildFile ("source.wav");
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (sourceFile.createOutputStream().release(), 44100.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> silence (1, 4410);
        silence.clear();
        writer->writeFromAudioSampleBuffer (silence, 0, silence.getNumSamples());
    }

    const te::AudioFile source (*bench.engine, sourceFile);
    const auto path = bench.cache->getProcessedFilePath (source, 0);
    path.replaceWithText ("audio");
    path.withFileExtension (".metadata.json")
        .replaceWithText ("{\"version\":1,\"parameterHash\":\"" + bench.cache->getCurrentEditHash() + "\"}");

    for (auto _ : state)
    {
        const auto status = bench.cache->checkProcessedFileStatus (source, 0);
        if (status.state != ProcessedFileStatus::State::UpToDate)
            state.SkipWithError ("the processed file is not up to date");
        benchmark::DoNotOptimize (status);
    }
}
BENCHMARK (BM_CheckProcessedFileStatusFiftyNodes)->Unit (benchmark::kMicrosecond);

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
            const auto file = folder.getChildFile ("v2_" + juce::String (i) + "_h_processed.wav");
            file.create();
            ::truncate (file.getFullPathName().toRawUTF8(), 200 * 1024);
        }
        state.ResumeTiming();

        bench.cache->performCacheCleanup();

        state.PauseTiming();
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false, "*"))
            f.deleteFile();
        state.ResumeTiming();
    }
}
BENCHMARK (BM_CacheCleanupOverTenThousandFiles)->Unit (benchmark::kMillisecond)->Iterations (3);
} // namespace

int main (int argc, char** argv)
{
    ::unsetenv ("LUMORA_HEADLESS");
    return runBenchmarksOnMessageThread (argc, argv);
}

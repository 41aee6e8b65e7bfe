// Offline render costs on one core: a stereo 48 kHz 24-bit source through
// Input → Gain → Output into a 24-bit WAV on the build machine's disk (fsync
// included, as every committed output is flushed).
//   BM_StreamingRender      60 s source, one streaming pass
//   BM_TwoPassLufsRender    60 s source, normalised to -16 LUFS in two passes
//   BM_RenderFixedCost      0.1 s source: the per-render fixed cost
// The counters give CPU milliseconds per second of audio and the real-time
// factor (seconds of audio rendered per second of CPU time).

#include "CoreAffinity.h"
#include "MessageThreadBenchmarkMain.h"

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/render/RenderPipelineBuilder.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_engine_bridge/Models/TracktionUnifiedGraphBuilder.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace
{
struct RenderSetup
{
    explicit RenderSetup (double seconds)
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("lumora-render-bench-" + juce::Uuid().toString()))
    {
        folder.createDirectory();
        source = folder.getChildFile ("source.wav");
        writeSource (seconds);

        auto& factory = lumora::BridgeNodeFactory::getShared();
        factory.setUnifiedGraphBuilderMaker ([] (LumoraNodeGraph& g) { return std::make_unique<TracktionUnifiedGraphBuilder> (g); });
        graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);
        factory.setUnifiedGraphBuilderMaker ({});

        if (graph->getAllNodeIds().isEmpty())
        {
            graph->addNode ("Input", "Input", { 10.0, 20.0 });
            graph->addNode ("Output", "Output", { 300.0, 20.0 });
        }
        const auto gain = graph->addNode ("Gain", "Gain", { 150.0, 20.0 });
        graph->setActiveOutputNode (2);
        for (int ch = 0; ch < 2; ++ch)
        {
            graph->connectNodes (1, ch, gain, ch);
            graph->connectNodes (gain, ch, 2, ch);
        }

        inputs.processingGraph = graph.get();
        inputs.sourceFile = source;
        inputs.destinationFile = folder.getChildFile ("out.wav");
        inputs.outputFormat = &wav;
        inputs.bitDepth = 24;
        inputs.renderSettings.enableDithering = false;
    }

    ~RenderSetup()
    {
        graph.reset();
        folder.deleteRecursively();
    }

    void writeSource (double seconds)
    {
        const auto frames = static_cast<int> (seconds * 48000.0);
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (source), 48000.0, 2, 24, {}, 0));
        juce::AudioBuffer<float> block (2, 4800);
        juce::Random random (7);
        for (int pos = 0; pos < frames; pos += block.getNumSamples())
        {
            const int n = std::min (block.getNumSamples(), frames - pos);
            for (int i = 0; i < n; ++i)
            {
                const auto s = 0.3f * std::sin (0.0571f * static_cast<float> (pos + i)) + 0.05f * (random.nextFloat() - 0.5f);
                block.setSample (0, i, s);
                block.setSample (1, i, -s);
            }
            writer->writeFromAudioSampleBuffer (block, 0, n);
        }
    }

    juce::File folder, source;
    juce::WavAudioFormat wav;
    std::unique_ptr<LumoraNodeGraph> graph;
    lumora::RenderPipelineInputs inputs;
};

void runRenders (benchmark::State& state, double seconds, bool lufs)
{
    lumora::bench::pinToOneCore();
    RenderSetup setup (seconds);
    if (lufs)
    {
        setup.inputs.renderSettings.normalizationType = LumoraNodes::NormalizationType::LUFS;
        setup.inputs.renderSettings.targetLoudness = -16.0f;
    }

    for (auto _ : state)
    {
        const auto result = lumora::RenderPipelineBuilder().run (setup.inputs);
        if (! result.success)
        {
            state.SkipWithError (result.errorMessage.toRawUTF8());
            break;
        }
        benchmark::DoNotOptimize (result.samplesWritten);
    }

    state.counters["audio_s"] = benchmark::Counter (seconds * static_cast<double> (state.iterations()));
    state.counters["cpu_ms_per_audio_s"] = benchmark::Counter (seconds / 1000.0, benchmark::Counter::kIsIterationInvariantRate
                                                                                      | benchmark::Counter::kInvert);
    state.counters["realtime_factor"] = benchmark::Counter (seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StreamingRender (benchmark::State& state) { runRenders (state, 60.0, false); }
void BM_TwoPassLufsRender (benchmark::State& state) { runRenders (state, 60.0, true); }
void BM_RenderFixedCost (benchmark::State& state) { runRenders (state, 0.1, false); }
} // namespace

// CPU time is the whole process's (every thread, user and system), since a
// render's work is not all on the calling thread.
BENCHMARK (BM_StreamingRender)->Unit (benchmark::kMillisecond)->Iterations (3)->MeasureProcessCPUTime();
BENCHMARK (BM_TwoPassLufsRender)->Unit (benchmark::kMillisecond)->Iterations (3)->MeasureProcessCPUTime();
BENCHMARK (BM_RenderFixedCost)->Unit (benchmark::kMillisecond)->Iterations (30)->MeasureProcessCPUTime();

int main (int argc, char** argv)
{
    return runBenchmarksOnMessageThread (argc, argv);
}

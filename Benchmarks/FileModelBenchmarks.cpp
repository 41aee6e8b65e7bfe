// The file models' two heavy steps, on one core:
// - FrequencyAnalyzer::analyzeFile over a 10-minute stereo 44.1 kHz file (order
//   11, 0.025 s) with maxThreads 1 and 8; the "realtime" counter is the file's
//   duration over the time taken (target: at least 60 with one thread, and no
//   slower with 8);
// - one loudness job's work on a 60 s stereo 48 kHz file: the 30 s measurement,
//   the cache entry and the whole file's average spectrum (target: at most 1.5 s).
// Run: FileModelBenchmarks --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

#include "CoreAffinity.h"
#include "MessageThreadBenchmarkMain.h"

#include "lumora_engine/lumora_engine.h"
#include "lumora_engine_bridge/Models/AudioFileModel.h"
#include "lumora_engine_bridge/Models/FrequencyAnalyzer.h"

#include <cmath>
#include <cstdlib>

namespace
{
/** A scratch folder for the fixtures and the loudness cache, removed at exit. */
struct Scratch
{
    Scratch()
    {
        folder.createDirectory();
        ::setenv ("XDG_CONFIG_HOME", folder.getChildFile ("config").getFullPathName().toRawUTF8(), 1);
    }
    ~Scratch() { folder.deleteRecursively(); }

    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("lumora-file-model-bench-" + juce::Uuid().toString());
};

Scratch& scratch()
{
    static Scratch s;
    return s;
}

/** Programme-like material: two detuned tones and a little noise per channel. */
juce::File fixture (const juce::String& name, double rate, int channels, double seconds)
{
    auto file = scratch().folder.getChildFile (name);
    if (file.existsAsFile())
        return file;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate,
                                                                           static_cast<unsigned int> (channels), 16, {}, 0));
    juce::Random random (42);
    const auto total = static_cast<juce::int64> (rate * seconds);
    juce::AudioBuffer<float> block (channels, 8192);
    for (juce::int64 pos = 0; pos < total; pos += 8192)
    {
        const int n = static_cast<int> (std::min<juce::int64> (8192, total - pos));
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
            {
                const double t = static_cast<double> (pos + i) / rate;
                block.setSample (ch, i, static_cast<float> (0.3 * std::sin (2.0 * juce::MathConstants<double>::pi * (220.0 + ch) * t)
                                                            + 0.2 * std::sin (2.0 * juce::MathConstants<double>::pi * 3100.0 * t)
                                                            + 0.05 * (random.nextDouble() - 0.5)));
            }
        writer->writeFromAudioSampleBuffer (block, 0, n);
    }
    return file;
}

void BM_AnalyzeTenMinuteStereoFile (benchmark::State& state)
{
    lumora::bench::pinToOneCore();
    const auto file = fixture ("ten_minutes.wav", 44100.0, 2, 600.0);
    FrequencyAnalyzer analyzer (11, 2048);
    std::size_t windows = 0;

    for (auto _ : state)
        windows = analyzer.analyzeFile (file, 0.025, {}, static_cast<int> (state.range (0)), nullptr).size();

    state.counters["windows"] = static_cast<double> (windows);
    state.counters["realtime"] = benchmark::Counter (600.0 * static_cast<double> (state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK (BM_AnalyzeTenMinuteStereoFile)->Arg (1)->Arg (8)->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime();

struct NoHardware : public lumora::engine::EngineBehaviour
{
    bool autoInitialiseDeviceManager() override { return false; }
    bool shouldOpenAudioInputByDefault() override { return false; }
    bool allowDeviceManagerHardwareAccess() const override { return false; }
};

void BM_LoudnessJobOnOneMinuteStereoFile (benchmark::State& state)
{
    lumora::bench::pinToOneCore();
    const auto file = fixture ("one_minute.wav", 48000.0, 2, 60.0);
    lumora::engine::Engine engine (std::make_unique<lumora::engine::PropertyStorage> ("LumoraFileModelBenchmark"), nullptr,
                                   std::make_unique<NoHardware>(), lumora::engine::AudioFormatServices {});
    AudioFileModel::Ptr model (new AudioFileModel (engine));
    if (! model->loadFile (file))
    {
        state.SkipWithError ("fixture did not load");
        return;
    }

    const juce::WeakReference<AudioFileModel> weak (model.get());
    for (auto _ : state)
        AudioFileModel::performStreamingLoudnessAnalysisForFile (file, weak, [] { return false; });

    // The results were posted to a message loop that this program does not run.
    model = nullptr;
}
BENCHMARK (BM_LoudnessJobOnOneMinuteStereoFile)->Unit (benchmark::kMillisecond)->Iterations (1);
} // namespace

int main (int argc, char** argv)
{
    static_cast<void> (scratch());
    return runBenchmarksOnMessageThread (argc, argv);
}

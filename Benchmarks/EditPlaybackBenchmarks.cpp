// Cost of one device block of the engine's playback context: a stereo 48 kHz
// wave clip through the master bus (the master volume plug-in, no graph
// plug-in), 512-sample blocks, looping over the clip so that every iteration
// plays audio. One iteration is one fillNextAudioBlock. The "x_real_time"
// counter is seconds of audio played per second of processing.

#include "../Tests/Support/TestPropertyStorage.h"
#include "lumora_engine/lumora_engine.h"
#include "lumora_engine/playback/EditPlaybackContext.h"

#include "MessageThreadBenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace
{
namespace te = lumora::engine;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

void writeStereoSine (const juce::File& file, double seconds)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto stream = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 2, 32, {}, 0));
    stream.release();
    const int n = (int) (seconds * sampleRate);
    juce::AudioBuffer<float> buffer (2, n);
    for (int i = 0; i < n; ++i)
        for (int ch = 0; ch < 2; ++ch)
            buffer.setSample (ch, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / sampleRate));
    writer->writeFromAudioSampleBuffer (buffer, 0, n);
}

void runClipBlocks (benchmark::State& state, double speedRatio, te::ResamplingQuality quality)
{
    const auto folder = juce::File::createTempFile ("lumora_playback_bench");
    folder.createDirectory();
    {
        te::Engine engine (std::make_unique<lumora::test::FolderPropertyStorage> (folder.getChildFile ("prefs")), nullptr,
                           std::make_unique<te::EngineBehaviour>());
        engine.getAudioFileManager().cache.setCacheSizeSamples (4 * (int) sampleRate);
        engine.getAudioFileManager().cache.setReadTimeoutMs (1000);

        const auto file = folder.getChildFile ("sine.wav");
        writeStereoSine (file, 4.0);
        auto edit = te::createEmptyEdit (engine, juce::File());
        auto* clip = te::insertWaveClip (*edit->getAudioTracks().front(), "sine", file, { { 0.0, 4.0 / speedRatio }, 0.0 });
        clip->setResamplingQuality (quality);
        clip->setSpeedRatio (speedRatio);
        clip->setLength (4.0 / speedRatio);

        auto& transport = edit->getTransport();
        transport.setLoopRange ({ 0.0, 4.0 / speedRatio });
        transport.looping = true;

        // The context is driven here directly: the benchmark needs no device.
        te::EditPlaybackContext context (transport);
        context.createPlaybackGraph (sampleRate, blockSize);
        transport.play (false);

        juce::AudioBuffer<float> out (2, blockSize);

        for (auto _ : state)
        {
            context.fillNextAudioBlock (out.getArrayOfWritePointers(), 2, blockSize);
            benchmark::ClobberMemory();
        }

        state.counters["x_real_time"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                            benchmark::Counter::kIsRate);
        transport.stop (false, false);
        context.releasePlaybackGraph();
    }
    folder.deleteRecursively();
}

void BM_PlaybackBlockStereoClipSpeedOne (benchmark::State& state)
{
    runClipBlocks (state, 1.0, te::ResamplingQuality::lagrange);
}

void BM_PlaybackBlockStereoClipSpeed1_5SincBest (benchmark::State& state)
{
    runClipBlocks (state, 1.5, te::ResamplingQuality::sincBest);
}

BENCHMARK (BM_PlaybackBlockStereoClipSpeedOne);
BENCHMARK (BM_PlaybackBlockStereoClipSpeed1_5SincBest);
} // namespace

int main (int argc, char** argv)
{
    return runBenchmarksOnMessageThread (argc, argv);
}

// Cost of the convolution reverb at 48 kHz stereo in 512-sample blocks with a
// 2-second stereo impulse response, measured through its processing core, and
// the time of one synchronous load of that response (decode, edits, cache and
// hand-over; the convolution builds its partitions on its own thread). The
// "x_realtime" counter is seconds of audio processed per second of CPU time.
//
//   convolution core, 2 s stereo response:   target at least 10 x real time

#include <benchmark/benchmark.h>

#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbProcessingCore.h"

#include "CoreAffinity.h"
#include "MessageThreadBenchmarkMain.h"

#include <cmath>
#include <cstdlib>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int numChannels = 2;
constexpr int responseFrames = 2 * 48000;

/** A 2-second stereo room: decaying noise, different on each side, as a 24-bit WAV. */
juce::MemoryBlock makeResponseWav()
{
    juce::AudioBuffer<float> response (numChannels, responseFrames);
    juce::Random random (5);

    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < responseFrames; ++i)
            response.setSample (ch, i, (random.nextFloat() * 2.0f - 1.0f) * std::exp (-5.0f * (float) i / (float) responseFrames));

    juce::MemoryBlock bytes;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::MemoryOutputStream (bytes, false), sampleRate,
                                                                          (unsigned int) numChannels, 24, {}, 0));
    writer->writeFromAudioSampleBuffer (response, 0, responseFrames);
    writer.reset();
    return bytes;
}

juce::AudioBuffer<float> makeBlock()
{
    juce::AudioBuffer<float> buffer (numChannels, blockSize);
    juce::Random random (17);

    for (int ch = 0; ch < numChannels; ++ch)
        for (int s = 0; s < blockSize; ++s)
            buffer.setSample (ch, s, 0.5f * (float) std::sin (0.05 * s + ch) + 0.1f * (random.nextFloat() - 0.5f));

    return buffer;
}

void BM_ConvolutionCore2sStereo (benchmark::State& state)
{
    lumora::bench::pinToOneCore();

    auto node = std::make_shared<LumoraNodes::LumoraConvolutionReverbNode> (1u);
    node->loadIRFromMemoryData (makeResponseWav(), true);

    LumoraConvolutionReverbProcessingCore core (1u);
    core.onConnectedToUnifiedNode (node);
    core.prepareProcessing (sampleRate, blockSize);

    if (! node->hasLoadedIR() || node->getCurrentConvolutionIRSize() != responseFrames)
    {
        state.SkipWithError ("the response did not load");
        return;
    }

    const auto source = makeBlock();
    juce::AudioBuffer<float> block (numChannels, blockSize);
    lumora::graph::AudioView view (block);

    auto refill = [&] {
        for (int ch = 0; ch < numChannels; ++ch)
            block.copyFrom (ch, 0, source, ch, 0, blockSize);
    };

    for (int i = 0; i < 16; ++i)
    {
        refill();
        core.processBuffer (view);
    }

    for (auto _ : state)
    {
        refill();
        core.processBuffer (view);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    state.counters["x_realtime"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                       benchmark::Counter::kIsRate);
}

void BM_ConvolutionSynchronousLoad2sStereo (benchmark::State& state)
{
    const auto bytes = makeResponseWav();
    LumoraNodes::LumoraConvolutionReverbNode node (1u);

    for (auto _ : state)
    {
        node.loadIRFromMemoryData (bytes, true);
        benchmark::DoNotOptimize (node.hasLoadedIR());
    }

    if (node.getProcessedIRNumSamples() != responseFrames)
        state.SkipWithError ("the response did not load");
}

BENCHMARK (BM_ConvolutionCore2sStereo)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ConvolutionSynchronousLoad2sStereo)->Unit (benchmark::kMillisecond);
} // namespace

int main (int argc, char** argv)
{
    // Loads run synchronously, as in a headless render.
    ::setenv ("LUMORA_HEADLESS", "1", 1);
    return runBenchmarksOnMessageThread (argc, argv);
}

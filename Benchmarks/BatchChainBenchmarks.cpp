// Cost of each per-sample stage of the batch benchmark's chain (gain, 80 Hz
// high-pass, compressor, LUFS-normalised 24-bit WAV with the limiter, the
// true-peak clamp, the output meter and TPDF dither of the second pass), at
// 48 kHz stereo in 512-sample blocks. The "x_realtime" counter is seconds of
// audio processed per second of CPU time. One file may spend about 5 ms of CPU
// per second of audio on the whole chain, reading and writing included, so
// these stages together have to stay well under that (the sum of 1 / x).
//
// Rough figures on a shared, busy machine (x real time):
//   filter core, high-pass 80 Hz, Q 0.707:             about 2000
//   compressor core, -18 dB, 3:1, 1 ms / 100 ms:       about 550
//   streaming limiter, 5 ms look-ahead:                 about 1500
//   true-peak safety clamp:                             about 1450
//   true-peak meter, block peaks:                       about 6500
//   TPDF dither to 24 bits:                             about 3000
//   24-bit WAV encoding (conversion, rounding, packing): about 7000

#include "lumora_core/Models/LumoraNodes/LumoraCompressorProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraFilterProcessingCore.h"
#include "lumora_core/dsp/StreamingLimiter.h"
#include "lumora_core/dsp/TruePeakMeter.h"
#include "lumora_core/render/PostRenderProcessor.h"
#include "lumora_core/render/SampleBlockWriter.h"

#include "CoreBenchmarkHarness.h"

namespace
{
using namespace lumora::bench;

/** One second of programme-like stereo material as the second pass sees it
    after a loudness gain: tones and noise whose level changes every 50 ms, from
    well below the ceiling to a few dB over it. */
juce::AudioBuffer<float> normalisedSecond()
{
    constexpr int frames = (int) coreSampleRate;
    juce::AudioBuffer<float> buffer (coreChannels, frames);
    juce::Random random (29);
    float level = 0.5f;

    for (int s = 0; s < frames; ++s)
    {
        if (s % 2400 == 0)
            level = 0.2f + 1.1f * random.nextFloat();

        for (int ch = 0; ch < coreChannels; ++ch)
            buffer.setSample (ch, s, level * (0.75f * (float) std::sin (0.037 * s + ch) + 0.25f * (random.nextFloat() - 0.5f)));
    }

    return buffer;
}

void BM_ChainFilterCore (benchmark::State& state)
{
    auto node = std::make_shared<LumoraNodes::LumoraFilterNode> (1u, 80.0f);
    LumoraFilterProcessingCore core (1u);
    core.onConnectedToUnifiedNode (node);
    core.setParameterImpl ("cutoff", 80.0f);
    core.setParameterImpl ("resonance", 0.707f);
    core.setParameterImpl ("filterType", 1.0f);
    core.prepareProcessing (coreSampleRate, coreBlockSize);
    timeCore (state, core, makeToneAndNoiseBlock (3, 0.02, 0.5f, 0.2f));
}

void BM_ChainCompressorCore (benchmark::State& state)
{
    auto node = std::make_shared<LumoraNodes::LumoraCompressorNode> (1, -18.0f);
    LumoraCompressorProcessingCore core (1);
    core.onConnectedToUnifiedNode (node);
    core.setParameterImpl ("threshold", -18.0f);
    core.setParameterImpl ("ratio", 3.0f);
    core.setParameterImpl ("attack", 1.0f);
    core.setParameterImpl ("release", 100.0f);
    core.prepareProcessing (coreSampleRate, coreBlockSize);
    timeCore (state, core, makeToneAndNoiseBlock (11, 0.03, 0.5f, 0.1f));
}

/** Times a stage that streams the material block by block into an output of its own. */
template <typename Stage>
void timeStream (benchmark::State& state, Stage&& stage)
{
    auto source = normalisedSecond();
    juce::AudioBuffer<float> output (coreChannels, coreBlockSize + 256);
    int position = 0;

    for (auto _ : state)
    {
        const juce::AudioBuffer<float> block (source.getArrayOfWritePointers(), coreChannels, position, coreBlockSize);
        position = position + 2 * coreBlockSize <= source.getNumSamples() ? position + coreBlockSize : 0;

        benchmark::DoNotOptimize (stage (block, output));
        benchmark::ClobberMemory();
    }

    setRealTimeCounter (state);
}

void BM_ChainStreamingLimiter (benchmark::State& state)
{
    lumora::StreamingLimiter limiter;
    limiter.prepare (coreSampleRate, coreChannels, 5.0, 0.0);
    timeStream (state, [&limiter] (const juce::AudioBuffer<float>& in, juce::AudioBuffer<float>& out)
                { return limiter.process (in, out, 0); });
}

void BM_ChainTruePeakClamp (benchmark::State& state)
{
    lumora::TruePeakSafetyClamp clamp;
    clamp.prepare (coreSampleRate, coreChannels, 0.0, coreBlockSize);
    timeStream (state, [&clamp] (const juce::AudioBuffer<float>& in, juce::AudioBuffer<float>& out)
                { return clamp.process (in, out, 0); });
}

void BM_ChainTruePeakMeter (benchmark::State& state)
{
    lumora::TruePeakMeter meter (coreChannels);
    meter.prepare (coreSampleRate, coreBlockSize, coreChannels);
    timeStream (state, [&meter] (const juce::AudioBuffer<float>& in, juce::AudioBuffer<float>&)
                {
                    meter.processBlock (in);
                    return meter.getLastBlockPeakDb();
                });
}

void BM_ChainDither24 (benchmark::State& state)
{
    juce::Random random (1234);
    timeStream (state, [&random] (const juce::AudioBuffer<float>& in, juce::AudioBuffer<float>& out)
                {
                    for (int ch = 0; ch < coreChannels; ++ch)
                        out.copyFrom (ch, 0, in, ch, 0, coreBlockSize);

                    juce::AudioBuffer<float> view (out.getArrayOfWritePointers(), coreChannels, coreBlockSize);
                    lumora::applyTPDFDithering (view, 24, random);
                    return out.getSample (0, 0);
                });
}

/** A stream that keeps nothing, so that only the encoding is timed. */
class DiscardingStream : public juce::OutputStream
{
public:
    void flush() override {}
    bool setPosition (juce::int64 newPosition) override
    {
        position = newPosition;
        return true;
    }
    juce::int64 getPosition() override { return position; }
    bool write (const void*, size_t numBytes) override
    {
        position += (juce::int64) numBytes;
        return true;
    }

private:
    juce::int64 position = 0;
};

void BM_ChainWrite24 (benchmark::State& state)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new DiscardingStream(), coreSampleRate, (unsigned int) coreChannels,
                                                                          24, {}, 0));
    lumora::SampleBlockWriter blockWriter;
    timeStream (state, [&writer, &blockWriter] (const juce::AudioBuffer<float>& in, juce::AudioBuffer<float>&)
                { return blockWriter.write (*writer, in.getArrayOfReadPointers(), coreChannels, in.getNumSamples()); });
}

BENCHMARK (BM_ChainFilterCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ChainCompressorCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ChainStreamingLimiter)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ChainTruePeakClamp)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ChainTruePeakMeter)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ChainDither24)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ChainWrite24)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    return lumora::bench::runCoreBenchmarks (argc, argv);
}

#pragma once

#include "Support/VirtualDeviceEngine.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_engine_bridge/Models/AudioSession.h"
#include "lumora_engine_bridge/Models/TracktionUnifiedGraphBuilder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

// The preview session on an engine that plays through the test tree's "Virtual"
// 48 kHz, 512-sample stereo device in step mode.
namespace lumora::test
{
constexpr double sessionRate = 48000.0;
constexpr int sessionBlock = 512;

/** Writes a 32-bit float stereo WAV at 48 kHz: left 1 kHz at 0.5, right 1.5 kHz at 0.25. */
inline juce::File writeTwoToneWav (const juce::File& file, double seconds)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto stream = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sessionRate, 2, 32, {}, 0));
    stream.release();
    const int n = (int) std::llround (seconds * sessionRate);
    juce::AudioBuffer<float> buffer (2, n);

    for (int i = 0; i < n; ++i)
    {
        const double t = (double) i / sessionRate;
        buffer.setSample (0, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 1000.0 * t));
        buffer.setSample (1, i, 0.25f * (float) std::sin (juce::MathConstants<double>::twoPi * 1500.0 * t));
    }

    writer->writeFromAudioSampleBuffer (buffer, 0, n);
    return file;
}

/** An engine with hardware access on the virtual device, its device adapter,
    a preview session over it, a 2 s two-tone file and a node graph (Input 1,
    Output 2) whose builder is a TracktionUnifiedGraphBuilder. */
struct VirtualSession
{
    explicit VirtualSession (int recordCapacity = 200 * sessionBlock)
        : device (temp.child ("engine"), sessionRate, sessionBlock, recordCapacity)
    {
        // Graphs get the unified builder while the session lives, as the
        // application installs it once at start-up.
        lumora::BridgeNodeFactory::getShared().setUnifiedGraphBuilderMaker ([] (LumoraNodeGraph& g)
        {
            return std::make_unique<TracktionUnifiedGraphBuilder> (g);
        });

        adapter = std::make_unique<TracktionDeviceAdapter> (*engine, nullptr);
        session = std::make_unique<AudioSession> (*engine, *adapter, false, true);
        session->ensureEditExists (true);

        file = writeTwoToneWav (temp.child ("take.wav"), 2.0);
        auto reader = engine->createReaderFor (file);
        fileData.setSize (2, (int) reader->lengthInSamples);
        reader->read (&fileData, 0, fileData.getNumSamples(), 0, true, true);

        graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);

        if (graph->getAllNodeIds().isEmpty())
        {
            graph->addNode ("Input", "Input", { 10.0, 20.0 });
            graph->addNode ("Output", "Output", { 300.0, 20.0 });
        }

        graph->setActiveOutputNode (2);
    }

    ~VirtualSession()
    {
        if (session != nullptr)
            session->setLumoraNodeGraph (nullptr);

        if (graph != nullptr)
            graph->connectToAudioSession (nullptr);

        session.reset();
        graph.reset();
        adapter.reset();
        device.detachRecorder();
        lumora::BridgeNodeFactory::getShared().setUnifiedGraphBuilderMaker ({});
    }

    te::Edit& edit() const                  { return *session->getEdit(); }
    te::TransportControl& transport() const { return edit().getTransport(); }
    void step (int blocks) const            { device.step (blocks); }

    TracktionUnifiedGraphBuilder* builder() const
    {
        return dynamic_cast<TracktionUnifiedGraphBuilder*> (graph->getUnifiedGraphBuilder());
    }

    /** Input 1 to Output 2 on both channels. */
    void connectInputToOutput() const
    {
        for (int ch = 0; ch < 2; ++ch)
            graph->connectNodes (1, ch, 2, ch);
    }

    /** The largest difference between the recorded output from recordStart and
        the file (scaled) from fileStart over n samples, both channels. */
    float maxDifference (const juce::AudioBuffer<float>& output, int outputStart, int fileStart, int n, float scale = 1.0f) const
    {
        float worst = 0.0f;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                worst = std::max (worst, std::abs (output.getSample (ch, outputStart + i) - scale * fileData.getSample (ch, fileStart + i)));

        return worst;
    }

    TempFolder temp;
    VirtualDeviceEngine device;
    std::unique_ptr<te::Engine>& engine = device.engine;
    DeviceOutputRecorder*& recorder = device.recorder;
    std::unique_ptr<TracktionDeviceAdapter> adapter;
    std::unique_ptr<AudioSession> session;
    juce::File file;
    juce::AudioBuffer<float> fileData;
    std::unique_ptr<LumoraNodeGraph> graph;
};
} // namespace lumora::test

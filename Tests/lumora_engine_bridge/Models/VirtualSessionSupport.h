#pragma once

#include "Support/EngineTestSupport.h"
#include "Support/OutputProbeProcessor.h"
#include "Support/VirtualAudioDeviceType.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_engine_bridge/Models/AudioSession.h"
#include "lumora_engine_bridge/Models/TracktionUnifiedGraphBuilder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

// The preview session on an engine that plays through the test tree's "Virtual"
// 48 kHz, 512-sample stereo device in step mode: every step() runs the device
// manager's callback once on the test's thread, and the recorder keeps what the
// device was given, block by block.
namespace lumora::test
{
constexpr double sessionRate = 48000.0;
constexpr int sessionBlock = 512;

/** The device's output as the global output processor sees it, appended block
    by block into storage sized up front. */
class SessionOutputRecorder final : public OutputProbeProcessor
{
public:
    explicit SessionOutputRecorder (int capacity) { recorded.setSize (2, capacity); recorded.clear(); }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const int n = std::min (buffer.getNumSamples(), recorded.getNumSamples() - written);

        for (int ch = 0; ch < std::min (2, buffer.getNumChannels()); ++ch)
            recorded.copyFrom (ch, written, buffer, ch, 0, n);

        written += n;
    }

    juce::AudioBuffer<float> recorded;
    int written = 0;
};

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
    {
        auto behaviour = std::make_unique<CountingBehaviour>();
        behaviour->hardware = true;
        engine = std::make_unique<te::Engine> (std::make_unique<FolderPropertyStorage> (temp.child ("engine")),
                                               nullptr, std::move (behaviour));
        auto& dm = engine->getDeviceManager();
        auto* adm = dm.getAudioDeviceManager();

        VirtualDeviceSpec spec;
        spec.name = "Virtual Out";
        spec.numInputs = 0;
        auto virtualType = std::make_unique<VirtualAudioDeviceType> (std::vector<VirtualDeviceSpec> { spec }, true);
        type = virtualType.get();
        adm->addAudioDeviceType (std::move (virtualType));
        adm->initialise (0, 2, nullptr, true);
        auto setup = adm->getAudioDeviceSetup();
        setup.sampleRate = sessionRate;
        setup.bufferSize = sessionBlock;
        adm->setAudioDeviceSetup (setup, true);
        dm.dispatchPendingUpdates();

        auto rec = std::make_unique<SessionOutputRecorder> (recordCapacity);
        recorder = rec.get();
        dm.setGlobalOutputAudioProcessor (std::move (rec));

        // Reading ahead may not lag behind in these comparisons, however slow the machine.
        engine->getAudioFileManager().cache.setReadTimeoutMs (5000);

        adapter = std::make_unique<TracktionDeviceAdapter> (*engine, nullptr);
        session = std::make_unique<AudioSession> (*engine, *adapter, false, true);
        session->ensureEditExists (true);

        file = writeTwoToneWav (temp.child ("take.wav"), 2.0);
        auto reader = engine->createReaderFor (file);
        fileData.setSize (2, (int) reader->lengthInSamples);
        reader->read (&fileData, 0, fileData.getNumSamples(), 0, true, true);

        auto& factory = lumora::BridgeNodeFactory::getShared();
        factory.setUnifiedGraphBuilderMaker ([] (LumoraNodeGraph& g) { return std::make_unique<TracktionUnifiedGraphBuilder> (g); });
        graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);
        factory.setUnifiedGraphBuilderMaker ({});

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
        engine->getDeviceManager().setGlobalOutputAudioProcessor (nullptr);
    }

    te::Edit& edit() const                  { return *session->getEdit(); }
    te::TransportControl& transport() const { return edit().getTransport(); }
    void step (int blocks) const            { type->getLastCreated()->step (blocks); }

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
    std::unique_ptr<te::Engine> engine;
    VirtualAudioDeviceType* type = nullptr;
    SessionOutputRecorder* recorder = nullptr;
    std::unique_ptr<TracktionDeviceAdapter> adapter;
    std::unique_ptr<AudioSession> session;
    juce::File file;
    juce::AudioBuffer<float> fileData;
    std::unique_ptr<LumoraNodeGraph> graph;
};
} // namespace lumora::test

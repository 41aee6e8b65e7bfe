// A gain effect whose construction misbehaves on purpose, or one of the hosting
// fixtures, chosen by the name of the bundle it was loaded from (see
// CMakeLists.txt beside this file).
#include <juce_audio_processors/juce_audio_processors.h>

#include "Support/OutputProbeProcessor.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace
{
/** The stem of the shared object this code lives in ("Crash" for Crash.so). */
juce::String ownModuleStem()
{
    Dl_info info {};
    if (dladdr (reinterpret_cast<void*> (&ownModuleStem), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return juce::File (juce::String::fromUTF8 (info.dli_fname)).getFileNameWithoutExtension();
}

void misbehaveAsNamed()
{
    const auto stem = ownModuleStem();

    if (stem == "Crash")
    {
        std::raise (SIGSEGV);
    }
    else if (stem == "Sleep")
    {
        const char* text = std::getenv ("LUMORA_TEST_FIXTURE_SLEEP_MS");
        const int ms = text != nullptr ? std::atoi (text) : 0;
        std::this_thread::sleep_for (std::chrono::milliseconds (ms));
    }
    else if (stem == "Chatty")
    {
        // Far more than a pipe holds, to standard output that nobody may read.
        const std::vector<char> block (64 * 1024, 'x');
        for (int i = 0; i < 16; ++i)
            if (::write (1, block.data(), block.size()) < 0)
                break;
    }
}

/** Appends one line to the file named by LUMORA_TEST_FIXTURE_LOG, if set, so a
    host's test can see the calls it cannot observe through audio. Never called
    from processBlock. */
void logEvent (const juce::String& line)
{
    if (const char* path = std::getenv ("LUMORA_TEST_FIXTURE_LOG"))
        if (auto* f = std::fopen (path, "a"))
        {
            std::fputs ((ownModuleStem() + " " + line + "\n").toRawUTF8(), f);
            std::fclose (f);
        }
}

/** The hosting fixtures: an inverter that delays its input by "latency" samples
    and reports that latency, clearing its delay line when it changes; InverterL<n>
    starts with a latency of n. Variants
    by stem: Inverter (2 in, 2 out), InverterMonoIn (1 in, 2 out), InverterMonoOut
    (2 in, 1 out: the negated sum), InverterNoOut (2 in, no output), InverterSidechain (2 in plus a
    2-channel side-chain, 2 out; it outputs its side-chain input unchanged),
    InverterThrow (prepareToPlay throws), InverterSlowRelease (releaseResources
    takes 200 ms), InverterSlowProcess (logs, then takes 100 ms in processBlock) and BlockProbe (writes its block length into every sample). */
class InverterProcessor final : public lumora::test::QuietProcessor<juce::AudioProcessor>
{
public:
    explicit InverterProcessor (const juce::String& stemToUse)
        : QuietProcessor (layoutFor (stemToUse)), stem (stemToUse)
    {
        // "InverterL97" starts with a latency of 97.
        const int initialLatency = stem.startsWith ("InverterL") ? stem.substring (9).getIntValue() : 0;
        addParameter (latency = new juce::AudioParameterInt (juce::ParameterID { "latency", 1 }, "Latency", 0, 4096, initialLatency));
    }

    static BusesProperties layoutFor (const juce::String& stem)
    {
        const auto stereo = juce::AudioChannelSet::stereo();
        const auto mono = juce::AudioChannelSet::mono();

        if (stem == "InverterMonoIn")
            return BusesProperties().withInput ("Input", mono, true).withOutput ("Output", stereo, true);
        if (stem == "InverterMonoOut")
            return BusesProperties().withInput ("Input", stereo, true).withOutput ("Output", mono, true);
        if (stem == "InverterNoOut")
            return BusesProperties().withInput ("Input", stereo, true);
        if (stem == "InverterSidechain")
            return BusesProperties().withInput ("Input", stereo, true).withInput ("Sidechain", stereo, false).withOutput ("Output", stereo, true);

        return BusesProperties().withInput ("Input", stereo, true).withOutput ("Output", stereo, true);
    }

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        return layouts == getBusesLayout() || layouts.inputBuses.size() == getBusCount (true);
    }

    const juce::String getName() const override { return stem; }

    void prepareToPlay (double rate, int block) override
    {
        const bool sidechainOn = getBusCount (true) > 1 && getBus (true, 1)->isEnabled();
        prepared = true;
        logEvent ("prepare " + juce::String ((int) rate) + " " + juce::String (block) + " playhead=" + juce::String (getPlayHead() != nullptr ? 1 : 0)
                  + " sidechain=" + juce::String (sidechainOn ? 1 : 0));

        if (stem == "InverterThrow")
            throw std::runtime_error ("fixture refuses to prepare");

        line.setSize (juce::jmax (1, getTotalNumInputChannels()), 4097);
        line.clear();
        writeIndex = 0;
        activeLatency = latency->get();
        setLatencySamples (activeLatency);
    }

    // JUCE's VST3 layer deactivates a component also when it was never
    // prepared; only the release of a prepared instance counts as one.
    void releaseResources() override
    {
        if (! std::exchange (prepared, false))
            return;

        if (stem == "InverterSlowRelease")
            std::this_thread::sleep_for (std::chrono::milliseconds (200));

        logEvent ("release");
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const int frames = buffer.getNumSamples();

        if (stem == "BlockProbe")
        {
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), (float) frames, frames);
            return;
        }

        if (stem == "InverterSlowProcess")
        {
            logEvent ("process-start");
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }

        if (stem == "InverterSidechain")
        {
            for (int ch = 0; ch < 2; ++ch)
                buffer.copyFrom (ch, 0, buffer, 2 + ch, 0, frames);
            return;
        }

        if (const int wanted = latency->get(); wanted != activeLatency)
        {
            line.clear();
            writeIndex = 0;
            activeLatency = wanted;
            setLatencySamples (activeLatency);
        }

        const int inputs = getTotalNumInputChannels();
        const int outputs = getTotalNumOutputChannels();
        const int size = activeLatency + 1;

        for (int n = 0; n < frames; ++n)
        {
            const int readIndex = (writeIndex + size - activeLatency) % size;

            for (int ch = 0; ch < inputs && ch < line.getNumChannels(); ++ch)
                line.setSample (ch, writeIndex, buffer.getSample (ch, n));

            if (stem == "InverterMonoOut")
                buffer.setSample (0, n, -(line.getSample (0, readIndex) + line.getSample (1, readIndex)));
            else
                for (int ch = 0; ch < outputs; ++ch)
                    buffer.setSample (ch, n, -line.getSample (juce::jmin (ch, inputs - 1), readIndex));

            writeIndex = (writeIndex + 1) % size;
        }
    }


private:
    const juce::String stem;
    juce::AudioParameterInt* latency = nullptr;
    juce::AudioBuffer<float> line;
    int writeIndex = 0;
    int activeLatency = 0;
    bool prepared = false;
};

class FixtureProcessor final : public lumora::test::QuietProcessor<juce::AudioProcessor>
{
public:
    FixtureProcessor()
        : QuietProcessor (BusesProperties()
                                    .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        misbehaveAsNamed();
        addParameter (gain = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Gain",
                                                            juce::NormalisableRange<float> (0.0f, 4.0f), 0.5f));
    }

    const juce::String getName() const override { return JucePlugin_Name; }
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.applyGain (gain->get()); }
    // The state is a marker and the gain, so that hosts can tell these bytes apart.
    void getStateInformation (juce::MemoryBlock& destData) override
    {
        juce::MemoryOutputStream out (destData, false);
        out.writeString ("LumoraTestGain");
        out.writeFloat (gain->get());
    }

    void setStateInformation (const void* data, int sizeInBytes) override
    {
        juce::MemoryInputStream in (data, (size_t) sizeInBytes, false);
        if (in.readString() == "LumoraTestGain")
            *gain = in.readFloat();
    }

private:
    juce::AudioParameterFloat* gain = nullptr;
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    if (const auto stem = ownModuleStem(); stem.startsWith ("Inverter") || stem == "BlockProbe")
        return new InverterProcessor (stem);

    return new FixtureProcessor();
}

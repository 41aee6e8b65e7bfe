// A gain effect whose construction misbehaves on purpose, chosen by the name of
// the bundle it was loaded from (see CMakeLists.txt beside this file).
#include <juce_audio_processors/juce_audio_processors.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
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

class FixtureProcessor final : public juce::AudioProcessor
{
public:
    FixtureProcessor()
        : juce::AudioProcessor (BusesProperties()
                                    .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                    .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
    {
        misbehaveAsNamed();
        addParameter (gain = new juce::AudioParameterFloat (juce::ParameterID { "gain", 1 }, "Gain",
                                                            juce::NormalisableRange<float> (0.0f, 4.0f), 0.5f));
    }

    const juce::String getName() const override { return JucePlugin_Name; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.applyGain (gain->get()); }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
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
    return new FixtureProcessor();
}

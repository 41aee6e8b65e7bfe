#pragma once

// A hosted-plug-in stand-in for tests of the code that owns, wraps and destroys
// plug-in instances: the test sets what it reports (name, description, wrapper
// type) and reads back how often, and on which thread, it was destroyed.

#include "Support/OutputProbeProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace lumora::test
{
/** What the destructors of test instances report; shared by all instances of one test. */
struct DestructionLog
{
    std::atomic<int> destroyed { 0 };
    juce::StringArray order; // names, in destruction order (message thread)
    std::atomic<bool> allOnMessageThread { true };
};

class TestPluginInstance : public QuietProcessor<juce::AudioPluginInstance>
{
public:
    struct Setup
    {
        juce::String name { "Test Instance" };
        juce::String formatName { "VST3" };
        juce::String manufacturer { "Lumora Tests" };
        juce::String descriptiveName;
        juce::String fileOrIdentifier { "/plugins/TestInstance.vst3" };
        juce::AudioProcessor::WrapperType wrapperType = juce::AudioProcessor::wrapperType_Undefined;
        /** Adds the ranged parameter "Level" (0 to 4, default 1). */
        bool withLevelParameter = false;
    };

    static Setup named (const juce::String& name)
    {
        Setup setup;
        setup.name = name;
        return setup;
    }

    /** Builds an instance whose wrapperType is setup.wrapperType (it is fixed at construction). */
    static std::unique_ptr<TestPluginInstance> make (Setup setup, DestructionLog* log = nullptr)
    {
        juce::AudioProcessor::setTypeOfNextNewPlugin (setup.wrapperType);
        std::unique_ptr<TestPluginInstance> instance (new TestPluginInstance (std::move (setup), log));
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        return instance;
    }

    ~TestPluginInstance() override
    {
        if (onDestroy)
            onDestroy();
        if (log != nullptr)
        {
            auto* mm = juce::MessageManager::getInstanceWithoutCreating();
            if (mm == nullptr || ! mm->isThisTheMessageThread())
                log->allOnMessageThread = false;
            log->order.add (setup.name);
            ++log->destroyed;
        }
    }

    /** Runs first in the destructor. */
    std::function<void()> onDestroy;

    void fillInPluginDescription (juce::PluginDescription& d) const override
    {
        d.name = setup.name;
        d.descriptiveName = setup.descriptiveName;
        d.pluginFormatName = setup.formatName;
        d.manufacturerName = setup.manufacturer;
        d.fileOrIdentifier = setup.fileOrIdentifier;
        d.version = "1.0";
        d.category = "Fx";
        d.isInstrument = false;
    }

    const juce::String getName() const override { return setup.name; }
    void releaseResources() override { ++releaseCount; }
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override { buffer.applyGain (0.25f); }

    std::atomic<int> releaseCount { 0 };

private:
    TestPluginInstance (Setup s, DestructionLog* l) : setup (std::move (s)), log (l)
    {
        // Hosted formats add parameters of their own kind; a ranged one is added
        // through the processor interface, so that the wrapper's range path runs.
        if (setup.withLevelParameter)
            static_cast<juce::AudioProcessor&> (*this).addParameter (new juce::AudioParameterFloat (juce::ParameterID { "level", 1 }, "Level",
                                                         juce::NormalisableRange<float> (0.0f, 4.0f), 1.0f));
    }

    Setup setup;
    DestructionLog* log;
};
} // namespace lumora::test

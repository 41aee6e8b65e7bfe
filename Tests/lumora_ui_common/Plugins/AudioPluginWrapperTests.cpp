/*
 * Checks the answers an effect base gives by default, and how a plugin wrapper behaves when empty,
 * when hosting an instance and when running a built-in effect. Most audio tests follow one path:
 * make a wrapper, prepare it, set parameters by name, push a block through it and compare the
 * result with the input. Built-in effects must be prepared before they change any audio. The state
 * tests turn wrappers or hand-made trees into blobs, restore them, and use the delay's write
 * position to tell whether a restore prepared the effect again.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "Support/TestPluginInstance.h"
#include "lumora_core/Models/AsyncPluginDeleter.h"
#include "lumora_ui_common/Plugins/AudioPluginWrapper.h"
#include "lumora_ui_common/Plugins/EffectBase.h"

#include <cmath>
#include <vector>

using lumora::test::TestPluginInstance;

namespace
{
/** The smallest processor over the base, to ask its fixed answers. */
class PlainEffect final : public EffectBase
{
public:
    // These overrides exist so that the class can be instantiated. The programs, buses, MIDI flags
    // and tail length that the tests ask about are not overridden here, so those answers come from
    // the base.
    const juce::String getName() const override { return "Plain"; }
    void releaseResources() override {}
    // Declaring this overload hides the inherited double-precision one; the using-declaration
    // below makes it visible again.
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    using juce::AudioProcessor::processBlock;
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};

// Fills each channel with a 13-step sawtooth from -0.3 to about 0.44. Channel 0 starts at step 0,
// giving -0.3, and channel 1 at step 7, giving about 0.13, so swapped channels show up. No step
// lands on zero, so a gain other than 1 alters the samples.
juce::AudioBuffer<float> rampBuffer (int channels, int samples)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, 0.1f + 0.8f * (float) ((i + 7 * c) % 13) / 13.0f - 0.4f);
    return buffer;
}

// Compares bit for bit, with no tolerance, because a bypassed effect must not touch the samples at
// all. The length comes from the first buffer, so the second must be at least as long and must
// have the channel too.
bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int channel)
{
    for (int i = 0; i < a.getNumSamples(); ++i)
        if (a.getSample (channel, i) != b.getSample (channel, i))
            return false;
    return true;
}

// Processes the buffer in place with a fresh, empty MIDI buffer, so nothing carries over between
// calls except the wrapper's own state.
void process (AudioPluginWrapper& wrapper, juce::AudioBuffer<float>& buffer)
{
    juce::MidiBuffer midi;
    wrapper.processBlock (buffer, midi);
}

/** One block of the ramp through the wrapper: the input and what came out. */
struct Block
{
    // Both have the same size; runBlock fills them from one ramp.
    juce::AudioBuffer<float> before, after;

    bool unchanged (int channel) const { return sameSamples (after, before, channel); }
    // True only if every channel matches exactly, which is how the tests recognise a bypass.
    bool allUnchanged() const
    {
        for (int c = 0; c < before.getNumChannels(); ++c)
            if (! unchanged (c))
                return false;
        return true;
    }
};

Block runBlock (AudioPluginWrapper& wrapper, int channels, int samples)
{
    Block block { rampBuffer (channels, samples), {} };
    // Assigning an AudioBuffer copies its samples, so the input survives the in-place processing
    // of the copy.
    block.after = block.before;
    process (wrapper, block.after);
    return block;
}

/** A prepared "Delay" whose write position has moved off 0 (a re-preparation would reset it). */
std::unique_ptr<AudioPluginWrapper> delayThatHasRun()
{
    auto delay = AudioPluginWrapper::makeBuiltIn ("Delay");
    delay->prepareBuiltInEffects (44100.0, 32);
    // A value set away from the default, so that a restore which resets or overwrites the mix is
    // noticed.
    delay->setParameterByName ("mix", 0.9f);
    // The output is not needed; the run moves the write position on by 32 samples.
    runBlock (*delay, 2, 32);
    return delay;
}

juce::MemoryBlock blobOf (AudioPluginWrapper& wrapper)
{
    juce::MemoryBlock blob;
    wrapper.getStateInformation (blob);
    return blob;
}

// Writes the tree in JUCE's binary form, which ValueTree::readFromData can read back. Tests use
// this overload to feed in trees that the wrapper would not write itself.
juce::MemoryBlock blobOf (const juce::ValueTree& tree)
{
    juce::MemoryBlock blob;
    // False makes the stream start at the beginning of the block instead of appending.
    juce::MemoryOutputStream out (blob, false);
    tree.writeToStream (out);
    return blob;
}

void restore (AudioPluginWrapper& wrapper, const juce::MemoryBlock& blob)
{
    wrapper.setStateInformation (blob.getData(), (int) blob.getSize());
}

/** A "Delay" state tree; each child is (type, id, value or none). */
struct Entry
{
    const char* type;
    const char* id;
    // With nullopt the child gets no "value" property at all, which is different from storing 0.
    std::optional<double> value;
};

// Builds the properties that make a blob match a built-in Delay, then adds one container of the
// given type. The container is added even when there are no entries, so a test for a missing
// container has to remove it afterwards.
juce::ValueTree delayState (const char* containerType, const std::vector<Entry>& entries)
{
    juce::ValueTree state ("PLUGIN_STATE");
    state.setProperty ("name", "Delay", nullptr);
    state.setProperty ("isBuiltIn", true, nullptr);
    state.setProperty ("effectType", "Delay", nullptr);
    juce::ValueTree container (containerType);
    for (const auto& e : entries)
    {
        juce::ValueTree child (e.type);
        child.setProperty ("id", e.id, nullptr);
        if (e.value)
            child.setProperty ("value", *e.value, nullptr);
        container.appendChild (child, nullptr);
    }
    state.appendChild (container, nullptr);
    return state;
}

// Loads the first plugin type found in the fixture, at 44100 Hz with blocks of 512. Returns null
// when no type is found or creation fails, and drops the error text, so callers assert on the
// pointer before using it.
std::unique_ptr<juce::AudioPluginInstance> loadFixtureGain()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, LUMORA_TEST_FIXTURE_VST3);
    if (types.isEmpty())
        return nullptr;
    juce::String error;
    return format.createInstanceFromDescription (*types[0], 44100.0, 512, error);
}
} // namespace

//==============================================================================
TEST (EffectBase, HasOneUnnamedProgramThatCannotChange)
{
    PlainEffect effect;
    EXPECT_EQ (effect.getNumPrograms(), 1);
    // Index 0 is the one real program; -1 and 5 lie outside the range and must give an empty name
    // as well.
    for (const int index : { 0, -1, 5 })
        EXPECT_TRUE (effect.getProgramName (index).isEmpty()) << index;
    effect.setCurrentProgram (5);
    EXPECT_EQ (effect.getCurrentProgram(), 0);
}

TEST (EffectBase, AcceptsEveryLayoutAndRefusesBusChanges)
{
    PlainEffect effect;
    using Set = juce::AudioChannelSet;
    // The last pair has different input and output sets, so acceptance does not depend on the two
    // sides matching.
    const std::vector<std::pair<Set, Set>> layouts = {
        { Set::mono(), Set::mono() },         { Set::stereo(), Set::stereo() }, { Set::create5point1(), Set::create5point1() },
        { Set::disabled(), Set::disabled() }, { Set::mono(), Set::create5point1() },
    };
    for (const auto& [in, out] : layouts)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (in);
        layout.outputBuses.add (out);
        EXPECT_TRUE (effect.isBusesLayoutSupported (layout)) << in.getDescription() << " -> " << out.getDescription();
    }
    // True stands for the input side and false for the output side.
    for (const bool isInput : { true, false })
    {
        EXPECT_FALSE (effect.canAddBus (isInput));
        EXPECT_FALSE (effect.canRemoveBus (isInput));
        EXPECT_FALSE (effect.addBus (isInput));
        EXPECT_FALSE (effect.removeBus (isInput));
    }
    // The counts are read after the refused calls, so they also show that addBus and removeBus
    // left the single bus on each side in place.
    EXPECT_EQ (effect.getBusCount (true), 1);
    EXPECT_EQ (effect.getBusCount (false), 1);
    EXPECT_FALSE (effect.acceptsMidi() || effect.producesMidi() || effect.isMidiEffect());
    EXPECT_FALSE (effect.supportsDoublePrecisionProcessing());
    EXPECT_EQ (effect.getTailLengthSeconds(), 0.0);
}

//==============================================================================
TEST (AudioPluginWrapperEmpty, GivesTheEmptyAnswers)
{
    AudioPluginWrapper wrapper;
    EXPECT_EQ (wrapper.getName(), "Unknown Plugin");
    EXPECT_FALSE (wrapper.isBuiltIn());

    EXPECT_TRUE (runBlock (wrapper, 2, 64).allUnchanged());

    EXPECT_TRUE (wrapper.getParameters().empty());
    EXPECT_EQ (wrapper.getParameterValue ("gain"), 0.0f);
    // Setting a name that does not exist must not create an entry; the map and the value are read
    // again to prove it.
    wrapper.setParameterByName ("gain", 3.0f);
    EXPECT_TRUE (wrapper.getParameters().empty());
    EXPECT_EQ (wrapper.getParameterValue ("gain"), 0.0f);

    EXPECT_FALSE (wrapper.hasEditor());
    EXPECT_EQ (wrapper.createEditor(), nullptr);

    // The block starts with one byte, so a size of 0 shows that the wrapper empties it and does
    // not merely leave it alone.
    juce::MemoryBlock blob ("x", 1);
    wrapper.getStateInformation (blob);
    EXPECT_EQ (blob.getSize(), 0u);

    const auto state = wrapper.serializeState();
    EXPECT_EQ (state.getNumProperties(), 2);
    EXPECT_EQ (state.getProperty ("name").toString(), "Unknown Plugin");
    EXPECT_EQ (state.getNumChildren(), 0);
}

TEST (AudioPluginWrapperHosting, AnInstanceWithoutANameIsUnnamedAndRangedParametersGoThroughTheirRange)
{
    auto setup = TestPluginInstance::named ("");
    setup.withLevelParameter = true;
    AudioPluginWrapper wrapper (TestPluginInstance::make (setup));
    EXPECT_EQ (wrapper.getName(), "Unnamed Plugin");

    // The setter and getByName-style reads use the parameter's own units, while the map holds
    // normalised values: 2.0 is stored as 0.5, reads back as 2.0, and appears in the map as 0.5.
    wrapper.setParameterByName ("Level", 2.0f);
    EXPECT_FLOAT_EQ (wrapper.getHostedInstance()->getParameters()[0]->getValue(), 0.5f);
    EXPECT_FLOAT_EQ (wrapper.getParameterValue ("Level"), 2.0f);
    EXPECT_FLOAT_EQ (wrapper.getParameters().at ("Level"), 0.5f); // normalised
    wrapper.setParameterByName ("level", 4.0f);                 // names compare exactly
    EXPECT_FLOAT_EQ (wrapper.getParameterValue ("Level"), 2.0f);
    EXPECT_EQ (wrapper.getParameterValue ("Missing"), 0.0f);
}

TEST (AudioPluginWrapperHosting, DestructionReleasesAndSuspendsTheInstanceBeforeDestroyingIt)
{
    // Declared before the instance, so the log still exists when the instance reports its
    // destruction.
    lumora::test::DestructionLog log;
    auto instance = TestPluginInstance::make (TestPluginInstance::named ("Hosted"), &log);
    // The wrapper takes ownership below, so this pointer is valid only until the inner scope ends.
    auto* raw = instance.get();
    // Starts at -1 so that a callback that never ran can be told apart from an instance destroyed
    // with no release.
    int releasedBefore = -1;
    bool suspendedBefore = false;
    raw->onDestroy = [&] {
        releasedBefore = raw->releaseCount;
        suspendedBefore = raw->isSuspended();
    };
    {
        AudioPluginWrapper wrapper (std::move (instance));
        auto run = runBlock (wrapper, 2, 16);
        EXPECT_FALSE (run.unchanged (0)); // the instance processes while not suspended
        raw->suspendProcessing (true);
        EXPECT_TRUE (runBlock (wrapper, 2, 16).allUnchanged());
        // Resuming matters here: the suspended state seen at destruction can then only come from
        // the wrapper, not from this test.
        raw->suspendProcessing (false);
    }
    EXPECT_EQ (log.destroyed, 1);
    EXPECT_EQ (releasedBefore, 1);
    EXPECT_TRUE (suspendedBefore);
}

TEST (AudioPluginWrapperHosting, HostsTheFixtureGainWithItsNameParameterAndState)
{
    auto instance = loadFixtureGain();
    ASSERT_NE (instance, nullptr);
    AudioPluginWrapper wrapper (std::move (instance));
    // This reference points into the wrapper's instance and must not be used after the wrapper is
    // gone.
    auto& hosted = *wrapper.getHostedInstance();

    EXPECT_EQ (wrapper.getName(), "Lumora Test Gain");
    EXPECT_EQ (wrapper.getName(), hosted.getName());
    ASSERT_EQ (wrapper.getParameters().count ("Gain"), 1u);

    // The hosted VST3 parameter reports no range of its own: values pass normalised.
    wrapper.setParameterByName ("Gain", 0.25f);
    EXPECT_NEAR (wrapper.getParameterValue ("Gain"), 0.25f, 1.0e-6f);
    EXPECT_NEAR (hosted.getParameters()[0]->getValue(), 0.25f, 1.0e-6f);

    juce::MemoryBlock own;
    hosted.getStateInformation (own);
    EXPECT_GT (own.getSize(), 0u);
    // A hosting wrapper hands out the instance's bytes as they are. Built-in effects differ: their
    // blob is a serialised PLUGIN_STATE tree.
    EXPECT_EQ (blobOf (wrapper), own);

    const auto state = wrapper.serializeState();
    // The tree holds the same bytes in JUCE's own Base64 form, so the expected text must come from
    // MemoryBlock::toBase64Encoding.
    EXPECT_EQ (state.getProperty ("binaryState").toString(), own.toBase64Encoding());
    const auto description = state.getChildWithName ("PLUGIN_DESCRIPTION");
    EXPECT_EQ (description.getProperty ("format").toString(), "VST3");
    EXPECT_EQ (description.getProperty ("manufacturer").toString(), "Lumora Tests");

    // The wrapper's blob restores the instance: a changed gain comes back.
    wrapper.setParameterByName ("Gain", 0.75f);
    // The bytes were taken while the gain was 0.25, so restoring them must undo the 0.75 set just
    // above.
    restore (wrapper, own);
    EXPECT_NEAR (wrapper.getParameterValue ("Gain"), 0.25f, 1.0e-6f);
}

TEST (AudioPluginWrapperHosting, AFixtureInstanceGivenToTheDeleterIsDestroyedOnTheMessageThread)
{
    // Removes a deleter left by earlier code so that the pending count starts fresh. Deleting a
    // null pointer does nothing, so no check is needed.
    delete lumora::AsyncPluginDeleter::getInstanceWithoutCreating();
    auto instance = loadFixtureGain();
    ASSERT_NE (instance, nullptr);
    // The count may already be above zero when this test starts, so the test compares it with this
    // value instead of with 0.
    const int quarantinedBefore = lumora::getNumQuarantinedPlugins();

    auto* deleter = lumora::AsyncPluginDeleter::getInstance();
    deleter->deletePlugin (std::move (instance));
    // The instance is still waiting here, because its destruction needs the message loop, which
    // runs only in the pump below.
    EXPECT_EQ (deleter->getNumPendingPlugins(), 1);
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return deleter->getNumPendingPlugins() == 0; }, 5000));
    EXPECT_EQ (lumora::getNumQuarantinedPlugins(), quarantinedBefore);
    delete deleter;
}

//==============================================================================
TEST (AudioPluginWrapperBuiltIn, AnUnknownKindHasNoParametersAndLeavesAudioAlone)
{
    auto wrapper = AudioPluginWrapper::makeBuiltIn ("delay"); // kinds compare exactly
    // Even after preparation the unknown kind has nothing to run, yet it still counts as built-in
    // and keeps its given name.
    wrapper->prepareBuiltInEffects (48000.0, 64);
    EXPECT_TRUE (wrapper->isBuiltIn());
    EXPECT_EQ (wrapper->getName(), "delay");
    EXPECT_TRUE (wrapper->getParameters().empty());
    EXPECT_TRUE (runBlock (*wrapper, 2, 64).allUnchanged());
}

TEST (AudioPluginWrapperBuiltIn, DelayLineLengthAndItsKeepingOnAReprepare)
{
    auto wrapper = AudioPluginWrapper::makeBuiltIn ("Delay");
    EXPECT_TRUE (runBlock (*wrapper, 2, 512).allUnchanged()); // not prepared

    wrapper->prepareBuiltInEffects (48000.0, 512);
    EXPECT_EQ (wrapper->getDelayLine().getNumChannels(), 2);
    // Two seconds plus one block: 2 * 48000 + 512 = 96512.
    EXPECT_EQ (wrapper->getDelayLine().getNumSamples(), 96512);

    runBlock (*wrapper, 2, 512);
    EXPECT_EQ (wrapper->getDelayWritePosition(), 512);
    // A copy, not a reference, so it can be compared with the line after the second preparation.
    const auto line = wrapper->getDelayLine();
    // Guards the comparison at the end, which would prove little if the line held only silence.
    EXPECT_NE (line.getMagnitude (0, 512), 0.0f);

    // This needs just 2 * 22050 + 256 = 44356 samples, so the longer line is kept. The write
    // position goes back to 0, but the old contents stay.
    wrapper->prepareBuiltInEffects (22050.0, 256);
    EXPECT_EQ (wrapper->getDelayLine().getNumSamples(), 96512);
    EXPECT_EQ (wrapper->getDelayWritePosition(), 0);
    EXPECT_TRUE (sameSamples (wrapper->getDelayLine(), line, 0) && sameSamples (wrapper->getDelayLine(), line, 1));
}

TEST (AudioPluginWrapperBuiltIn, DelayTimesAreHeldBetweenOneSampleAndTheLineLessOne)
{
    struct Case
    {
        double sampleRate;
        int blockSize;
        float delayTime;
        bool longerThanTheLine;
    };
    // The first case asks for 0.00001 * 44100 = 0.441 samples and is raised to 1. The second asks
    // for 100 * 1000 = 100000 samples, but its line has 2 * 1000 + 8 = 2008, so it is held at
    // 2007.
    for (const auto& c : { Case { 44100.0, 16, 0.00001f, false }, Case { 1000.0, 8, 100.0f, true } })
    {
        auto wrapper = AudioPluginWrapper::makeBuiltIn ("Delay");
        wrapper->prepareBuiltInEffects (c.sampleRate, c.blockSize);
        wrapper->setParameterByName ("delayTime", c.delayTime);
        // No feedback means a single echo, and a mix of 1 removes the dry impulse, so exactly one
        // sample of the output is 1.
        wrapper->setParameterByName ("feedback", 0.0f);
        wrapper->setParameterByName ("mix", 1.0f);
        const int length = wrapper->getDelayLine().getNumSamples();
        const int expectedDelay = c.longerThanTheLine ? length - 1 : 1;

        // One full line length in a single call, well beyond the prepared block size. The longest
        // delay then lands on the last sample of the buffer.
        juce::AudioBuffer<float> buffer (1, length);
        buffer.clear();
        buffer.setSample (0, 0, 1.0f);
        process (*wrapper, buffer);
        for (int i = 0; i < length; ++i)
            ASSERT_EQ (buffer.getSample (0, i), i == expectedDelay ? 1.0f : 0.0f) << "sample " << i << " of line " << length;
    }
}

TEST (AudioPluginWrapperBuiltIn, DelayAndReverbChangeOnlyTheFirstTwoChannels)
{
    // Both channel counts exceed two. The equality below checks both directions: channels 0 and 1
    // must change, and the rest must match exactly.
    for (const auto& [kind, channels] : { std::pair { "Delay", 4 }, std::pair { "Reverb", 3 } })
    {
        auto wrapper = AudioPluginWrapper::makeBuiltIn (kind);
        wrapper->prepareBuiltInEffects (48000.0, 256);
        const auto run = runBlock (*wrapper, channels, 256);
        for (int c = 0; c < channels; ++c)
            EXPECT_EQ (run.unchanged (c), c >= 2) << kind << " channel " << c;
    }
}

TEST (AudioPluginWrapperBuiltIn, DelayFeedbackKeepsTheLineWithinFullScale)
{
    auto wrapper = AudioPluginWrapper::makeBuiltIn ("Delay");
    wrapper->prepareBuiltInEffects (44100.0, 64);
    // Less than one sample, so the delay is held at 1 and each output feeds the very next sample.
    // Without a limit, full feedback on a constant 1.0 would keep adding up over the 20 * 64 =
    // 1280 samples.
    wrapper->setParameterByName ("delayTime", 0.00001f);
    wrapper->setParameterByName ("feedback", 1.0f);
    for (int block = 0; block < 20; ++block)
    {
        juce::AudioBuffer<float> full (2, 64);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (full.getWritePointer (c), 1.0f, 64);
        process (*wrapper, full);
    }
    const auto range = wrapper->getDelayLine().findMinMax (0, 0, wrapper->getDelayLine().getNumSamples());
    EXPECT_EQ (range.getEnd(), 1.0f);
    EXPECT_GE (range.getStart(), -1.0f);

    // The setter stores 5.0 as given, so a parameter read back may lie outside the range the
    // processing can use.
    wrapper->setParameterByName ("feedback", 5.0f);
    EXPECT_EQ (wrapper->getParameterValue ("feedback"), 5.0f);
}

TEST (AudioPluginWrapperBuiltIn, GainSilencesAtMinus100AndScalesAtPlus6)
{
    auto wrapper = AudioPluginWrapper::makeBuiltIn ("Gain");
    wrapper->prepareBuiltInEffects (48000.0, 64);
    // +6 dB is 10^(6/20) = 1.9953, and -100 dB counts as full silence. One wrapper serves both
    // cases and every sample is checked, so the new gain must apply from the first sample of the
    // block.
    for (const auto& [decibels, factor] : { std::pair { -100.0f, 0.0f }, std::pair { 6.0f, 1.9953f } })
    {
        wrapper->setParameterByName ("gain", decibels);
        const auto run = runBlock (*wrapper, 2, 64);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 64; ++i)
                ASSERT_NEAR (run.after.getSample (c, i), run.before.getSample (c, i) * factor, 1.0e-3f) << decibels << " dB";
    }
}

TEST (AudioPluginWrapperBuiltIn, CompressorAndLimiterBringALoudBlockDown)
{
    struct Case
    {
        const char* kind;
        float input, ceiling;
    };
    // The compressor's defaults are -12 dB and 4:1 with a 10 ms attack; the limiter
    // raises its -3 dB threshold back to full scale and holds everything below it.
    for (const auto& c : { Case { "Compressor", 0.95f, 0.6f }, Case { "Limiter", 4.0f, 1.0f } })
    {
        auto wrapper = AudioPluginWrapper::makeBuiltIn (c.kind);
        // 4800 samples at 48000 Hz last 100 ms, ten times the compressor's attack, so the last
        // sample shows the settled level.
        wrapper->prepareBuiltInEffects (48000.0, 4800);
        juce::AudioBuffer<float> loud (2, 4800);
        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::fill (loud.getWritePointer (channel), c.input, 4800);
        process (*wrapper, loud);
        for (int channel = 0; channel < 2; ++channel)
        {
            // For the compressor, 0.95 is about -0.4 dB, or 11.6 dB above the threshold. At 4:1
            // that leaves 2.9 dB, so the level settles near -9.1 dB, or 0.35, well below the 0.6
            // ceiling. The lower bound rules out an effect that merely silences the block.
            EXPECT_LE (std::abs (loud.getSample (channel, 4799)), c.ceiling) << c.kind;
            EXPECT_GT (std::abs (loud.getSample (channel, 4799)), 0.05f) << c.kind;
        }
    }
}

TEST (AudioPluginWrapperBuiltIn, EqPeakSitsMidwayBetweenTheShelfFrequencies)
{
    // Shelves at 200 Hz and 2000 Hz put the +12 dB peak at 1100 Hz.
    const auto gainAt = [] (double hz) {
        // A new wrapper for each frequency, so no filter memory passes from one measurement to the
        // next.
        auto wrapper = AudioPluginWrapper::makeBuiltIn ("EQ");
        wrapper->prepareBuiltInEffects (44100.0, 8820);
        wrapper->setParameterByName ("midGain", 12.0f);
        juce::AudioBuffer<float> sine (1, 8820);
        for (int i = 0; i < sine.getNumSamples(); ++i)
            sine.setSample (0, i, 0.1f * (float) std::sin (juce::MathConstants<double>::twoPi * hz * i / 44100.0));
        // Measures the second half only, giving the filters 4410 samples to settle. That half
        // lasts 0.1 s and holds whole cycles at both frequencies, 110 at 1100 Hz and 5 at 50 Hz.
        // It must be read before processing overwrites the buffer.
        const float before = sine.getRMSLevel (0, 4410, 4410);
        process (*wrapper, sine);
        return sine.getRMSLevel (0, 4410, 4410) / before;
    };
    // +12 dB is a factor of about 3.98, while 50 Hz, far below the peak, must stay almost
    // unchanged.
    EXPECT_NEAR (gainAt (1100.0), juce::Decibels::decibelsToGain (12.0f), 0.1f);
    EXPECT_LT (gainAt (50.0), 1.2f);
}

TEST (AudioPluginWrapperBuiltIn, AfterReleaseAudioPassesAndTheValuesStay)
{
    for (const auto* kind : { "Gain", "Reverb", "Delay", "Compressor", "EQ", "Limiter" })
    {
        auto wrapper = AudioPluginWrapper::makeBuiltIn (kind);
        wrapper->prepareBuiltInEffects (48000.0, 128);
        // Takes whichever parameter the map lists first, so the loop needs no table of names for
        // each kind.
        const auto name = wrapper->getParameters().begin()->first;
        wrapper->setParameterByName (name, -6.0f);
        const auto values = wrapper->getParameters();
        wrapper->releaseResources();

        // Releasing turns processing off but keeps the parameter map, so the effect becomes a
        // bypass without losing its settings.
        EXPECT_TRUE (runBlock (*wrapper, 2, 128).allUnchanged()) << kind;
        EXPECT_EQ (wrapper->getParameters(), values) << kind;
    }
}

//==============================================================================
TEST (AudioPluginWrapperState, ADelayBlobRestoresTheThreeValuesInAnyChildOrder)
{
    // Neither source nor target is ever prepared; saving and restoring values does not depend on
    // it.
    auto source = AudioPluginWrapper::makeBuiltIn ("Delay");
    source->setParameterByName ("delayTime", 1.25f);
    source->setParameterByName ("feedback", 0.7f);
    source->setParameterByName ("mix", 0.2f);
    const auto blob = blobOf (*source);

    for (const bool reversed : { false, true })
    {
        auto tree = juce::ValueTree::readFromData (blob.getData(), blob.getSize());
        ASSERT_TRUE (tree.hasType ("PLUGIN_STATE"));
        auto container = tree.getChildWithName ("PARAMETERS");
        ASSERT_EQ (container.getNumChildren(), 3);
        EXPECT_TRUE (container.getChild (0).hasType ("PARAMETER"));
        // Moves the last child to the front, so the order 1, 2, 3 becomes 3, 1, 2. Values must be
        // matched by id, not by position.
        if (reversed)
            container.moveChild (2, 0, nullptr);

        auto target = AudioPluginWrapper::makeBuiltIn ("Delay");
        restore (*target, blobOf (tree));
        EXPECT_EQ (target->getParameters(), source->getParameters()) << (reversed ? "reversed" : "in order");
    }
}

TEST (AudioPluginWrapperState, BlobsThatDoNotFitChangeNothing)
{
    auto delay = delayThatHasRun();
    const auto values = delay->getParameters();
    const int position = delay->getDelayWritePosition();
    // A preparation puts the position at 0, so starting elsewhere lets the checks below detect an
    // unwanted one even when the values stay equal.
    ASSERT_NE (position, 0);

    auto reverbBlob = blobOf (*AudioPluginWrapper::makeBuiltIn ("Reverb"));
    // Everything but the flag fits, and the mix of 0.1 differs from the current 0.9, so wrongly
    // accepting the blob would show.
    auto notBuiltIn = delayState ("PARAMETERS", { { "PARAMETER", "mix", 0.1 } });
    notBuiltIn.setProperty ("isBuiltIn", false, nullptr);
    auto missingFlag = delayState ("PARAMETERS", { { "PARAMETER", "mix", 0.1 } });
    missingFlag.removeProperty ("isBuiltIn", nullptr);

    const std::vector<std::pair<const char*, juce::MemoryBlock>> blobs = {
        { "a Reverb blob", reverbBlob },
        { "isBuiltIn false", blobOf (notBuiltIn) },
        { "isBuiltIn missing", blobOf (missingFlag) },
        { "unreadable bytes", juce::MemoryBlock ("garbage!", 8) },
    };
    for (const auto& [what, blob] : blobs)
    {
        restore (*delay, blob);
        EXPECT_EQ (delay->getParameters(), values) << what;
        EXPECT_EQ (delay->getDelayWritePosition(), position) << what;
    }

    const auto good = blobOf (delayState ("PARAMETERS", { { "PARAMETER", "mix", 0.1 } }));
    // The blob itself is valid, so these calls are refused only because of the zero size and the
    // null pointer.
    delay->setStateInformation (good.getData(), 0);
    delay->setStateInformation (nullptr, (int) good.getSize());
    EXPECT_EQ (delay->getParameters(), values);
    EXPECT_EQ (delay->getDelayWritePosition(), position);
}

TEST (AudioPluginWrapperState, ContainerSpellingsAndChildRules)
{
    struct Case
    {
        const char* what;
        juce::ValueTree tree;
        float delayTime, feedback, mix;
    };

    // Puts two spellings in one tree with different mixes; the expected 0.25 shows that
    // "Parameters" is used and "parameters" is ignored. The copy is needed because a ValueTree
    // node can have only one parent.
    auto both = delayState ("Parameters", { { "PARAMETER", "mix", 0.25 } });
    both.appendChild (delayState ("parameters", { { "PARAMETER", "mix", 0.75 } }).getChild (0).createCopy(), nullptr);

    // Child type names do not matter: "PARAM", "parameter" and "X" are all read by their id. When
    // an id appears twice the first child counts, so 0.1 wins over 0.9.
    const Case cases[] = {
        { "upper case", delayState ("PARAMETERS", { { "PARAMETER", "mix", 0.25 } }), 0.5f, 0.3f, 0.25f },
        { "lower case", delayState ("parameters", { { "PARAMETER", "mix", 0.25 } }), 0.5f, 0.3f, 0.25f },
        { "Parameters before parameters", both, 0.5f, 0.3f, 0.25f },
        { "first of two wins", delayState ("PARAMETERS", { { "PARAM", "mix", 0.1 }, { "parameter", "mix", 0.9 } }), 0.5f, 0.3f, 0.1f },
        { "no value reads 0", delayState ("PARAMETERS", { { "PARAMETER", "mix", std::nullopt } }), 0.5f, 0.3f, 0.0f },
        { "unknown ids are ignored", delayState ("PARAMETERS", { { "PARAMETER", "bogus", 0.4 }, { "X", "feedback", 0.6 } }), 0.5f, 0.6f, 0.5f },
    };
    for (const auto& c : cases)
    {
        auto wrapper = AudioPluginWrapper::makeBuiltIn ("Delay");
        // No case supplies a delay time, yet all expect 0.5. A container therefore puts absent
        // parameters back to their defaults instead of keeping the 1.5 set here.
        wrapper->setParameterByName ("delayTime", 1.5f);
        restore (*wrapper, blobOf (c.tree));
        const AudioPluginWrapper::ParameterMap expected { { "delayTime", c.delayTime }, { "feedback", c.feedback }, { "mix", c.mix } };
        EXPECT_EQ (wrapper->getParameters(), expected) << c.what;
    }
}

TEST (AudioPluginWrapperState, AMatchingTreeWithoutContainerKeepsTheValuesAndReprepares)
{
    auto wrapper = delayThatHasRun();
    ASSERT_NE (wrapper->getDelayWritePosition(), 0);
    const auto values = wrapper->getParameters();

    auto tree = delayState ("PARAMETERS", {});
    // Leaves only the three properties, which still match the Delay. With no container there is
    // nothing to reset from, so the mix stays at 0.9.
    tree.removeAllChildren (nullptr);
    restore (*wrapper, blobOf (tree));
    EXPECT_EQ (wrapper->getParameters(), values);
    // The position was non-zero before, so 0 shows that the restore prepared the effect again
    // although no value changed.
    EXPECT_EQ (wrapper->getDelayWritePosition(), 0);
}

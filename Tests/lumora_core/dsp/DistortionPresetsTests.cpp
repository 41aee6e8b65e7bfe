/*
 * Checks the distortion preset manager by loading presets into a fake node and reading the result
 * back. A loaded preset goes through the node's setters, which clamp most values, log their names
 * and write through the parameter adapter; the tests then compare the stored parameters and, in
 * places, the log. Setter order matters because a mode change can also move the tone. The
 * remaining tests cover menu order, category labels, preset validation and the rules for replacing
 * or dropping added presets. The manager and the nodes are built anew inside the tests, so no
 * state passes from one test to another.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/dsp/DistortionPresets.h"

#include <cmath>
#include <memory>
#include <vector>

using LumoraDSP::DistortionPreset;
using LumoraDSP::DistortionPresetManager;
using LumoraDSP::OversamplingQuality;
using LumoraDSP::PresetCategory;
using LumoraNodes::DistortionMode;
using LumoraNodes::LumoraParameterAdapter;

namespace
{
/** Stands in for the distortion node: its parameters, the audio node's "mix"
    and setters that clamp and write through the adapter, as the node does; "mix"
    is written as given through the adapter. */
class FakeDistortionNode : public LumoraNodes::LumoraAudioNode,
                           public LumoraNodes::IDistortionPresetTarget
{
public:
    // makeLayout() runs while the base class is being constructed, before this object exists, so
    // it has to stay static and must not touch members.
    FakeDistortionNode() : LumoraAudioNode (1, "Distortion", makeLayout(), true) {}

    // The float ranges here equal the limits in the setters below. If the two drift apart, a test
    // can no longer tell whether the setter or the parameter limited a value. "mix" is not added
    // because the base node brings it.
    static juce::AudioProcessorValueTreeState::ParameterLayout makeLayout()
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        // The parameter holds the index into this list, and setDistortionMode() writes the enum's
        // integer there, so the names must stay in enum order. Six names give indices 0 to 5,
        // which is why the validity test rejects modes 6 and -1.
        layout.add (LumoraParameterAdapter::createChoiceParameter ("mode", "Mode",
                                                                   { "Soft Clip", "Hard Clip", "Foldback", "Bitcrusher", "Rectifier", "Sine" }, 0));
        layout.add (LumoraParameterAdapter::createFloatParameter ("drive", "Drive", 0.1f, 10.0f, 1.0f, {}));
        layout.add (LumoraParameterAdapter::createFloatParameter ("preGain", "Pre Gain", -24.0f, 24.0f, 0.0f, "dB"));
        layout.add (LumoraParameterAdapter::createFloatParameter ("postGain", "Post Gain", -24.0f, 24.0f, 0.0f, "dB"));
        // The 2000 Hz default is also the value that setDistortionMode() swaps for 16000 Hz on
        // entering Bitcrusher, so the two places have to change together.
        layout.add (LumoraParameterAdapter::createFloatParameter ("tone", "Tone", 100.0f, 16000.0f, 2000.0f, "Hz"));
        layout.add (LumoraParameterAdapter::createFloatParameter ("tubeAsymmetry", "Tube Asymmetry", 0.0f, 1.0f, 0.0f, {}));
        layout.add (LumoraParameterAdapter::createFloatParameter ("tubeHarmonics", "Tube Harmonics", 0.0f, 1.0f, 0.0f, {}));
        layout.add (LumoraParameterAdapter::createFloatParameter ("bitDepth", "Bit Depth", 4.0f, 24.0f, 16.0f, {}));
        layout.add (LumoraParameterAdapter::createFloatParameter ("sampleRateReduction", "Rate Reduction", 0.0f, 1.0f, 0.0f, {}));
        // Stored as an index in enum order, like the mode. The default is 4, "Auto", so a preset
        // expecting None has to write 0 over it.
        layout.add (LumoraParameterAdapter::createChoiceParameter ("oversamplingQuality", "Oversampling",
                                                                   { "None", "2x", "4x", "8x", "Auto" }, 4));
        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID ("dcBlockingEnabled", 1), "DC Blocking", false));
        return layout;
    }

    // Values come back in the parameter's own units: Hz for the tone, the index for a choice, 0 or
    // 1 for a switch.
    float get (const char* id) const { return getParameterAdapter()->getParameterValue (id); }
    // Writes without adding to the call log, so a test can prime a value and still compare the log
    // with exactly what the preset load did.
    void set (const char* id, float value) { getParameterAdapter()->setParameterValue (id, value); }

    // A mode change can move the tone. Entering Bitcrusher with the tone at 2000 Hz turns it into
    // 16000 Hz, and leaving with 16000 Hz turns it back; any other tone stays. A preset load must
    // therefore set the mode first: writing a tone of 2000 and then Bitcrusher would end at 16000
    // Hz.
    void setDistortionMode (DistortionMode mode) override
    {
        calls.push_back ("mode");
        // Read before the write below. Afterwards the old and new modes would be equal and neither
        // tone swap could run.
        const auto old = (DistortionMode) (int) get ("mode");
        set ("mode", (float) (int) mode);
        const float tone = juce::jlimit (100.0f, 16000.0f, get ("tone"));

        // The half-hertz tolerance still recognises a default that comes back from the parameter
        // slightly rounded. The swap uses set() rather than setTone(), so a mode change adds just
        // one entry to the log.
        if (old != mode && mode == DistortionMode::Bitcrusher && std::abs (tone - 2000.0f) <= 0.5f)
            set ("tone", 16000.0f);
        else if (old != mode && old == DistortionMode::Bitcrusher && std::abs (tone - 16000.0f) <= 0.5f)
            set ("tone", 2000.0f);
    }

    void setDrive (float v) override { calls.push_back ("drive"); set ("drive", juce::jlimit (0.1f, 10.0f, v)); }
    void setPreGain (float v) override { calls.push_back ("preGain"); set ("preGain", juce::jlimit (-24.0f, 24.0f, v)); }
    void setPostGain (float v) override { calls.push_back ("postGain"); set ("postGain", juce::jlimit (-24.0f, 24.0f, v)); }
    void setTone (float v) override { calls.push_back ("tone"); set ("tone", juce::jlimit (100.0f, 16000.0f, v)); }
    void setTubeAsymmetry (float v) override { calls.push_back ("tubeAsymmetry"); set ("tubeAsymmetry", juce::jlimit (0.0f, 1.0f, v)); }
    void setTubeHarmonics (float v) override { calls.push_back ("tubeHarmonics"); set ("tubeHarmonics", juce::jlimit (0.0f, 1.0f, v)); }
    void setBitDepth (float v) override { calls.push_back ("bitDepth"); set ("bitDepth", juce::jlimit (4.0f, 24.0f, v)); }
    void setSampleRateReduction (float v) override { calls.push_back ("sampleRateReduction"); set ("sampleRateReduction", juce::jlimit (0.0f, 1.0f, v)); }
    void setOversamplingQuality (OversamplingQuality q) override { calls.push_back ("oversamplingQuality"); set ("oversamplingQuality", (float) (int) q); }
    void setDCBlockingEnabled (bool e) override { calls.push_back ("dcBlockingEnabled"); set ("dcBlockingEnabled", e ? 1.0f : 0.0f); }

    void setMix (float v) override { calls.push_back ("mix"); set ("mix", v); }

    // Setter names in the order they were called. Reads and direct set() calls leave no trace, so
    // an empty list means that no setter ran.
    std::vector<std::string> calls;
};

// Fields other than name and category keep their defaults, which pass validation once there is a
// name. A test can then spoil one field and know that it alone caused the rejection.
std::unique_ptr<DistortionPreset> validPreset (const juce::String& name)
{
    auto preset = std::make_unique<DistortionPreset>();
    preset->name = name;
    preset->category = PresetCategory::User;
    return preset;
}
} // namespace

TEST (DistortionPresetsTests, MenuOrderAcrossCategories)
{
    DistortionPresetManager manager;
    std::vector<std::pair<int, juce::String>> menu;
    // Ids run on from one category to the next without restarting, so the 15 factory presets take
    // ids 2 to 16.
    int itemId = 2;

    // The numeric order of the categories decides the menu order. The last one, 7, is User and
    // adds nothing, since this manager has been given no presets.
    for (int c = 0; c <= 7; ++c)
        for (const auto& name : manager.getPresetsByCategory ((PresetCategory) c))
            menu.emplace_back (itemId++, name);

    const std::vector<juce::String> expected { "60s Blues Breaker", "Vintage Tube Drive", "Boutique Overdrive", "Modern High-Gain",
                                               "Fuzz Factory", "Metal Decimator", "Console Drive", "Tape Saturation",
                                               "Rectified Madness", "Sine Wave Shaper", "8-Bit Nostalgia", "Lo-Fi Crunch",
                                               "Telephone Smash", "Power Tube Saturation", "Preamp Tube" };
    ASSERT_EQ (menu.size(), expected.size());

    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ (menu[i].first, (int) i + 2);
        EXPECT_EQ (menu[i].second, expected[i]);
    }

    EXPECT_TRUE (manager.getPresetsByCategory (PresetCategory::User).empty());
    // A number outside the enum gives an empty list, just like a category without presets.
    EXPECT_TRUE (manager.getPresetsByCategory ((PresetCategory) 42).empty());
}

TEST (DistortionPresetsTests, CategoryLabels)
{
    const char* labels[] = { "Vintage", "Modern", "Extreme", "Subtle", "Creative", "Bitcrush", "Tube", "User" };

    for (int c = 0; c <= 7; ++c)
        EXPECT_EQ (LumoraDSP::getPresetCategoryLabel ((PresetCategory) c), labels[c]);

    // The values directly above and below the valid range 0 to 7 both fall back to the same label.
    EXPECT_EQ (LumoraDSP::getPresetCategoryLabel ((PresetCategory) 8), "Unknown");
    EXPECT_EQ (LumoraDSP::getPresetCategoryLabel ((PresetCategory) -1), "Unknown");
}

TEST (DistortionPresetsTests, LoadingTelephoneSmashSetsTheNode)
{
    DistortionPresetManager manager;
    FakeDistortionNode node;
    // Primed with a value other than the expected 1.0, so that the check below proves the preset
    // wrote the mix.
    node.set ("mix", 0.3f);

    ASSERT_TRUE (manager.loadPreset (&node, "Telephone Smash"));
    EXPECT_EQ ((int) node.get ("mode"), (int) DistortionMode::Bitcrusher);
    EXPECT_FLOAT_EQ (node.get ("drive"), 3.5f);
    EXPECT_FLOAT_EQ (node.get ("tone"), 4000.0f);
    EXPECT_FLOAT_EQ (node.get ("bitDepth"), 6.0f);
    EXPECT_NEAR (node.get ("sampleRateReduction"), 0.66f, 1.0e-6f);
    EXPECT_EQ ((int) node.get ("oversamplingQuality"), (int) OversamplingQuality::None);
    EXPECT_FLOAT_EQ (node.get ("mix"), 1.0f);
    EXPECT_EQ (node.get ("dcBlockingEnabled"), 1.0f);

    // All twelve setters run once, even where the value equals the node's default. On this node
    // the mode call first moves the tone from 2000 to 16000 Hz, and the later tone call replaces
    // that with 4000 Hz.
    const std::vector<std::string> order { "mode", "drive", "preGain", "postGain", "tone", "tubeAsymmetry",
                                           "tubeHarmonics", "bitDepth", "sampleRateReduction",
                                           "oversamplingQuality", "dcBlockingEnabled", "mix" };
    EXPECT_EQ (node.calls, order); // "mix" last
}

TEST (DistortionPresetsTests, FactoryValuesByCategoryAndName)
{
    DistortionPresetManager manager;

    struct Case
    {
        const char* name;
        DistortionMode mode;
        float drive, tone;
        OversamplingQuality quality;
        float bits, reduction, asymmetry, harmonics;
    };

    // Rows outside Bitcrusher still expect 8 bits and a reduction of 0.3. The node's own defaults
    // are 16 and 0, so a load that skipped the crusher settings for the other modes would fail
    // here.
    const Case cases[] = {
        { "60s Blues Breaker", DistortionMode::SoftClip, 1.8f, 1800.0f, OversamplingQuality::X2, 8.0f, 0.3f, 0.0f, 0.0f },
        { "Modern High-Gain", DistortionMode::HardClip, 6.0f, 2500.0f, OversamplingQuality::X4, 8.0f, 0.3f, 0.0f, 0.0f },
        { "Fuzz Factory", DistortionMode::Foldback, 8.5f, 3000.0f, OversamplingQuality::X8, 8.0f, 0.3f, 0.0f, 0.0f },
        { "Console Drive", DistortionMode::SoftClip, 0.8f, 1500.0f, OversamplingQuality::X2, 8.0f, 0.3f, 0.0f, 0.0f },
        { "Sine Wave Shaper", DistortionMode::Sine, 4.0f, 2000.0f, OversamplingQuality::Auto, 8.0f, 0.3f, 0.0f, 0.0f },
        { "8-Bit Nostalgia", DistortionMode::Bitcrusher, 2.0f, 10000.0f, OversamplingQuality::None, 8.0f, 0.19f, 0.0f, 0.0f },
        { "Lo-Fi Crunch", DistortionMode::Bitcrusher, 3.0f, 8000.0f, OversamplingQuality::None, 6.0f, 0.32f, 0.0f, 0.0f },
        { "Power Tube Saturation", DistortionMode::SoftClip, 3.5f, 2000.0f, OversamplingQuality::Auto, 8.0f, 0.3f, 0.5f, 0.4f },
        { "Preamp Tube", DistortionMode::SoftClip, 2.0f, 2000.0f, OversamplingQuality::Auto, 8.0f, 0.3f, 0.3f, 0.2f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new node for each row, because the effect of a mode change depends on the mode and
        // tone left by the previous load.
        FakeDistortionNode node;
        ASSERT_TRUE (manager.loadPreset (&node, c.name));
        EXPECT_EQ ((int) node.get ("mode"), (int) c.mode);
        EXPECT_NEAR (node.get ("drive"), c.drive, 1.0e-5f);
        // The tolerance is wider than for the small values: near 10000 neighbouring floats lie
        // about 0.001 apart, so 1.0e-5 would demand exact equality.
        EXPECT_NEAR (node.get ("tone"), c.tone, 1.0e-2f);
        EXPECT_EQ ((int) node.get ("oversamplingQuality"), (int) c.quality);
        EXPECT_NEAR (node.get ("bitDepth"), c.bits, 1.0e-5f);
        EXPECT_NEAR (node.get ("sampleRateReduction"), c.reduction, 1.0e-5f);
        EXPECT_NEAR (node.get ("tubeAsymmetry"), c.asymmetry, 1.0e-5f);
        EXPECT_NEAR (node.get ("tubeHarmonics"), c.harmonics, 1.0e-5f);
    }
}

TEST (DistortionPresetsTests, UnknownOrWrongCaseNameLeavesNodeUntouched)
{
    DistortionPresetManager manager;
    FakeDistortionNode node;
    node.set ("drive", 4.0f);
    // Taken after the drive has left its default, so a failed load that reset the node would
    // change the hash too.
    const auto before = node.computeParameterHash();

    EXPECT_FALSE (manager.loadPreset (&node, "telephone smash"));
    EXPECT_FALSE (manager.loadPreset (&node, "TELEPHONE SMASH"));
    EXPECT_FALSE (manager.loadPreset (&node, "No Such Preset"));
    EXPECT_FALSE (manager.loadPreset (&node, {}));
    // Stricter than the hash, which would stay the same if a setter wrote back the value already
    // stored.
    EXPECT_TRUE (node.calls.empty());
    EXPECT_EQ (node.computeParameterHash(), before);
    EXPECT_FALSE (manager.loadPreset (nullptr, "Telephone Smash"));
}

TEST (DistortionPresetsTests, PresetValidity)
{
    struct Case
    {
        const char* what;
        void (*change) (DistortionPreset&);
        bool valid;
    };

    // Limits are inclusive: drive 10 and post-gain -24 pass, while drive 0.05 falls below 0.1. The
    // tone has two accepted ranges, a position such as 0.5 or a frequency up to 16000 Hz, and 50
    // lies in the gap between them.
    const Case cases[] = {
        { "defaults", [] (DistortionPreset&) {}, true },
        { "drive 0.05", [] (DistortionPreset& p) { p.drive = 0.05f; }, false },
        { "drive 10", [] (DistortionPreset& p) { p.drive = 10.0f; }, true },
        { "pre-gain 25", [] (DistortionPreset& p) { p.preGain = 25.0f; }, false },
        { "post-gain -24", [] (DistortionPreset& p) { p.postGain = -24.0f; }, true },
        { "bit depth 3", [] (DistortionPreset& p) { p.bitDepth = 3.0f; }, false },
        { "empty name", [] (DistortionPreset& p) { p.name = {}; }, false },
        { "tone 0.5 as position", [] (DistortionPreset& p) { p.tone = 0.5f; }, true },
        { "tone 50 Hz", [] (DistortionPreset& p) { p.tone = 50.0f; }, false },
        { "tone 16001 Hz", [] (DistortionPreset& p) { p.tone = 16001.0f; }, false },
        { "mix 1.1", [] (DistortionPreset& p) { p.mix = 1.1f; }, false },
        { "rate reduction NaN", [] (DistortionPreset& p) { p.sampleRateReduction = std::nanf (""); }, false },
        { "mode 6", [] (DistortionPreset& p) { p.mode = (DistortionMode) 6; }, false },
        { "mode -1", [] (DistortionPreset& p) { p.mode = (DistortionMode) -1; }, false },
        { "quality 5", [] (DistortionPreset& p) { p.oversamplingQuality = (OversamplingQuality) 5; }, false },
        { "version and category ignored", [] (DistortionPreset& p) { p.version = -3; p.category = (PresetCategory) 99; }, true },
    };

    for (const auto& c : cases)
    {
        DistortionPreset preset;
        // A name is required, so without this line the rows expected to be valid would fail. The
        // "empty name" row clears it again.
        preset.name = "P";
        c.change (preset);
        EXPECT_EQ (preset.isValid(), c.valid) << c.what;
    }
}

TEST (DistortionPresetsTests, AddPresetReplacesAndDropsInvalid)
{
    DistortionPresetManager manager;

    // Carries the name of a factory preset, since the name is what makes addPreset() replace an
    // entry instead of adding one.
    auto replacement = validPreset ("Telephone Smash");
    replacement->category = PresetCategory::Bitcrush;
    replacement->mode = DistortionMode::HardClip;
    replacement->drive = 7.0f;
    replacement->mix = 0.5f;
    manager.addPreset (std::move (replacement));

    FakeDistortionNode node;
    ASSERT_TRUE (manager.loadPreset (&node, "Telephone Smash"));
    EXPECT_EQ ((int) node.get ("mode"), (int) DistortionMode::HardClip);
    EXPECT_FLOAT_EQ (node.get ("drive"), 7.0f);
    EXPECT_FLOAT_EQ (node.get ("mix"), 0.5f);

    auto invalid = validPreset ("Fuzz Factory");
    // A drive of 0 lies below the 0.1 minimum. The preset is dropped whole rather than clamped, so
    // the factory drive of 8.5 must survive under that name.
    invalid->drive = 0.0f;
    manager.addPreset (std::move (invalid));
    manager.addPreset (nullptr);

    FakeDistortionNode other;
    ASSERT_TRUE (manager.loadPreset (&other, "Fuzz Factory"));
    EXPECT_FLOAT_EQ (other.get ("drive"), 8.5f);

    manager.addPreset (validPreset ("Mine"));
    // The rejected "Fuzz Factory" was marked User as well, so it would show up in this list if it
    // had been stored.
    EXPECT_EQ (manager.getPresetsByCategory (PresetCategory::User), std::vector<juce::String> { "Mine" });
}

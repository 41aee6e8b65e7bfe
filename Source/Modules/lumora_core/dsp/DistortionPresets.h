#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/dsp/DistortionMode.h"
#include "lumora_core/dsp/OversamplingManager.h"

#include <map>
#include <memory>
#include <vector>

namespace LumoraNodes
{
/** What a distortion preset is applied to: the distortion node's setters, each
    clamping to the node's own range, and its "mix". The node implements it; the
    presets know nothing else of the node. */
class IDistortionPresetTarget
{
public:
    virtual ~IDistortionPresetTarget() = default;

    virtual void setDistortionMode (DistortionMode mode) = 0;
    virtual void setDrive (float drive) = 0;
    virtual void setPreGain (float gainDb) = 0;
    virtual void setPostGain (float gainDb) = 0;
    virtual void setTone (float frequencyHz) = 0;
    virtual void setTubeAsymmetry (float amount) = 0;
    virtual void setTubeHarmonics (float amount) = 0;
    virtual void setBitDepth (float bits) = 0;
    virtual void setSampleRateReduction (float amount) = 0;
    virtual void setOversamplingQuality (LumoraDSP::OversamplingQuality quality) = 0;
    virtual void setDCBlockingEnabled (bool enabled) = 0;

    /** Writes the node's dry/wet "mix" parameter (0 to 1) as given. */
    virtual void setMix (float mix) = 0;
};
} // namespace LumoraNodes

namespace LumoraDSP
{
enum class PresetCategory : int
{
    Vintage = 0,
    Modern = 1,
    Extreme = 2,
    Subtle = 3,
    Creative = 4,
    Bitcrush = 5,
    Tube = 6,
    User = 7
};

/** "Vintage" ... "User"; "Unknown" for a value outside the enumeration. */
juce::String getPresetCategoryLabel (PresetCategory category);

/** One distortion preset. */
struct DistortionPreset
{
    juce::String name;
    juce::String description;
    juce::String author;
    PresetCategory category = PresetCategory::User;
    int version = 2;
    LumoraNodes::DistortionMode mode = LumoraNodes::DistortionMode::SoftClip;
    float drive = 1.0f;
    float preGain = 0.0f;
    float postGain = 0.0f;
    float tone = 2000.0f;
    float tubeAsymmetry = 0.0f;
    float tubeHarmonics = 0.0f;
    float bitDepth = 8.0f;
    float sampleRateReduction = 0.3f;
    OversamplingQuality oversamplingQuality = OversamplingQuality::Auto;
    bool dcBlockingEnabled = true;
    float mix = 1.0f;

    /** Every value within its range (bounds inclusive) and a name. A tone from 0
        to 1 is checked as the position 100 * 160^tone Hz. */
    bool isValid() const;
};

/** The built-in presets of one distortion node, grouped by category, applied to
    the node by name. In memory only. */
class DistortionPresetManager
{
public:
    /** Builds the fifteen built-in presets. */
    DistortionPresetManager();

    /** Takes ownership; a null or invalid preset is dropped. Replaces a preset of
        the same name and appends the name to its category's list. */
    void addPreset (std::unique_ptr<DistortionPreset> preset);

    /** Applies the preset with exactly this name (letter case counts) through
        the node's setters, then writes "mix". False, and the node untouched, for
        an unknown name or an invalid stored preset. */
    bool loadPreset (LumoraNodes::IDistortionPresetTarget* node, const juce::String& presetName);

    /** The names of the category in ascending order; empty when it has none. */
    std::vector<juce::String> getPresetsByCategory (PresetCategory category) const;

    void createFactoryPreset (const juce::String& name,
                              LumoraNodes::DistortionMode mode,
                              float drive,
                              PresetCategory category,
                              const juce::String& description,
                              const juce::String& author);

private:
    std::map<juce::String, std::unique_ptr<DistortionPreset>> presets;
    std::map<PresetCategory, std::vector<juce::String>> categoryIndex;
    juce::CriticalSection lock;

    JUCE_DECLARE_NON_COPYABLE (DistortionPresetManager)
};
} // namespace LumoraDSP

/*
 * Turns a fixed table of rows into stored, owned presets and writes a chosen one to a node.
 * Construction runs the rows through createFactoryPreset, which adds category defaults and
 * per-name values and hands the result to addPreset; the index from category to names is then
 * rebuilt from the stored map. isValid guards both ends, storing and loading. Look-ups copy what
 * they need under the lock and do their sorting or setter calls after releasing it.
 */
#include "lumora_core/dsp/DistortionPresets.h"

#include <algorithm>
#include <cmath>

namespace LumoraDSP
{
namespace
{
// Both ends count as inside. NaN fails both comparisons, so a preset with NaN in a checked field
// is refused.
bool within (float value, float low, float high) noexcept
{
    return value >= low && value <= high;
}

// The part of a preset that is spelled out row by row. The remaining values come from the
// DistortionPreset defaults, the category switch and the name comparisons in createFactoryPreset.
struct FactoryRow
{
    const char* name;
    const char* description;
    PresetCategory category;
    LumoraNodes::DistortionMode mode;
    float drive;
};

using Mode = LumoraNodes::DistortionMode;

// The names double as map keys and are compared literally in createFactoryPreset, so a row renamed
// here loses its special values unless the comparison changes too. A drive outside 0.1 to 10 makes
// addPreset drop the row without a message.
const FactoryRow factoryRows[] = {
    { "Vintage Tube Drive", "Classic tube amplifier overdrive with musical saturation", PresetCategory::Vintage, Mode::SoftClip, 2.5f },
    { "60s Blues Breaker", "Smooth blues overdrive inspired by classic British amps", PresetCategory::Vintage, Mode::SoftClip, 1.8f },
    { "Modern High-Gain", "Tight, aggressive distortion for modern rock and metal", PresetCategory::Modern, Mode::HardClip, 6.0f },
    { "Boutique Overdrive", "Transparent overdrive with musical harmonics", PresetCategory::Modern, Mode::SoftClip, 3.2f },
    { "Fuzz Factory", "Wild, unpredictable fuzz with complex wavefolding", PresetCategory::Extreme, Mode::Foldback, 8.5f },
    { "Metal Decimator", "Ultra-aggressive distortion for extreme metal", PresetCategory::Extreme, Mode::HardClip, 9.0f },
    { "Tape Saturation", "Gentle tape-style saturation for subtle warmth", PresetCategory::Subtle, Mode::SoftClip, 1.2f },
    { "Console Drive", "Mixing console-style harmonic enhancement", PresetCategory::Subtle, Mode::SoftClip, 0.8f },
    { "Sine Wave Shaper", "Unique sine-based waveshaping for unusual textures", PresetCategory::Creative, Mode::Sine, 4.0f },
    { "Rectified Madness", "Half-wave rectification creates unique harmonic content", PresetCategory::Creative, Mode::Rectifier, 5.5f },
    { "8-Bit Nostalgia", "Classic 8-bit video game sound degradation", PresetCategory::Bitcrush, Mode::Bitcrusher, 2.0f },
    { "Lo-Fi Crunch", "Modern lo-fi aesthetic with bit reduction", PresetCategory::Bitcrush, Mode::Bitcrusher, 3.0f },
    { "Telephone Smash", "Extreme sub-kHz decimation, narrowband lo-fi smash", PresetCategory::Bitcrush, Mode::Bitcrusher, 3.5f },
    { "Preamp Tube", "Vacuum tube preamp saturation with asymmetrical clipping", PresetCategory::Tube, Mode::SoftClip, 2.0f },
    { "Power Tube Saturation", "Power tube compression and harmonic generation", PresetCategory::Tube, Mode::SoftClip, 3.5f },
};
} // namespace

juce::String getPresetCategoryLabel (PresetCategory category)
{
    switch (category)
    {
        case PresetCategory::Vintage:  return "Vintage";
        case PresetCategory::Modern:   return "Modern";
        case PresetCategory::Extreme:  return "Extreme";
        case PresetCategory::Subtle:   return "Subtle";
        case PresetCategory::Creative: return "Creative";
        case PresetCategory::Bitcrush: return "Bitcrush";
        case PresetCategory::Tube:     return "Tube";
        case PresetCategory::User:     return "User";
        default:                       break;
    }

    return "Unknown";
}

// Worked positions for the tone: 0 gives 100 Hz, 0.5 about 1265 Hz and 1 gives 16000 Hz, so a
// position passes the range check. A tone above 1 is taken as hertz, which makes 50 invalid and
// 2000 valid.
bool DistortionPreset::isValid() const
{
    // A tone given as a position from 0 to 1 is checked as the frequency it stands for.
    const float toneHz = within (tone, 0.0f, 1.0f) ? 100.0f * std::pow (160.0f, tone) : tone;

    // The casts to unsigned turn a negative enumerator into a very large number, so one upper
    // bound rejects both sides: mode -1 becomes 4294967295 and fails against 5.
    return name.isNotEmpty()
        && within (drive, 0.1f, 10.0f)
        && within (preGain, -24.0f, 24.0f)
        && within (postGain, -24.0f, 24.0f)
        && within (toneHz, 100.0f, 16000.0f)
        && within (tubeAsymmetry, 0.0f, 1.0f)
        && within (tubeHarmonics, 0.0f, 1.0f)
        && within (bitDepth, 4.0f, 24.0f)
        && within (sampleRateReduction, 0.0f, 1.0f)
        && (unsigned int) mode <= 5u
        && (unsigned int) oversamplingQuality <= 4u
        && within (mix, 0.0f, 1.0f);
}

//==============================================================================
DistortionPresetManager::DistortionPresetManager()
{
    for (const auto& row : factoryRows)
        createFactoryPreset (row.name, row.mode, row.drive, row.category, row.description, "Lumora DSP");

    // addPreset has already filled the index in table order; without emptying it, the loop below
    // would enter the names a second time.
    categoryIndex.clear();

    for (const auto& [name, preset] : presets)
        categoryIndex[preset->category].push_back (name);
}

void DistortionPresetManager::addPreset (std::unique_ptr<DistortionPreset> preset)
{
    if (preset == nullptr || ! preset->isValid())
        return;

    // Copied out before the move, because preset is null afterwards while the index still needs
    // both values.
    const auto name = preset->name;
    const auto category = preset->category;
    presets[name] = std::move (preset);
    categoryIndex[category].push_back (name);
}

// Copies the preset while locked and calls the setters unlocked, so slow setters do not hold up
// other look-ups. Nothing is written to the node until the name, the stored values and the pointer
// have all been checked.
bool DistortionPresetManager::loadPreset (LumoraNodes::IDistortionPresetTarget* node, const juce::String& presetName)
{
    DistortionPreset values;

    {
        const juce::ScopedLock sl (lock);
        const auto found = presets.find (presetName);

        if (found == presets.end() || found->second == nullptr || ! found->second->isValid())
            return false;

        values = *found->second;
    }

    if (node == nullptr)
        return false;

    node->setDistortionMode (values.mode);
    node->setDrive (values.drive);
    node->setPreGain (values.preGain);
    node->setPostGain (values.postGain);
    node->setTone (values.tone);
    node->setTubeAsymmetry (values.tubeAsymmetry);
    node->setTubeHarmonics (values.tubeHarmonics);
    node->setBitDepth (values.bitDepth);
    node->setSampleRateReduction (values.sampleRateReduction);
    node->setOversamplingQuality (values.oversamplingQuality);
    node->setDCBlockingEnabled (values.dcBlockingEnabled);
    node->setMix (values.mix);
    return true;
}

std::vector<juce::String> DistortionPresetManager::getPresetsByCategory (PresetCategory category) const
{
    std::vector<juce::String> names;

    {
        const juce::ScopedLock sl (lock);
        const auto found = categoryIndex.find (category);

        if (found != categoryIndex.end())
            names = found->second;
    }

    // After construction the names stand in map order, but addPreset appends at the end, so the
    // copy is sorted here.
    std::sort (names.begin(), names.end());
    return names;
}

// Builds a preset in layers: the arguments, then the category's settings, then values for
// particular names. The order matters, since a name may overwrite the tone its category left.
// "Telephone Smash" takes no oversampling from Bitcrush, still has the default tone of 2000 after
// the switch, and ends at 4000 with 6 bits and a reduction of 0.66.
void DistortionPresetManager::createFactoryPreset (const juce::String& name,
                                                   LumoraNodes::DistortionMode mode,
                                                   float drive,
                                                   PresetCategory category,
                                                   const juce::String& description,
                                                   const juce::String& author)
{
    auto preset = std::make_unique<DistortionPreset>();
    preset->name = name;
    preset->description = description;
    preset->author = author;
    preset->category = category;
    preset->mode = mode;
    preset->drive = drive;

    // Cases that set no tone leave the struct's default of 2000 in place.
    switch (category)
    {
        case PresetCategory::Vintage:  preset->tone = 1800.0f; preset->oversamplingQuality = OversamplingQuality::X2; break;
        case PresetCategory::Modern:   preset->tone = 2500.0f; preset->oversamplingQuality = OversamplingQuality::X4; break;
        case PresetCategory::Extreme:  preset->tone = 3000.0f; preset->oversamplingQuality = OversamplingQuality::X8; break;
        case PresetCategory::Subtle:   preset->tone = 1500.0f; preset->oversamplingQuality = OversamplingQuality::X2; break;
        case PresetCategory::Bitcrush: preset->oversamplingQuality = OversamplingQuality::None; break;
        case PresetCategory::Creative:
        case PresetCategory::Tube:
        case PresetCategory::User:
        default:                       preset->oversamplingQuality = OversamplingQuality::Auto; break;
    }

    // Exact, case-sensitive comparisons. A name not listed keeps the struct's bit depth, reduction
    // and tube values.
    if (name == "8-Bit Nostalgia")
    {
        preset->bitDepth = 8.0f;
        preset->sampleRateReduction = 0.19f;
        preset->tone = 10000.0f;
    }
    else if (name == "Lo-Fi Crunch")
    {
        preset->bitDepth = 6.0f;
        preset->sampleRateReduction = 0.32f;
        preset->tone = 8000.0f;
    }
    else if (name == "Telephone Smash")
    {
        preset->bitDepth = 6.0f;
        preset->sampleRateReduction = 0.66f;
        preset->tone = 4000.0f;
    }
    else if (name == "Preamp Tube")
    {
        preset->tubeAsymmetry = 0.3f;
        preset->tubeHarmonics = 0.2f;
    }
    else if (name == "Power Tube Saturation")
    {
        preset->tubeAsymmetry = 0.5f;
        preset->tubeHarmonics = 0.4f;
    }

    addPreset (std::move (preset));
}
} // namespace LumoraDSP

/*
 * Turns a node's type name into the processing core that the registry keeps for it. The name first
 * goes through the alias step, which normalises it and swaps two names for the types that stand in
 * for them; the result is then compared with a chain of spellings, and the first match decides the
 * core class. Creating or reusing the core is left to the registry, so the functions here hold no
 * state. An empty pointer is an ordinary result: it covers both the types that work without a core
 * and the names no branch knows, and does not tell the two apart.
 */
#include "lumora_core/Models/UnifiedGraph/UnifiedCoreFactory.h"

#include "lumora_core/Models/LumoraNodes/ExternalPluginProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraCompressorProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraDelayProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraDistortionProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraExpanderProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraFilterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGainProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGateProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraLevelMeterTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraLimiterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraNormalizationProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraPannerProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraPhaseCorrelationTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraPitchShiftProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraSpectrumTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraTiltEQProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraVectorScopeTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraWaveformScopeTapProcessingCore.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/NodeTypeUtils.h"

#include <initializer_list>

namespace lumora::unified
{
namespace
{
// Compares exactly, with case and spaces counting, which is why the calls below list the joined
// and the spaced spelling side by side: "TiltEQ" does not match "Tilt EQ".
bool isOneOf (const juce::String& name, std::initializer_list<const char*> names)
{
    for (auto* n : names)
        if (name == n)
            return true;

    return false;
}

// Converts the registry's pointer to the shared base type, so that every branch of the chain can
// return the same type. Further arguments are taken by value and handed to the registry call after
// the id.
template <typename Core, typename... Args>
std::shared_ptr<LumoraProcessingCore> coreOf (NodeRegistry& registry, NodeID id, Args... args)
{
    return registry.getOrCreateCore<Core> (id, args...);
}
} // namespace

juce::String getFactoryNodeType (const juce::String& typeName)
{
    // Normalising comes first, so the two comparisons below need only the canonical spelling of
    // each alias.
    const auto canonical = Lumora::Utils::NodeTypeUtils::getNormalizedNodeType (typeName);

    if (canonical == "VintageFilter")
        return "Filter";

    if (canonical == "ResonatorBank")
        return "ParametricEQ";

    // A name without an alias comes back normalised, not as it was passed in.
    // getOrCreateCoreForType relies on this when it compares the result with the plain normalised
    // name.
    return canonical;
}

std::shared_ptr<LumoraProcessingCore> getOrCreateCoreForType (NodeRegistry& registry, const juce::String& typeName, NodeID id)
{
    namespace NTU = Lumora::Utils::NodeTypeUtils;

    // The node factory's replacements first: the node this name made is a
    // Filter or a ParametricEQ node, and its core must be that one.
    auto type = typeName;

    // The caller's spelling is kept unless an alias applied. A name that normalises to
    // "VintageFilter" yields "Filter" here, the two sides differ, and type becomes "Filter". "Tilt
    // EQ" yields the same name on both sides and goes on as it was written, so the chain below has
    // to know the spaced spellings too.
    if (const auto replaced = getFactoryNodeType (typeName); replaced != NTU::getNormalizedNodeType (typeName))
        type = replaced;

    // The second test widens this branch to any spelling that normalises to the same name as
    // "Simple Parametric EQ". The other branches accept only the spellings they list.
    if (isOneOf (type, { "ParametricEQ", "Parametric EQ", "Simple Parametric EQ" })
        || NTU::getNormalizedNodeType (type) == NTU::getNormalizedNodeType ("Simple Parametric EQ"))
        return coreOf<LumoraParametricEQProcessingCore> (registry, id);

    // From here on no spelling occurs in two branches, so their order does not change the result.
    // A new branch must keep its names distinct, or the earlier one wins.
    if (isOneOf (type, { "TiltEQ", "Tilt EQ" }))                        return coreOf<LumoraTiltEQProcessingCore> (registry, id);
    if (type == "Gain")                                                 return coreOf<LumoraGainProcessingCore> (registry, id, 0.0f);
    if (isOneOf (type, { "Filter", "Simple Filter" }))                  return coreOf<LumoraFilterProcessingCore> (registry, id);
    // Delay and Gain are the two branches that pass a value besides the id. The delay takes its
    // value from the core class, so the default is not repeated here.
    if (type == "Delay")                                                return coreOf<LumoraDelayProcessingCore> (registry, id, LumoraDelayProcessingCore::defaultDelaySeconds);
    if (type == "Compressor")                                           return coreOf<LumoraCompressorProcessingCore> (registry, id);
    if (isOneOf (type, { "Limiter", "Maximizer" }))                     return coreOf<LumoraLimiterProcessingCore> (registry, id);
    if (isOneOf (type, { "Gate", "Noise Gate" }))                       return coreOf<LumoraGateProcessingCore> (registry, id);
    if (isOneOf (type, { "Expander", "Downward Expander" }))            return coreOf<LumoraExpanderProcessingCore> (registry, id);
    if (type == "Normalization")                                        return coreOf<LumoraNormalizationProcessingCore> (registry, id);
    if (isOneOf (type, { "AlgorithmicReverb", "Algorithmic Reverb", "Reverb" }))
        return coreOf<LumoraAlgorithmicReverbProcessingCore> (registry, id);
    if (isOneOf (type, { "ConvolutionReverb", "Convolution Reverb" }))  return coreOf<LumoraConvolutionReverbProcessingCore> (registry, id);
    if (isOneOf (type, { "PitchShift", "Pitch Shift" }))                return coreOf<LumoraPitchShiftProcessingCore> (registry, id);
    if (type == "Distortion")                                           return coreOf<LumoraDistortionProcessingCore> (registry, id);
    // Returns before the registry is touched. The mixing is done by ChannelMixerDSPAdapter, which
    // reads its gains from the mixer node and needs no core.
    if (isOneOf (type, { "ChannelMixer", "Channel Mixer" }))            return {};
    if (isOneOf (type, { "ChannelSplitter", "Channel Splitter" }))      return coreOf<LumoraChannelSplitterProcessingCore> (registry, id);
    if (isOneOf (type, { "BandSplitter", "Band Splitter" }))            return coreOf<LumoraBandSplitterProcessingCore> (registry, id);
    if (isOneOf (type, { "ChannelRouter", "Channel Router" }))          return {};
    if (isOneOf (type, { "ChannelConverter", "Channel Converter" }))    return coreOf<LumoraChannelConverterProcessingCore> (registry, id);
    if (isOneOf (type, { "Panner", "2DPanner", "2D Panner" }))          return coreOf<LumoraPannerProcessingCore> (registry, id);
    if (isOneOf (type, { "LevelMeterTap", "Level Meter Tap" }))         return coreOf<LumoraLevelMeterTapProcessingCore> (registry, id);
    if (isOneOf (type, { "SpectrumTap", "Spectrum Tap", "SpectrumAnalyzerTap", "Spectrum Analyzer Tap" }))
        return coreOf<LumoraSpectrumTapProcessingCore> (registry, id);
    if (isOneOf (type, { "VectorScopeTap", "Vector Scope Tap" }))       return coreOf<LumoraVectorScopeTapProcessingCore> (registry, id);
    if (isOneOf (type, { "WaveformScopeTap", "Waveform Scope Tap" }))   return coreOf<LumoraWaveformScopeTapProcessingCore> (registry, id);
    if (isOneOf (type, { "PhaseCorrelationTap", "Phase Correlation Tap" }))
        return coreOf<LumoraPhaseCorrelationTapProcessingCore> (registry, id);
    if (type == "Output")                                               return coreOf<OutputProcessingCore> (registry, id);
    // As with the channel mixer, the gains, pans, mutes and solos are read from the summing node
    // itself, by SummingDSPAdapter.
    if (type == "Summing")                                              return {};
    if (isOneOf (type, { "External Plugin", "ExternalPlugin" }))        return coreOf<ExternalPluginProcessingCore> (registry, id);

    // Reached by names that no branch lists, "Input" and "InputSource" among them; the registry
    // has not been asked to create anything.
    return {};
}
} // namespace lumora::unified

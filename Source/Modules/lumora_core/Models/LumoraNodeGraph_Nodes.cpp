// Adding and removing nodes: type resolution, ids, the node objects the graph
// makes, and clearing the whole graph.

#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/IGraphFeedingSession.h"

#include "lumora_core/Models/LumoraGraphRebuildUpdater.h"
#include "lumora_core/Models/SilentGraphNodes.h"
#include "lumora_core/Models/LumoraNodes/IExternalPluginProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraDelayNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraDistortionNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraGateNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraExpanderNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraLimiterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraCompressorNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraTiltEQNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraFilterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraGainNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraNormalizationNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraPannerNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelMixerNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraSummingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraLevelMeterTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraPhaseCorrelationTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraSpectrumTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraTapVisualizationNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraVectorScopeTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraWaveformScopeTapProcessingCore.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/UnifiedGraph/PluginReference.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedCoreFactory.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/NodeTypeUtils.h"
#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <array>
#include <exception>
#include <set>

namespace
{
namespace TypeUtils = Lumora::Utils::NodeTypeUtils;

/** The audio type names of the node factory, compared exactly. */
constexpr std::array<const char*, 47> parameterTypes {
    "Gain", "Delay", "Simple Filter", "SimpleFilter", "Filter", "Tilt EQ", "TiltEQ", "Parametric EQ", "ParametricEQ",
    "Simple Parametric EQ", "SimpleParametricEQ", "Vintage Filter", "VintageFilter", "Band Splitter", "BandSplitter",
    "Resonator Bank", "ResonatorBank", "EQ Match", "EQMatch", "Input", "Output", "Pitch Shift", "PitchShift",
    "Channel Mixer", "ChannelMixer", "ChannelConverter", "Channel Converter", "ChannelSplitter", "Channel Splitter",
    "Distortion", "Compressor", "Limiter", "AlgorithmicReverb", "Algorithmic Reverb", "ConvolutionReverb",
    "Convolution Reverb", "Maximizer", "2DPanner", "2D Panner", "Panner", "Normalization", "Summing", "Gate",
    "Noise Gate", "Expander", "ExternalPlugin", "External Plugin"
};

// The comparison is case-sensitive, so "Gain" matches and "gain" does not; that is why the list
// holds both the joined and the spaced spelling of many names. A name missing from it reaches
// createAudioWayNode only as a plug-in reference, a tap, an audio source or sink, or a kept legacy
// type.
bool isParameterType (const juce::String& type)
{
    for (auto* name : parameterTypes)
        if (type == name)
            return true;

    return false;
}

/** Names outside the factory's list that graphs already hold and that keep a
    node: the expander's other name, and the radio distortion, which has no node
    class yet and is kept as a plain audio node so the graph keeps its shape. */
bool isKeptLegacyType (const juce::String& type)
{
    return type == "Downward Expander" || type == "RadioDistortion" || type == "Radio Distortion";
}

/** The canonical id the factory's rows compare: the normalised name, with the
    two types that have no node class of their own made the nearest one. */
juce::String factoryCanonicalType (const juce::String& type)
{
    return lumora::unified::getFactoryNodeType (type);
}

/** Only audio nodes are kept from the engine node factory. */
std::shared_ptr<LumoraNodes::LumoraNode> keepAudioNode (std::shared_ptr<LumoraNodes::LumoraNode> node)
{
    // A null from the engine factory also fails this cast, so callers get an empty pointer both
    // for "nothing made" and for "not an audio node".
    if (dynamic_cast<LumoraNodes::LumoraAudioNode*> (node.get()) == nullptr)
        return {};

    return node;
}


/** The analysis view a type argument names, as its tap type; empty when none. */
juce::String tapTypeForVisualizer (const juce::String& type)
{
    static const std::array<std::pair<const char*, const char*>, 5> views {{
        { "Level Meter", "LevelMeterTap" },
        { "Spectrum Analyzer", "SpectrumTap" },
        { "Waveform Scope", "WaveformScopeTap" },
        { "Vector Scope", "VectorScopeTap" },
        { "Phase Correlation", "PhaseCorrelationTap" },
    }};

    // Equivalence rather than equality is tested, and the second name of the matching pair is
    // returned: "Level Meter" gives "LevelMeterTap".
    for (const auto& [view, tap] : views)
        if (TypeUtils::areEquivalentNodeTypes (type, view))
            return tap;

    // The view names without spaces are equivalent to the spaced ones only
    // through normalisation; "SpectrumAnalyzer" normalises differently.
    if (type == "SpectrumAnalyzer")
        return "SpectrumTap";

    // A name that already denotes a tap passes through in its normalised form.
    if (TypeUtils::isTapNode (type))
        return TypeUtils::getNormalizedNodeType (type);

    return {};
}
} // namespace

//==============================================================================
LumoraNodeGraph::ResolvedType LumoraNodeGraph::resolveType (const juce::String& type) const
{
    // Turns the caller's type into the name the creation code works with. A visualiser name is
    // first exchanged for its tap type, and only then normalised; if no tap is known, the name
    // given is kept. The annotation flag is asked for the final name, so a view that became a tap
    // is judged as the tap.
    auto resolved = type;

    if (TypeUtils::isVisualizerNode (type))
        if (auto tap = tapTypeForVisualizer (type); tap.isNotEmpty())
            resolved = tap;

    ResolvedType result;
    result.normalised = TypeUtils::getNormalizedNodeType (resolved);
    result.annotation = nodeFactory->isVisualNodeType (result.normalised);
    return result;
}

juce::String LumoraNodeGraph::displayTypeFor (const juce::String& normalisedType)
{
    const auto display = TypeUtils::getDisplayNodeType (normalisedType);

    // The spaced form is supplied here only when the shared helper hands the name back unchanged;
    // a display name it does supply wins.
    if (display == normalisedType && normalisedType == "RadioDistortion")
        return "Radio Distortion";

    return display;
}

// Chooses between the audio nodes built by createAudioWayNode and the visual node factory. An
// empty result means that no node object exists for the type: addNode treats that as failure,
// addNodeWithId keeps a record without an object. Constructors may throw; both callers catch
// std::exception.
std::shared_ptr<LumoraNodes::LumoraNode> LumoraNodeGraph::createUnifiedNode (const juce::String& type, NodeID id)
{
    const bool isTap = TypeUtils::isVisualizerNode (type) && TypeUtils::isTapNode (type);
    const bool isVisualiser = TypeUtils::isVisualizerNode (type) && ! TypeUtils::isTapNode (type);

    const bool audioWay = type == "ExternalPlugin" || type == "External Plugin" || type == "AudioSource" || type == "AudioSink"
                       || type.startsWith ("Plugin:") || isTap || isParameterType (type) || isKeptLegacyType (type);

    if (! audioWay)
    {
        if (isTap || isVisualiser || nodeFactory->isVisualNodeType (type))
            return nodeFactory->createVisualNode (type, id);

        return {};
    }

    auto node = createAudioWayNode (type, id);

    // A node made while the graph is prepared joins it prepared.
    if (node != nullptr && isPreparedToPlay())
    {
        // A rate of 0 or less means there is no usable playback setting yet, so the node is
        // returned unprepared.
        if (const auto rate = preparedSampleRate.load (std::memory_order_acquire); rate > 0.0)
        {
            if (auto* audio = dynamic_cast<LumoraNodes::LumoraAudioNode*> (node.get()))
            {
                // The node is in no graph yet, so it is prepared against an empty one that lives
                // just for this call.
                lumora::graph::NodeGraph ownGraph;
                audio->prepareToPlay ({ rate, preparedBlockSize.load (std::memory_order_acquire), ownGraph });
            }
        }
    }

    return node;
}

// The first matching row wins. Most rows compare the canonical name, but the tap and "Plugin:"
// rows also need the type as passed in. An empty result means that no row could make a node.
std::shared_ptr<LumoraNodes::LumoraNode> LumoraNodeGraph::createAudioWayNode (const juce::String& type, NodeID id)
{
    const auto canonical = factoryCanonicalType (type);

    if (canonical == "Input")
    {
        auto input = std::make_shared<LumoraNodes::LumoraInputNode> (id);
        // The services are set while the node is being made, so they are in place before
        // createUnifiedNode prepares it; finishNewNode, which sets them for audio nodes in
        // general, runs later.
        input->setNodeGraphServices (this);
        return input;
    }

    // The settings store comes from the core context if both the context and its store exist;
    // otherwise the shared default store is used, so the node is not given a null store.
    if (canonical == "Output")
        return std::make_shared<LumoraNodes::LumoraOutputNode> (id, 0.0f, (coreContext != nullptr && coreContext->settingsStore != nullptr) ? coreContext->settingsStore : static_cast<lumora::ISettingsStore*> (&lumora::DefaultSettingsStore::shared()));

    if (canonical == "Gain")
        return std::make_shared<LumoraNodes::LumoraGainNode> (id, 0.0f);

    if (canonical == "Delay")
        return std::make_shared<LumoraNodes::LumoraDelayNode> (id, 0.3f);

    if (canonical == "Filter" || canonical == "SimpleFilter")
        return std::make_shared<LumoraNodes::LumoraFilterNode> (id, 1000.0f);

    if (canonical == "TiltEQ")
        return std::make_shared<LumoraNodes::LumoraTiltEQNode> (id);

    if (canonical == "ParametricEQ" || canonical == "SimpleParametricEQ")
        return std::make_shared<LumoraNodes::LumoraParametricEQNode> (id);

    if (canonical == "BandSplitter")
    {
        auto splitter = std::make_shared<LumoraNodes::LumoraBandSplitterNode> (id);
        splitter->setNodeGraphServices (this);
        return splitter;
    }

    if (canonical == "Normalization")
        return std::make_shared<LumoraNodes::LumoraNormalizationNode> (id, LumoraNodes::NormalizationSettings {});

    if (canonical == "ChannelMixer")
        return std::make_shared<LumoraNodes::LumoraChannelMixerNode> (id, 4);

    // The converter core binds only to this node class.
    if (canonical == "ChannelConverter")
        return std::make_shared<LumoraNodes::LumoraChannelConverterNode> (id);

    if (canonical == "ChannelSplitter")
    {
        auto splitter = std::make_shared<LumoraNodes::LumoraChannelSplitterNode> (id);
        splitter->setNodeGraphServices (this);

        // A changed pin count changes the graph's shape: the splitter asks for a
        // topology rebuild through its own services (none: nothing happens).
        std::weak_ptr<LumoraNodes::LumoraChannelSplitterNode> weak = splitter;
        // The lambda is stored in the splitter itself, so capturing a shared pointer would make
        // the splitter own itself and never be freed. The weak pointer avoids that cycle, and the
        // lock inside keeps the node alive during the call. The rebuild's result is ignored.
        splitter->onOutputsChanged = [weak]
        {
            if (auto self = weak.lock())
                if (auto* services = self->getNodeGraphServices())
                    services->requestGraphTopologyRebuild ([] (bool) {});
        };

        return splitter;
    }

    if (canonical == "Panner" || canonical == "2DPanner")
        return std::make_shared<LumoraNodes::LumoraPannerNode> (id);

    if (canonical == "Compressor")
        return std::make_shared<LumoraNodes::LumoraCompressorNode> (id, -20.0f);

    // Both names make the same node class, so a "Maximizer" is a limiter node at run time, while
    // finishNewNode still takes the record's type from the normalised name.
    if (canonical == "Limiter" || canonical == "Maximizer")
        return std::make_shared<LumoraNodes::LumoraLimiterNode> (id);

    if (canonical == "Gate" || canonical == "Noise Gate")
        return std::make_shared<LumoraNodes::LumoraGateNode> (id, -40.0f);

    if (canonical == "Expander" || canonical == "Downward Expander")
        return std::make_shared<LumoraNodes::LumoraExpanderNode> (id, -20.0f);

    if (canonical == "ConvolutionReverb")
    {
        auto reverb = std::make_shared<LumoraNodes::LumoraConvolutionReverbNode> (id);
        reverb->setNodeGraphServices (this);
        reverb->setInteractiveRun (lumora::environment::isInteractiveRun());
        return reverb;
    }

    if (canonical == "AlgorithmicReverb")
        return std::make_shared<LumoraNodes::LumoraAlgorithmicReverbNode> (id);

    if (canonical == "Distortion")
        return std::make_shared<LumoraNodes::LumoraDistortionNode> (id, LumoraNodes::DistortionMode::SoftClip, 3.0f);

    if (canonical == "PitchShift")
        return keepAudioNode (engineNodeFactory->createPitchShiftNode (id));

    // createTapNode returns empty for anything that is not a tap, so the search goes on with the
    // rows below.
    if (auto tap = createTapNode (type, canonical, id))
        return tap;

    if (canonical == "Summing")
        return std::make_shared<LumoraNodes::LumoraSummingNode> (id);

    // These two names are accepted by createUnifiedNode but have no node object: addNode returns 0
    // for them, and addNodeWithId stores an unavailable record.
    if (canonical == "AudioSource" || canonical == "AudioSink")
        return {};

    const auto* knownPlugins = coreContext != nullptr ? coreContext->knownPluginList : nullptr;

    // A bare "ExternalPlugin" names no plug-in, so an empty identifier is passed, and the result
    // may be an empty pointer.
    if (canonical == "ExternalPlugin")
        return keepAudioNode (engineNodeFactory->createExternalPluginNode (id, lumora::PluginIdentifierDTO {}, knownPlugins));

    if (type.startsWith ("Plugin:"))
    {
        // Two forms of reference follow the prefix: a description written as XML
        // (what the program saves), or "<format>-<name>-<id>". Either way the
        // engine node factory makes a node only for a plug-in the known-plug-in
        // list holds, from the list's own description.
        const auto reference = type.substring (7);
        lumora::PluginIdentifierDTO dto;

        // Leading blanks are skipped for this test alone; the XML is passed on exactly as it was
        // written.
        if (reference.trimStart().startsWithChar ('<'))
        {
            dto.descriptionXml = reference;
        }
        else if (const auto description = lumora::parseDashPluginReference (reference))
        {
            dto = lumora::pluginDescriptionToDTO (*description);
        }
        else
        {
            // Text that is neither XML nor a readable dash reference makes no node, and the engine
            // factory is not asked.
            return {};
        }

        return keepAudioNode (engineNodeFactory->createExternalPluginNode (id, dto, knownPlugins));
    }

    // Types without a node class of their own that graphs already hold.
    if (isKeptLegacyType (canonical))
        return std::make_shared<LumoraNodes::LumoraAudioNode> (id, canonical, juce::AudioProcessorValueTreeState::ParameterLayout {}, true);

    return {};
}

std::shared_ptr<LumoraNodes::LumoraNode> LumoraNodeGraph::createTapNode (const juce::String& type, const juce::String& canonical, NodeID id)
{
    // The spaced spelling is optional: the "SpectrumTap" test passes null for it, and the null
    // check keeps that from reaching the comparison.
    const auto matches = [&type] (const char* joined, const char* spaced)
    {
        return TypeUtils::areEquivalentNodeTypes (type, joined) || (spaced != nullptr && TypeUtils::areEquivalentNodeTypes (type, spaced));
    };

    // The core is fetched from the registry under the node's id instead of being made here, so it
    // is tied to that id; removeNode and clearNodesAndConnectionsUnderLock must drop it there too.
    std::shared_ptr<LumoraTapProcessingCore> core;

    if (matches ("LevelMeterTap", "Level Meter Tap"))
        core = nodeRegistry->getOrCreateCore<LumoraLevelMeterTapProcessingCore> (id);
    else if (matches ("SpectrumTap", nullptr) || matches ("SpectrumAnalyzerTap", "Spectrum Analyzer Tap"))
        core = nodeRegistry->getOrCreateCore<LumoraSpectrumTapProcessingCore> (id);
    else if (matches ("VectorScopeTap", "Vector Scope Tap"))
        core = nodeRegistry->getOrCreateCore<LumoraVectorScopeTapProcessingCore> (id);
    else if (matches ("WaveformScopeTap", "Waveform Scope Tap"))
        core = nodeRegistry->getOrCreateCore<LumoraWaveformScopeTapProcessingCore> (id);
    else if (matches ("PhaseCorrelationTap", "Phase Correlation Tap"))
        core = nodeRegistry->getOrCreateCore<LumoraPhaseCorrelationTapProcessingCore> (id);
    else
        return {};

    auto tap = std::make_shared<LumoraNodes::LumoraTapVisualizationNode> (id, canonical);
    tap->setTapCore (std::move (core));
    return tap;
}

//==============================================================================
NodeID LumoraNodeGraph::addNode (const juce::String& type, const juce::String& name, juce::Point<double> position)
{
    const Lock::ScopedLockType sl (graphLock);

    if (isNodeGraphBeingDestroyed())
        return 0;

    // The registry refuses a new id once the limit of ids is held; node objects
    // are counted here so that no counter id is taken for a node that cannot come.
    if (nodeRegistry->getNumNodeObjects() >= maxNodes)
        return 0;

    const auto resolved = resolveType (type);
    const auto& normalised = resolved.normalised;
    NodeID id = 0;

    if (normalised == "Input")
    {
        // A second Input is not made: the caller gets the existing id, and the name and position
        // passed in are ignored.
        if (const auto existing = nodeRegistry->findFirstNodeIdByExactType ("Input"))
            return *existing;

        id = 1;
    }
    else if (normalised == "Output" && ! nodeRegistry->hasNodeObject (2))
    {
        // The first Output takes the fixed id 2, as Input takes 1. If an object already holds 2, a
        // further Output gets a counter id like other nodes.
        id = 2;
    }
    else
    {
        // Taken before the node is made, so a failed creation uses its id up.
        id = nodeRegistry->allocateNodeId (resolved.annotation);

        if (id == 0)
            return 0;
    }

    std::shared_ptr<LumoraNodes::LumoraNode> node;

    try
    {
        node = createUnifiedNode (normalised, id);
    }
    catch (const std::exception&)
    {
        return 0;
    }

    if (node == nullptr)
        return 0;

    // Must come before registerNode, because the node is moved away there and could no longer be
    // read.
    auto info = finishNewNode (*node, type, normalised, resolved.annotation, name, position, id);

    if (! nodeRegistry->registerNode (std::move (node), std::move (info)))
        return 0;

    // The last argument lets the rebuild updater do the rebuild; addNodeWithId passes false, so
    // its rebuild runs directly when the graph is ready.
    afterNodeAdded (id, resolved.annotation, type == "Output", true);
    return id;
}

// Adds a node under the caller's id, or refuses with 0; the id is not exchanged for another one.
// Unlike addNode, a type that yields no node object still gets a record, so the graph keeps its
// entry.
NodeID LumoraNodeGraph::addNodeWithId (const juce::String& type, const juce::String& name,
                                       juce::Point<double> position, NodeID id)
{
    const Lock::ScopedLockType sl (graphLock);

    if (isNodeGraphBeingDestroyed())
        return 0;

    // addNode takes graphLock again while it is held here, so this path relies on the lock being
    // re-entrant.
    if (id == 0)
        return addNode (type, name, position);

    if (! NodeRegistry::isAssignableNodeId (id) || nodeRegistry->hasNodeObject (id))
        return 0;

    // The node limit holds on this path too (the registry also refuses records
    // beyond it).
    if (nodeRegistry->getNumNodeObjects() >= maxNodes)
        return 0;

    const auto resolved = resolveType (type);
    const auto& normalised = resolved.normalised;

    // One Input node per graph, whatever the path.
    if (normalised == "Input")
        if (const auto existing = nodeRegistry->findFirstNodeIdByExactType ("Input"); existing.has_value() && *existing != id)
            return 0;

    std::shared_ptr<LumoraNodes::LumoraNode> node;

    try
    {
        node = createUnifiedNode (normalised, id);
    }
    catch (const std::exception&)
    {
        return 0;
    }

    // Keeps later counter ids from colliding with this one: after id 40 the counter must continue
    // above 40, or allocateNodeId could hand out 40 again. It is raised before registration, so it
    // stays raised even if the registry then refuses the node.
    nodeRegistry->raiseNextNodeIdPast (id);

    if (node != nullptr)
    {
        auto info = finishNewNode (*node, type, normalised, resolved.annotation, name, position, id);

        if (! nodeRegistry->registerNode (std::move (node), std::move (info)))
            return 0;
    }
    else
    {
        NodeInfo info;
        info.id = id;
        info.type = displayTypeFor (normalised);
        info.name = name.isNotEmpty() ? name : normalised;
        info.position = position;
        info.isVisualNode = resolved.annotation;
        info.customData = juce::var (new juce::DynamicObject());
        // An annotation without an object is not marked unavailable; an audio type without one is.
        // "AudioSink", for example, ends up here.
        info.isUnavailable = ! resolved.annotation;

        if (! nodeRegistry->addRecordOnlyNode (std::move (info)))
            return 0;
    }

    afterNodeAdded (id, resolved.annotation, normalised == "Output", false);
    return id;
}

// Sets up the new node and builds its record, but registers neither; the caller does that under
// the same lock. The name falls back to the normalised type in both places, so the node and its
// record start out equal.
NodeInfo LumoraNodeGraph::finishNewNode (LumoraNodes::LumoraNode& node, const juce::String& typeArgument,
                                         const juce::String& normalisedType, bool annotation,
                                         const juce::String& name, juce::Point<double> position, NodeID id)
{
    auto* audioNode = dynamic_cast<LumoraNodes::LumoraAudioNode*> (&node);

    node.setDisplayName (name.isNotEmpty() ? name : normalisedType);

    NodeInfo info;
    info.id = id;
    info.type = displayTypeFor (normalisedType);
    info.name = name.isNotEmpty() ? name : normalisedType;
    info.position = position;
    info.size = {};
    info.zOrder = 100;
    info.isVisualNode = annotation;
    info.customData = node.getCustomData();

    // Readers can then count on an object rather than a void value when the node has no custom
    // data.
    if (info.customData.isVoid())
        info.customData = juce::var (new juce::DynamicObject());

    // The node is not registered yet, so listeners told of a move now could not find it in the
    // graph.
    node.storePositionWithoutNotification (position);

    if (audioNode != nullptr)
    {
        audioNode->setNodeGraphServices (this);
        installParameterCallback (*audioNode);
    }

    // The callback is installed only if a session exists when the node is added. The session is
    // fetched again at each call, so one that has been disconnected since is simply skipped.
    if (typeArgument == "Input" && getAudioSession() != nullptr)
    {
        if (auto* input = dynamic_cast<LumoraNodes::LumoraInputNode*> (&node))
        {
            input->setPlaybackSpeedChangedCallback ([this] (double speed)
            {
                if (auto* session = getAudioSession())
                    session->setPlaybackSpeed (speed);
            });
        }
    }

    return info;
}

// Cuts the callbacks that capture the graph's raw pointer. A node can outlive its place in the
// registry through other shared references, and without this step it could still call into the
// graph after being cleared.
void LumoraNodeGraph::releaseNodeCallbacks (LumoraNodes::LumoraAudioNode& node)
{
    if (auto* adapter = node.getParameterAdapter())
    {
        // Assigning under callbackLock keeps the change apart from other code that takes the same
        // lock to use the callback.
        const juce::SpinLock::ScopedLockType sl (adapter->callbackLock);
        adapter->parameterChangedCallback = nullptr;
    }

    if (auto* input = dynamic_cast<LumoraNodes::LumoraInputNode*> (&node))
        input->setPlaybackSpeedChangedCallback (nullptr);
}

void LumoraNodeGraph::installParameterCallback (LumoraNodes::LumoraAudioNode& node)
{
    auto* adapter = node.getParameterAdapter();

    if (adapter == nullptr)
        return;

    const juce::SpinLock::ScopedLockType sl (adapter->callbackLock);
    // The parameter's id and value are dropped: the graph announces just that something changed,
    // and sendParameterNotification decides whether a message goes out.
    adapter->parameterChangedCallback = [this] (const juce::String&, float)
    {
        if (! isNodeGraphBeingDestroyed())
            sendParameterNotification();
    };
}

// Follows every successful add: prepares nodes, sets the active output, marks the topology, then
// rebuilds or defers, and finally announces. The caller holds graphLock, and the node or its
// record must already be registered.
void LumoraNodeGraph::afterNodeAdded (NodeID id, bool annotation, bool typeIsOutput, bool updaterAllowed)
{
    const auto sampleRate = preparedSampleRate.load();

    // All nodes are prepared, not just the new one. Annotations are left out, as is a graph that
    // is unprepared or has a rate of 0.
    if (! annotation && preparedToPlay.load (std::memory_order_acquire) && sampleRate > 0.0)
        prepareAllNodesForPlayback (sampleRate, preparedBlockSize.load());

    // The first output to arrive becomes the active one, 0 meaning none; later outputs do not
    // replace it.
    if (typeIsOutput && nodeRegistry->getActiveOutputNode() == 0)
        nodeRegistry->setActiveOutputIfUnset (id);

    markTopologyChanged();

    bool leftToUpdater = false;

    if (isBatchOperationActive())
    {
        // In a batch only this flag is set, so ten nodes added in one batch do not cause ten
        // rebuilds here; the message below is held back as well.
        rebuildCoordinator->pendingTopologyRebuild.store (true, std::memory_order_release);
    }
    else if (isReadyForImmediateRebuild())
    {
        if (updaterAllowed && rebuildUpdater != nullptr && ! changeNotificationsSuppressed)
        {
            rebuildUpdater->trigger (LumoraGraphRebuildUpdater::nodeAdded, ChangeOrigin::External);
            leftToUpdater = true; // its drain announces the change after the rebuild
        }
        else
        {
            rebuildGraphTopology();
        }
    }
    else
    {
        // The graph cannot rebuild yet, so the rebuild is left pending as in a batch, but the
        // topology message still goes out below.
        rebuildCoordinator->pendingTopologyRebuild.store (true, std::memory_order_release);
    }

    if (! changeNotificationsSuppressed && ! isBatchOperationActive() && ! leftToUpdater)
        sendChangeMessage (ChangeType::Topology, ChangeOrigin::External);
}

//==============================================================================
bool LumoraNodeGraph::removeNode (NodeID nodeId)
{
    bool hadNodeObject = false;
    {
        const Lock::ScopedLockType sl (graphLock);
        hadNodeObject = nodeRegistry->hasNodeObject (nodeId);

        // A record without a node object (an unavailable node) is removed as well.
        if (! hadNodeObject && ! nodeRegistry->hasNodeInfo (nodeId))
            return false;
    }

    // Called while the node still exists and without the lock, so a listener may look it up or
    // even change the graph.
    onNodeAboutToBeRemoved.call (nodeId);

    NodeRegistry::NodePtr node;
    {
        const Lock::ScopedLockType sl (graphLock);

        if (hadNodeObject)
        {
            // This reference keeps the node alive through the rebuild and the plug-in shutdown
            // below.
            node = nodeRegistry->getNodeHandle (nodeId);

            if (node == nullptr)
                return false;

            if (auto* audioNode = dynamic_cast<LumoraNodes::LumoraAudioNode*> (node.get()))
            {
                if (auto* adapter = audioNode->getParameterAdapter())
                {
                    const juce::SpinLock::ScopedLockType cl (adapter->callbackLock);
                    adapter->parameterChangedCallback = nullptr;
                }
            }

            nodeRegistry->markNodeBeingRemoved (nodeId);
        }
        else if (nodeRegistry->hasNodeObject (nodeId) || ! nodeRegistry->hasNodeInfo (nodeId))
        {
            // A callback removed the record, or put a node in its place.
            return false;
        }
    }

    // A record without an object has no part in the audio graph, so it skips this rebuild and the
    // plug-in steps.
    if (node != nullptr)
    {
        markTopologyChanged();
        rebuildGraphTopology();

        if (auto* plugin = dynamic_cast<lumora::IExternalPluginProcessingNode*> (node.get()))
        {
            plugin->hideEditor();
            plugin->prepareForRemoval();
        }
    }

    // Starts as true for a record without an object, where erasing the record is the whole job.
    // For a real node it becomes true only if the registry retires it below.
    bool result = node == nullptr;
    {
        const Lock::ScopedLockType sl (graphLock);

        // The lock was free during the rebuild, so the object may be gone by now. The result then
        // stays false, but connections and the record are still cleared.
        if (node != nullptr && nodeRegistry->hasNodeObject (nodeId))
        {
            nodeRegistry->disconnectCoreAtomicBridge (nodeId);

            // Without a generation manager no generation references the node.
            bool wasActiveOutput = false;
            result = nodeRegistry->retireNodeForRemoval (nodeId, 0, 0, wasActiveOutput);

            // The core runs the node it was connected to and keeps it alive: the
            // registry's reference to it goes with the node, and the generations
            // that still hold the core release it (and the node) with themselves.
            nodeRegistry->setCore (nodeId, nullptr);
        }

        const auto dropped = connectionManager->removeConnectionsForNode (nodeId);
        nodeRegistry->eraseNodeInfo (nodeId);

        invalidateNodeCache (nodeId);
        // Names the other end of each dropped connection: removing node 7 with 5 to 7 and 7 to 9
        // gives 5 and then 9.
        for (const auto& c : dropped)
            invalidateNodeCache (c.sourceNodeId == nodeId ? c.destNodeId : c.sourceNodeId);

        markTopologyChanged();
    }

    // The graph's reference goes here, outside the lock; the registry still holds
    // the retired node until its cleanup.
    node.reset();

    if (! result)
        return false;

    // Four ways to finish: a batch leaves the rebuild pending; suppressed notifications rebuild at
    // once without a message; an updater is triggered; with no updater, a posted task rebuilds and
    // then sends the message itself.
    if (isBatchOperationActive())
    {
        rebuildCoordinator->pendingTopologyRebuild.store (true, std::memory_order_release);
    }
    else if (changeNotificationsSuppressed)
    {
        rebuildGraphTopology (nullptr, GraphRebuildCoordinator::GraphTopologyChanged, ChangeOrigin::Internal);
    }
    else if (rebuildUpdater != nullptr)
    {
        rebuildUpdater->trigger (LumoraGraphRebuildUpdater::nodeRemoved, ChangeOrigin::External);
    }
    else
    {
        // The task may run after the graph is gone; the weak reference then gives null and nothing
        // happens.
        juce::WeakReference<LumoraNodeGraph> weak (this);
        postInternalTask ([weak]
        {
            if (auto* graph = weak.get())
            {
                graph->rebuildGraphTopology (nullptr, GraphRebuildCoordinator::GraphTopologyChanged, ChangeOrigin::External);
                graph->sendChangeMessage (ChangeType::Topology, ChangeOrigin::External);
            }
        });
    }

    return true;
}

//==============================================================================
// Clearing the graph: every node leaves at once

void LumoraNodeGraph::clearGraph()
{
    // A graph that defers its operations keeps every node: decided before any
    // node is announced, so views never drop nodes that stay.
    if (! isNodeGraphBeingDestroyed() && (isProcessedPlaybackActive() || shouldDeferConnectionGraphOperations()))
    {
        markTopologyChanged();
        rebuildCoordinator->deferredRebuild.add (GraphRebuildCoordinator::GraphTopologyChanged, ChangeOrigin::Internal);
        return;
    }

    // Announced outside every lock: listeners may look the node up while it still exists.
    const bool announce = ! isNodeGraphBeingDestroyed() && ! isBatchOperationActive();
    std::set<NodeID> announced;

    const auto announceAll = [this, &announced] (const std::vector<NodeID>& ids)
    {
        for (auto id : ids)
        {
            announced.insert (id);
            onNodeAboutToBeRemoved.call (id);
        }
    };

    const auto unannouncedIds = [this, &announced]
    {
        std::vector<NodeID> ids;

        // Needs graphLock held by the caller. The set of ids already announced keeps a node from
        // being announced twice.
        for (const auto& entry : nodeRegistry->copyNodeInfoMap())
            if (announced.count (entry.first) == 0)
                ids.push_back (entry.first);

        return ids;
    };

    if (announce)
    {
        std::vector<NodeID> ids;
        {
            const Lock::ScopedLockType sl (graphLock);
            ids = unannouncedIds();
        }

        announceAll (ids);
    }

    std::vector<NodeRegistry::NodePtr> plugins;
    {
        // ownerLock is taken before graphLock, here and in forceGraphClear; taking them the other
        // way round elsewhere could deadlock the two threads.
        const Lock::ScopedLockType owner (rebuildCoordinator->ownerLock);

        // Listeners have just run without a lock, so destruction may have begun since the first
        // check.
        if (isNodeGraphBeingDestroyed())
            return;

        Lock::ScopedLockType sl (graphLock);

        // Nodes a callback added while the others were announced are announced
        // too, before anything is cleared.
        for (auto late = announce ? unannouncedIds() : std::vector<NodeID> {}; ! late.empty();
             late = unannouncedIds())
        {
            const Lock::ScopedUnlockType unlocked (graphLock);
            announceAll (late);
        }

        clearNodesAndConnectionsUnderLock (&plugins);

        // The audio side keeps a valid root: a generation whose only node is
        // silent, published now or, during a batch, left pending for its end.
        {
            // graphLock is released while publishing, but ownerLock stays held, so other work that
            // takes ownerLock cannot come between the clear and the new root.
            const Lock::ScopedUnlockType unlocked (graphLock);
            publishEmptyGeneration();
        }
    }

    stopRemovedPlugins (plugins);

    // Inside a batch the batch's end announces the topology.
    if (announce && ! changeNotificationsSuppressed)
        sendChangeMessage (ChangeType::Topology, ChangeOrigin::Internal);
}

// Publishes a generation with a single silent node, so the player is not left on the nodes just
// cleared. Does nothing without a generation manager or during destruction.
void LumoraNodeGraph::publishEmptyGeneration()
{
    if (getGenerationManager() == nullptr || isNodeGraphBeingDestroyed())
        return;

    auto generation = std::make_shared<GraphGenerationManager::Generation>();
    connectUnifiedNodesToGenerationCores (generation.get());
    auto root = std::make_unique<lumora::EmptyPassThroughNode>();
    // rootNode is a plain pointer while graphNodes owns the node, so the address is taken before
    // ownership moves into the list.
    generation->rootNode = root.get();
    generation->graphNodes.push_back (std::move (root));

    if (isBatchOperationActive())
    {
        const auto id = generationManager->setPendingGeneration (std::move (generation));
        // The largest 64-bit value marks a generation that was not accepted; the swap is flagged
        // as pending only for a real id.
        pendingGenerationSwap.store (id != ~std::uint64_t { 0 }, std::memory_order_release);
        return;
    }

    // Drops an older pending swap, so that the end of a batch does not swap again after this
    // direct publication.
    pendingGenerationSwap.store (false, std::memory_order_release);

    if (publishCandidateAndSwap (std::move (generation)))
        updateNodePlayerFromGeneration();
}

void LumoraNodeGraph::publishPendingGenerationAfterBatch()
{
    // The exchange reads and clears the flag in one step, so one pending swap is acted on at most
    // once, even if two callers arrive together.
    if (! pendingGenerationSwap.exchange (false, std::memory_order_acq_rel) || generationManager == nullptr
        || isNodeGraphBeingDestroyed())
        return;

    if (! generationManager->swapGenerationsImpl (false))
        return;

    // Reached only after a successful swap, so the active path and the player both follow the
    // generation that is now current.
    nodeRegistry->publishActivePathNodes (generationManager->getCurrentActivePathNodes());
    updateNodePlayerFromGeneration();
}

//==============================================================================
// Clearing regardless of deferrals, and the session's teardown

void LumoraNodeGraph::forceGraphClear()
{
    if (rebuildUpdater != nullptr)
        rebuildUpdater->beginDestructiveReset();

    bool announce = false;
    {
        const Lock::ScopedLockType owner (rebuildCoordinator->ownerLock);

        // Views hear of every node before it goes, outside the graph lock.
        announce = ! isNodeGraphBeingDestroyed();

        if (announce)
        {
            std::vector<NodeID> ids;
            {
                const Lock::ScopedLockType sl (graphLock);

                for (const auto& entry : nodeRegistry->copyNodeInfoMap())
                    ids.push_back (entry.first);
            }

            for (auto id : ids)
                onNodeAboutToBeRemoved.call (id);
        }

        // Nothing may defer this clear: processed playback and batches end here.
        rebuildCoordinator->processedPlaybackActive.exchange (false, std::memory_order_acq_rel);
        {
            const Lock::ScopedLockType sl (graphLock);
            // With the batch state reset, publishEmptyGeneration below publishes directly instead
            // of leaving its generation pending for a batch that no longer ends.
            batchDepth = 0;
            batchOperationActive.store (false, std::memory_order_release);
        }

        // The player is shut down before the nodes are cleared, so it is not running while they
        // are taken away.
        playerSwapManager->shutdownPlayer();

        std::vector<NodeRegistry::NodePtr> plugins;
        {
            const Lock::ScopedLockType sl (graphLock);
            clearNodesAndConnectionsUnderLock (&plugins);
        }

        publishEmptyGeneration();
        stopRemovedPlugins (plugins);

        // The staged offline input belongs to the graph that was cleared.
        offlineInputStaging.framesAvailable.store (0, std::memory_order_release);
        offlineInputStaging.sourceReady.store (false, std::memory_order_release);
    }

    if (rebuildUpdater != nullptr)
        rebuildUpdater->endDestructiveReset();

    if (announce && ! changeNotificationsSuppressed)
        sendChangeMessage (ChangeType::Topology, ChangeOrigin::Internal);
}

// Timers stop and the waiting request is taken first, so neither starts a rebuild during the
// clear. Only after the graph is empty is the builder released and the session cut off.
void LumoraNodeGraph::prepareForAudioSessionTeardown (lumora::IAudioSession* session)
{
    rebuildCoordinator->stopDeferredOperationTimer();
    rebuildCoordinator->stopDebounceTimer();
    rebuildCoordinator->debounceRequest.take();

    forceGraphClear();
    unifiedGraphBuilder.reset();

    // The session forgets the graph only while it still names this one.
    if (auto* feeding = dynamic_cast<lumora::IGraphFeedingSession*> (session))
    {
        LumoraNodeGraph* expected = this;
        // Writes null only if the session still points to this graph; one already pointing to
        // another graph is left alone. A failed exchange overwrites expected, which is why it is a
        // local copy.
        feeding->getGraphPointer().compare_exchange_strong (expected, nullptr, std::memory_order_acq_rel);
    }

    connectToAudioSession (nullptr);
}

// Clears without telling listeners, publishing an empty generation or sending a message. The
// published cores are disconnected first, while the nodes are still registered.
void LumoraNodeGraph::removeAllNodesAndConnections()
{
    disconnectPublishedCoresFromNodes();

    std::vector<NodeRegistry::NodePtr> plugins;
    {
        const Lock::ScopedLockType sl (graphLock);
        clearNodesAndConnectionsUnderLock (&plugins);
    }

    stopRemovedPlugins (plugins);
}

// The caller must hold graphLock. Callbacks are cut and plug-ins collected first, because both
// steps need the registry's entries, which clearMaps removes. The plug-ins are handed back through
// the list so that stopRemovedPlugins can shut them down once the lock is free.
void LumoraNodeGraph::clearNodesAndConnectionsUnderLock (std::vector<NodeRegistry::NodePtr>* removedPlugins)
{
    nodeRegistry->forEachAudioNode ([] (NodeID, LumoraNodes::LumoraAudioNode& node) { releaseNodeCallbacks (node); });

    if (removedPlugins != nullptr)
        for (const auto& weak : nodeRegistry->collectExternalPluginNodes())
            if (auto plugin = weak.lock())
                removedPlugins->push_back (std::move (plugin));

    nodeRegistry->disconnectAllAtomicBridges();
    nodeRegistry->clearAllCores();
    nodeRegistry->retireAllNodes();
    nodeRegistry->clearMaps();
    // With 0 stored, the next Output to be added can become the active one in afterNodeAdded.
    nodeRegistry->setActiveOutputNode (0);
    connectionManager->clearConnections();
    nodeRegistry->publishActivePathNodes (nullptr);

    markTopologyChanged();
    markRebuildOwed();
}

void LumoraNodeGraph::stopRemovedPlugins (const std::vector<NodeRegistry::NodePtr>& plugins)
{
    // Hosted plug-ins stop processing and close their editors outside the graph lock.
    for (const auto& plugin : plugins)
    {
        // Entries that are not hosted plug-ins are skipped. The editor is hidden before
        // prepareForRemoval, in the same order as in removeNode.
        if (auto* hosted = dynamic_cast<lumora::IExternalPluginProcessingNode*> (plugin.get()))
        {
            hosted->hideEditor();
            hosted->prepareForRemoval();
        }
    }
}

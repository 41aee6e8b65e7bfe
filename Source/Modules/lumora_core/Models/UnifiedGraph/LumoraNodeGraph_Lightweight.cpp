/*
 * Builds a generation in place from its ordered processing cores and wires the resulting nodes to
 * each other. Cores become graph nodes, splitter cores also get a wrapper per output pin or band,
 * and the connection list decides which node or wrapper feeds which input. The generation owns the
 * nodes through graphNodes, while the id maps, the input lists and the root hold raw pointers to
 * them, so nodes are adopted before they are wired. A last pass sets the inputs of the Output
 * nodes again and records in outputNodeConnected whether one of them is fed.
 */
#include "lumora_core/Models/LumoraNodeGraph.h"

#include "lumora_core/Models/LumoraNodes/BandSplitterFanOutWrapperNode.h"
#include "lumora_core/Models/LumoraNodes/FanOutWrapperNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGraphNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"

#include <algorithm>
#include <set>

namespace
{
using Generation = GraphGenerationManager::Generation;
using FanOutMap = std::unordered_map<std::pair<uint32_t, int32_t>, lumora::graph::Node*, GraphGenerationManager::FanOutKeyHash>;

std::atomic<int> g_lightweightBuildCallCount { 0 };

/** Sums the graph's output nodes into one root. */
class LocalOutputAdapterNode final : public lumora::graph::Node
{
public:
    static constexpr size_t rootNodeId = 999999;

    // Takes raw pointers without owning them; the generation's graphNodes list owns the outputs
    // and this adapter alike.
    explicit LocalOutputAdapterNode (std::vector<lumora::graph::Node*> outputs) : inputs (std::move (outputs)) {}

    std::vector<lumora::graph::Node*> getDirectInputNodes() override { return inputs; }

    lumora::graph::NodeProperties getNodeProperties() override
    {
        // Starting at 2 and capping at 32 bounds the result: two mono inputs report 2, inputs of 2
        // and 6 channels report 6, and one of 40 reports 32.
        int channels = 2;

        for (auto* input : inputs)
            if (input != nullptr)
            {
                const auto properties = input->getCachedNodeProperties();

                if (properties.hasAudio && properties.numberOfChannels > 0)
                    channels = std::max (channels, properties.numberOfChannels);
            }

        lumora::graph::NodeProperties properties;
        properties.hasAudio = true;
        properties.hasMidi = false;
        properties.numberOfChannels = std::min (channels, 32);
        properties.latencyNumSamples = 0;
        properties.nodeID = rootNodeId;
        return properties;
    }

    bool isReadyToProcess() override
    {
        // A null input counts as ready because process skips it; waiting for it would hold the
        // root back forever. An empty list is ready at once.
        return std::all_of (inputs.begin(), inputs.end(), [] (auto* input) { return input == nullptr || input->hasProcessed(); });
    }

    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo&) override {}

    void process (ProcessContext& context) override
    {
        auto& output = context.buffers.audio;

        // The loop below adds to the output, so samples left in the buffer would be mixed in
        // without this clear.
        if (output.getNumChannels() > 0 && output.getNumSamples() > 0)
            lumora::graph::clearView (output);

        context.buffers.midi.clear();

        for (auto* input : inputs)
        {
            if (input == nullptr)
                continue;

            auto source = input->getProcessedOutput();
            // The overlap of both buffers bounds the sum: a 2-channel source adds to channels 0
            // and 1 of a 6-channel output and leaves the other four alone.
            const auto channels = std::min (source.audio.getNumChannels(), output.getNumChannels());
            const auto frames = std::min (source.audio.getNumSamples(), output.getNumSamples());

            for (size_t ch = 0; ch < channels; ++ch)
            {
                auto* dest = output.getChannelPointer (ch);
                const auto* src = source.audio.getChannelPointer (ch);

                for (size_t i = 0; i < frames; ++i)
                    dest[i] += src[i];
            }

            context.buffers.midi.mergeFrom (source.midi);
        }
    }

private:
    std::vector<lumora::graph::Node*> inputs;
};

/** The root of a generation that has no node at all: silence. */
class EmergencyPassThroughNode final : public lumora::graph::Node
{
public:
    lumora::graph::NodeProperties getNodeProperties() override
    {
        lumora::graph::NodeProperties properties;
        properties.hasAudio = true;
        properties.hasMidi = false;
        properties.numberOfChannels = 2;
        return properties;
    }

    bool isReadyToProcess() override { return true; }
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo&) override {}
    void process (ProcessContext& context) override { lumora::graph::clearView (context.buffers.audio); }
};

// Without an adapter the count is 0, so no band wrappers are made and bandForConnection settles on
// band 0. The cast cuts off the fraction: 3.9 gives 3.
int bandCountOf (const LumoraBandSplitterProcessingCore& core)
{
    auto* adapter = core.getParameterAdapter();
    return adapter != nullptr ? (int) adapter->getParameterValue ("numBands") : 0;
}

// A node without a core reports "unknown", which matches none of the type names compared in this
// code, so callers need no null test.
juce::String coreTypeOf (const LumoraGraphNode& node)
{
    return node.getCore() != nullptr ? node.getCore()->getCoreType() : juce::String ("unknown");
}

uint32_t coreIdOf (const LumoraGraphNode& node)
{
    return node.getCore() != nullptr ? node.getCore()->getNodeId() : node.getNodeId();
}

/** Channels per band of a band splitter as the connections, its node or its core tell. */
int channelsPerBandFor (LumoraNodeGraph& graph, uint32_t splitterId, const LumoraBandSplitterProcessingCore& core,
                        const std::vector<ConnectionManager::NodeConnection>& connections)
{
    bool anyInput = false;
    int highest = -1;

    for (const auto& c : connections)
        if (c.destNodeId == splitterId)
        {
            anyInput = true;
            highest = std::max (highest, c.destChannel);
        }

    // Connected channels win over the declared layout: links into channels 0 and 1 give highest =
    // 1 and so 2 channels, while links that all carry a negative channel give 1. The result is at
    // least 1 on every path, which bandForConnection needs because it divides by it.
    if (anyInput)
        return highest < 0 ? 1 : highest + 1;

    if (auto* node = dynamic_cast<LumoraNodes::LumoraBandSplitterNode*> (graph.getNode (splitterId)))
        return std::max (1, node->getNumInputChannels());

    return std::max (1, core.getResolvedInputChannelCount());
}

// Turns a flat output channel into a band index. With 2 channels per band and 3 bands, pin 5 gives
// 5 / 2 = band 2, and pin 7 gives 3, which is clamped to 2. A negative sourcePin makes
// sourceChannel the index instead.
int bandForConnection (LumoraNodeGraph& graph, const ConnectionManager::NodeConnection& c,
                       const LumoraBandSplitterProcessingCore& core,
                       const std::vector<ConnectionManager::NodeConnection>& connections)
{
    const int perBand = channelsPerBandFor (graph, c.sourceNodeId, core, connections);
    const int index = c.sourcePin >= 0 ? c.sourcePin : std::max (0, c.sourceChannel);
    const int bands = bandCountOf (core);
    return juce::jlimit (0, std::max (0, bands - 1), index / perBand);
}

// The pin wins when it is set, then the source channel; with both negative the connection counts
// as output 0.
int channelSplitterPinFor (const ConnectionManager::NodeConnection& c)
{
    return c.sourcePin >= 0 ? c.sourcePin : (c.sourceChannel >= 0 ? c.sourceChannel : 0);
}

bool isSplitterTypeName (const juce::String& type)
{
    return type == "ChannelSplitter" || type == "Channel Splitter" || type == "BandSplitter" || type == "Band Splitter";
}

// Null covers three cases alike: an id without a core, an empty entry and a core without fan-out.
// Callers then treat the source as an ordinary node. The shared pointer keeps the core alive while
// they inspect it.
std::shared_ptr<LumoraProcessingCore> fanOutCoreFor (const Generation& generation, uint32_t id)
{
    const auto it = generation.coresByNodeId.find (id);

    if (it == generation.coresByNodeId.end() || it->second == nullptr || ! it->second->supportsMultiOutputFanOut())
        return nullptr;

    return it->second;
}

bool contains (const std::vector<lumora::graph::Node*>& list, const lumora::graph::Node* node)
{
    return std::find (list.begin(), list.end(), node) != list.end();
}
} // namespace

int LumoraNodeGraph::getLightweightBuildCallCount() noexcept
{
    return g_lightweightBuildCallCount.load (std::memory_order_relaxed);
}

// Fills the generation passed in and returns null on every path, so the outcome is read from
// generation->rootNode and the node lists. A generation may be passed in again: graph nodes it
// already owns are kept, and new ones for the same ids are dropped.
std::unique_ptr<lumora::graph::Node> LumoraNodeGraph::buildLightweightGraphFromCores (Generation* generation)
{
    assertMessageThreadOrExclusiveAccess();

    // The graph-mode holder is always live here, so only forced pass-through lets the build run.
    if (generation == nullptr || ! forceUnifiedInputPassthrough.load (std::memory_order_acquire))
        return {};

    g_lightweightBuildCallCount.fetch_add (1, std::memory_order_relaxed);

    static std::atomic<bool> firstCallWarned { false };

    // The exchange lets exactly one caller per process see false, so the report is written once
    // even if several graphs build.
    if (! firstCallWarned.exchange (true, std::memory_order_acq_rel))
    {
        const bool destroying = isNodeGraphBeingDestroyed();
        auto has = [&] (const char* type) { return ! destroying && nodeRegistry->hasNodeOfType (type); };
        auto yesNo = [] (bool b) { return juce::String (b ? "yes" : "no"); };

        juce::StringArray lines;
        lines.add (juce::String::fromUTF8 ("[GraphBuild] LIGHTWEIGHT path active \xe2\x80\x94 first call this process."));
        lines.add ("  cores=" + juce::String ((int) generation->orderedCores.size()));
        lines.add ("  forceUnifiedInputPassthrough=" + yesNo (forceUnifiedInputPassthrough.load (std::memory_order_acquire)));
        lines.add ("  isOfflineRenderClone=" + yesNo (isOfflineRenderClone.load (std::memory_order_acquire)));
        lines.add ("  outputNodeCount=" + juce::String (getOutputNodes().size()));
        lines.add ("  hasGateNode=" + yesNo (has ("Gate")));
        lines.add ("  hasParametricEqNode=" + yesNo (has ("Parametric EQ")));
        lines.add ("  hasChannelSplitterNode=" + yesNo (has ("Channel Splitter")));
        lines.add ("  hasExternalPluginNode=" + yesNo (has ("External Plugin") || has ("ExternalPlugin")));
        lines.add ("If you see this in production logs, the lightweight path is in use. "
                   "Captured features map to known divergence points between unified and lightweight paths.");
        juce::Logger::writeToLog (lines.joinIntoString ("\n"));
    }

    // The wiring reads local copies, so graphLock is held only while the node infos are copied and
    // not during the whole build.
    const auto connections = generation->connections;
    std::map<NodeID, NodeInfo> infos;
    {
        const Lock::ScopedLockType sl (graphLock);
        infos = nodeRegistry->copyNodeInfoMap();
    }

    // Returns before the fan-out map or the root is touched, so a generation without cores keeps
    // what it had.
    if (generation->orderedCores.empty())
        return {};

    generation->fanOutNodes.clear();

    // The ids whose graph node the generation already owns from an earlier build.
    std::unordered_map<uint32_t, LumoraGraphNode*> ownedById;

    for (auto& owned : generation->graphNodes)
        if (auto* graphNode = dynamic_cast<LumoraGraphNode*> (owned.get()))
            ownedById.emplace (coreIdOf (*graphNode), graphNode);

    FanOutMap fanOut;
    fanOut.max_load_factor (1.0f);
    // New nodes wait here until every core is handled and are then moved into the generation.
    // Moving a unique_ptr does not move the node, so the raw pointers in fanOut stay valid.
    std::vector<std::unique_ptr<lumora::graph::Node>> wrappers;
    std::vector<std::unique_ptr<LumoraGraphNode>> processingNodes;

    for (const auto& core : generation->orderedCores)
    {
        if (core == nullptr)
            continue;

        const auto id = core->getNodeId();
        std::vector<IFanOutNode*> madeWrappers;

        if (core->supportsMultiOutputFanOut())
        {
            if (auto channelCore = std::dynamic_pointer_cast<LumoraChannelSplitterProcessingCore> (core))
            {
                auto* splitter = dynamic_cast<LumoraNodes::LumoraChannelSplitterNode*> (getNode (id));

                if (splitter != nullptr && splitter->getNumInputChannels() >= 1)
                    channelCore->setResolvedInputChannelCount (splitter->getNumInputChannels());

                // The node's output count takes precedence over the core's. At most 8 wrappers are
                // made: 12 outputs give pins 0 to 7, and a count of 0 or less gives none.
                const int outputs = splitter != nullptr ? splitter->getNumOutputChannels() : channelCore->getNumOutputChannels();
                const int pins = juce::jlimit (0, 8, outputs);

                for (int pin = 0; outputs >= 1 && pin < pins; ++pin)
                {
                    auto wrapper = std::make_unique<FanOutWrapperNode> (channelCore, pin, id);
                    madeWrappers.push_back (wrapper.get());
                    fanOut[{ id, pin }] = wrapper.get();
                    wrappers.push_back (std::move (wrapper));
                }
            }
            else if (auto bandCore = std::dynamic_pointer_cast<LumoraBandSplitterProcessingCore> (core))
            {
                // One wrapper per band, not per channel, so the key holds a band index and a
                // connection's pin must go through bandForConnection before the lookup.
                for (int band = 0; band < bandCountOf (*bandCore); ++band)
                {
                    auto wrapper = std::make_unique<BandSplitterFanOutWrapperNode> (bandCore, band, id);
                    madeWrappers.push_back (wrapper.get());
                    fanOut[{ id, band }] = wrapper.get();
                    wrappers.push_back (std::move (wrapper));
                }
            }
        }
        else if (core->getCoreType() == "InputSource" && ! forceUnifiedInputPassthrough.load (std::memory_order_acquire))
        {
            continue;
        }

        auto node = std::make_unique<LumoraGraphNode> (core, id);
        lumora::graph::applyGenerationIdToNode (node.get(), generation->id, generation->readerCount, generation->destroyingFlag);

        // A node for an id the generation already owns is not adopted and dies
        // with this build, so its wrappers read the generation's own node.
        const auto owned = ownedById.find (id);
        lumora::graph::Node* wrapperSource = owned != ownedById.end() ? static_cast<lumora::graph::Node*> (owned->second) : node.get();

        for (auto* wrapper : madeWrappers)
            wrapper->setSourceProcessingNode (wrapperSource);

        processingNodes.push_back (std::move (node));
    }

    for (auto& node : processingNodes)
        generation->graphNodesById.emplace (node->getNodeId(), node.get());

    // Ids are collected instead of pointers because nodes for already owned ids are not adopted;
    // the ids are resolved to surviving nodes afterwards. This must run before the adoption loop,
    // which leaves null pointers in processingNodes.
    std::vector<uint32_t> outputCandidates;

    for (auto& node : processingNodes)
        if (coreTypeOf (*node) == "Output")
            outputCandidates.push_back (node->getNodeId());

    // Adopt. The map entries added above for ids the generation already owned
    // were not new, so graphNodesById keeps pointing at the owned node.
    for (auto& node : processingNodes)
        if (ownedById.find (node->getNodeId()) == ownedById.end())
            generation->graphNodes.push_back (std::move (node));

    // Wrappers go after the processing nodes, so in a generation that owned nothing before, the
    // front entry used as the fallback root is a processing node.
    for (auto& wrapper : wrappers)
        generation->graphNodes.push_back (std::move (wrapper));

    // The wiring loop reads the local map and ensureOutputNodeConnections the generation's, so
    // both must hold the same entries.
    generation->fanOutNodes = fanOut;

    auto firstGraphNodeWithId = [&] (uint32_t id, const char* requiredType) -> LumoraGraphNode*
    {
        for (auto& owned : generation->graphNodes)
            if (auto* graphNode = dynamic_cast<LumoraGraphNode*> (owned.get()))
                if (coreIdOf (*graphNode) == id && (requiredType == nullptr || coreTypeOf (*graphNode) == requiredType))
                    return graphNode;

        return nullptr;
    };

    std::vector<lumora::graph::Node*> outputNodes;

    for (auto id : outputCandidates)
        if (auto* node = firstGraphNodeWithId (id, nullptr))
            outputNodes.push_back (node);

    // An active output narrows the roots to that one node. With outputs 5 and 9 and 9 active, only
    // 9 remains; if 12 is active but no such Output exists, chosen stays empty and both are kept
    // and summed.
    if (const auto active = nodeRegistry->getActiveOutputNode(); active != 0)
    {
        std::vector<lumora::graph::Node*> chosen;

        // The static_cast holds because outputNodes is filled only from firstGraphNodeWithId,
        // which returns LumoraGraphNode pointers.
        for (auto* node : outputNodes)
            if (static_cast<LumoraGraphNode*> (node)->getNodeId() == active)
                chosen.push_back (node);

        if (chosen.empty())
            if (auto* activeNode = firstGraphNodeWithId (active, "Output"))
                chosen.push_back (activeNode);

        if (! chosen.empty())
            outputNodes = chosen;
    }

    // Wiring: every graph node of the generation, earlier builds' included.
    for (auto& owned : generation->graphNodes)
    {
        auto* graphNode = dynamic_cast<LumoraGraphNode*> (owned.get());

        if (graphNode == nullptr)
            continue;

        const auto type = coreTypeOf (*graphNode);

        if (type == "InputSource" || type == "Input")
            continue;

        const auto id = coreIdOf (*graphNode);
        std::vector<lumora::graph::Node*> inputs;
        // Several links between the same two nodes, such as the left and right of a stereo pair,
        // must give one input. Splitter outputs are told apart by pin or band, other sources by id
        // alone.
        std::set<std::pair<uint32_t, int>> usedPins;
        std::set<uint32_t> usedSources;

        for (const auto& c : connections)
        {
            if (c.destNodeId != id)
                continue;

            // Stays false when the splitter rules give no answer, which sends the connection on to
            // the ordinary rule further down.
            bool decided = false;
            const auto info = infos.find (c.sourceNodeId);

            if (info != infos.end() && isSplitterTypeName (info->second.type))
            {
                if (auto core = fanOutCoreFor (*generation, c.sourceNodeId))
                {
                    if (auto* channelCore = dynamic_cast<LumoraChannelSplitterProcessingCore*> (core.get()))
                    {
                        decided = true; // a channel splitter never falls back to the ordinary rule
                        int pin = channelSplitterPinFor (c);
                        bool dropped = false;

                        // With a live node, a pin past its outputs is dropped; without one, the
                        // pin is clamped to the core's outputs. On 4 outputs, pin 5 is lost in the
                        // first case and becomes pin 3 in the second.
                        if (auto* splitter = dynamic_cast<LumoraNodes::LumoraChannelSplitterNode*> (getNode (c.sourceNodeId)))
                            dropped = pin >= splitter->getNumOutputChannels();
                        else
                            pin = juce::jlimit (0, std::max (0, channelCore->getNumOutputChannels() - 1), pin);

                        if (! dropped && usedPins.insert ({ c.sourceNodeId, pin }).second)
                            if (const auto w = fanOut.find ({ c.sourceNodeId, pin }); w != fanOut.end() && w->second != nullptr)
                                inputs.push_back (w->second);
                    }
                    else if (auto* bandCore = dynamic_cast<LumoraBandSplitterProcessingCore*> (core.get()))
                    {
                        // Several channels of one band map to the same index, so later ones are
                        // settled without adding an input. If the band has no wrapper, decided
                        // stays false and the splitter's own node becomes the source.
                        const int band = bandForConnection (*this, c, *bandCore, connections);

                        if (usedPins.count ({ c.sourceNodeId, band }) != 0)
                        {
                            decided = true;
                        }
                        else if (const auto w = fanOut.find ({ c.sourceNodeId, band }); w != fanOut.end() && w->second != nullptr)
                        {
                            decided = true;
                            usedPins.insert ({ c.sourceNodeId, band });
                            inputs.push_back (w->second);
                        }
                    }
                }
            }

            if (decided)
                continue;

            // The ordinary rule links to the source's own node. Unknown ids, repeats and links
            // from a node to itself are skipped; a self link would make the node depend on its own
            // output.
            const auto source = generation->graphNodesById.find (c.sourceNodeId);

            if (source == generation->graphNodesById.end() || source->second == nullptr || c.sourceNodeId == id
                || source->second == graphNode || usedSources.count (c.sourceNodeId) != 0)
                continue;

            usedSources.insert (c.sourceNodeId);
            inputs.push_back (source->second);
        }

        if (! inputs.empty())
            graphNode->setInputNodes (inputs);

        // The sidechain source is read from the core and goes after the main inputs. It is not
        // added when a connection already brought the same node in. An id of 0 means no sidechain.
        if ((type == "ExternalPlugin" || type == "Gate") && graphNode->getCore() != nullptr)
        {
            if (const auto sidechainId = graphNode->getCore()->getSidechainNodeId(); sidechainId != 0)
            {
                const auto sidechain = generation->graphNodesById.find (sidechainId);

                if (sidechain != generation->graphNodesById.end() && sidechain->second != nullptr
                    && ! contains (inputs, sidechain->second))
                {
                    inputs.push_back (sidechain->second);
                    graphNode->setInputNodes (inputs);
                }
            }
        }
    }

    // A retired generation gets no new root and skips the Output pass.
    if (! generation->retired.load (std::memory_order_acquire))
    {
        if (outputNodes.empty())
        {
            // Reached, for example, when orderedCores held nothing but null entries: the list was
            // not empty, yet no node came out of it.
            if (generation->graphNodes.empty())
            {
                generation->graphNodes.push_back (std::make_unique<EmergencyPassThroughNode>());
                generation->rootNode = generation->graphNodes.back().get();
            }
            else
            {
                generation->rootNode = generation->graphNodes.front().get();
            }
        }
        else if (outputNodes.size() == 1)
        {
            generation->rootNode = outputNodes.front();
        }
        else
        {
            // The adapter joins graphNodes like the other nodes, so the generation owns it and
            // rootNode can stay a raw pointer.
            generation->graphNodes.push_back (std::make_unique<LocalOutputAdapterNode> (outputNodes));
            generation->rootNode = generation->graphNodes.back().get();
        }

        // Runs last because it replaces the inputs that the wiring loop gave the Output nodes,
        // working from the same connection list.
        ensureOutputNodeConnections (generation, connections);
    }

    return {};
}

// Works out the inputs of each Output node again from the generation's maps, then stores in
// outputNodeConnected whether at least one got an input. The maps must be filled before the call.
void LumoraNodeGraph::ensureOutputNodeConnections (Generation* generation,
                                                   const std::vector<ConnectionManager::NodeConnection>& connections)
{
    if (generation == nullptr)
        return;

    // With no connections the flag is cleared and the Output nodes keep their present input lists.
    if (connections.empty())
    {
        outputNodeConnected.store (false);
        return;
    }

    std::vector<LumoraGraphNode*> outputs;

    for (auto& owned : generation->graphNodes)
        if (auto* graphNode = dynamic_cast<LumoraGraphNode*> (owned.get()))
            if (coreTypeOf (*graphNode) == "Output")
                outputs.push_back (graphNode);

    bool anyFed = false;

    for (auto* output : outputs)
    {
        const auto id = coreIdOf (*output);
        std::vector<lumora::graph::Node*> inputs;

        for (const auto& c : connections)
        {
            if (c.destNodeId != id)
                continue;

            lumora::graph::Node* candidate = nullptr;
            bool ordinary = true;

            // Here the core alone decides whether the source is a splitter; the registry's type
            // name, which the wiring loop also checks, is not consulted.
            if (auto core = fanOutCoreFor (*generation, c.sourceNodeId))
            {
                if (dynamic_cast<LumoraChannelSplitterProcessingCore*> (core.get()) != nullptr)
                {
                    // A channel splitter's own processing node never stands in for a pin: if the
                    // splitter node is gone or the pin is past its outputs, the connection adds
                    // nothing.
                    ordinary = false;
                    const int pin = channelSplitterPinFor (c);
                    auto* splitter = dynamic_cast<LumoraNodes::LumoraChannelSplitterNode*> (getNode (c.sourceNodeId));

                    if (splitter != nullptr && pin < splitter->getNumOutputChannels() && ! generation->fanOutNodes.empty())
                        if (const auto w = generation->fanOutNodes.find ({ c.sourceNodeId, pin }); w != generation->fanOutNodes.end())
                            candidate = w->second;
                }
                else if (auto* bandCore = dynamic_cast<LumoraBandSplitterProcessingCore*> (core.get()))
                {
                    const int band = bandForConnection (*this, c, *bandCore, connections);

                    // Only a band with a map entry turns the ordinary rule off; without one the
                    // splitter's processing node is the candidate.
                    if (const auto w = generation->fanOutNodes.find ({ c.sourceNodeId, band }); w != generation->fanOutNodes.end())
                    {
                        ordinary = false;
                        candidate = w->second;
                    }
                }
            }

            if (ordinary)
                if (const auto source = generation->graphNodesById.find (c.sourceNodeId); source != generation->graphNodesById.end())
                    candidate = source->second;

            if (candidate != nullptr && candidate != output && ! contains (inputs, candidate))
                inputs.push_back (candidate);
        }

        // Assigned even when empty, so inputs set earlier do not survive a pass that finds none.
        output->setInputNodes (inputs);
        anyFed = anyFed || ! inputs.empty();
    }

    outputNodeConnected.store (anyFed);
}

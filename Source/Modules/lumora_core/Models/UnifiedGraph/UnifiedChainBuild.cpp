/*
 * Builds the processing graph by pulling from the destination end: asking for one node first
 * builds everything it reads from, recursively, and then wires the results together with plain
 * pointers. The connection tables and the source or offline input in the shared context must be
 * set before the first request, because each step reads them. Finished upstream nodes are owned by
 * builtNodes, while the node asked for is handed back to the caller, who has to store it. Sources
 * that are splitters pass through a resolver, which makes one small node per requested channel or
 * band and reuses it for later readers. A failed branch gives an empty result and usually just
 * drops that input, leaving flags, log lines or a retry request to tell why.
 */
#include "lumora_core/Models/UnifiedGraph/UnifiedChainBuild.h"

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/BandSplitterFanOutWrapperNode.h"
#include "lumora_core/Models/LumoraNodes/IExternalPluginProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelMixerNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraGateNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraGraphNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraLevelMeterTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/LumoraNodes/LumoraPhaseCorrelationTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraSpectrumTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraSummingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraVectorScopeTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraWaveformScopeTapProcessingCore.h"
#include "lumora_core/Models/UnifiedGraph/OfflineRenderInput.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedGraphAdapters.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedGraphNodes.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_engine/graph/SummingNode.h"

#include <algorithm>
#include <iostream>
#include <set>

namespace lumora::unified
{
using NodePtr = std::unique_ptr<lumora::graph::Node>;

// Both tables are keyed by destination and keep one entry per cable, so a stereo link between two
// nodes lists its source twice in sourcesByDestination. Code that needs each source once goes
// through distinctSources.
void ChainBuildContext::setConnections (std::vector<ConnectionManager::NodeConnection> connections)
{
    connectionList = std::move (connections);
    sourcesByDestination.clear();
    channelConnectionsByDestination.clear();
    sourcesByDestination.reserve (connectionList.size());
    channelConnectionsByDestination.reserve (connectionList.size());

    // The loop reads connectionList rather than the parameter, which was moved from above. List
    // order is kept inside each destination's entry, and later choices such as the first usable
    // source depend on it.
    for (const auto& c : connectionList)
    {
        sourcesByDestination[c.destNodeId].push_back (c.sourceNodeId);
        channelConnectionsByDestination[c.destNodeId].push_back ({ c.sourceNodeId, c.sourceChannel, c.destChannel, c.sourcePin });
    }
}

//==============================================================================
UnifiedChainBuilder::UnifiedChainBuilder (ChainBuildContext& contextToUse) : context (contextToUse)
{
    // Recursion goes through context.self, so a function installed beforehand stays in charge of
    // building sources. The default one captures this builder, which therefore has to outlive
    // every call made through the context.
    if (! context.self)
        context.self = [this] (unsigned int id) { return buildNodeChain (id); };
}

uint32_t UnifiedChainBuilder::drawSyntheticId()
{
    return context.graph.getNodeRegistry().drawSyntheticNodeId();
}

// Meant for log text after a lookup has already failed: an entry that holds a node would also be
// reported as "NULL".
const char* UnifiedChainBuilder::builtEntryState (uint32_t id) const
{
    return context.builtNodes.find (id) == context.builtNodes.end() ? "MISSING" : "NULL";
}

// Even an empty entry counts as present here and stops a new attempt. A failed build stores
// nothing, so the next reader of the same source tries again.
void UnifiedChainBuilder::ensureBuilt (uint32_t source)
{
    if (context.builtNodes.find (source) != context.builtNodes.end())
        return;

    // The entry is written only after the recursive call returns, when the source's own upstream
    // nodes are already in the map. Moving the unique_ptr does not move the node, so plain
    // pointers to it stay valid.
    if (auto built = context.self (source))
        context.builtNodes[source] = std::move (built);
}

// Removes repeats with a linear search instead of a set, because a set would reorder the sources
// by id. Sources 7, 3, 7 come out as 7, 3.
std::vector<uint32_t> UnifiedChainBuilder::distinctSources (unsigned int id) const
{
    std::vector<uint32_t> result;
    const auto it = context.sourcesByDestination.find (id);

    if (it == context.sourcesByDestination.end())
        return result;

    // First appearance in connection order: the same each build.
    for (auto source : it->second)
        if (std::find (result.begin(), result.end(), source) == result.end())
            result.push_back (source);

    return result;
}

// Gives a borrowed pointer that the generation's core table keeps alive. Null covers three cases:
// no generation, no entry for the id, or a core of another kind.
LumoraBandSplitterProcessingCore* UnifiedChainBuilder::bandSplitterCoreFor (uint32_t id) const
{
    if (context.buildGeneration == nullptr)
        return nullptr;

    const auto it = context.buildGeneration->coresByNodeId.find (id);
    return it != context.buildGeneration->coresByNodeId.end() ? dynamic_cast<LumoraBandSplitterProcessingCore*> (it->second.get())
                                                               : nullptr;
}

//==============================================================================
std::unique_ptr<lumora::graph::Node> UnifiedChainBuilder::buildNodeChain (unsigned int id)
{
    // The level is read before the increment, so the outermost call sees 0. The guard object
    // lowers the counter on every way out, including the early returns below, which keeps sibling
    // branches from adding to each other's depth.
    const int depth = context.buildDepth++;
    struct DepthExit
    {
        int& depth;
        ~DepthExit() { --depth; }
    } depthExit { context.buildDepth };

    // Levels 0 to 63 go ahead and a call at level 64 is refused, which bounds the stack use of a
    // long chain. The flag is not cleared here, so it still tells the caller after unwinding that
    // some branch was cut.
    if (depth >= ChainBuildContext::maxBuildDepth)
    {
        context.depthLimitHit = true;
        return {};
    }

    // A node already in the map cannot be returned, since the map is its sole owner; callers look
    // it up there instead. An empty entry is erased so that a direct request can build the node
    // afresh.
    if (const auto it = context.builtNodes.find (id); it != context.builtNodes.end())
    {
        if (it->second != nullptr)
            return {};

        context.builtNodes.erase (it);
    }

    // Breaks feedback loops. With A fed by B and B fed by A, building A builds B, B asks for A
    // again and gets nothing, so B is finished without that input and A then uses B.
    if (! context.nodesInProgress.insert (id).second)
        return {}; // the node is its own upstream source

    auto result = buildChecked (id);
    // The mark is removed once the build has ended, whether or not it gave a node, so a later
    // reader that still finds no entry is not mistaken for a loop.
    context.nodesInProgress.erase (id);
    return result;
}

// The order of the tests decides which rule wins. An unavailable node is bypassed even if it has a
// core, and a node with a core takes the processing path even if it is an output or summing node.
std::unique_ptr<lumora::graph::Node> UnifiedChainBuilder::buildChecked (unsigned int id)
{
    auto& graph = context.graph;
    auto* node = graph.getNode (id);
    const auto info = graph.getNodeInfo (id);

    if (info.has_value() && info->isUnavailable)
        return buildUnavailablePassThrough (id);

    if (dynamic_cast<LumoraNodes::LumoraInputNode*> (node) != nullptr)
        return buildInputNode (id);

    // An entry whose core is null ends the build of this node with nothing; it does not fall
    // through to the output and summing cases below.
    if (context.buildGeneration != nullptr)
        if (const auto it = context.buildGeneration->coresByNodeId.find (id); it != context.buildGeneration->coresByNodeId.end())
            return it->second != nullptr ? buildProcessingNode (id, it->second) : nullptr;

    if (dynamic_cast<LumoraNodes::LumoraOutputNode*> (node) != nullptr)
        return buildOutputWithoutCore (id);

    return buildSummingOrMixer (id);
}

// Forwards a single source, the first in connection order that can be built. If the first fails
// the second is tried, and once one works the remaining sources are neither built here nor mixed
// in.
std::unique_ptr<lumora::graph::Node> UnifiedChainBuilder::buildUnavailablePassThrough (unsigned int id)
{
    for (auto source : distinctSources (id))
    {
        ensureBuilt (source);

        if (const auto it = context.builtNodes.find (source); it != context.builtNodes.end() && it->second != nullptr)
            return std::make_unique<ForwardingAdapter> (it->second.get(), true);
    }

    return {};
}

std::unique_ptr<lumora::graph::Node> UnifiedChainBuilder::buildInputNode (unsigned int id)
{
    auto& graph = context.graph;

    // Without a live source node the input can be built only in forced passthrough mode, where the
    // staged offline input below takes its place. Otherwise the flag lets the caller tell a
    // missing source from an ordinary empty result.
    if (context.sourceNode == nullptr && ! graph.isForceUnifiedInputPassthrough())
    {
        context.inputSourceMissing = true;
        return {};
    }

    // The nodes made below take shared ownership of the input node, so the registry's handle is
    // needed rather than the plain pointer from getNode. When no handle can be had now, a chain
    // retry is requested and this attempt yields nothing.
    auto handle = graph.getNodeRegistry().tryGetNodeHandle (id);

    if (handle == nullptr)
    {
        graph.requestChainRetry();
        return {};
    }

    auto inputNode = std::dynamic_pointer_cast<LumoraNodes::LumoraInputNode> (handle);

    if (inputNode == nullptr)
        return {};

    // The live source has priority over the offline input. The input node is told about it before
    // the forwarder is made, so both refer to the same source.
    if (context.sourceNode != nullptr)
    {
        inputNode->setInternalInputNode (context.sourceNode);
        return std::make_unique<InputNodeForwarder> (inputNode, context.sourceNode, drawSyntheticId());
    }

    if (context.offlineInput == nullptr)
    {
        context.inputSourceMissing = true;
        return {};
    }

    // A graph that reports no output channels still gets a stereo offline input: 0 becomes 2,
    // while 1 stays 1.
    const int channels = graph.getOutputChannelCount() < 1 ? 2 : graph.getOutputChannelCount();
    return std::make_unique<OfflineRenderInputNode> (*context.offlineInput, channels, (uint64_t) id, inputNode);
}

// Turns the cables into a node into a list of distinct source outputs. Ordered containers drop
// repeated pairs and fix the order: splitter outputs by source id and index, then plain sources by
// id. With singleOutBandSplitters false, a band splitter counts as a plain source and its cables
// collapse into one request with index 0.
std::vector<UnifiedChainBuilder::Request> UnifiedChainBuilder::collectRequests (unsigned int id, bool singleOutBandSplitters)
{
    std::map<uint32_t, std::set<int>> splitterOutputs;
    std::set<uint32_t> plainSources;
    const auto channelIt = context.channelConnectionsByDestination.find (id);

    if (channelIt != context.channelConnectionsByDestination.end())
    {
        for (const auto& c : channelIt->second)
        {
            // An explicit pin wins over the source channel. The channel is used only when the pin
            // is negative, and a negative channel then counts as 0.
            if (isChannelSplitterSource (c.sourceNodeId))
                splitterOutputs[c.sourceNodeId].insert (c.sourcePin >= 0 ? c.sourcePin : std::max (c.sourceChannel, 0));
            else if (! singleOutBandSplitters || ! isBandSplitterSource (c.sourceNodeId))
                plainSources.insert (c.sourceNodeId);
            else
            {
                // Band requests are stored as flat channel indices, which resolveSourceOutput
                // later divides by the same channels-per-band figure. With 2 channels per band,
                // pin 1 becomes index 2, and 2 / 2 leads back to band 1; with no pin, source
                // channel 3 also leads to band 1.
                const int perBand = channelsPerBand (c.sourceNodeId, bandSplitterCoreFor (c.sourceNodeId));
                splitterOutputs[c.sourceNodeId].insert (c.sourcePin >= 0 ? c.sourcePin * perBand : std::max (c.sourceChannel, 0));
            }
        }
    }
    else
    {
        // Used when the channel table has no entry for this node. Nothing is known about pins
        // then, so each splitter source is read at its first output. setConnections fills both
        // tables together, so after it this branch finds no sources either.
        for (auto source : distinctSources (id))
        {
            if (isChannelSplitterSource (source) || (singleOutBandSplitters && isBandSplitterSource (source)))
                splitterOutputs[source].insert (0);
            else
                plainSources.insert (source);
        }
    }

    std::vector<Request> requests;

    for (const auto& [source, indices] : splitterOutputs)
        for (auto index : indices)
            requests.push_back ({ source, index });

    for (auto source : plainSources)
        requests.push_back ({ source, 0 });

    return requests;
}

std::unique_ptr<lumora::graph::Node> UnifiedChainBuilder::buildProcessingNode (unsigned int id, const std::shared_ptr<LumoraProcessingCore>& core)
{
    auto& graph = context.graph;
    const auto coreType = core->getCoreType();
    auto* node = graph.getNode (id);
    const bool isSumming = dynamic_cast<LumoraNodes::LumoraSummingNode*> (node) != nullptr;
    const bool isMixer = dynamic_cast<LumoraNodes::LumoraChannelMixerNode*> (node) != nullptr;
    auto* gate = dynamic_cast<LumoraNodes::LumoraGateNode*> (node);

    const auto requests = collectRequests (id, true);
    std::vector<lumora::graph::Node*> inputs;

    // Nodes that handle several inputs themselves, and nodes with fewer than two requests, receive
    // their sources directly. Sources that cannot be resolved are left out, so a position in
    // inputs does not have to match a position in requests.
    if (requests.size() < 2 || isSumming || isMixer || gate != nullptr)
    {
        for (const auto& r : requests)
            if (auto* resolved = resolveSourceOutput (r.source, r.outputIndex))
                inputs.push_back (resolved);
    }
    else
    {
        // Other nodes get one input: a summing node that mixes the sources first. It is made from
        // whatever could be resolved, even if only one of several requests remains.
        std::vector<lumora::graph::Node*> resolvedInputs;

        for (const auto& r : requests)
            if (auto* resolved = resolveSourceOutput (r.source, r.outputIndex))
                resolvedInputs.push_back (resolved);

        if (! resolvedInputs.empty())
        {
            auto fanIn = std::make_unique<lumora::graph::SummingNode> (resolvedInputs);
            fanIn->setDoubleProcessingPrecision (true);
            // The plain pointer has to be taken before the move on the next line, which empties
            // fanIn. The summing node stands for no graph node, so it is stored under a synthetic
            // id to stay alive as long as its reader.
            inputs.push_back (fanIn.get());
            context.builtNodes[drawSyntheticId()] = std::move (fanIn);
        }
    }

    // A summing node with a core is represented by the adapter instead of a LumoraGraphNode, so it
    // leaves here and the generation, sidechain and tap steps below do not apply to it.
    if (isSumming)
    {
        auto handle = graph.getNodeRegistry().tryGetNodeHandle (id);

        if (handle == nullptr)
        {
            graph.requestChainRetry();
            return {};
        }

        auto summing = std::dynamic_pointer_cast<LumoraNodes::LumoraSummingNode> (handle);

        if (summing == nullptr)
            return {};

        return std::make_unique<SummingDSPAdapter> (inputs, summing);
    }

    auto graphNode = std::make_unique<LumoraGraphNode> (core, id);

    // The node is tagged with the generation it was built for, and also receives that generation's
    // reader count and destroying flag.
    if (context.buildGeneration != nullptr)
        lumora::graph::applyGenerationIdToNode (graphNode.get(), context.buildGeneration->id,
                                                context.buildGeneration->readerCount, context.buildGeneration->destroyingFlag);

    graphNode->setInputNodes (inputs);

    // An id of 0 means no sidechain. Only the gate and external plugin cores are asked for one.
    uint32_t sidechainId = 0;

    if (coreType == "Gate" && gate != nullptr)
        sidechainId = gate->getSidechainNodeId();
    else if (coreType == "ExternalPlugin")
        if (auto* plugin = dynamic_cast<lumora::IExternalPluginProcessingNode*> (node))
            sidechainId = plugin->getSidechainNodeId();

    // The sidechain source may not have been reached through any cable, so it is built on demand.
    // It is attached apart from the main inputs, which keeps its signal out of the audio being
    // processed.
    if (sidechainId != 0)
    {
        ensureBuilt (sidechainId);

        if (const auto it = context.builtNodes.find (sidechainId); it != context.builtNodes.end() && it->second != nullptr)
        {
            if (lumora::graphTraceEnabled())
                std::cout << "UnifiedGraph: Registering SC sibling " << sidechainId << " on " << coreType << " node " << id
                          << " (extra resolved-input edge, bypasses Phase 3 fan-in summing)" << std::endl;

            graphNode->addExtraResolvedInputNode (it->second.get());
        }
        else
        {
            // Losing the sidechain does not fail the build: the node is still returned with its
            // main inputs, and the log line is the only trace.
            const auto message = "WARNING: UnifiedGraph: DROPPED sidechain source " + juce::String (sidechainId) + " for node "
                               + juce::String (id) + " - builtNodes entry " + builtEntryState (sidechainId)
                               + "; runtime SC lookup will fail and gating will fall back to internal-key";
            juce::Logger::writeToLog (message);

            if (lumora::graphTraceEnabled())
                std::cout << message << std::endl;
        }
    }

    // The count is the highest channel number on either end of a cable into the tap, plus one.
    // Cables 2 to 0 and 3 to 1 give 4, because source channel 3 is the largest number seen.
    if (auto* tap = dynamic_cast<LumoraTapProcessingCore*> (core.get()))
    {
        int n = 0;

        for (const auto& c : context.connectionList)
            if (c.destNodeId == id)
                n = std::max ({ n, c.destChannel + 1, c.sourceChannel + 1 });

        const bool channelCountedTap = dynamic_cast<LumoraLevelMeterTapProcessingCore*> (tap) != nullptr
                                    || dynamic_cast<LumoraSpectrumTapProcessingCore*> (tap) != nullptr
                                    || dynamic_cast<LumoraVectorScopeTapProcessingCore*> (tap) != nullptr
                                    || dynamic_cast<LumoraWaveformScopeTapProcessingCore*> (tap) != nullptr
                                    || dynamic_cast<LumoraPhaseCorrelationTapProcessingCore*> (tap) != nullptr;

        // With no cable n stays 0 and the core keeps the count it had. Tap cores outside the five
        // kinds tested above are left alone as well.
        if (n >= 1 && channelCountedTap)
            tap->setTapInputChannelCount (n);
    }

    return graphNode;
}

// Even a single source is wrapped in a summing node, because sources are owned by builtNodes while
// the caller expects a node of its own. With no usable source there is no output node at all.
std::unique_ptr<lumora::graph::Node> UnifiedChainBuilder::buildOutputWithoutCore (unsigned int id)
{
    std::vector<lumora::graph::Node*> inputs;

    for (const auto& r : collectRequests (id, false))
        if (auto* resolved = resolveSourceOutput (r.source, r.outputIndex))
            inputs.push_back (resolved);

    if (inputs.empty())
        return {};

    auto summing = std::make_unique<lumora::graph::SummingNode> (inputs);
    summing->setDoubleProcessingPrecision (true);
    return summing;
}

std::unique_ptr<lumora::graph::Node> UnifiedChainBuilder::buildSummingOrMixer (unsigned int id)
{
    auto& graph = context.graph;
    auto* node = graph.getNode (id);
    auto handle = graph.getNodeRegistry().tryGetNodeHandle (id);

    // The node is known to the graph but its shared handle could not be had, so the chain is
    // retried instead of treating the node as one of another kind. The mixer case below follows
    // the same rule.
    if (dynamic_cast<LumoraNodes::LumoraSummingNode*> (node) != nullptr && handle == nullptr)
    {
        graph.requestChainRetry();
        return {};
    }

    if (auto summing = std::dynamic_pointer_cast<LumoraNodes::LumoraSummingNode> (handle))
    {
        // Inputs are numbered by the destination channel each connection holds,
        // so per-input settings stay with their source across rebuilds; an
        // empty slot is a null input. A source fills its lowest slot only.
        std::vector<lumora::graph::Node*> slots;
        std::set<uint32_t> placed;
        const auto connections = context.channelConnectionsByDestination.find (id);

        if (connections != context.channelConnectionsByDestination.end())
        {
            auto ordered = connections->second;
            // Sorting by destination channel makes a source's lowest slot come first, and the
            // stable sort lets the earlier connection win when two share a slot. Source 5 on slots
            // 0 and 1 with source 7 on slot 1 gives 5 in slot 0 and 7 in slot 1.
            std::stable_sort (ordered.begin(), ordered.end(), [] (const auto& a, const auto& b) { return a.destChannel < b.destChannel; });

            for (const auto& c : ordered)
            {
                if (c.destChannel < 0 || c.destChannel >= SummingDSPAdapter::maxInputs || placed.count (c.sourceNodeId) != 0)
                    continue;

                // Marked before the build is tried, so a source with several cables that fails is
                // attempted and logged once for this node.
                placed.insert (c.sourceNodeId);
                ensureBuilt (c.sourceNodeId);
                const auto it = context.builtNodes.find (c.sourceNodeId);

                if (it == context.builtNodes.end() || it->second == nullptr)
                {
                    lumora::logging::write (lumora::logging::Severity::Warn, {},
                                            "UnifiedGraph: DROPPED summing input source " + juce::String (c.sourceNodeId) + " for node "
                                                + juce::String (id) + " - builtNodes entry " + builtEntryState (c.sourceNodeId));
                    continue;
                }

                // Grows the list only as far as needed and fills gaps with null: a lone cable into
                // slot 3 gives four slots, the first three empty.
                if ((int) slots.size() <= c.destChannel)
                    slots.resize ((size_t) c.destChannel + 1, nullptr);

                if (slots[(size_t) c.destChannel] == nullptr)
                    slots[(size_t) c.destChannel] = it->second.get();
            }
        }

        // The adapter is returned even when slots is empty, so an unconnected summing node still
        // has a node in the chain, unlike an output without sources.
        return std::make_unique<SummingDSPAdapter> (slots, summing);
    }

    if (dynamic_cast<LumoraNodes::LumoraChannelMixerNode*> (node) != nullptr && handle == nullptr)
    {
        graph.requestChainRetry();
        return {};
    }

    auto mixer = std::dynamic_pointer_cast<LumoraNodes::LumoraChannelMixerNode> (handle);

    if (mixer == nullptr)
        return {};

    // The mixer is prepared here, before its adapter exists. If the graph has no rate or block
    // size yet, 48000 Hz and 512 samples stand in.
    const double rate = graph.getPreparedSampleRate() > 0.0 ? graph.getPreparedSampleRate() : 48000.0;
    const int block = graph.getPreparedBlockSize() > 0 ? graph.getPreparedBlockSize() : 512;
    mixer->performCommonPreparation (rate, block);

    const auto sources = distinctSources (id);

    // All sources are built first, so the pin loops below only look them up and a missing entry
    // there means the build gave nothing.
    for (auto source : sources)
        ensureBuilt (source);

    std::map<int, std::vector<lumora::graph::Node*>> pins;
    auto builtFor = [this] (uint32_t source) -> lumora::graph::Node*
    {
        const auto it = context.builtNodes.find (source);
        return it != context.builtNodes.end() ? it->second.get() : nullptr;
    };

    if (const auto connections = context.channelConnectionsByDestination.find (id); connections != context.channelConnectionsByDestination.end())
    {
        std::set<std::pair<uint32_t, int>> pairs;

        for (const auto& c : connections->second)
        {
            // Finds the first mixer channel of a multichannel cable. A stereo source wired 0 to 2
            // and 1 to 3 gives pin 2 both times, and the set keeps one pair, so the source is
            // added once. When the source channel is above the destination, as in 3 to 1, the
            // destination itself is the pin.
            const int pin = (c.sourceChannel >= 0 && c.sourceChannel <= c.destChannel) ? c.destChannel - c.sourceChannel : c.destChannel;
            pairs.insert ({ c.sourceNodeId, pin });
        }

        for (const auto& [source, pin] : pairs)
        {
            if (auto* built = builtFor (source))
                pins[pin].push_back (built);
            else
                lumora::logging::write (lumora::logging::Severity::Warn, {},
                                        "UnifiedGraph: DROPPED mixer pin source " + juce::String (source) + " for node " + juce::String (id)
                                            + " - builtNodes entry " + builtEntryState (source));
        }
    }
    else
    {
        // With no channel data every source goes to pin 0, in the order distinctSources gives.
        for (auto source : sources)
        {
            if (auto* built = builtFor (source))
                pins[0].push_back (built);
            else
                lumora::logging::write (lumora::logging::Severity::Warn, {},
                                        "UnifiedGraph: DROPPED mixer pin source " + juce::String (source) + " for node " + juce::String (id)
                                            + " (fallback path) - builtNodes entry " + builtEntryState (source));
        }
    }

    // The map is sorted, so the adapter receives its pins in ascending order, and pins without a
    // source do not appear.
    std::vector<ChannelMixerDSPAdapter::PinnedInput> pinned;

    for (auto& [pin, list] : pins)
        pinned.push_back ({ pin, std::move (list) });

    return std::make_unique<ChannelMixerDSPAdapter> (std::move (pinned), mixer);
}

//==============================================================================
bool UnifiedChainBuilder::isChannelSplitterSource (unsigned int id)
{
    // Negative answers are remembered too, so ordinary sources are also looked up once per
    // context. The answer holds for the whole build, which relies on node kinds not changing
    // meanwhile.
    if (const auto it = context.channelSplitterCache.find (id); it != context.channelSplitterCache.end())
        return it->second;

    const bool answer = dynamic_cast<LumoraNodes::LumoraChannelSplitterNode*> (context.graph.getNode (id)) != nullptr;
    context.channelSplitterCache[id] = answer;
    return answer;
}

bool UnifiedChainBuilder::isBandSplitterSource (unsigned int id)
{
    if (const auto it = context.bandSplitterCache.find (id); it != context.bandSplitterCache.end())
        return it->second;

    const bool answer = dynamic_cast<LumoraNodes::LumoraBandSplitterNode*> (context.graph.getNode (id)) != nullptr;
    context.bandSplitterCache[id] = answer;
    return answer;
}

// The width is taken from the cables into the splitter: destination channels 0 and 1 give 2.
// Without such cables the node's own input count is used, then the core's. The result is at least
// 1 on every path, which resolveSourceOutput needs because it divides by it.
int UnifiedChainBuilder::channelsPerBand (unsigned int id, LumoraBandSplitterProcessingCore* core)
{
    if (const auto it = context.channelConnectionsByDestination.find (id);
        it != context.channelConnectionsByDestination.end() && ! it->second.empty())
    {
        int largest = -1;

        for (const auto& c : it->second)
            largest = std::max (largest, c.destChannel);

        return 1 + std::max (largest, 0);
    }

    if (auto* splitter = dynamic_cast<LumoraNodes::LumoraBandSplitterNode*> (context.graph.getNode (id)))
        return std::max (1, splitter->getNumInputChannels());

    return core == nullptr ? 1 : std::max (1, core->getResolvedInputChannelCount());
}

// The pointer is borrowed from builtNodes. Null means the source could not be built or is still
// being built further up the call chain, as happens in a loop.
lumora::graph::Node* UnifiedChainBuilder::getOrBuildSourceNode (unsigned int id)
{
    ensureBuilt (id);
    const auto it = context.builtNodes.find (id);
    return it != context.builtNodes.end() ? it->second.get() : nullptr;
}

lumora::graph::Node* UnifiedChainBuilder::getChannelMaskForwarder (unsigned int splitterId, int channel)
{
    auto* input = getOrBuildSourceNode (splitterId);

    if (input == nullptr)
        return nullptr;

    auto* node = context.graph.getNode (splitterId);

    if (node == nullptr)
    {
        context.graph.requestChainRetry();
        return nullptr;
    }

    auto* splitter = dynamic_cast<LumoraNodes::LumoraChannelSplitterNode*> (node);

    if (splitter == nullptr)
        return nullptr;

    // A negative channel reads the first output, while one beyond the splitter's pins gives no
    // node, so that cable is dropped.
    channel = std::max (channel, 0);

    if (channel >= splitter->getNumOutputPins())
        return nullptr;

    // Readers of the same channel share one forwarder. The cache holds plain pointers into
    // builtNodes, so an entry there must not be removed while its pointer is cached.
    if (const auto it = context.pinForwarders.find ({ splitterId, channel }); it != context.pinForwarders.end())
        return it->second;

    // Two synthetic ids are drawn: one is the forwarder's own id, the other is only its key in
    // builtNodes.
    auto mask = std::make_unique<ChannelMaskingForwarder> (input, channel, drawSyntheticId());
    auto* raw = mask.get();
    context.builtNodes[drawSyntheticId()] = std::move (mask);
    context.pinForwarders[{ splitterId, channel }] = raw;
    return raw;
}

// The wrapper needs both the built splitter node, as its input, and the shared core from the
// generation; if either is missing there is no node for the band.
lumora::graph::Node* UnifiedChainBuilder::getBandFanOutNode (unsigned int splitterId, int band)
{
    auto* source = getOrBuildSourceNode (splitterId);

    if (source == nullptr || context.buildGeneration == nullptr)
        return nullptr;

    const auto coreIt = context.buildGeneration->coresByNodeId.find (splitterId);

    if (coreIt == context.buildGeneration->coresByNodeId.end())
        return nullptr;

    auto core = std::dynamic_pointer_cast<LumoraBandSplitterProcessingCore> (coreIt->second);

    if (core == nullptr)
        return nullptr;

    auto* adapter = core->getParameterAdapter();
    // The band count is the parameter's value at build time, and a core without an adapter counts
    // as having no bands. With a value of 3, bands 0 to 2 resolve and band 3 gives nothing.
    const int bands = adapter != nullptr ? (int) adapter->getParameterValue ("numBands") : 0;

    if (band >= bands)
        return nullptr;

    // Shares its cache with the channel forwarders. The keys stay apart because
    // resolveSourceOutput sends a given source id to only one of the two functions.
    if (const auto it = context.pinForwarders.find ({ splitterId, band }); it != context.pinForwarders.end())
        return it->second;

    auto wrapper = std::make_unique<BandSplitterFanOutWrapperNode> (core, band, splitterId, source);
    auto* raw = wrapper.get();
    context.builtNodes[drawSyntheticId()] = std::move (wrapper);
    context.pinForwarders[{ splitterId, band }] = raw;
    return raw;
}

// The meaning of outputIndex depends on the source: a channel for a channel splitter, a flat
// channel index for a band splitter, and ignored for the rest.
lumora::graph::Node* UnifiedChainBuilder::resolveSourceOutput (unsigned int sourceId, int outputIndex)
{
    if (isChannelSplitterSource (sourceId))
        return getChannelMaskForwarder (sourceId, outputIndex);

    if (! isBandSplitterSource (sourceId))
        return getOrBuildSourceNode (sourceId);

    auto* core = bandSplitterCoreFor (sourceId);

    if (core == nullptr)
        return nullptr;

    const int perBand = channelsPerBand (sourceId, core);
    // Integer division turns the flat index into a band: with 2 channels per band, indices 4 and 5
    // both select band 2. A negative index is raised to 0 first.
    return getBandFanOutNode (sourceId, std::max (outputIndex, 0) / perBand);
}
} // namespace lumora::unified

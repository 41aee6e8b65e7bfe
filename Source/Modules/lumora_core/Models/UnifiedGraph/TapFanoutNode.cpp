/*
 * Copies a render chain's output to the destination first, then hands audio to the tap cores that
 * hang beside the chain. The constructor fixes the node's direct inputs, and prepareToPlay must
 * run before process because it sizes the two scratch buffers that the feed methods cut their
 * blocks from. Routed entries are filled from their sources' processed outputs; the others get
 * cleared blocks. process and the destructor share a destroying flag and an in-flight count, which
 * together keep the chain and entries alive while a block is running. The function at the end
 * builds the entries and wraps a chain only when there is something to feed.
 */
#include "lumora_core/Models/UnifiedGraph/TapFanoutNode.h"

#include "lumora_core/Models/GraphGenerationManager.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <algorithm>
#include <thread>

namespace lumora::graph
{
namespace
{
    constexpr int maxSlots = TapSourceResolution::maxSlots;

    /** Counts one process() call in for as long as it lives. */
    struct InFlightCount
    {
        explicit InFlightCount (std::atomic<int>& c) noexcept : count (c) { count.fetch_add (1, std::memory_order_seq_cst); }
        ~InFlightCount() { count.fetch_sub (1, std::memory_order_seq_cst); }
        std::atomic<int>& count;
    };
} // namespace

TapFanoutNode::TapFanoutNode (std::unique_ptr<Node> inputToOwn, std::vector<TapFanoutEntry> entriesToFeed, size_t id)
    : input (std::move (inputToOwn)), entries (std::move (entriesToFeed)), nodeId (id)
{
    hasSlotRoutedEntries = std::any_of (entries.begin(), entries.end(), [] (const auto& e) { return e.slotRouted; });

    if (input != nullptr)
        directInputs.push_back (input.get());

    for (const auto& entry : entries)
    {
        // Only routed entries read other nodes. A source used by several slots, or one that is the
        // chain itself, is listed once. These pointers are not owned here, unlike the chain in
        // input.
        if (! entry.slotRouted)
            continue;

        for (const auto& slot : entry.slots)
            if (slot.valid && slot.sourceNode != nullptr
                && std::find (directInputs.begin(), directInputs.end(), slot.sourceNode) == directInputs.end())
                directInputs.push_back (slot.sourceNode);
    }
}

TapFanoutNode::~TapFanoutNode()
{
    // The flag goes up before the count is read, while process() counts itself in before it reads
    // the flag again. With the fences between, at least one side sees the other: either process()
    // leaves early or the loop below waits for it. Swapping either order would let both miss each
    // other.
    destroying.store (true, std::memory_order_release);
    markGenerationDestroying();
    std::atomic_thread_fence (std::memory_order_seq_cst);

    // The root's owner stops the player before it destroys the graph, so this
    // normally returns at once. A call still inside must finish before the
    // chain it reads goes away, however long that takes.
    for (int waits = 0; inFlightProcessCount.load (std::memory_order_acquire) != 0; ++waits)
    {
        if (waits == 500)
            lumora::logging::write (lumora::logging::Severity::Warn, "TapFanoutNode",
                                    "destroyed while process() is still running; waiting for it to leave");

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    // The entries and raw input pointers go before the chain they may refer to.
    entries.clear();
    silenceBuffer.setSize (0, 0);
    slotScratch.setSize (0, 0);
    directInputs.clear();
    input.reset();
}

NodeProperties TapFanoutNode::getNodeProperties()
{
    NodeProperties props;

    if (input != nullptr)
        props = input->getCachedNodeProperties();

    // The wrapper reports the chain's properties but keeps its own id, so the two nodes stay
    // distinguishable. Without a chain the rest stays at its defaults.
    props.nodeID = nodeId;
    return props;
}

bool TapFanoutNode::isReadyToProcess()
{
    return input == nullptr || input->isReadyToProcess();
}

void TapFanoutNode::prepareToPlay (const PlaybackInitialisationInfo& info)
{
    // A block size of zero or less becomes 1, so the feed loops get a chunk they can advance by.
    // The buffers are sized here because process() must not allocate.
    const int blockSize = std::max (1, info.blockSize);
    silenceBuffer.setSize (maxSlots, blockSize, false, true, false);
    silenceBuffer.clear();

    if (hasSlotRoutedEntries)
    {
        slotScratch.setSize (maxSlots, blockSize, false, true, false);
        slotScratch.clear();
    }

    for (const auto& entry : entries)
    {
        if (entry.core == nullptr)
            continue;

        const LumoraProcessingCore::PrepareScope scope (*entry.core);
        // Cores are prepared for the same block size that the feed methods use as their chunk
        // limit, so a longer block reaches them in pieces they were prepared for.
        entry.core->prepareProcessing (info.sampleRate, blockSize);
    }
}

void TapFanoutNode::outputSilence (ProcessContext& context) noexcept
{
    clearView (context.buffers.audio);
    context.buffers.midi.clear();
    context.buffers.midi.isAllNotesOff = false;
}

void TapFanoutNode::process (ProcessContext& context)
{
    // This first look only saves work; the one after counting in is what the destructor relies on.
    if (destroying.load (std::memory_order_acquire))
        return outputSilence (context);

    const InFlightCount inFlight (inFlightProcessCount);
    std::atomic_thread_fence (std::memory_order_seq_cst);

    if (destroying.load (std::memory_order_acquire))
        return outputSilence (context);

    // Declared after inFlight, so it is released first: once the destructor reads a count of zero,
    // this scope has ended too.
    const ReaderScope reader (*this);

    if (! reader.hasEntered() || input == nullptr)
        return outputSilence (context);

    auto source = input->getProcessedOutput();
    auto& dest = context.buffers.audio;
    const int numChannels = std::min (getNumChannels (source.audio), getNumChannels (dest));
    const int numFrames = std::min (getNumFrames (source.audio), getNumFrames (dest));

    if (numChannels > 0 && numFrames > 0)
    {
        // Source and destination may share channel memory, in which case the samples are already
        // in place and the copy is skipped.
        for (int ch = 0; ch < numChannels; ++ch)
            if (source.audio.getChannelPointer ((size_t) ch) != dest.getChannelPointer ((size_t) ch))
                juce::FloatVectorOperations::copy (dest.getChannelPointer ((size_t) ch),
                                                   source.audio.getChannelPointer ((size_t) ch), numFrames);

        // Every sample the chain did not produce is silence: further channels
        // and the frames past a shorter source.
        for (int ch = 0; ch < getNumChannels (dest); ++ch)
        {
            // With a source of 2 channels and 256 frames and a destination of 4 channels and 512
            // frames, channels 0 and 1 are cleared from frame 256 and channels 2 and 3 from frame
            // 0.
            const int from = ch < numChannels ? numFrames : 0;

            if (from < getNumFrames (dest))
                juce::FloatVectorOperations::clear (dest.getChannelPointer ((size_t) ch) + from, getNumFrames (dest) - from);
        }
    }
    else
    {
        clearView (dest);
    }

    context.buffers.midi.clear();
    context.buffers.midi.mergeFrom (source.midi);

    // Routed taps read their own sources, so they need frames but no chain channels. The silent
    // feed below takes its width from the chain and therefore needs both.
    if (hasSlotRoutedEntries && numFrames > 0)
        for (const auto& entry : entries)
            if (entry.slotRouted && entry.core != nullptr)
                feedSlotRoutedEntry (entry, numFrames);

    if (numChannels > 0 && numFrames > 0)
        for (const auto& entry : entries)
            if (! entry.slotRouted && entry.core != nullptr)
                feedSilence (entry, numChannels, numFrames);
}

void TapFanoutNode::feedSlotRoutedEntry (const TapFanoutEntry& entry, int numFrames) noexcept
{
    // The width is capped by the scratch rows, which also keeps the loops below inside the
    // maxSlots arrays.
    const int width = std::min (entry.slotWidth, slotScratch.getNumChannels());
    const int chunk = slotScratch.getNumSamples();

    if (width <= 0 || chunk <= 0)
        return;

    // One row per distinct source node, on the stack.
    Node* rowNodes[maxSlots] {};
    bool rowProcessed[maxSlots] {};
    AudioView rowAudio[maxSlots] {};
    int rowOfSlot[maxSlots];
    int numRows = 0;

    // Row 0 is a real row, so -1 marks a slot without a source.
    for (int j = 0; j < maxSlots; ++j)
        rowOfSlot[j] = -1;

    for (int j = 0; j < width; ++j)
    {
        const auto& slot = entry.slots[(size_t) j];

        if (! slot.valid || slot.sourceNode == nullptr)
            continue;

        int row = 0;

        while (row < numRows && rowNodes[row] != slot.sourceNode)
            ++row;

        // The first slot to name a source opens its row and fetches its output once. Slots fed by
        // A, A and B give rows 0, 0 and 1. A source that has not processed keeps its row but is
        // never read, so its slots stay silent.
        if (row == numRows)
        {
            rowNodes[row] = slot.sourceNode;
            rowProcessed[row] = slot.sourceNode->hasProcessed();

            if (rowProcessed[row])
                rowAudio[row] = slot.sourceNode->getProcessedOutput().audio;

            ++numRows;
        }

        rowOfSlot[j] = row;
    }

    entry.core->setTapInputChannelCount (entry.slotWidth);

    // With a chunk of 512 and 1200 frames the core gets 512, 512 and 176 frames, starting at
    // positions 0, 512 and 1024.
    for (int position = 0, remaining = numFrames; remaining > 0;)
    {
        const int length = std::min (chunk, remaining);
        auto view = makeView (slotScratch, width, length);
        // Cleared for each piece, because skipped slots and short sources leave gaps and the core
        // may have written into the previous piece.
        view.clear();

        for (int j = 0; j < width; ++j)
        {
            const auto& slot = entry.slots[(size_t) j];
            const int row = rowOfSlot[j];

            if (! slot.valid || row < 0 || ! rowProcessed[row])
                continue;

            const auto& audio = rowAudio[row];

            if (slot.sourceChannel < 0 || slot.sourceChannel >= getNumChannels (audio) || getNumFrames (audio) <= position)
                continue;

            // A source of 600 frames read at position 512 gives 88 frames; the rest of the piece
            // stays zero.
            const int count = std::min (getNumFrames (audio) - position, length);
            juce::FloatVectorOperations::copy (view.getChannelPointer ((size_t) j),
                                               audio.getChannelPointer ((size_t) slot.sourceChannel) + position, count);
        }

        entry.core->processBuffer (view);
        position += length;
        remaining -= length;
    }
}

void TapFanoutNode::feedSilence (const TapFanoutEntry& entry, int numChannels, int numFrames) noexcept
{
    // The tap sees as many silent channels as the chain delivered, up to the rows prepared.
    const int width = std::min (silenceBuffer.getNumChannels(), numChannels);
    const int chunk = silenceBuffer.getNumSamples();

    if (silenceBuffer.getNumChannels() == 0 || chunk <= 0)
        return;

    if (width > 0)
        entry.core->setTapInputChannelCount (width);

    for (int remaining = numFrames; remaining > 0;)
    {
        const int length = std::min (chunk, remaining);
        auto view = makeView (silenceBuffer, width, length);
        view.clear(); // a core may write into the block it analyses
        entry.core->processBuffer (view);
        remaining -= length;
    }
}

std::unique_ptr<Node> wrapOfflineChainWithTapFanout (LumoraNodeGraph& graph, std::unique_ptr<Node> chain,
                                                     const TapSourceResolution& resolution,
                                                     const NodeRegistry::GraphBuildSnapshot& snapshot)
{
    static std::atomic<uint64_t> wrappedChainCounter { 0 };

    if (chain == nullptr)
        return chain;

    const auto taps = collectTapDescriptors (snapshot);

    if (taps.empty())
        return chain;

    const auto primaryPath = collectPrimaryOutputPathNodes (snapshot.resolveOutputNodeId(), snapshot.connections);
    // No graph source node is passed, so slots that ask for the graph source stay unresolved here.
    // The call also sets the topology state of the cores it finds, even if the chain is then
    // returned unwrapped.
    const auto routing = prepareTapResolutionRouting (graph, snapshot, resolution, nullptr);
    auto entries = collectTapFanoutEntries (graph, taps, routing, primaryPath);

    if (entries.empty())
        return chain;

    const auto counter = wrappedChainCounter.fetch_add (1, std::memory_order_relaxed);
    // The mask keeps the counter out of the fixed upper half; after 2^32 wrappers the low half
    // starts again at 0.
    const auto id = (uint64_t) 0xBFAD000000000000ull | (counter & 0xFFFFFFFFull);
    auto fanout = std::make_unique<TapFanoutNode> (std::move (chain), std::move (entries), (size_t) id);

    // The manager gets a plain pointer; ownership leaves with the return value. Without a manager
    // the wrapper is returned unregistered.
    if (auto* manager = graph.getGenerationManager())
        manager->registerPlayerOwnedGuardedNode (fanout.get());

    return fanout;
}
} // namespace lumora::graph

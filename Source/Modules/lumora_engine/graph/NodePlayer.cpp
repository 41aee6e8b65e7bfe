/*
 * Turns a node graph into a flat list with inputs first and plays it by walking that list. The
 * constructor sorts, refuses cycles, records properties and initialises the nodes in separate
 * passes, because each pass relies on the one before being complete. process() cuts a request into
 * pieces of at most blockSize and, for each piece, resets the flags, runs the nodes and mixes the
 * root's output into the context.
 */
#include "lumora_engine/graph/NodePlayer.h"

#include <algorithm>
#include <unordered_map>

namespace lumora::graph
{
std::vector<Node*> SimpleNodePlayer::createOrderedNodeList (Node& root, int* cycleLength)
{
    if (cycleLength != nullptr)
        *cycleLength = 0;

    enum class Mark { visiting, done };

    // One node on the path being walked; next counts the inputs already taken, so the walk resumes
    // where it left off without recursion.
    struct Frame
    {
        Node* node;
        std::vector<Node*> inputs;
        size_t next = 0;
    };

    std::vector<Node*> ordered;
    std::unordered_map<Node*, Mark> marks;
    std::vector<Frame> stack;

    marks[&root] = Mark::visiting;
    stack.push_back ({ &root, root.getDirectInputNodes() });

    while (! stack.empty())
    {
        auto& top = stack.back();

        if (top.next < top.inputs.size())
        {
            auto* input = top.inputs[top.next++];

            if (input == nullptr)
                continue;

            if (auto it = marks.find (input); it != marks.end())
            {
                // An input still being visited feeds itself: report the first
                // cycle met, by the number of nodes on it.
                if (it->second == Mark::visiting && cycleLength != nullptr && *cycleLength == 0)
                {
                    // The stack from the found node to its top is the cycle: path A, B, C with B
                    // as an input of C gives 2, and a node that is its own input gives 1.
                    auto onStack = std::find_if (stack.begin(), stack.end(), [input] (const Frame& f) { return f.node == input; });
                    *cycleLength = (int) std::distance (onStack, stack.end());
                }

                continue;
            }

            marks[input] = Mark::visiting;
            auto inputsOfInput = input->getDirectInputNodes();
            // The push may reallocate the stack and leave top dangling, so the loop starts over
            // and fetches it anew.
            stack.push_back ({ input, std::move (inputsOfInput) });
            continue;
        }

        // Reached once no inputs are left to follow, which puts the node behind its inputs and the
        // root last.
        marks[top.node] = Mark::done;
        ordered.push_back (top.node);
        stack.pop_back();
    }

    return ordered;
}

// A rate that is zero, negative, infinite or NaN becomes 44100, and a size below 1 becomes 1.
SimpleNodePlayer::SimpleNodePlayer (std::unique_ptr<Node> rootNode, double rate, int size,
                                    std::shared_ptr<const void> owner)
    : storageOwner (std::move (owner)),
      sampleRate (rate > 0.0 && std::isfinite (rate) ? rate : 44100.0),
      blockSize (std::max (1, size))
{
    graph.rootNode = std::move (rootNode);

    if (graph.rootNode == nullptr)
        return;

    int cycleLength = 0;
    auto ordered = createOrderedNodeList (*graph.rootNode, &cycleLength);

    if (cycleLength > 0)
    {
        // A cycle would run as a feedback loop one block late: refuse the graph.
        // Nothing is prepared and process() renders nothing.
        errorMessage = "The processing graph contains a cycle: "
                       + (cycleLength == 1 ? juce::String ("a node is its own input")
                                           : "a node feeds itself through " + juce::String (cycleLength) + " nodes")
                       + "; the graph cannot be played";
        return;
    }

    graph.orderedNodes = std::move (ordered);

    // Each node is asked for its properties once per build, inputs first, so a
    // node that derives its properties from its inputs finds them recorded; the
    // record lives only for this build (a rebuild asks afresh).
    for (auto* node : graph.orderedNodes)
        node->clearCachedNodeProperties();

    for (auto* node : graph.orderedNodes)
        node->cacheNodeProperties();

    const PlaybackInitialisationInfo info { sampleRate, blockSize, graph };

    for (auto* node : graph.orderedNodes)
        node->initialise (info);

    for (auto* node : graph.orderedNodes)
        node->clearCachedNodeProperties();
}

SimpleNodePlayer::~SimpleNodePlayer()
{
    graph.orderedNodes.clear();
    graph.rootNode.reset();
}

uint64_t SimpleNodePlayer::getNumUnprocessedInputs() const noexcept
{
    uint64_t total = 0;

    for (auto* node : graph.orderedNodes)
        total += node->getNumUnprocessedInputs();

    return total;
}

void SimpleNodePlayer::process (const Node::ProcessContext& context)
{
    auto* root = graph.rootNode.get();

    if (root == nullptr || graph.orderedNodes.empty() || context.numSamples <= 0)
        return;

    const auto& dest = context.buffers.audio;
    const int total = context.numSamples;
    int offset = 0;

    while (offset < total)
    {
        // With blockSize 512, a request for 1200 frames runs as 512, 512 and 176 at offsets 0, 512
        // and 1024.
        const int n = std::min (blockSize, total - offset);
        const auto start = context.referenceSampleRange.getStart() + offset;
        const juce::Range<int64_t> range (start, start + n);

        // The flags are lowered for the whole list before the first node runs; a node still marked
        // from the previous piece would return from process() at once and leave its old output
        // standing.
        for (auto* node : graph.orderedNodes)
            node->prepareForNextBlock();

        for (auto* node : graph.orderedNodes)
        {
            node->prefetchBlock (range);
            node->process (n, range);
        }

        auto output = root->getProcessedOutput();
        // If dest is shorter than numSamples, subView() clamps the piece and the frames past its
        // end are dropped.
        addOverlap (output.audio, subView (dest, (size_t) offset, (size_t) n));

        // An output without messages can still carry the mark, which has to reach the caller.
        if (! output.midi.isEmpty() || output.midi.isAllNotesOff)
        {
            // Stamps count from the start of a piece, so those of later pieces are shifted: offset
            // 512 at 48000 Hz adds about 0.0107 seconds.
            if (offset == 0)
                context.buffers.midi.mergeFrom (output.midi);
            else
                context.buffers.midi.mergeFromWithOffset (output.midi, offset / sampleRate);
        }

        offset += n;
    }
}
} // namespace lumora::graph

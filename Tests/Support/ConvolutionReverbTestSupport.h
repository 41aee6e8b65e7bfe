#pragma once

// Convolution reverb nodes set up for tests: synchronous loads (as in a headless
// run) and nodes prepared with a response.

#include "Support/ImpulseResponseFixtures.h"
#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbNode.h"

#include <memory>

namespace lumora::test
{
using ConvolutionNode = LumoraNodes::LumoraConvolutionReverbNode;

/** For its scope the node serves a headless run (its loads are synchronous). */
class ScopedHeadlessNode
{
public:
    explicit ScopedHeadlessNode (ConvolutionNode& n) : node (n), wasInteractive (n.servesInteractiveRun())
    {
        node.setInteractiveRun (false);
    }

    ~ScopedHeadlessNode() { node.setInteractiveRun (wasInteractive); }

    ScopedHeadlessNode (const ScopedHeadlessNode&) = delete;
    ScopedHeadlessNode& operator= (const ScopedHeadlessNode&) = delete;

private:
    ConvolutionNode& node;
    const bool wasInteractive;
};

/** Loads the file as a headless run does: decoded and loaded before the call returns. */
inline void loadFileSynchronously (ConvolutionNode& node, const juce::File& file)
{
    const ScopedHeadlessNode headless (node);
    node.loadIRFromFile (file, true);
}

/** Loads encoded bytes as a headless run does. */
inline void loadBytesSynchronously (ConvolutionNode& node, const juce::MemoryBlock& bytes)
{
    const ScopedHeadlessNode headless (node);
    node.loadIRFromMemoryData (bytes, true);
}

/** A node that holds the response before it is prepared, so that the
    preparation installs it at once. */
inline std::unique_ptr<ConvolutionNode> preparedNodeWithResponse (const juce::AudioBuffer<float>& response, double responseRate,
                                                                  double nodeRate = 48000.0, int blockSize = 512,
                                                                  unsigned int nodeId = 7)
{
    auto node = std::make_unique<ConvolutionNode> (nodeId);
    loadBytesSynchronously (*node, encodeWav (response, responseRate, 32));
    node->performCommonPreparation (nodeRate, blockSize);
    return node;
}
} // namespace lumora::test

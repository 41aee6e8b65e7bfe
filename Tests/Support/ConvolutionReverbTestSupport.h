#pragma once

// Convolution reverb nodes set up for tests: synchronous loads (as in a headless
// run), nodes prepared with a response, and the display test of the worker path.

#include "Support/ImpulseResponseFixtures.h"
#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbNode.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <memory>

namespace lumora::test
{
using ConvolutionNode = LumoraNodes::LumoraConvolutionReverbNode;

/** Loads the file as a headless run does: decoded and loaded before the call returns. */
inline void loadFileSynchronously (ConvolutionNode& node, const juce::File& file)
{
    const ScopedEnvironmentVariable headless ("LUMORA_HEADLESS", "1");
    node.loadIRFromFile (file, true);
}

/** Loads encoded bytes as a headless run does. */
inline void loadBytesSynchronously (ConvolutionNode& node, const juce::MemoryBlock& bytes)
{
    const ScopedEnvironmentVariable headless ("LUMORA_HEADLESS", "1");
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

/** The worker path needs the interactive message thread, which needs a display. */
inline bool interactiveWorkerPathAvailable()
{
    return lumora::environment::detail::hasDisplaySession()
        && ! lumora::environment::isTruthyEnvFlag ("LUMORA_HEADLESS")
        && ! lumora::environment::isTruthyEnvFlag ("LUMORA_HEADLESS_REQUESTED");
}
} // namespace lumora::test

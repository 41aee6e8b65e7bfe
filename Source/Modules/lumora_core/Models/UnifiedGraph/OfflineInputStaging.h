#pragma once

#include "lumora_engine/graph/AudioViews.h"

#include <atomic>

namespace lumora
{
/** One block of source audio staged for the graph to read, from its first frame.
    Producers copy the block, store framesAvailable, then set sourceReady (both
    with release order); readers load sourceReady, then framesAvailable (acquire). */
struct OfflineInputStaging
{
    lumora::graph::AudioStorage buffer;
    std::atomic<int> framesAvailable { 0 };
    std::atomic<bool> sourceReady { false };

    /** Producer side: grows the buffer when needed (not real-time safe then),
        copies the overlap of block from the first frame and publishes it. */
    void stage (const lumora::graph::ConstAudioView& block);
};
} // namespace lumora

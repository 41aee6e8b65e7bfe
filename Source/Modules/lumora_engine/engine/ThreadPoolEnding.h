#pragma once

#include <juce_core/juce_core.h>

namespace lumora::engine
{
/** A juce::ThreadPool stops its idle threads one after another, each woken
    only when its turn comes and then waited for in 2 ms naps. This hands every
    thread a job that ends it, so that they all end at once, and waits until
    they have; the pool's own stop then finds them gone. A thread ends after one such job, so each thread
    takes one; a job still queued when the wait (at most 200 ms) is over is
    deleted by the pool, and its thread stopped the usual way. Call with no job
    queued or running; the pool runs nothing afterwards. */
void endPoolThreadsTogether (juce::ThreadPool& pool);
} // namespace lumora::engine

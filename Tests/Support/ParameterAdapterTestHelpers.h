#pragma once

// Small helpers shared by the parameter adapter tests of this module.

#include <juce_audio_processors/juce_audio_processors.h>

#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodes/DummyProcessor.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace lumora::test
{
using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;
using LumoraNodes::LumoraParameterAdapter;

template <typename... Parameters>
Layout makeLayout (std::unique_ptr<Parameters>... parameters)
{
    Layout layout;
    (layout.add (std::move (parameters)), ...);
    return layout;
}

/** A processor and an adapter over it, declared in the order owners use. */
struct AdapterHolder
{
    explicit AdapterHolder (Layout layout, bool initializeDefaultsNow = false)
        : adapter (std::make_unique<LumoraParameterAdapter> (processor, std::move (layout), nullptr, initializeDefaultsNow))
    {
    }

    LumoraNodes::DummyProcessor processor;
    std::unique_ptr<LumoraParameterAdapter> adapter;
};

/** An id of its own for each use: warnings are limited per id for the whole
    process, so a test that looks for one must not meet an earlier test's stamp. */
inline juce::String uniqueParameterId (const juce::String& base)
{
    static std::atomic<int> counter { 0 };
    return base + "_" + juce::String (++counter) + "_" + juce::Uuid().toDashedString().substring (0, 6);
}

/** Captures the adapter's log lines (category "LumoraParameterAdapter") while it lives. */
class AdapterLogCapture
{
public:
    AdapterLogCapture() : scope (&logger) {}

    juce::StringArray lines() const
    {
        juce::StringArray result;
        for (const auto& line : logger.getLines())
            if (line.contains ("[LumoraParameterAdapter]"))
                result.add (line);
        return result;
    }

    /** The messages of the lines of one severity ("TRACE", "WARN"), without the prefixes. */
    juce::StringArray messages (const juce::String& severity) const
    {
        const auto prefix = "[" + severity + "] [LumoraParameterAdapter] ";
        juce::StringArray result;
        for (const auto& line : lines())
            if (line.startsWith (prefix))
                result.add (line.substring (prefix.length()));
        return result;
    }

private:
    CapturingLogger logger;
    ScopedCurrentLogger scope;
};

/** Parameter tracing switched on (or left off) for the life of the object, with
    every other optional output off. */
class ScopedParameterTrace
{
public:
    explicit ScopedParameterTrace (bool on) : trace ("LUMORA_PARAMETER_TRACE", on ? "yes" : nullptr) {}

private:
    ScopedQuietLogSwitches quiet;
    ScopedEnv trace;
};

/** A juce::Thread that is asked to exit before it runs its body, so every
    interruptible wait for the message-thread lock inside the body gives up. */
class ExitRequestedThread : public juce::Thread
{
public:
    explicit ExitRequestedThread (std::function<void()> bodyToRun)
        : juce::Thread ("exit-requested"), body (std::move (bodyToRun))
    {
    }

    ~ExitRequestedThread() override { stopThread (5000); }

    void run() override
    {
        signalThreadShouldExit();
        body();
        finished = true;
    }

    /** Starts the thread and runs the message loop until the body has finished. */
    bool runToEnd (int timeoutMs = 10000)
    {
        startThread();
        return pumpMessagesUntil ([this] { return finished.load(); }, timeoutMs);
    }

private:
    std::function<void()> body;
    std::atomic<bool> finished { false };
};

/** Runs the body on a plain worker thread while the message loop runs here. */
inline bool runOnWorkerWhilePumping (const std::function<void()>& body, int timeoutMs = 10000)
{
    std::atomic<bool> finished { false };
    std::thread worker ([&] { body(); finished = true; });
    const bool done = pumpMessagesUntil ([&] { return finished.load(); }, timeoutMs);
    worker.join();
    return done;
}
} // namespace lumora::test

#pragma once

class LumoraNodeGraph;

/** The teardown of one graph, in the order its steps must run: refuse new work,
    stop the timers and rebuild requests, detach from the audio side, stop hosted
    plug-ins, wait for the audio callback to leave, release the players and the
    model, then destroy the components.

    Run once, by the graph's destructor, on the graph it was made for. Every step
    but the wait for the audio callback catches what it throws, so a failing step
    never keeps the later ones from running. */
class GraphTeardown
{
public:
    /** How long the destructor waits for the timers to stop on the message thread,
        and for the hosted plug-ins to stop; how many 1 ms checks the audio
        callback gets before the wait is logged as slow. */
    static constexpr int timerStopLimitMs = 1000;
    static constexpr int pluginStopLimitMs = 2000;
    static constexpr int quiesceChecks = 200;

    explicit GraphTeardown (LumoraNodeGraph& graphToTearDown) noexcept : graph (graphToTearDown) {}

    /** Runs every step in order. */
    void run() noexcept;

private:
    void refuseNewWork();
    void detachFromFeedingSession();
    void tellRenderListeners();
    void dropWeakReferencesAndUndoHistory();
    void stopTimers();
    void resetRebuildCoordinator();
    void detachFromAudioSide();
    void stopHostedPlugins();
    void closeRebuildEntry();
    void waitForAudioCallbackToLeave();
    void releasePlaybackState();
    void releasePlayers();
    void releaseGenerationManager();
    void endDestructiveReset();
    void clearModel();
    void destroyComponents();
    void releaseRebuildUpdater();

    LumoraNodeGraph& graph;
};

#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "lumora_core/Models/HazardPointerManager.h"
#include "lumora_core/Models/INodePlayerSwapHost.h"
#include "lumora_engine/graph/Node.h"
#include "lumora_engine/graph/NodePlayer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

/** Plays one root processing node through a lumora::graph::SimpleNodePlayer and
    lets other threads replace that root while one audio or render thread keeps
    calling process().

    The processing thread finds the player only through currentPlayer and
    protects it with a hazard slot for the span of one block, so it never waits
    for a lock and never touches a freed player. A replaced player is retired to
    the hazard manager (or kept among the retained players when its ring is
    full) and freed only once no slot holds it.

    Configuration ranges: block sizes 32..8192; sample rates 22050..192000 Hz for
    a preview player, 8000..384000 Hz for a player made for an offline render
    (RateRange::offlineRender), so that a render at a source's own rate runs at
    that rate. setNode and prepareToPlay sanitise into the range; the
    thread-safe forms refuse values outside it.

    setNode, the buffer form of process and the destructor are virtual so that
    tests can stand in for the player. */
class SafeNodePlayer
{
public:
    enum class RateRange
    {
        preview,      // 22050..192000 Hz
        offlineRender // 8000..384000 Hz
    };

    static constexpr int minBlockSize = 32;
    static constexpr int maxBlockSize = 8192;
    /** Interval of the callback timer that frees retired players. */
    static constexpr int GRACE_PERIOD_MS = 5000;
    /** A suspension nobody ends is lifted by the callback timer after this long. */
    static constexpr std::uint32_t maxSuspendMs = 30000;

    explicit SafeNodePlayer (RateRange range = RateRange::preview);
    virtual ~SafeNodePlayer();

    /** The inclusive sample-rate limits of a range. */
    static double getMinSampleRate (RateRange range) noexcept { return range == RateRange::offlineRender ? 8000.0 : 22050.0; }
    static double getMaxSampleRate (RateRange range) noexcept { return range == RateRange::offlineRender ? 384000.0 : 192000.0; }
    /** Finite rate and block size within the range's limits. */
    static bool isConfigurationAccepted (double sampleRate, int blockSize, RateRange range) noexcept;
    /** Non-finite or too low rates become the minimum, too high ones the maximum. */
    static double sanitiseSampleRate (double sampleRate, RateRange range) noexcept;
    /** Below 1 becomes 512, 1..31 becomes 32, above 8192 becomes 8192. */
    static int sanitiseBlockSize (int blockSize) noexcept;

    RateRange getRateRange() const noexcept { return rateRange; }

    /** Replaces the root node (null clears it) for that rate and block size
        (sanitised). Builds the new player before publishing it. Message thread or
        a thread allowed to build graphs; never on two threads at once. */
    virtual void setNode (std::unique_ptr<lumora::graph::Node> node, double sampleRate, int blockSize);

    /** setNode for a node whose graph points into storage that the node does not
        own (the nodes, reader counter and flags of the generation that built
        it): storageOwner travels with the player made for the node, through its
        retirement, and is released only after that player has been freed, which
        happens once no processing call is inside it. Dropping the caller's own
        reference right after this call is therefore safe. */
    void setNode (std::unique_ptr<lumora::graph::Node> node, double sampleRate, int blockSize,
                  std::shared_ptr<const void> storageOwner);

    /** setNode from any thread, carried to the message thread when needed and
        waited for up to timeoutMs (in 100 ms steps, at least one). False for an
        out-of-range configuration (the node is discarded) or a time-out. */
    bool setNodeThreadSafe (std::unique_ptr<lumora::graph::Node> node, double sampleRate, int blockSize, int timeoutMs);

    /** Records a new rate and block size from any thread, like setNodeThreadSafe.
        A timed-out prepare whose task never began records the values itself. */
    bool prepareToPlayThreadSafe (double sampleRate, int blockSize, int timeoutMs);

    /** Records the sanitised rate and block size on the calling thread. */
    void prepareToPlay (double sampleRate, int blockSize);

    /** Renders one block into the context's buffers, which the caller clears:
        the player adds its output. Never blocks, locks or allocates; a block that
        cannot be rendered comes back silent. One caller at a time: a concurrent
        call outputs silence. */
    void process (const lumora::graph::Node::ProcessContext& context) noexcept;

    /** The block form of the graph's audio callback: clears the buffer and
        renders into it through process(context). The MIDI buffer is left as it
        is: the node graph's output is audio only. */
    virtual void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);

    /** A player is published and a node set. */
    bool isValid() const noexcept;

    void suspend() noexcept;
    void resume() noexcept;
    bool isSuspended() const noexcept { return suspended.load (std::memory_order_acquire); }

    /** Marks the player as leaving service and, outside a headless run, starts
        the callback timer so that it keeps freeing retired players meanwhile. */
    void prepareForRetirement();
    void setSwapPending (bool pending) noexcept { swapPending.store (pending, std::memory_order_release); }
    bool isSwapPending() const noexcept { return swapPending.load (std::memory_order_acquire); }

    bool isHeadless() const noexcept { return headlessMode; }
    bool isCallbackTimerRunning() const;

    double getSampleRate() const noexcept { return sampleRate; }
    int getBlockSize() const noexcept { return blockSize; }
    double getPreparedSampleRate() const noexcept { return preparedSampleRate.load (std::memory_order_acquire); }
    std::uint64_t getInstanceId() const noexcept { return instanceId; }
    std::uint64_t getProcessCount() const noexcept { return processCount.load (std::memory_order_relaxed); }
    std::uint64_t getTotalProcessingTimeNs() const noexcept { return totalProcessingTimeNs.load (std::memory_order_relaxed); }
    std::uint64_t getMaxProcessingTimeNs() const noexcept { return maxProcessingTimeNs.load (std::memory_order_relaxed); }
    std::uint64_t getReentrantSkipCount() const noexcept { return reentrantSkipCount.load (std::memory_order_relaxed); }
    std::uint64_t getNoPlayerCount() const noexcept { return noPlayerCount.load (std::memory_order_relaxed); }
    std::uint64_t getFailedAcquisitionCount() const noexcept { return failedAcquisitions.load (std::memory_order_seq_cst); }
    int getNumRetainedPlayers() const;

    /** The hazard manager of the players (for diagnostics and tests). */
    lumora::HazardPointerManager<lumora::graph::SimpleNodePlayer>& getHazardManager() noexcept { return hazardManager; }

    /** One tick of the callback timer: lifts a stale suspension, frees retired
        players and at most one retained player beyond the 5 newest. */
    void runCallbackTimerTick();

private:
    class CallbackTimer;

    struct ThreadSafeOpState
    {
        juce::WaitableEvent done;
        std::atomic<bool> cancelled { false };
        std::atomic<bool> success { false };
        std::unique_ptr<lumora::graph::Node> node;
        std::mutex nodeLock; // guards node between the task and a waiter that takes it back
        juce::String errorMessage;
    };

    static bool canConfigureDirectly();
    static bool waitInSteps (juce::WaitableEvent& event, int timeoutMs);
    void retirePlayer (std::unique_ptr<lumora::graph::SimpleNodePlayer> player);
    void startCallbackTimer (bool restart);
    void recordConfiguration (double rate, int block);

    JUCE_DECLARE_WEAK_REFERENCEABLE (SafeNodePlayer)

    const RateRange rateRange;
    const bool headlessMode;
    std::atomic<lumora::graph::SimpleNodePlayer*> currentPlayer { nullptr };
    std::unique_ptr<lumora::graph::SimpleNodePlayer> ownedPlayer;
    lumora::HazardPointerManager<lumora::graph::SimpleNodePlayer> hazardManager;
    std::vector<std::unique_ptr<lumora::graph::SimpleNodePlayer>> retainedPlayers;
    mutable std::recursive_mutex retainedPlayersMutex;
    std::atomic<bool> hasNode { false };
    double sampleRate = 48000.0;
    int blockSize = 512;
    std::atomic<double> preparedSampleRate { 0.0 };
    std::atomic<bool> isProcessing { false };
    std::atomic<bool> suspended { false };
    std::atomic<std::uint32_t> suspendTimeMs { 0 };
    std::atomic<std::uint64_t> processCount { 0 };
    std::atomic<std::uint64_t> totalProcessingTimeNs { 0 };
    std::atomic<std::uint64_t> maxProcessingTimeNs { 0 };
    std::atomic<std::uint64_t> reentrantSkipCount { 0 };
    std::atomic<std::uint64_t> noPlayerCount { 0 };
    std::atomic<std::uint64_t> failedAcquisitions { 0 };
    const std::uint64_t instanceId;
    std::atomic<bool> swapPending { false };
    std::unique_ptr<CallbackTimer> callbackTimer;

    // The buffer form of process: its MIDI array (reserved up front) and timeline position.
    lumora::graph::MidiMessageArray bufferFormMidi;
    std::atomic<std::int64_t> bufferFormPosition { 0 };

    JUCE_DECLARE_NON_COPYABLE (SafeNodePlayer)
};

/** Holds the graph's node player and hands it to the audio callback.

    The audio callback reaches the player only through the published pointer,
    between raising and lowering the in-flight count. A player that is replaced
    or shut down is released only once no callback can still be using it: it
    stays among the retired references until the in-flight count has been seen
    at 0 and the host no longer reports a block in progress. */
class NodePlayerSwapManager
{
public:
    /** How long shutdownPlayer waits for a running block before it gives up. */
    static constexpr int shutdownWaitMs = 1000;

    explicit NodePlayerSwapManager (lumora::INodePlayerSwapHost& host);

    /** Shuts the player down when it still holds one, and waits (without limit)
        for a block still using a player before releasing it. */
    ~NodePlayerSwapManager();

    /** Installs and publishes a player and sets the player-enabled flag. The
        previous player is released when no block can be using it, else kept
        among the retired references. */
    void setPlayer (std::shared_ptr<SafeNodePlayer> newPlayer);

    /** Clears the published player and the player-enabled flag, disables the
        host's processing and waits up to shutdownWaitMs while the host reports a
        block in progress. Releases every player reference when no block can use
        one any more and returns true; otherwise keeps them and returns false
        (call releasePlayersIfIdle later). */
    bool shutdownPlayer();

    /** Releases the held players when no block can be using them; true when none is held. */
    bool releasePlayersIfIdle();

    /** Audio thread: renders the block with the published player while the
        player-enabled flag is set. False when nothing was rendered. */
    bool processWithPublishedPlayer (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);

    /** Creates a player (with the host's rate range) and publishes it when none
        is current; returns the current player. */
    std::shared_ptr<SafeNodePlayer> ensurePlayer (SafeNodePlayer::RateRange range = SafeNodePlayer::RateRange::preview);

    /** The current player (shared), under the player lock. */
    std::shared_ptr<SafeNodePlayer> getCurrentPlayer() const;

    /** Replaces the current player with a new one that already plays its node:
        the old one is prepared for retirement first, then setPlayer publishes
        the new one. */
    void installReplacementPlayer (std::shared_ptr<SafeNodePlayer> newPlayer);

    /** The graph-ready flag: a current player is installed and may be used. */
    void setPlayerEnabled (bool enabled) noexcept { playerEnabled.store (enabled, std::memory_order_seq_cst); }
    bool isPlayerEnabled() const noexcept { return playerEnabled.load (std::memory_order_acquire); }
    void setGraphReady (bool ready) noexcept { setPlayerEnabled (ready); }
    bool isGraphReady() const noexcept { return isPlayerEnabled(); }

    /** Guards the player refresh from a generation against re-entry: true when
        this call started the refresh; endUpdate ends it. */
    bool tryBeginUpdate() noexcept
    {
        bool expected = false;
        return updateInProgress.compare_exchange_strong (expected, true, std::memory_order_seq_cst);
    }
    void endUpdate() noexcept
    {
        updateInProgress.store (false, std::memory_order_seq_cst);
        std::atomic_thread_fence (std::memory_order_seq_cst);
    }
    bool isUpdateInProgress() const noexcept { return updateInProgress.load (std::memory_order_acquire); }

    /** Millisecond-counter time before which the graph is in its transport debounce. */
    void setTransportDebounceUntilMs (std::int64_t deadlineMs) noexcept { transportDebounceUntilMs.store (deadlineMs, std::memory_order_release); }
    std::int64_t getTransportDebounceUntilMs() const noexcept { return transportDebounceUntilMs.load (std::memory_order_acquire); }

    std::int32_t getInFlightCount() const noexcept { return inFlight.load (std::memory_order_seq_cst); }
    bool hasPublishedPlayer() const noexcept { return publishedPlayer.load (std::memory_order_acquire) != nullptr; }

    /** True while the current player or a retired one is held. */
    bool holdsAnyPlayer() const;

    /** The player lock, for try-locking during teardown. */
    std::mutex& getPlayerLock() noexcept { return playerLock; }

    /** The current player; the caller holds the player lock (or accepts the race). */
    SafeNodePlayer* getCurrentPlayerUnlocked() const noexcept { return player.get(); }

    /** Takes the current player reference out; the caller holds the player lock
        (or could not take it and accepts the race). */
    std::shared_ptr<SafeNodePlayer> takeCurrentPlayerUnlocked() noexcept { return std::move (player); }

    /** Takes the retired player references out (under the player lock). */
    std::vector<std::shared_ptr<SafeNodePlayer>> takeRetiredPlayers();

private:
    bool isIdle() const noexcept;

    lumora::INodePlayerSwapHost& host;

    mutable std::mutex playerLock;
    std::shared_ptr<SafeNodePlayer> player;                      // guarded by playerLock
    std::vector<std::shared_ptr<SafeNodePlayer>> retiredPlayers; // guarded by playerLock
    std::atomic<SafeNodePlayer*> publishedPlayer { nullptr };
    std::atomic<bool> playerEnabled { false };
    std::atomic<std::int32_t> inFlight { 0 };
    std::atomic<bool> updateInProgress { false };
    std::atomic<std::int64_t> transportDebounceUntilMs { 0 };

    JUCE_DECLARE_NON_COPYABLE (NodePlayerSwapManager)
};

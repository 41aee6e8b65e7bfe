#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "lumora_core/Models/INodePlayerSwapHost.h"
#include "lumora_engine/graph/Node.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

/** Plays one processing node for the audio callback. The render pipeline's
    player implements it; the graph only installs nodes, asks it for blocks and
    releases it. */
class SafeNodePlayer
{
public:
    virtual ~SafeNodePlayer() = default;

    /** Installs a node (or none) for that sample rate and block size. */
    virtual void setNode (std::unique_ptr<lumora::graph::Node> node, double sampleRate, int blockSize) = 0;

    /** Renders one block (audio thread). */
    virtual void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) = 0;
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

    void setPlayerEnabled (bool enabled) noexcept { playerEnabled.store (enabled, std::memory_order_seq_cst); }
    bool isPlayerEnabled() const noexcept { return playerEnabled.load (std::memory_order_acquire); }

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

    JUCE_DECLARE_NON_COPYABLE (NodePlayerSwapManager)
};

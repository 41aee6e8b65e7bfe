#include "lumora_core/Models/NodePlayerSwapManager.h"

#include <chrono>
#include <thread>

NodePlayerSwapManager::NodePlayerSwapManager (lumora::INodePlayerSwapHost& hostToUse)
    : host (hostToUse)
{
}

NodePlayerSwapManager::~NodePlayerSwapManager()
{
    if (holdsAnyPlayer() || hasPublishedPlayer())
        shutdownPlayer();

    // A block may still be inside a player: never free it under the callback.
    while (inFlight.load (std::memory_order_seq_cst) != 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    std::shared_ptr<SafeNodePlayer> current;
    std::vector<std::shared_ptr<SafeNodePlayer>> retired;
    {
        const std::lock_guard<std::mutex> guard (playerLock);
        current = std::move (player);
        retired.swap (retiredPlayers);
    }
}

bool NodePlayerSwapManager::isIdle() const noexcept
{
    return inFlight.load (std::memory_order_seq_cst) == 0 && ! host.isActivelyProcessingForPlayerShutdown();
}

void NodePlayerSwapManager::setPlayer (std::shared_ptr<SafeNodePlayer> newPlayer)
{
    std::vector<std::shared_ptr<SafeNodePlayer>> released;
    {
        const std::lock_guard<std::mutex> guard (playerLock);

        if (player != nullptr)
            retiredPlayers.push_back (std::move (player));

        player = std::move (newPlayer);
        publishedPlayer.store (player.get(), std::memory_order_seq_cst);
        playerEnabled.store (player != nullptr, std::memory_order_seq_cst);

        // A block that raised the in-flight count after the store above sees the
        // new player, so with a count of 0 nobody can hold a retired one.
        if (inFlight.load (std::memory_order_seq_cst) == 0)
            released.swap (retiredPlayers);
    }
}

bool NodePlayerSwapManager::shutdownPlayer()
{
    publishedPlayer.store (nullptr, std::memory_order_seq_cst);
    playerEnabled.store (false, std::memory_order_seq_cst);
    host.disableProcessingForPlayerShutdown();
    std::atomic_thread_fence (std::memory_order_seq_cst);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (shutdownWaitMs);

    while (host.isActivelyProcessingForPlayerShutdown() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    return releasePlayersIfIdle();
}

bool NodePlayerSwapManager::releasePlayersIfIdle()
{
    std::shared_ptr<SafeNodePlayer> current;
    std::vector<std::shared_ptr<SafeNodePlayer>> retired;
    {
        const std::lock_guard<std::mutex> guard (playerLock);

        if (player != nullptr && publishedPlayer.load (std::memory_order_seq_cst) == player.get())
            return false; // still published: not shut down

        if (! isIdle())
            return player == nullptr && retiredPlayers.empty();

        current = std::move (player);
        retired.swap (retiredPlayers);
    }

    return true;
}

bool NodePlayerSwapManager::processWithPublishedPlayer (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    inFlight.fetch_add (1, std::memory_order_seq_cst);

    auto* current = publishedPlayer.load (std::memory_order_seq_cst);
    const bool render = current != nullptr && playerEnabled.load (std::memory_order_seq_cst);

    if (render)
        current->process (buffer, midi);

    inFlight.fetch_sub (1, std::memory_order_seq_cst);
    return render;
}

bool NodePlayerSwapManager::holdsAnyPlayer() const
{
    const std::lock_guard<std::mutex> guard (playerLock);
    return player != nullptr || ! retiredPlayers.empty();
}

std::vector<std::shared_ptr<SafeNodePlayer>> NodePlayerSwapManager::takeRetiredPlayers()
{
    const std::lock_guard<std::mutex> guard (playerLock);
    std::vector<std::shared_ptr<SafeNodePlayer>> taken;
    taken.swap (retiredPlayers);
    return taken;
}

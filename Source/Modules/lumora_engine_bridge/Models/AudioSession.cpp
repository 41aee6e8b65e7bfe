#include "lumora_engine_bridge/Models/AudioSession.h"

#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_engine/devices/DeviceManager.h"
#include "lumora_engine/edit/ProjectItemID.h"
#include "lumora_engine/playback/TransportControl.h"

AudioSession::AudioSession (lumora::engine::Engine& e, TracktionDeviceAdapter& adapter,
                            bool offlineRenderingMode, bool deferEditCreation)
    : engine (e), deviceAdapter (adapter)
{
    if (offlineRenderingMode)
        offlineRendering.store (true, std::memory_order_release);

    if (! deferEditCreation)
        ensureEditExists (false);
}

AudioSession::~AudioSession()
{
    teardownForShutdown (false);
}

bool AudioSession::ensureEditExists (bool)
{
    if (edit != nullptr)
        return true;

    auto create = [this]
    {
        if (edit != nullptr)
            return;

        // The session's own random source: several render workers create
        // sessions at once, and the shared system generator is not thread-safe.
        juce::Random random;
        lumora::engine::Edit::Options options { engine };
        options.editState = lumora::engine::createEmptyEdit (engine);
        options.editProjectItemID = lumora::engine::ProjectItemID (0, random.nextInt (0x3ffffff));
        options.numUndoLevelsToStore = 0;
        edit = lumora::engine::Edit::createEdit (std::move (options));
    };

    const auto headless = lumora::threading::HeadlessMessageThread::getActive();

    if (headless.isWorkerRunning() && ! headless.isCallerWorker())
        MessageThreadInvoker::invokeBlocking (create, 20000, "AudioSession::ensureEditExists");
    else if (headless.isCallerWorker() || lumora::environment::isHeadlessProcess()
             || lumora::message_loop::isCurrentThreadAllowed() || lumora::message_loop::detail::t_exclusiveAccessThread)
        create(); // the calling thread stands for the message thread
    else
        MessageThreadInvoker::invokeBlocking (create, 20000, "AudioSession::ensureEditExists");

    return edit != nullptr;
}

void AudioSession::teardownForShutdown (bool)
{
    if (tornDown.exchange (true))
        return;

    if (edit != nullptr)
        edit->getTransport().stop (false, false, false);

    connectedGraph.store (nullptr, std::memory_order_release);
    edit.reset();
}

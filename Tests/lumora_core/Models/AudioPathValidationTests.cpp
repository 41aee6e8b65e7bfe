/*
 * Builds a small node graph and checks when its missing-path alert is raised, how often, and on
 * which thread. Graph tests take a graph from makeGraph, change its connections, run the check and
 * read what the recorder received. Once raised, the alert stays quiet until it is armed again, so
 * the order of connecting, checking and disconnecting decides the expected counts. Delivery can
 * depend on the message loop, so messages are pumped before counting alerts that may still be on
 * their way.
 */
#include <gtest/gtest.h>

#include "Support/RecordingAlertSink.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include "Support/DisplayConnectionHold.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/AudioPathValidation.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <mutex>
#include <thread>
#include <vector>

using lumora::test::pumpMessagesFor;
using lumora::test::pumpMessagesUntil;

namespace
{
const juce::String expectedMessage ("No valid audio path from Input to Output.\n\n"
                                    "Please connect at least one node chain to the Output node.");

using RecordingAlerts = lumora::test::RecordingAlertSink;

class AudioPathValidationTest : public ::testing::Test
{
protected:
    /** Input 1, Output 2 and Gain 3, with the graph's alerts going to the recorder. */
    std::unique_ptr<LumoraNodeGraph> makeGraph()
    {
        auto graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);

        // The tests use ids 1 and 2 as literals, so the two end nodes are added here only when the
        // new graph comes up empty.
        if (graph->getAllNodeIds().isEmpty())
        {
            EXPECT_EQ (graph->addNode ("Input", "Input"), 1u);
            EXPECT_EQ (graph->addNode ("Output", "Output"), 2u);
        }

        EXPECT_EQ (graph->addNodeWithId ("Gain", "Gain", {}, 3), 3u);
        // The sink has to be replaced before the first check, because the default one opens a real
        // warning box.
        graph->setMissingPathAlertSink (recorder.sink());
        return graph;
    }

    lumora::test::DisplayConnectionHold display;
    RecordingAlerts recorder;
};
} // namespace

TEST_F (AudioPathValidationTest, OnlyIncomingConnectionsCount)
{
    auto graph = makeGraph();

    EXPECT_FALSE (graph->validateConnectionsExist (2)) << "nothing connected";
    EXPECT_FALSE (graph->validateConnectionsExist (77)) << "unknown id";

    ASSERT_TRUE (graph->connectNodes (1, 0, 3, 0));
    EXPECT_FALSE (graph->validateConnectionsExist (1)) << "a node that only feeds others";
    EXPECT_TRUE (graph->validateConnectionsExist (3));
    EXPECT_FALSE (graph->validateConnectionsExist (2));

    // The path back to the Input node is not followed.
    ASSERT_TRUE (graph->disconnectNodes (1, 0, 3, 0));
    // Gain has no input of its own here, yet Output passes: one direct incoming connection is
    // enough.
    ASSERT_TRUE (graph->connectNodes (3, 0, 2, 0));
    EXPECT_TRUE (graph->validateConnectionsExist (2));

    ASSERT_TRUE (graph->removeNode (3));
    ASSERT_TRUE (graph->removeNode (1));
    ASSERT_TRUE (graph->removeNode (2));
    EXPECT_FALSE (graph->validateConnectionsExist (2)) << "empty graph";
}

TEST_F (AudioPathValidationTest, OutputWithoutIncomingConnectionRaisesOneAlert)
{
    auto graph = makeGraph();
    ASSERT_TRUE (graph->connectNodes (1, 0, 3, 0));

    // Two checks in a row with nothing changed in between may raise one alert. The pumping
    // afterwards gives a wrongly queued second one time to arrive before the count is read.
    graph->checkAudioPathBeforeNodePlayerRefresh();
    graph->checkAudioPathBeforeNodePlayerRefresh();
    pumpMessagesFor (50);

    ASSERT_EQ (recorder.count(), 1u);
    EXPECT_EQ (recorder.alerts[0].title, "No Audio Path");
    EXPECT_EQ (recorder.alerts[0].message, expectedMessage);
    EXPECT_TRUE (recorder.alerts[0].onMessageThread);
    EXPECT_TRUE (graph->isMissingPathAlertShown());
}

TEST_F (AudioPathValidationTest, ConnectingAndDisconnectingTheOutputRearmsTheAlert)
{
    auto graph = makeGraph();

    // The count is read without pumping, so a check made on this thread must reach the sink before
    // it returns.
    graph->checkAudioPathBeforeNodePlayerRefresh();
    ASSERT_EQ (recorder.count(), 1u);

    ASSERT_TRUE (graph->connectNodes (3, 0, 2, 0));
    // This check sees a connected Output and must leave the alert armed. Without that, the
    // disconnect below could not bring the count from 1 to 2.
    graph->checkAudioPathBeforeNodePlayerRefresh();
    EXPECT_FALSE (graph->isMissingPathAlertShown());
    EXPECT_EQ (recorder.count(), 1u) << "a connected Output raises nothing";

    ASSERT_TRUE (graph->disconnectNodes (3, 0, 2, 0));
    graph->checkAudioPathBeforeNodePlayerRefresh();
    graph->checkAudioPathBeforeNodePlayerRefresh();
    pumpMessagesFor (20);
    EXPECT_EQ (recorder.count(), 2u);
}

TEST_F (AudioPathValidationTest, GraphWithoutOutputRaisesNothing)
{
    auto graph = makeGraph();
    ASSERT_TRUE (graph->removeNode (2));
    // An id of 0 means that no Output node was found, which is a different case from an Output
    // with nothing connected.
    ASSERT_EQ (graph->findOutputNodeId(), 0u);

    graph->checkAudioPathBeforeNodePlayerRefresh();
    pumpMessagesFor (20);
    EXPECT_EQ (recorder.count(), 0u);
    EXPECT_FALSE (graph->isMissingPathAlertShown());
}

TEST_F (AudioPathValidationTest, RacingRefreshesOnOtherThreadsRaiseOneAlertOnTheMessageThread)
{
    auto graph = makeGraph();

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back ([&graph] { graph->showMissingPathAlertOnce (lumora::audio_path::nodePlayerRefreshContext); });

    // The threads are joined before any message is pumped. Raising an alert must therefore not
    // wait for the message thread, or the joins would never return.
    for (auto& t : threads)
        t.join();

    EXPECT_TRUE (pumpMessagesUntil ([this] { return recorder.count() > 0; }, 5000));
    pumpMessagesFor (50);
    ASSERT_EQ (recorder.count(), 1u);
    EXPECT_TRUE (recorder.alerts[0].onMessageThread) << "handed to the message thread";
    EXPECT_EQ (recorder.alerts[0].title, "No Audio Path");
}

TEST_F (AudioPathValidationTest, DefaultSinkOpensAWarningBox)
{
    if (! lumora::environment::detail::hasDisplaySession())
        GTEST_SKIP() << "needs a display (runs under xvfb-run)";

    auto graph = makeGraph();
    // An empty sink selects the default behaviour again, which is why the recorder must still be
    // at 0 at the end.
    graph->setMissingPathAlertSink ({});

    const auto findAlert = []() -> juce::AlertWindow*
    {
        auto& modal = *juce::ModalComponentManager::getInstance();
        for (int i = 0; i < modal.getNumModalComponents(); ++i)
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (modal.getModalComponent (i)))
                return alert;
        return nullptr;
    };

    graph->checkAudioPathBeforeNodePlayerRefresh();

    ASSERT_TRUE (pumpMessagesUntil ([&] { return findAlert() != nullptr; }, 5000));
    auto* alert = findAlert();
    EXPECT_EQ (alert->getName(), "No Audio Path");
    EXPECT_EQ (alert->getNumButtons(), 1) << "the toolkit's default button";
    EXPECT_EQ (recorder.count(), 0u);

    // The box is closed and the wait below lets it disappear, so no modal window is left for later
    // tests. The pointer is not used after this, as the window may be deleted.
    alert->exitModalState (0);
    EXPECT_TRUE (pumpMessagesUntil ([&] { return findAlert() == nullptr; }, 5000));
}

TEST_F (AudioPathValidationTest, EachAlertRaisesOncePerArmingThroughItsOwnSink)
{
    // Two alerts with separate sinks show that the raised flag belongs to each object: rearming
    // the first takes its count from 1 to 2 while the second stays at 1.
    RecordingAlerts other;
    lumora::audio_path::MissingPathAlert first, second;
    first.setSink (recorder.sink());
    second.setSink (other.sink());

    first.raiseOnce();
    first.raiseOnce();
    EXPECT_TRUE (first.isShown());
    EXPECT_FALSE (second.isShown()) << "the raised state is the alert's own";

    second.raiseOnce();
    ASSERT_TRUE (pumpMessagesUntil ([&] { return recorder.count() == 1 && other.count() == 1; }, 2000));

    first.rearm();
    EXPECT_FALSE (first.isShown());
    EXPECT_TRUE (second.isShown());
    first.raiseOnce();
    ASSERT_TRUE (pumpMessagesUntil ([&] { return recorder.count() == 2; }, 2000));
    EXPECT_EQ (other.count(), 1u);
    EXPECT_EQ (recorder.alerts[1].title, "No Audio Path");
}

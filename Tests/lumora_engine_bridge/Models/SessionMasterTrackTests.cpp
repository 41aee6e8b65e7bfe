/*
 * Binds node graphs to a session's master track and checks the plug-in list, the fader, the trace
 * lines and the samples recorded from the device. Three name-only plug-ins are registered beside
 * the graph plug-in's types, so a test can build a master chain by type string before it calls
 * setupMasterBusProcessing. The playback tests go through the session's load and start calls, step
 * the virtual device and compare the recording or the transport position with what the file should
 * give. The plug-in hands back the very graph pointer it was given, so tests that own a graph
 * unbind it before that graph is destroyed.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/LumoraGainNode.h"
#include "lumora_core/Models/NodePlayerSwapManager.h"
#include "lumora_engine/edit/Clip.h"
#include "lumora_engine/plugins/PluginManager.h"
#include "lumora_engine/plugins/VolumeAndPanPlugin.h"
#include "lumora_engine_bridge/Models/LumoraTracktionPlugin.h"
#include "lumora_engine_bridge/Models/VirtualSessionSupport.h"

// The graph plug-in on the preview Edit's master track, and a file played
// through it on the virtual device.
namespace
{
using namespace lumora::test;
namespace te = lumora::engine;

/** A master plug-in of the engine that only carries a name. */
template <const char* typeName, const char* displayName>
class NamedPlugin final : public te::Plugin
{
public:
    // The same string registers the class and is returned by getPluginType, so the type used to
    // create a plug-in matches the one it reports.
    static constexpr const char* xmlTypeName = typeName;
    explicit NamedPlugin (const te::PluginCreationInfo& info) : Plugin (info) {}
    juce::String getName() const override { return displayName; }
    juce::String getPluginType() override { return xmlTypeName; }
};

// Named arrays are needed because a string literal cannot be a template argument. The lower-case
// "my limiter" would be missed by a case-sensitive search of the display name for "Limiter".
constexpr char lowerLimiterType[] = "testLowerLimiter", lowerLimiterName[] = "my limiter";
constexpr char limiterType[] = "testLimiter", limiterName[] = "Limiter";
constexpr char plainType[] = "testPlain", plainName[] = "Plain";

struct SessionMasterTrack : public ::testing::Test
{
    // Runs after the members are built, so the engine exists; the types have to be registered
    // before addToMaster asks for one by name.
    SessionMasterTrack()
    {
        auto& manager = s.engine->getPluginManager();
        LumoraTracktionPlugin::registerBuiltInTypes (manager);
        manager.createBuiltInType<NamedPlugin<lowerLimiterType, lowerLimiterName>>();
        manager.createBuiltInType<NamedPlugin<limiterType, limiterName>>();
        manager.createBuiltInType<NamedPlugin<plainType, plainName>>();
    }

    // Looked up through the session on each call, so after renewSession it gives the new Edit's
    // list. A reference kept from before would belong to the old Edit.
    te::PluginList& masterList() const { return session->getEdit()->getMasterTrack()->pluginList; }

    // Appends at the end, which index -1 stands for. A failed assertion leaves only this helper,
    // not the calling test, so the test goes on with a shorter chain.
    void addToMaster (const char* type) const
    {
        auto plugin = session->getEdit()->getPluginCache().createNewPlugin (type, {});
        ASSERT_NE (plugin, nullptr);
        masterList().insertPlugin (plugin->state, -1);
    }

    // Gives the first match in chain order, or -1 when the graph plug-in is not on the master
    // track.
    int indexOfGraphPlugin() const
    {
        for (int i = 0; i < masterList().size(); ++i)
            if (dynamic_cast<LumoraTracktionPlugin*> (masterList().getPlugins().getObjectPointer (i)) != nullptr)
                return i;

        return -1;
    }

    /** A new session on the fixture's engine, with its Edit. */
    void renewSession()
    {
        // The new session is built before the assignment destroys the old one, so for a moment
        // both use the same engine and adapter.
        s.session = std::make_unique<AudioSession> (*s.engine, *s.adapter, false, true);
        s.session->ensureEditExists (true);
    }

    std::unique_ptr<LumoraNodeGraph> makeGraph() const
    {
        return std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);
    }

    // Declared first, so JUCE is set up before the session and shut down after it.
    juce::ScopedJuceInitialiser_GUI juce;
    VirtualSession s;
    // Refers to the owning pointer, not to the session object, so it stays right when renewSession
    // replaces the session. It must come after s.
    std::unique_ptr<AudioSession>& session = s.session;
};
} // namespace

TEST_F (SessionMasterTrack, TheGraphPluginGoesBeforeTheFirstLimiterElseAtTheEndAndIsPlacedOnce)
{
    struct Case { std::vector<const char*> chain; int index; };

    // Index 0 is the volume plug-in. With two limiters at 1 and 2 the graph goes in at 1 and
    // pushes both down; after a plain plug-in at 1 it lands at 2; with nothing else it lands at 1.
    for (const auto& c : { Case { { lowerLimiterType, limiterType }, 1 }, Case { { plainType }, 2 }, Case { {}, 1 } })
    {
        // Each case needs a fresh master track, as a graph plug-in left by the previous case would
        // be reused instead of inserted.
        renewSession();
        ASSERT_NE (dynamic_cast<te::VolumeAndPanPlugin*> (masterList().getPlugins().getObjectPointer (0)), nullptr);

        for (auto* type : c.chain)
            addToMaster (type);

        const int before = masterList().size();
        auto graph = makeGraph();
        ASSERT_TRUE (s.session->setupMasterBusProcessing (graph.get()));
        ASSERT_EQ (masterList().size(), before + 1);
        EXPECT_EQ (indexOfGraphPlugin(), c.index);

        auto* plugin = s.session->getMasterPlugin();
        ASSERT_NE (plugin, nullptr);
        EXPECT_EQ (plugin->getLumoraNodeGraph(), graph.get());
        EXPECT_TRUE (plugin->isEnabled());

        // Again, with another graph: nothing is inserted, the new graph is bound.
        auto other = makeGraph();
        ASSERT_TRUE (s.session->setupMasterBusProcessing (other.get()));
        EXPECT_EQ (masterList().size(), before + 1);
        EXPECT_EQ (s.session->getMasterPlugin(), plugin);
        EXPECT_EQ (plugin->getLumoraNodeGraph(), other.get());

        // Both graphs die at the end of this pass while the session lives on, so the plug-in must
        // let go of them first.
        plugin->setLumoraNodeGraph (nullptr);
    }
}

TEST_F (SessionMasterTrack, ProcessedPlaybackAndBypassLeaveWhatTheyMust)
{
    EXPECT_FALSE (s.session->setupMasterBusProcessing (nullptr));

    auto processed = makeGraph();
    processed->setPresetProcessedPlaybackMode (true);
    // A graph in this mode counts as success although nothing is inserted, unlike the null graph
    // above, which returns false.
    EXPECT_TRUE (s.session->setupMasterBusProcessing (processed.get()));
    EXPECT_EQ (indexOfGraphPlugin(), -1);
    EXPECT_EQ (s.session->getMasterPlugin(), nullptr);

    auto graph = makeGraph();
    ASSERT_TRUE (s.session->setupMasterBusProcessing (graph.get()));
    auto* plugin = s.session->getMasterPlugin();
    ASSERT_NE (plugin, nullptr);

    const int size = masterList().size();
    // With a plug-in already in place, the processed graph neither removes it nor replaces the
    // graph bound to it.
    EXPECT_TRUE (s.session->setupMasterBusProcessing (processed.get()));
    EXPECT_EQ (masterList().size(), size);
    EXPECT_EQ (s.session->getMasterPlugin(), plugin);
    EXPECT_EQ (plugin->getLumoraNodeGraph(), graph.get());

    // Bound again while bypassed: the plug-in is not switched on; without the
    // bypass it is.
    s.session->setBypass (true);
    ASSERT_FALSE (plugin->isEnabled());
    auto next = makeGraph();
    ASSERT_TRUE (s.session->setupMasterBusProcessing (next.get()));
    EXPECT_EQ (plugin->getLumoraNodeGraph(), next.get());
    EXPECT_FALSE (plugin->isEnabled());

    s.session->setBypass (false);
    // Switched off by hand with no bypass set, so the enabled state checked below can only come
    // from the setup call, even though the graph is the same one.
    plugin->setEnabled (false);
    ASSERT_TRUE (s.session->setupMasterBusProcessing (next.get()));
    EXPECT_TRUE (plugin->isEnabled());
    plugin->setLumoraNodeGraph (nullptr);
}

TEST_F (SessionMasterTrack, ANearlySilentMasterIsRaisedToTheTopOfTheFaderWithAnOutputDevice)
{
    auto* out = s.engine->getDeviceManager().getDefaultWaveOutDevice();
    ASSERT_NE (out, nullptr);
    ASSERT_TRUE (out->isEnabled());
    auto* volume = s.edit().getMasterVolumePlugin();
    ASSERT_NE (volume, nullptr);
    auto graph = makeGraph();

    // The two values bracket the limit: 0.005 is raised to 1.0, while 0.01 is already high enough
    // and stays as it was.
    for (const auto& [before, after] : { std::pair { 0.005f, 1.0f }, std::pair { 0.01f, 0.01f } })
    {
        volume->setSliderPos (before);
        ASSERT_TRUE (s.session->setupMasterBusProcessing (graph.get()));
        EXPECT_FLOAT_EQ (volume->getSliderPos(), after) << before;
    }

    s.session->getMasterPlugin()->setLumoraNodeGraph (nullptr);
}

TEST_F (SessionMasterTrack, TheTraceListsTheMasterChainInOrder)
{
    ScopedEnv trace ("LUMORA_AUDIO_PROCESSING_TRACE", "1");
    ScopedCapturingLogger log;
    addToMaster (plainType);
    // Index 1 is the plain plug-in, just behind the volume. Disabling it makes the trace show both
    // enabled states.
    masterList().getPlugins().getObjectPointer (1)->setEnabled (false);
    auto graph = makeGraph();
    ASSERT_TRUE (s.session->setupMasterBusProcessing (graph.get()));
    ASSERT_EQ (masterList().size(), 3);

    const auto volumeName = masterList().getPlugins().getObjectPointer (0)->getName();
    const juce::StringArray expected { "Master bus plugins (in order)",
                                       "Master bus plugin[0] " + volumeName + " enabled=true",
                                       "Master bus plugin[1] Plain enabled=false",
                                       "Master bus plugin[2] Lumora Node Graph enabled=true",
                                       "Master VolumeAndPanPlugin: volumeDb=0.00, pan=0.000" };
    juce::StringArray found;

    // Keeps only the session's master lines and cuts everything up to the tag, so other log output
    // cannot disturb the comparison. Array equality then checks order and count as well as text.
    for (auto& line : log.lines)
        if (line.contains ("[AudioSession]") && line.contains ("Master"))
            found.add (line.fromFirstOccurrenceOf ("[AudioSession] ", false, false));

    EXPECT_EQ (found, expected) << found.joinIntoString ("\n");
    s.session->getMasterPlugin()->setLumoraNodeGraph (nullptr);
}

// Input -> Gain (-6 dB) -> Output played from the master block on the device:
// past the start the output is the file at the gain, channel by channel; with
// the preview bypassed it is the file itself.
TEST_F (SessionMasterTrack, ALoadedFilePlaysThroughTheGraphOnTheMasterTrack)
{
    // The node player's maker, as the audio side installs it at start-up.
    LumoraTracktionPlugin::setNodePlayerMaker ([] { return std::make_unique<SafeNodePlayer>(); });
    // The maker is static and would outlast this test. The destructor clears it on every way out,
    // including the early return of a failed assertion.
    struct MakerReset { ~MakerReset() { LumoraTracktionPlugin::setNodePlayerMaker ({}); } } makerReset;

    ASSERT_EQ (s.graph->addNodeWithId ("Gain", "Gain", { 150.0, 20.0 }, 3), 3u);
    auto* gain = dynamic_cast<LumoraNodes::LumoraGainNode*> (s.graph->getNode (3));
    ASSERT_NE (gain, nullptr);
    gain->setGainDb (-6.0f);

    for (int ch = 0; ch < 2; ++ch)
    {
        // Node 1 feeds the gain and node 2 takes its result, one connection per channel on each
        // side.
        ASSERT_TRUE (s.graph->connectNodes (1, ch, 3, ch));
        ASSERT_TRUE (s.graph->connectNodes (3, ch, 2, ch));
    }

    // Bound before the load, after which the master plug-in is expected to be there without a
    // direct call to setupMasterBusProcessing.
    s.session->setLumoraNodeGraph (s.graph.get());
    ASSERT_TRUE (s.session->loadFileForPlayback (s.file));
    auto* plugin = s.session->getMasterPlugin();
    ASSERT_NE (plugin, nullptr);
    ASSERT_NE (s.transport().getCurrentPlaybackContext(), nullptr);

    struct Case { bool bypass; float scale; float tolerance; };

    // The scale for -6 dB is 10^(-6/20), about 0.5011872. The bypassed pass expects the file
    // unscaled and so allows a smaller error.
    for (const auto c : { Case { false, 0.5011872f, 1.0e-5f }, Case { true, 1.0f, 1.0e-6f } })
    {
        s.session->setBypass (c.bypass);
        ASSERT_EQ (s.session->isBypassed(), c.bypass);
        ASSERT_TRUE (s.session->startPlayback (true));
        ASSERT_TRUE (s.transport().isPlaying());

        // The recorder keeps counting across both passes, so each pass compares from its own
        // starting offset.
        const int startWritten = s.recorder->written;
        constexpr int blocks = 40;
        s.step (blocks);
        ASSERT_EQ (s.recorder->written - startWritten, blocks * sessionBlock);

        // The same 2400 samples are skipped in the recording and in the file, so a delay in the
        // output would show up as a difference. Both passes use this file offset, so the second
        // must start from the beginning again.
        const int skip = 2400;
        EXPECT_LT (s.maxDifference (s.recorder->recorded, startWritten + skip, skip, blocks * sessionBlock - skip, c.scale), c.tolerance)
            << "bypass " << c.bypass;
        // A floor on the level keeps silence from passing as a match.
        EXPECT_GT (s.recorder->recorded.getMagnitude (0, startWritten + skip, blocks * sessionBlock - skip), 0.2f);
        EXPECT_GT (s.recorder->recorded.getMagnitude (1, startWritten + skip, blocks * sessionBlock - skip), 0.1f);

        ASSERT_TRUE (s.session->stopPlayback());
    }
}

// Without a graph the load completes at once: a file loaded while the preview
// plays goes on playing from the old position.
TEST_F (SessionMasterTrack, LoadingWhilePlayingWithoutAGraphPlaysOnFromTheOldPosition)
{
    const auto other = writeTwoToneWav (s.temp.child ("other.wav"), 1.0);
    ASSERT_TRUE (s.session->loadFileForPlayback (s.file));
    ASSERT_TRUE (s.session->startPlayback (true));
    ASSERT_TRUE (s.transport().isPlaying());
    s.step (20);
    const double position = s.transport().getPosition();
    ASSERT_NEAR (position, 20.0 * sessionBlock / sessionRate, 1.0e-9);

    ASSERT_TRUE (s.session->loadFileForPlayback (other));
    EXPECT_EQ (s.session->getTransportState(), TransportState::Playing);
    EXPECT_TRUE (s.transport().isPlaying());
    EXPECT_NEAR (s.transport().getPosition(), position, 1.0e-9);
    EXPECT_EQ (s.session->getCurrentFile(), other);

    // Past the end of the next file it starts again from the beginning.
    s.transport().setPosition (1.5);
    // The transport stands at 1.5 s and the file lasts 1.0 s, so the old position cannot be kept;
    // playback continues from 0.
    ASSERT_TRUE (s.session->loadFileForPlayback (other));
    EXPECT_TRUE (s.transport().isPlaying());
    EXPECT_NEAR (s.transport().getPosition(), 0.0, 1.0e-9);
    ASSERT_TRUE (s.session->stopPlayback());
}

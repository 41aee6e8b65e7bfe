/*
 * Checks the edit model on a headless engine: plugin registration and creation, tracks and clips,
 * the master volume, the transport, and the timing data used for playback. EditFixture gives a
 * test its own folder and engine, and the edits are locals of the test, so they are gone before
 * the engine is. Many checks compare an object with the ValueTree behind it, because changes can
 * come from either side and a saved edit is rebuilt from that tree alone. Transport changes are
 * announced later through the message loop, so those tests pump it.
 */
#include "Support/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using namespace lumora::test;
namespace te = lumora::engine;
namespace tg = lumora::graph;

struct FirstPlugin : te::Plugin
{
    static constexpr const char* xmlTypeName = "testPlugin";
    explicit FirstPlugin (const te::PluginCreationInfo& info) : te::Plugin (info) {}
    juce::String getName() const override { return "First"; }
    juce::String getPluginType() override { return xmlTypeName; }
};

// Shares its type string with FirstPlugin on purpose; the name is what tells which of the two
// classes was constructed.
struct SecondPlugin : te::Plugin
{
    static constexpr const char* xmlTypeName = "testPlugin";
    explicit SecondPlugin (const te::PluginCreationInfo& info) : te::Plugin (info) {}
    juce::String getName() const override { return "Second"; }
    juce::String getPluginType() override { return xmlTypeName; }
};

// The name contains "Limiter", which the master plugin test searches for without regard to case.
struct LimiterPlugin : te::Plugin
{
    static constexpr const char* xmlTypeName = "testLimiter";
    explicit LimiterPlugin (const te::PluginCreationInfo& info) : te::Plugin (info)
    {
        // Throws when it is built from an invalid state, so constructing one with an invalid tree
        // would surface as an exception and not as a null plugin.
        if (! info.state.isValid())
            throw std::runtime_error ("Invalid PluginCreationInfo state");
    }
    juce::String getName() const override { return "Soft Limiter"; }
    juce::String getPluginType() override { return xmlTypeName; }
};

struct EditFixture : public ::testing::Test
{
    EditFixture() : engine (makeHeadlessEngine (folder.get())) {}

    // Declared before the engine, so the folder exists when the engine is made in it and is
    // removed only after the engine is gone.
    TempFolder folder;
    std::unique_ptr<te::Engine> engine;
};

using PluginManagerTest = EditFixture;
using EditTest = EditFixture;
using TransportTest = EditFixture;

TEST_F (PluginManagerTest, TheFirstRegistrationOfATypeStringWins)
{
    auto& pm = engine->getPluginManager();
    EXPECT_TRUE (pm.createBuiltInType<FirstPlugin>());
    // The refused class must not replace the first one, which the name check on the created plugin
    // confirms.
    EXPECT_FALSE (pm.createBuiltInType<SecondPlugin>());
    EXPECT_TRUE (pm.getBuiltInTypes().contains ("testPlugin"));

    auto edit = te::createEmptyEdit (*engine, juce::File());
    auto state = te::PluginManager::createPluginState ("testPlugin", {});
    state.setProperty ("custom", 42, nullptr);

    auto plugin = pm.createPlugin ({ *edit, state, true });
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (plugin->getName(), "First");
    // ValueTree equality means the same underlying node, not equal contents, so this proves that
    // the plugin works on the tree it was given and not on a copy.
    EXPECT_EQ (plugin->state, state);
    EXPECT_EQ ((int) plugin->state.getProperty ("custom"), 42);
    EXPECT_EQ (&plugin->edit, edit.get());

    // A type string that nobody registered gives null, so callers have to check the result.
    EXPECT_EQ (pm.createPlugin ({ *edit, te::PluginManager::createPluginState ("noSuchType", {}), true }), nullptr);

    pm.createBuiltInType<LimiterPlugin>();
    juce::ValueTree invalid;
    EXPECT_EQ (pm.createPlugin ({ *edit, invalid, true }), nullptr); // no type: nothing to construct
}

TEST_F (PluginManagerTest, PluginsCarryAnEnabledFlagAndWeakReferences)
{
    engine->getPluginManager().createBuiltInType<FirstPlugin>();
    auto edit = te::createEmptyEdit (*engine, juce::File());
    auto plugin = edit->getPluginCache().createNewPlugin ("testPlugin", {});
    ASSERT_NE (plugin, nullptr);

    // Tells when the plugin is destroyed without keeping it alive.
    juce::WeakReference<te::Plugin> weak (plugin.get());
    EXPECT_TRUE (plugin->isEnabled());
    plugin->setEnabled (false);
    EXPECT_FALSE (plugin->isEnabled());
    // The flag is kept in the state as well, so it travels with a saved edit.
    EXPECT_FALSE ((bool) plugin->state.getProperty (te::Plugin::enabledProperty));
    EXPECT_DOUBLE_EQ (plugin->getLatencySeconds(), 0.0);
    EXPECT_EQ (plugin->getSelectableDescription(), "First");

    // A purge lets go only of plugins that nobody else holds. The first call leaves this one
    // alone, and the second, after the local pointer is cleared, destroys it.
    edit->getPluginCache().purgeUnusedPlugins();
    EXPECT_NE (weak.get(), nullptr); // still held here
    plugin = nullptr;
    edit->getPluginCache().purgeUnusedPlugins();
    EXPECT_EQ (weak.get(), nullptr);
}

TEST_F (EditTest, AnEmptyEditHasATempoAnAudioTrackAndAMasterTrackWithTheMasterVolume)
{
    auto edit = te::createEmptyEdit (*engine, folder.child ("a.edit"));
    ASSERT_NE (edit, nullptr);

    EXPECT_EQ (edit->getTempoSequence().getNumTempos(), 1);
    EXPECT_DOUBLE_EQ (edit->getTempoSequence().getBpmAt (3.0), 120.0);
    EXPECT_EQ (edit->getAudioTracks().size(), 1u);
    ASSERT_NE (edit->getMasterTrack(), nullptr);
    ASSERT_NE (edit->getMasterVolumePlugin(), nullptr);
    EXPECT_EQ (edit->getMasterTrack()->pluginList.size(), 1);
    EXPECT_EQ (edit->getEditFile(), folder.child ("a.edit"));
    EXPECT_DOUBLE_EQ (edit->getLength(), 0.0);
    EXPECT_EQ (edit->getEditRole(), te::Edit::forEditing);

    edit->ensureNumberOfAudioTracks (3);
    EXPECT_EQ (edit->getAudioTracks().size(), 3u);
    // The call only adds tracks. Asking for 2 when there are 3 removes nothing.
    edit->ensureNumberOfAudioTracks (2);
    EXPECT_EQ (edit->getAudioTracks().size(), 3u);

    // The first argument is in beats. Eight beats at 120 bpm last 4 s, and each later beat lasts 1
    // s at 60 bpm, so beat 9 falls at 5 s, and 4.5 s is already in the slower part.
    edit->getTempoSequence().insertTempo (8.0, 60.0);
    EXPECT_EQ (edit->getTempoSequence().getNumTempos(), 2);
    EXPECT_DOUBLE_EQ (edit->getTempoSequence().toTime (8.0), 4.0);
    EXPECT_DOUBLE_EQ (edit->getTempoSequence().toTime (9.0), 5.0);
    EXPECT_DOUBLE_EQ (edit->getTempoSequence().toBeats (5.0), 9.0);
    EXPECT_DOUBLE_EQ (edit->getTempoSequence().getBpmAt (4.5), 60.0);
}

TEST_F (EditTest, EditsMadeFromOptionsRegisterAndCarryTheirSettings)
{
    // Wraps a ready-made empty state with an ID of its own, so the single audio track found below
    // comes from that state.
    te::Edit::Options options { *engine, te::createEmptyEdit (*engine), te::ProjectItemID (0, 77) };
    options.numUndoLevelsToStore = 0;
    auto edit = te::Edit::createEdit (std::move (options));

    EXPECT_EQ (edit->getProjectItemID(), te::ProjectItemID (0, 77));
    EXPECT_EQ (edit->getAudioTracks().size(), 1u);

    auto edits = engine->getActiveEdits().getEdits();
    ASSERT_EQ (edits.size(), 1u);
    EXPECT_EQ (edits[0], edit.get());

    EXPECT_FALSE (edit->isRendering());
    {
        // The rendering status lasts as long as this object, and the engine's list of active edits
        // reflects it too.
        te::Edit::ScopedRenderStatus rendering (*edit);
        EXPECT_TRUE (edit->isRendering());
        EXPECT_TRUE (engine->getActiveEdits().isAnyEditRendering());
    }
    EXPECT_FALSE (engine->getActiveEdits().isAnyEditRendering());

    juce::WeakReference<te::Edit> weak (edit.get());
    // Destroying the edit also takes it off the engine's list, so that no stale pointer remains
    // there.
    edit.reset();
    EXPECT_EQ (weak.get(), nullptr);
    EXPECT_EQ (engine->getActiveEdits().size(), 0);
}

TEST_F (EditTest, WaveClipsSetTheLengthAndKeepTheirStateInStep)
{
    auto edit = te::createEmptyEdit (*engine, juce::File());
    auto* track = edit->getAudioTracks().front();
    const auto wav = folder.child ("clip.wav");
    // 96000 samples at 48000 Hz make a source of 2.0 s, the length the clip reports below.
    ASSERT_TRUE (writeTestWav (wav, 48000.0, 2, 96000));

    // A missing file gives null and no clip, so the length checked further down comes from the
    // next clip alone.
    EXPECT_EQ (te::insertWaveClip (*track, "none", folder.child ("missing.wav"), { { 0.0, 1.0 }, 0.0 }), nullptr);

    // The position is given as start and end, then the offset. 0.5 to 2.5 is stored as start 0.5
    // and length 2.0, and the edit ends where the clip does, at 2.5.
    auto* clip = te::insertWaveClip (*track, "clip", wav, { { 0.5, 2.5 }, 0.25 });
    ASSERT_NE (clip, nullptr);
    EXPECT_DOUBLE_EQ (edit->getLength(), 2.5);
    EXPECT_DOUBLE_EQ ((double) clip->state.getProperty ("start"), 0.5);
    EXPECT_DOUBLE_EQ ((double) clip->state.getProperty ("length"), 2.0);
    EXPECT_DOUBLE_EQ ((double) clip->state.getProperty ("offset"), 0.25);
    // At the default 120 bpm a beat lasts half a second, so 0.5 s is beat 1.
    EXPECT_DOUBLE_EQ ((double) clip->state.getProperty ("startBeat"), 1.0);
    EXPECT_DOUBLE_EQ (clip->getSourceLength(), 2.0);
    EXPECT_EQ (clip->getOriginalFile(), wav);
    EXPECT_EQ (clip->getAudioFile().getHash(), te::AudioFile::hashPath (wav.getFullPathName()));
    EXPECT_EQ (te::findClipForState (*edit, clip->state), clip);
    // A tree of a clip's type that belongs to no clip in the edit is not matched.
    EXPECT_EQ (te::findClipForState (*edit, juce::ValueTree ("AUDIOCLIP")), nullptr);

    // Writing the state directly is seen by the clip and by the Edit's length.
    clip->state.setProperty ("length", 4.0, &edit->getUndoManager());
    // Start 0.5 plus the new length 4.0 gives 4.5, with no call on the clip itself.
    EXPECT_DOUBLE_EQ (edit->getLength(), 4.5);

    // Both values are out of range: the end is cut to maxClipEnd and the negative offset becomes
    // 0.
    clip->setPosition ({ { 10.0, 500000.0 }, -3.0 });
    EXPECT_DOUBLE_EQ (clip->getPosition().getEnd(), te::Clip::maxClipEnd);
    EXPECT_DOUBLE_EQ (clip->getPosition().getOffset(), 0.0);

    // Sets the length to 2 s, which bounds the fades that follow.
    clip->setPosition ({ { 0.0, 2.0 }, 0.0 });
    clip->setFadeIn (1.5);
    clip->setFadeOut (1.0); // only 0.5 fits next to the fade-in
    EXPECT_DOUBLE_EQ (clip->getFadeIn(), 1.5);
    EXPECT_DOUBLE_EQ (clip->getFadeOut(), 0.5);
    // The other fade keeps its 0.5 s, so of the 5 s asked for only 2.0 - 0.5 = 1.5 s is left for
    // the fade-in.
    clip->setFadeIn (5.0);
    EXPECT_DOUBLE_EQ (clip->getFadeIn(), 1.5);
    clip->setFadeInType (te::AudioClipBase::sCurve);
    // The curve type is stored as a plain number, so renumbering the enum would change the meaning
    // of states that are already saved.
    EXPECT_EQ ((int) clip->state.getProperty ("fadeInType"), 4);

    clip->setSpeedRatio (2.0);
    clip->setResamplingQuality (te::ResamplingQuality::sincBest);
    clip->setTimeStretchMode (te::TimeStretcher::disabled);
    clip->setAutoTempo (false);
    clip->setAutoPitch (false);
    clip->setUsesProxy (false);
    EXPECT_DOUBLE_EQ (clip->getSpeedRatio(), 2.0);
    EXPECT_EQ ((int) clip->getResamplingQuality(), 3);
    EXPECT_EQ (clip->getTimeStretchMode(), te::TimeStretcher::disabled);
    EXPECT_FALSE (clip->usesProxy());

    // Own properties written through the undo manager come back on undo.
    edit->getUndoManager().beginNewTransaction();
    clip->state.setProperty ("lumoraFadeInCurve", 5, &edit->getUndoManager());
    edit->getUndoManager().undo();
    EXPECT_FALSE (clip->state.hasProperty ("lumoraFadeInCurve"));

    te::insertWaveClip (*track, "second", wav, { { 3.0, 4.0 }, 0.0 });
    EXPECT_EQ (track->getNumClips(), 2);
    // The region covers both clips, at 0 to 2 s and 3 to 4 s. Their states must leave the track's
    // tree too, or a saved copy would bring them back.
    te::deleteRegion (*track, { 0.0, 1000.0 });
    EXPECT_EQ (track->getNumClips(), 0);
    EXPECT_DOUBLE_EQ (edit->getLength(), 0.0);
    EXPECT_EQ (track->state.getNumChildren(), 0);
}

TEST_F (EditTest, MasterPluginsAreInsertedFromTheirStateAtAnIndex)
{
    engine->getPluginManager().createBuiltInType<FirstPlugin>();
    engine->getPluginManager().createBuiltInType<LimiterPlugin>();
    auto edit = te::createEmptyEdit (*engine, juce::File());
    auto* master = edit->getMasterTrack();

    // The plugin exists in the cache at this point but is in no list until its state is inserted.
    auto limiter = edit->getPluginCache().createNewPlugin ("testLimiter", {});
    // -1 appends, which puts the limiter after the master volume, at index 1.
    master->pluginList.insertPlugin (limiter->state, -1);
    auto graph = edit->getPluginCache().createNewPlugin ("testPlugin", {});
    ASSERT_NE (graph, nullptr);

    // Stays at -1 if nothing matches, so a missing limiter fails the assertion instead of passing
    // as a valid position.
    int limiterIndex = -1;
    for (int i = 0; i < master->pluginList.size(); ++i)
        if (master->pluginList[i]->getName().containsIgnoreCase ("limiter"))
            limiterIndex = i;

    ASSERT_EQ (limiterIndex, 1);
    // insertPlugin is handed only the state, yet it returns the instance the cache already holds
    // for it. Inserting at index 1 moves the limiter to 2, so the order becomes volume, new
    // plugin, limiter.
    EXPECT_EQ (master->pluginList.insertPlugin (graph->state, limiterIndex), graph);

    ASSERT_EQ (master->pluginList.size(), 3);
    EXPECT_NE (dynamic_cast<te::VolumeAndPanPlugin*> (master->pluginList[0]), nullptr);
    EXPECT_EQ (master->pluginList[1], graph.get());
    EXPECT_EQ (master->pluginList[2], limiter.get());
    // The order of the child trees must follow the order of the list, since a rebuilt edit has
    // only the tree to go by.
    EXPECT_EQ (master->state.indexOf (graph->state), master->state.indexOf (limiter->state) - 1);

    // The same state inserted again does not add a second instance.
    master->pluginList.insertPlugin (graph->state, -1);
    EXPECT_EQ (master->pluginList.size(), 3);

    master->pluginList.removePlugin (limiter.get());
    EXPECT_EQ (master->pluginList.size(), 2);
    // Removal detaches the state from the track as well, while the local pointer keeps the plugin
    // itself alive.
    EXPECT_FALSE (limiter->state.getParent().isValid());
}

TEST_F (EditTest, AnEditBuiltFromSavedStateGetsItsTracksClipsAndPluginsBack)
{
    // The type must be known to the engine, or the saved plugin could not be created again from
    // its type string.
    engine->getPluginManager().createBuiltInType<FirstPlugin>();
    const auto wav = folder.child ("clip.wav");
    ASSERT_TRUE (writeTestWav (wav, 44100.0, 1, 44100));
    // Declared outside the block so that it outlives the first edit, which is gone before the
    // second one is built.
    juce::ValueTree saved;

    {
        auto edit = te::createEmptyEdit (*engine, juce::File());
        edit->ensureNumberOfAudioTracks (2);
        te::insertWaveClip (*edit->getAudioTracks()[1], "c", wav, { { 1.0, 2.0 }, 0.0 });
        auto p = edit->getPluginCache().createNewPlugin ("testPlugin", {});
        edit->getMasterTrack()->pluginList.insertPlugin (p->state, -1);
        edit->getMasterVolumePlugin()->setVolumeDb (-6.0f);
        // Writes the plugin's current values into its tree, so that the copy taken next contains
        // the new volume.
        edit->getMasterVolumePlugin()->flushPluginStateToValueTree();
        // A deep copy, independent of whatever the first edit does to its own tree while it is
        // torn down.
        saved = edit->state.createCopy();
    }

    te::Edit::Options options { *engine, saved, te::ProjectItemID (0, 1) };
    auto edit = te::Edit::createEdit (std::move (options));
    ASSERT_EQ (edit->getAudioTracks().size(), 2u);
    EXPECT_EQ (edit->getAudioTracks()[1]->getNumClips(), 1);
    // The clip runs from 1.0 to 2.0 s, so its end gives the length of the rebuilt edit.
    EXPECT_DOUBLE_EQ (edit->getLength(), 2.0);
    ASSERT_EQ (edit->getMasterTrack()->pluginList.size(), 2);
    EXPECT_EQ (edit->getMasterTrack()->pluginList[1]->getName(), "First");
    // Compared with a tolerance, since the level is kept as a slider position and converted back
    // to decibels.
    EXPECT_NEAR (edit->getMasterVolumePlugin()->getVolumeDb(), -6.0f, 1.0e-4f);
}

TEST_F (EditTest, AnEditCanBeDestroyedOnAnotherThread)
{
    auto edit = te::createEmptyEdit (*engine, juce::File());
    // Playing and stopping without pumping can leave a change message in the queue, which then
    // arrives after the edit is gone.
    edit->getTransport().play (false);
    edit->getTransport().stop (false, true);
    juce::WeakReference<te::Edit> weak (edit.get());

    // The closure owns the edit, so its destructor runs completely on the other thread.
    std::thread t ([e = std::move (edit)]() mutable { e.reset(); });
    t.join();

    EXPECT_EQ (weak.get(), nullptr);
    EXPECT_EQ (engine->getActiveEdits().size(), 0);
    pumpMessagesFor (20); // a change message still queued must find nothing
}

//==============================================================================
TEST (VolumeAndPanPluginTest, FaderLaw)
{
    using V = te::VolumeAndPanPlugin;
    // The checked points fit dB = 20 * ln(position) + 6. For 0.7408182 the logarithm is -0.3, so
    // 20 * -0.3 + 6 = 0 dB, and position 1 gives the maximum of 6 dB.
    EXPECT_NEAR (V::sliderPositionToDecibels (0.7408182f), 0.0f, 1.0e-5f);
    EXPECT_NEAR (V::sliderPositionToDecibels (1.0f), 6.0f, 1.0e-5f);
    // The logarithm has no finite value at 0, so positions of 0 and below give a fixed -100 dB,
    // which converts back to position 0.
    EXPECT_FLOAT_EQ (V::sliderPositionToDecibels (0.0f), -100.0f);
    EXPECT_FLOAT_EQ (V::sliderPositionToDecibels (-1.0f), -100.0f);
    EXPECT_NEAR (V::decibelsToSliderPosition (0.0f), 0.7408182f, 1.0e-6f);
    EXPECT_FLOAT_EQ (V::decibelsToSliderPosition (-100.0f), 0.0f);
}

TEST_F (EditTest, TheMasterVolumeScalesAndPansItsBlock)
{
    auto edit = te::createEmptyEdit (*engine, juce::File());
    auto* volume = edit->getMasterVolumePlugin();
    EXPECT_FLOAT_EQ (volume->getSliderPos(), te::VolumeAndPanPlugin::defaultSliderPosition);

    // The parameter holds the slider position, not decibels: setting it to 1 is read back below as
    // 6 dB.
    volume->volParam->setParameter (0.005f, juce::sendNotification);
    EXPECT_LT (volume->volParam->getCurrentValue(), 0.01f);
    volume->volParam->setParameter (1.0f, juce::sendNotification);
    EXPECT_NEAR (volume->getVolumeDb(), 6.0f, 1.0e-5f);

    volume->setVolumeDb (-6.0f);
    volume->setPan (1.0f);
    volume->baseClassInitialise ({ 48000.0, 64 });

    // Filled with ones, so that each output sample is equal to the gain applied to its channel.
    juce::AudioBuffer<float> buffer (2, 64);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 1.0f, 64);

    te::PluginRenderContext context;
    context.destBuffer = &buffer;
    context.bufferNumSamples = 64;
    volume->applyToBuffer (context);

    // Panned fully right, the left channel is silent and the right one has just the -6 dB gain,
    // about 0.501, with no extra gain from panning.
    EXPECT_NEAR (buffer.getSample (0, 10), 0.0f, 1.0e-6f);
    EXPECT_NEAR (buffer.getSample (1, 10), juce::Decibels::decibelsToGain (-6.0f), 1.0e-4f);
}

//==============================================================================
TEST_F (TransportTest, PlaysStopsAndAnnouncesPlayStateChangesOnTheMessageThread)
{
    auto edit = te::createEmptyEdit (*engine, juce::File());
    auto& transport = edit->getTransport();

    struct Counter : juce::ChangeListener
    {
        void changeListenerCallback (juce::ChangeBroadcaster*) override
        {
            ++count;
            onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        }
        // Plain int and bool are enough here, as the callback is delivered on the thread that
        // pumps and reads them.
        int count = 0;
        bool onMessageThread = false;
    } counter;

    transport.addChangeListener (&counter);

    EXPECT_FALSE (transport.isPlaying());
    EXPECT_FALSE (transport.isRecording());
    transport.play (false);
    EXPECT_TRUE (transport.isPlaying());
    EXPECT_EQ (counter.count, 0); // delivered later, not inside play()
    EXPECT_TRUE (pumpMessagesUntil ([&] { return counter.count == 1; }, 2000));
    EXPECT_TRUE (counter.onMessageThread);

    transport.play (true); // already playing: no change
    transport.stop (false, true, false);
    EXPECT_FALSE (transport.isPlaying());
    EXPECT_FALSE (transport.isStopping());
    // Starting and stopping make two announcements in all.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return counter.count == 2; }, 2000));

    transport.setPosition (12.5);
    EXPECT_DOUBLE_EQ (transport.getPosition(), 12.5);
    // Positions before the start are raised to 0.
    transport.setPosition (-3.0);
    EXPECT_DOUBLE_EQ (transport.getPosition(), 0.0);

    transport.looping = true;
    EXPECT_TRUE (transport.looping.get());
    transport.looping.setValue (false, nullptr);
    EXPECT_FALSE (transport.looping.get());

    transport.setLoopRange ({ 1.0, 4.0 });
    EXPECT_EQ (transport.getLoopRange(), juce::Range<double> (1.0, 4.0));

    // The counter is a local that dies before the edit, so the transport must not keep a pointer
    // to it.
    transport.removeChangeListener (&counter);
}

TEST_F (TransportTest, WithoutAudioDevicesThereIsNoPlaybackContextAndInhibitorsNest)
{
    auto edit = te::createEmptyEdit (*engine, juce::File());
    auto& transport = edit->getTransport();

    struct Listener : te::TransportControl::Listener
    {
        void playbackContextChanged() override { ++changes; }
        int changes = 0;
    } listener;

    transport.addListener (&listener);
    // Adding a listener again must not leave a second entry, as the single removeListener at the
    // end is all that takes it off.
    transport.addListener (&listener);
    // The headless engine has no audio device to play through, so no context is made. Freeing one
    // that does not exist must not announce a change either.
    transport.ensureContextAllocated (false);
    EXPECT_EQ (transport.getCurrentPlaybackContext(), nullptr);
    transport.freePlaybackContext();
    EXPECT_EQ (listener.changes, 0);

    {
        // Each inhibitor adds to the ones already there, so the end of the inner one leaves
        // reallocation blocked until the outer one goes too.
        te::TransportControl::ReallocationInhibitor a (transport);
        {
            te::TransportControl::ReallocationInhibitor b (transport);
            EXPECT_FALSE (transport.isAllowedToReallocate());
        }
        EXPECT_FALSE (transport.isAllowedToReallocate());
    }
    EXPECT_TRUE (transport.isAllowedToReallocate());

    transport.getTransportState().stop (false, true, true);
    EXPECT_FALSE (transport.isPlaying());
    transport.removeListener (&listener);
}

//==============================================================================
TEST (ProcessStateTest, UpdatesTimesAndCallsTheContinuityCallback)
{
    tg::PlayHead playHead;
    tg::PlayHeadState playHeadState (playHead);
    te::ProcessState processState (playHeadState);

    int calls = 0;
    processState.setContinuityCallback ([&] { ++calls; });
    EXPECT_TRUE (processState.hasContinuityCallback());

    // The play position is separate from the reference samples: 48000 samples at 48000 Hz put the
    // edit time at 1.0 s, although the reference range starts at 1000.
    playHead.overridePosition (48000);
    playHead.play();
    // The play head state is updated for the block first, because the process state takes its edit
    // position from it.
    playHeadState.update ({ 1000, 1512 });
    processState.update (48000.0, { 1000, 1512 });

    EXPECT_EQ (calls, 1);
    EXPECT_EQ (processState.getNumSamples(), 512);
    EXPECT_DOUBLE_EQ (processState.getEditTimeRange().getStart(), 1.0);
    // The block has 1512 - 1000 = 512 samples, so the edit range ends 512 / 48000 s, about 0.0107
    // s, after 1.0.
    EXPECT_DOUBLE_EQ (processState.getEditTimeRange().getEnd(), 1.0 + 512.0 / 48000.0);

    const auto sync = processState.getSyncRange();
    EXPECT_EQ (sync.startReferenceSample, 1000);
    EXPECT_EQ (sync.endReferenceSample, 1512);
    EXPECT_DOUBLE_EQ (sync.startEditTime, 1.0);

    // Moves the times on without calling the continuity callback, so the count stays at 1.
    processState.update (48000.0, { 1512, 2024 }, te::ProcessState::UpdateContinuityFlags::no);
    EXPECT_EQ (calls, 1);

    // Once cleared, the callback must not be called even by an update that uses the default flag.
    processState.clearContinuityCallback();
    processState.update (48000.0, { 2024, 2536 });
    EXPECT_EQ (calls, 1);
}

TEST (ProcessStateTest, TheSynchronisationRangeIsReadConsistentlyWhileItIsWritten)
{
    tg::PlayHead playHead;
    tg::PlayHeadState playHeadState (playHead);
    te::ProcessState processState (playHeadState);
    playHead.play();

    std::atomic<bool> done { false };
    std::atomic<int> inconsistent { 0 }, reads { 0 };

    std::thread reader ([&]
    {
        while (! done)
        {
            const auto s = processState.getSyncRange();

            // Written ranges are 256 samples long, and 0 to 0 is the value before the first write.
            // A read that mixes two blocks shows up as another length: start 256 with end 768
            // gives 512.
            if (s.endReferenceSample - s.startReferenceSample != (s.startReferenceSample == 0 && s.endReferenceSample == 0 ? 0 : 256))
                ++inconsistent;

            ++reads;
        }
    });

    // Keep writing until the reader has had plenty of chances to meet a write.
    for (int64_t block = 0; block < 20000 || (reads.load() < 1000 && block < 100000000); ++block)
    {
        // The loop writes at least 20000 blocks and goes on until the reader has made 1000 reads.
        // The cap of 100000000 blocks keeps a reader that gets no processor time from holding the
        // test forever.
        const auto start = block * 256;
        playHeadState.update ({ start, start + 256 });
        processState.update (44100.0, { start, start + 256 });
    }

    // Set before the join, since the reader loops until it sees it.
    done = true;
    reader.join();
    EXPECT_EQ (inconsistent.load(), 0);
    // Without a single read, the zero above would prove nothing.
    EXPECT_GT (reads.load(), 0);
}

TEST_F (EditTest, CreateNodeForEditGivesNothingForAnEditWithoutClips)
{
    auto edit = te::createEmptyEdit (*engine, juce::File());
    tg::PlayHead playHead;
    tg::PlayHeadState playHeadState (playHead);
    te::ProcessState processState (playHeadState, edit->getTempoSequence());
    te::CreateNodeParams params { processState };
    // Null is a regular result meaning that there is nothing to play, so callers have to allow for
    // it.
    EXPECT_EQ (te::createNodeForEdit (*edit, params), nullptr);
}
} // namespace

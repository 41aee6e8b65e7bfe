/*
 * Checks that the lifecycle host passes on what its PluginManager knows: the known plugins and
 * whether a scan is running. Each test builds a manager on a temporary data folder and a host that
 * refers to it, then changes the manager and asks the host.
 */
#include <gtest/gtest.h>

#include "lumora_ui_common/Plugins/PluginManager.h"
#include "lumora_app_shell/Services/LumoraPluginLifecycleHostImpl.h"

#include "Support/LumoraTestSupport.h"

TEST (PluginLifecycleHost, ListsTheKnownPluginsInListOrder)
{
    const lumora::test::TempFolder temp;
    const auto manager = PluginManager::createForDataFolder (temp.child ("data"));
    lumora::app::LumoraPluginLifecycleHostImpl host (*manager);
    auto& list = manager->getKnownPluginList();

    EXPECT_TRUE (host.listAvailablePlugins().isEmpty());
    EXPECT_FALSE (host.isPluginScanInProgress());

    juce::PluginDescription first, second;
    first.name = "Zeta";
    first.pluginFormatName = "VST3";
    first.fileOrIdentifier = "/plugins/Zeta.vst3";
    first.uniqueId = 1;
    second.name = "Alpha";
    second.pluginFormatName = "AudioUnit";
    second.fileOrIdentifier = "AudioUnit:Effects/aufx,alph,mkr1";
    second.uniqueId = 2;
    // addType() returns false for a plugin already in the list, so the two descriptions differ in
    // file and id.
    ASSERT_TRUE (list.addType (first));
    ASSERT_TRUE (list.addType (second));

    const auto plugins = host.listAvailablePlugins();
    ASSERT_EQ (plugins.size(), 2);

    // Compared with the list's own order rather than the order of adding.
    const auto types = list.getTypes();
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ (plugins[i].name, types[i].name);
        EXPECT_EQ (plugins[i].fileOrIdentifier, types[i].fileOrIdentifier);
        EXPECT_EQ (plugins[i].formatName, types[i].pluginFormatName);
        // The descriptions leave isInstrument at JUCE's default of false.
        EXPECT_FALSE (plugins[i].isInstrument);
        EXPECT_FALSE (plugins[i].isBlocked);
    }

    // The host must show the emptied list at once, not an earlier copy.
    list.clear();
    EXPECT_TRUE (host.listAvailablePlugins().isEmpty());
}

TEST (PluginLifecycleHost, ReportsAScanWhileItRuns)
{
    const lumora::test::TempFolder temp;
    const auto manager = PluginManager::createForDataFolder (temp.child ("data"));
    lumora::app::LumoraPluginLifecycleHostImpl host (*manager);
    // An empty folder with a plugin's extension gives the scan something to look at without
    // loading a real plugin.
    const auto bundle = temp.child ("Empty.vst3");
    bundle.createDirectory();

    struct EndListener : PluginManager::Listener
    {
        // Completion and cancellation both count as the end, so the wait below finishes either
        // way.
        void pluginScanCompleted() override { ended = true; }
        void pluginScanCancelled() override { ended = true; }
        bool ended = false;
    } listener;
    manager->addListener (&listener);
    manager->setUseOutOfProcessScanning (false);

    EXPECT_FALSE (host.isPluginScanInProgress());
    manager->scanSinglePluginAsync (bundle.getFullPathName());
    // Checked before any messages are pumped: the scan must be reported as soon as the call
    // returns.
    EXPECT_TRUE (host.isPluginScanInProgress());
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return listener.ended; }, 30000));
    // A separate wait, because the scan may still be reported for a moment after the listener
    // hears of its end.
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return ! host.isPluginScanInProgress(); }, 5000));
    manager->removeListener (&listener);
}

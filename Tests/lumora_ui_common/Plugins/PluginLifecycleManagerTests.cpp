/*
 * Checks a plugin registry built without a plugin manager: one test leaves it empty, the other
 * gives it two records. Both then look at what is left in JUCE's global state, so each registry
 * lives in an inner block that ends before the final expectations run.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_ui_common/Plugins/PluginLifecycleManager.h"

TEST (PluginLifecycleManager, AnEmptyRegistryTouchesNoWindowAndIgnoresChangeMessages)
{
    const int windowsBefore = juce::Desktop::getInstance().getNumComponents();
    {
        PluginLifecycleManager manager (nullptr);
        juce::ChangeBroadcaster broadcaster;
        manager.changeListenerCallback (&broadcaster);
        // A null source has to be as harmless as a real broadcaster.
        manager.changeListenerCallback (nullptr);
        EXPECT_EQ (manager.getNumPlugins(), 0);
        EXPECT_EQ (manager.getPluginManager(), nullptr);
    }
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), windowsBefore);
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
}

TEST (PluginLifecycleManager, RecordsGetIdsFromOneAndTheirEditorWindowsCloseWithTheRegistry)
{
    if (! lumora::environment::detail::hasDisplaySession())
        GTEST_SKIP() << "needs a display (run under Xvfb)";

    juce::Component::SafePointer<juce::Component> editor;
    {
        PluginLifecycleManager manager (nullptr);
        auto withEditor = std::make_unique<PluginLifecycleManager::PluginInfo>();
        withEditor->editorWindow = std::make_unique<juce::Component>();
        // The pointer is taken before the record is moved into the registry below. A SafePointer
        // turns null by itself when its component is deleted, which is what the check after the
        // block relies on.
        editor = withEditor->editorWindow.get();
        editor->enterModalState (false);
        withEditor->editorShowing = true;

        EXPECT_EQ (manager.addPlugin (std::make_unique<PluginLifecycleManager::PluginInfo>()), 1u);
        EXPECT_EQ (manager.addPlugin (std::move (withEditor)), 2u);
        EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), editor.getComponent());
    }
    EXPECT_EQ (editor.getComponent(), nullptr);
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
}

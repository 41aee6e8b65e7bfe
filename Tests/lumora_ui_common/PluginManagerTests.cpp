#include <gtest/gtest.h>

#include "lumora_ui_common/Plugins/PluginManager.h"

namespace
{
juce::PluginDescription makeDescription (const juce::String& name, const juce::String& format, int uid)
{
    juce::PluginDescription d;
    d.name = name;
    d.descriptiveName = name;
    d.pluginFormatName = format;
    d.manufacturerName = "Maker";
    d.fileOrIdentifier = "/plugins/" + name + "." + format.toLowerCase();
    d.uniqueId = uid;
    d.deprecatedUid = uid;
    return d;
}

/** Leaves the process-wide list as it found it (empty). */
struct ClearsKnownList
{
    ~ClearsKnownList() { PluginManager::getInstance()->getKnownPluginList().clear(); }
};
} // namespace

TEST (PluginManager, OneInstanceForTheProcess)
{
    auto* manager = PluginManager::getInstance();
    ASSERT_NE (manager, nullptr);
    EXPECT_EQ (manager, PluginManager::getInstance());

    const lumora::IKnownPluginList* asList = manager;
    EXPECT_EQ (asList, static_cast<const lumora::IKnownPluginList*> (PluginManager::getInstance()));
}

TEST (PluginManager, LooksUpKnownPluginsByIdentifier)
{
    const ClearsKnownList cleanup;
    auto& list = PluginManager::getInstance()->getKnownPluginList();
    const lumora::IKnownPluginList& lookup = *PluginManager::getInstance();

    const auto echo = makeDescription ("Echo", "VST3", 11);
    const auto verb = makeDescription ("Verb", "VST3", 22);
    EXPECT_TRUE (lookup.getPluginDescriptionByID (echo.createIdentifierString(), "Echo").name.isEmpty());

    ASSERT_TRUE (list.addType (echo));
    ASSERT_TRUE (list.addType (verb));

    const auto found = lookup.getPluginDescriptionByID (verb.createIdentifierString(), {});
    EXPECT_EQ (found.name, "Verb");
    EXPECT_EQ (found.fileOrIdentifier, verb.fileOrIdentifier);
    EXPECT_TRUE (found.isDuplicateOf (verb));

    // The identifier decides, not the name given with it.
    EXPECT_EQ (lookup.getPluginDescriptionByID (echo.createIdentifierString(), "Verb").name, "Echo");

    EXPECT_TRUE (lookup.getPluginDescriptionByID ("VST3-Missing-0-0", "Missing").name.isEmpty());
    EXPECT_TRUE (lookup.getPluginDescriptionByID ({}, {}).name.isEmpty());
}

#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "Support/SandboxedChildProcess.h"

#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/Settings.h"
#include "lumora_core/utils/SettingsStoreImpl.h"

using TempFolder = lumora::test::UniqueTempFolder;

namespace
{
constexpr const char* kListKey = "Directories.PresetDirectories";
constexpr const char* kSingleKey = "Directories.PresetDirectory";

juce::PropertySet& props()
{
    auto* p = Settings::getInstance().getUserSettings();
    EXPECT_NE (p, nullptr);
    static juce::PropertySet empty;
    return p != nullptr ? *p : empty;
}

/** The stored list as its paths, in order (the "dir" children's "path"). */
juce::StringArray storedListPaths()
{
    juce::StringArray paths;
    if (auto xml = juce::parseXML (props().getValue (kListKey)))
    {
        EXPECT_TRUE (xml->hasTagName ("PresetDirectories"));
        for (auto* child : xml->getChildIterator())
        {
            EXPECT_TRUE (child->hasTagName ("dir"));
            paths.add (child->getStringAttribute ("path"));
        }
    }
    return paths;
}

juce::StringArray pathsOf (const juce::Array<juce::File>& folders)
{
    juce::StringArray paths;
    for (const auto& f : folders)
        paths.add (f.getFullPathName());
    return paths;
}

juce::File here (const juce::String& name)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (name);
}

juce::File defaultPresetFolder()
{
    return lumora::paths::getAppDataFolder().getChildFile ("Presets");
}
} // namespace

TEST (PresetDirectorySettings, ChildEntry_List)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    lumora::app::SettingsStoreImpl store;
    const auto def = defaultPresetFolder();
    const auto a = here ("A");

    // A fresh store offers the default folder, creates it and stores nothing.
    EXPECT_EQ (pathsOf (store.getPresetDirectories()), juce::StringArray (def.getFullPathName()));
    EXPECT_TRUE (def.isDirectory());
    EXPECT_EQ (store.getPresetDirectory(), def);
    EXPECT_FALSE (props().containsKey (kListKey));
    EXPECT_FALSE (props().containsKey (kSingleKey));

    // The first addition stores the default folder too.
    EXPECT_TRUE (store.addPresetDirectory (a));
    EXPECT_EQ (storedListPaths(), juce::StringArray (def.getFullPathName(), a.getFullPathName()));
    EXPECT_EQ (pathsOf (store.getPresetDirectories()), storedListPaths());

    // Already there, also in another letter case.
    EXPECT_FALSE (store.addPresetDirectory (a));
    EXPECT_FALSE (store.addPresetDirectory (here ("a")));
    EXPECT_EQ (storedListPaths().size(), 2);

    EXPECT_FALSE (store.removePresetDirectory (here ("B")));
    EXPECT_TRUE (store.removePresetDirectory (a));
    EXPECT_EQ (storedListPaths(), juce::StringArray (def.getFullPathName()));

    // Removing the last folder stores an empty list, which is a valid list.
    EXPECT_TRUE (store.removePresetDirectory (def));
    EXPECT_TRUE (props().containsKey (kListKey));
    EXPECT_TRUE (storedListPaths().isEmpty());
    EXPECT_TRUE (store.getPresetDirectories().isEmpty());
    EXPECT_EQ (store.getPresetDirectory(), def);

    // Every change was saved.
    auto* file = dynamic_cast<juce::PropertiesFile*> (&props());
    ASSERT_NE (file, nullptr);
    EXPECT_FALSE (file->needsToBeSaved());
    EXPECT_TRUE (file->getFile().loadFileAsString().contains ("PresetDirectories"));
}

TEST (PresetDirectorySettings, AddAndRemoveKeepTheStoredList)
{
    TempFolder temp;
    LUMORA_EXPECT_CHILD_PASSES ("PresetDirectorySettings.ChildEntry_List", temp.get());
}

TEST (PresetDirectorySettings, ChildEntry_SingleFolder)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    lumora::app::SettingsStoreImpl store;
    const auto x = here ("X");
    const auto p = here ("P"), q = here ("Q"), r = here ("R");

    // With no list stored, only the single key changes; the folder is created.
    store.setPresetDirectory (x);
    EXPECT_EQ (props().getValue (kSingleKey), x.getFullPathName());
    EXPECT_FALSE (props().containsKey (kListKey));
    EXPECT_TRUE (x.isDirectory());
    EXPECT_EQ (pathsOf (store.getPresetDirectories()), juce::StringArray (x.getFullPathName()));
    EXPECT_EQ (store.getPresetDirectory(), x);

    // Duplicates are dropped, first occurrence wins, letter case ignored.
    store.setPresetDirectories ({ p, q, here ("p"), r, q });
    EXPECT_EQ (storedListPaths(), juce::StringArray (p.getFullPathName(), q.getFullPathName(), r.getFullPathName()));

    // Choosing the second folder moves it to the front.
    store.setPresetDirectory (q);
    EXPECT_EQ (storedListPaths(), juce::StringArray (q.getFullPathName(), p.getFullPathName(), r.getFullPathName()));
    EXPECT_EQ (props().getValue (kSingleKey), q.getFullPathName());
    EXPECT_EQ (store.getPresetDirectory(), q);

    // An empty list falls back to the single folder.
    store.setPresetDirectories ({});
    EXPECT_TRUE (store.getPresetDirectories().isEmpty());
    EXPECT_EQ (store.getPresetDirectory(), q);
}

TEST (PresetDirectorySettings, SetPresetDirectoryMovesTheFolderFirst)
{
    TempFolder temp;
    LUMORA_EXPECT_CHILD_PASSES ("PresetDirectorySettings.ChildEntry_SingleFolder", temp.get());
}

TEST (PresetDirectorySettings, ChildEntry_StoredForms)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    lumora::app::SettingsStoreImpl store;
    const auto one = here ("one");
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

    // Any child tag counts, empty paths are skipped, case-only duplicates
    // dropped, portable paths resolved.
    props().setValue (kListKey, "<PresetDirectories>"
                                "<dir path=\"" + one.getFullPathName() + "\"/>"
                                "<folder path=\"~/presets\"/>"
                                "<dir path=\"\"/><dir/>"
                                "<dir path=\"" + one.getFullPathName().toUpperCase() + "\"/>"
                                "<dir path=\"relative/place\"/>"
                                "</PresetDirectories>");
    EXPECT_EQ (pathsOf (store.getPresetDirectories()),
               juce::StringArray (one.getFullPathName(),
                                  home.getChildFile ("presets").getFullPathName(),
                                  here ("relative/place").getFullPathName()));
    EXPECT_FALSE (one.exists()); // stored folders are not checked or created

    // An unparsable list counts as none: the single folder, else the default.
    props().setValue (kListKey, "<PresetDirectories><dir path=");
    props().setValue (kSingleKey, one.getFullPathName());
    EXPECT_EQ (pathsOf (store.getPresetDirectories()), juce::StringArray (one.getFullPathName()));

    props().removeValue (kSingleKey);
    EXPECT_EQ (pathsOf (store.getPresetDirectories()), juce::StringArray (defaultPresetFolder().getFullPathName()));
}

TEST (PresetDirectorySettings, StoredListFormsAreReadTolerantly)
{
    TempFolder temp;
    LUMORA_EXPECT_CHILD_PASSES ("PresetDirectorySettings.ChildEntry_StoredForms", temp.get());
}

TEST (PresetDirectorySettings, ChildEntry_DeeplyNestedList)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    lumora::app::SettingsStoreImpl store;
    const auto single = here ("single");
    const auto listed = here ("listed");

    // A list whose folder element holds elements nested far deeper than any list
    // needs: once just past the reader's limit, once deep enough to exhaust the
    // call stack of a reader without a limit.
    const auto nestedList = [&] (int depth)
    {
        juce::String text ("<PresetDirectories><dir path=\"" + listed.getFullPathName() + "\">");
        text.preallocateBytes ((size_t) depth * 8 + 200);

        for (int i = 0; i < depth; ++i)
            text << "<x>";

        for (int i = 0; i < depth; ++i)
            text << "</x>";

        return text + "</dir></PresetDirectories>";
    };

    for (const int depth : { 100, 200000 })
    {
        SCOPED_TRACE (depth);
        const auto stored = nestedList (depth);

        // Refused, so no list counts as stored: the single folder, else the default.
        props().setValue (kListKey, stored);
        props().setValue (kSingleKey, single.getFullPathName());
        EXPECT_EQ (pathsOf (store.getPresetDirectories()), juce::StringArray (single.getFullPathName()));

        props().removeValue (kSingleKey);
        EXPECT_EQ (pathsOf (store.getPresetDirectories()), juce::StringArray (defaultPresetFolder().getFullPathName()));
        EXPECT_EQ (store.getPresetDirectory(), defaultPresetFolder());

        // Reading leaves the stored text as it was.
        EXPECT_EQ (props().getValue (kListKey), stored);
    }

    // A list of ordinary depth is still read.
    props().setValue (kListKey, "<PresetDirectories><dir path=\"" + listed.getFullPathName() + "\"/></PresetDirectories>");
    EXPECT_EQ (pathsOf (store.getPresetDirectories()), juce::StringArray (listed.getFullPathName()));
}

TEST (PresetDirectorySettings, DeeplyNestedListIsRefusedAndCountsAsNoList)
{
    TempFolder temp;
    LUMORA_EXPECT_CHILD_PASSES ("PresetDirectorySettings.ChildEntry_DeeplyNestedList", temp.get());
}

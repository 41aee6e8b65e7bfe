/*
 * Pins down how FileNamingUtility keeps path tokens, user tokens and preferences in a settings
 * store. A test builds a store, constructs the utility over it with the shared token registry, and
 * compares the utility's getters with the raw text under the store's keys. Both token sets are
 * JSON objects held in single string properties, so a test can plant its own text there and see
 * what the getters make of it. Construction already writes to the store by filling in built-in
 * path tokens that are absent, so it matters whether data is planted before or after the utility
 * is made.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/FileNameSanitizing.h"
#include "lumora_core/utils/FileNamingUtility.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include "Support/NamingTestSupport.h"

namespace
{
using lumora::test::InMemorySettingsStore;
using lumora::test::NoUserSettingsStore;

// Parses the raw property text without going through the utility, so a mistake in its own reader
// cannot hide what was written. An absent key gives "<absent>", which is not JSON: the parse
// yields a void var, getDynamicObject() returns nullptr and the caller's ASSERT_NE ends the test.
juce::var storedSet (InMemorySettingsStore& store, const juce::String& key)
{
    return juce::JSON::parse (store.properties.getValue (key, "<absent>"));
}
} // namespace

// No setter is called before the store is read, so whatever is found there was put there by the
// constructor.
TEST (FileNamingTokenStore, NewSettingsGetTheEightPathTokensAsJsonAndNoListedUserTokens)
{
    InMemorySettingsStore store;
    FileNamingUtility utility (&store, &TokenRegistry::shared());

    const auto stored = storedSet (store, "FileNaming.PathTokens");
    auto* object = stored.getDynamicObject();
    // Must be an ASSERT, because the next line dereferences the pointer. The raw text is printed
    // to show what was stored in place of an object.
    ASSERT_NE (object, nullptr) << store.properties.getValue ("FileNaming.PathTokens");
    EXPECT_EQ (object->getProperties().size(), 8);

    const auto paths = utility.getPathTokens();
    ASSERT_EQ (paths.size(), 8u);
    // The source folder belongs to the file being named and not to the machine, so its entry
    // exists but stays empty; a naming context supplies the folder when a template is processed.
    EXPECT_EQ (paths.at ("source"), "");
    EXPECT_EQ (paths.at ("home"), juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName());
    EXPECT_EQ (paths.at ("appdata"), lumora::paths::getUserAppDataDirectory().getFullPathName());
    EXPECT_EQ (paths.at ("working"), juce::File::getCurrentWorkingDirectory().getFullPathName());

    // The listing leaves out entries with an empty value. That is why the names are looked up in
    // the raw JSON below: the listing cannot tell an empty entry from a missing one.
    EXPECT_TRUE (utility.getUserDefinedTokens().empty());
    // The command-line user tokens are stored with empty values.
    const auto userSet = storedSet (store, "FileNaming.UserTokens");
    auto* users = userSet.getDynamicObject();
    ASSERT_NE (users, nullptr);
    for (const auto& name : TokenRegistry::shared().getCliUserTokenNames())
        EXPECT_TRUE (users->hasProperty (name)) << name;
}

// Two utilities built one after the other on one store act like two runs of a program. The second
// constructor adds just the path tokens that are absent: "music" keeps the stored "/srv/music",
// while the removed "desktop" returns with the machine's folder. Removing a built-in therefore
// lasts until the next construction.
TEST (FileNamingTokenStore, StoredPathValuesSurviveAndRemovedBuiltInsComeBack)
{
    InMemorySettingsStore store;
    {
        FileNamingUtility utility (&store, &TokenRegistry::shared());
        utility.setPathToken ("music", "/srv/music");
        utility.removePathToken ("desktop");
        // The getter itself does not refill a removed built-in, so within this utility's life the
        // removal holds.
        EXPECT_EQ (utility.getPathTokens().count ("desktop"), 0u);
    }
    FileNamingUtility again (&store, &TokenRegistry::shared());
    const auto paths = again.getPathTokens();
    EXPECT_EQ (paths.at ("music"), "/srv/music");
    EXPECT_EQ (paths.at ("desktop"), juce::File::getSpecialLocation (juce::File::userDesktopDirectory).getFullPathName());
}

// setPathToken cleans a value before storing it. Shell characters are dropped and the text around
// them is kept, while a path with climbs is resolved to an absolute one, relative values starting
// from the working directory.
TEST (FileNamingTokenStore, PathValuesLoseShellCharactersAndClimbsBecomeAbsolute)
{
    InMemorySettingsStore store;
    FileNamingUtility utility (&store, &TokenRegistry::shared());

    struct Case { const char* value; juce::String stored; };
    // Traced: "/data/(x)$y;z" loses four characters and becomes "/data/xyz". In "/safe/../../etc"
    // the first climb cancels "safe" and the second finds nothing above the root, which leaves
    // "/etc". A value made up entirely of shell characters ends as an empty text, not as an error.
    const Case cases[] = {
        { "`$;|&<>(){}[]!", "" },
        { "/data/(x)$y;z", "/data/xyz" },
        { "rel/../up", juce::File::getCurrentWorkingDirectory().getChildFile ("up").getFullPathName() },
        { "/safe/../../etc", "/etc" },
        { "/a/./b/../c", "/a/c" },
    };
    for (const auto& c : cases)
    {
        utility.setPathToken ("custom", c.value);
        EXPECT_EQ (utility.getPathTokens().at ("custom"), c.stored) << c.value;
    }
    EXPECT_FALSE (utility.getPathTokens().at ("custom").contains (".."));
}

// The expected value comes from sanitizeTokenValue itself, so the test ties the setter to that
// shared rule and need not change when the rule's details do.
TEST (FileNamingTokenStore, UnsafeUserValuesAreStoredSanitisedAndEmptyValuesAreNotListed)
{
    InMemorySettingsStore store;
    FileNamingUtility utility (&store, &TokenRegistry::shared());

    for (const juce::String value : { "../../../etc/passwd", "/abs/path", "$(whoami)" })
    {
        utility.setUserDefinedToken ("client", value);
        EXPECT_EQ (utility.getUserDefinedTokens().at ("client"), LumoraUtils::sanitizeTokenValue (value)) << value;
        // Without this check the equality above would also hold for a sanitiser that returned its
        // input untouched.
        EXPECT_NE (utility.getUserDefinedTokens().at ("client"), value);
    }

    utility.setUserDefinedToken ("client", "Acme Corp");
    EXPECT_EQ (utility.getUserDefinedTokens().at ("client"), "Acme Corp");

    // Storing an empty value hides the name from the listing, and resolving it then gives an empty
    // text, not the earlier "Acme Corp".
    utility.setUserDefinedToken ("client", "");
    EXPECT_EQ (utility.getUserDefinedTokens().count ("client"), 0u);
    EXPECT_EQ (utility.resolveUserDefinedToken ("client"), "");
}

// Clearing leaves an empty object in the property instead of removing it. Restoring replaces both
// sets whole and merges nothing.
TEST (FileNamingTokenStore, ClearAndRestoreReplaceTheStoredSets)
{
    InMemorySettingsStore store;
    FileNamingUtility utility (&store, &TokenRegistry::shared());
    utility.setUserDefinedToken ("project", "Alpha");

    utility.clearUserDefinedTokens();
    EXPECT_EQ (store.properties.getValue ("FileNaming.UserTokens"), "{}");

    // Of the eight path tokens from construction only the one passed in remains, since restoring
    // does not refill built-ins. The empty second argument empties the user set as well.
    utility.restoreTokens ({ { "music", "/m" } }, {});
    EXPECT_EQ (utility.getPathTokens().size(), 1u);
    EXPECT_EQ (utility.getPathTokens().at ("music"), "/m");
    const auto userSet = storedSet (store, "FileNaming.UserTokens");
    auto* users = userSet.getDynamicObject();
    ASSERT_NE (users, nullptr);
    EXPECT_EQ (users->getProperties().size(), 0);

    // Restoring stores values as given, without the setters' checks.
    utility.restoreTokens ({}, { { "raw", "a/../b" } });
    EXPECT_EQ (utility.getUserDefinedTokens().at ("raw"), "a/../b");
}

// The text is planted after construction here, so the getters have to go back to the store and
// cannot answer from what the constructor saw.
TEST (FileNamingTokenStore, UnreadableStoredTextReadsEmptyAndIsReplacedOnWrite)
{
    InMemorySettingsStore store;
    FileNamingUtility utility (&store, &TokenRegistry::shared());
    store.properties.setValue ("FileNaming.UserTokens", "not json [");
    EXPECT_TRUE (utility.getUserDefinedTokens().empty());

    // Values that are not strings are converted on reading: the number 42 comes back as the text
    // "42".
    store.properties.setValue ("FileNaming.UserTokens", "{\"n\": 42, \"b\": true}");
    EXPECT_EQ (utility.getUserDefinedTokens().at ("n"), "42");

    // This is valid JSON but an array, so there is no object to add to. The write starts a new
    // set, and the size of 1 shows that neither array element was carried over.
    store.properties.setValue ("FileNaming.UserTokens", "[1, 2]");
    utility.setUserDefinedToken ("project", "P");
    EXPECT_EQ (utility.getUserDefinedTokens().size(), 1u);
}

// With no user settings behind the store, setters do nothing and raise no error, and getters
// answer with an empty set or the caller's fallback. Callers cannot tell from a setter that the
// value was dropped.
TEST (FileNamingTokenStore, StoreWithoutUserSettingsWritesNothingAndGivesFallbacks)
{
    NoUserSettingsStore store;
    FileNamingUtility utility (&store, &TokenRegistry::shared());
    EXPECT_TRUE (utility.getPathTokens().empty());
    EXPECT_TRUE (utility.getUserDefinedTokens().empty());

    utility.setPreferenceValue ("some.key", "value");
    EXPECT_EQ (utility.getPreferenceValue ("some.key", "fallback"), "fallback");
    utility.setUserDefinedToken ("project", "P");
    EXPECT_TRUE (utility.getUserDefinedTokens().empty());

    // Path tokens still resolve through the machine's folders.
    EXPECT_EQ (utility.resolvePathToken ("home"), juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName());
    EXPECT_EQ (utility.resolvePathToken ("source"), "");
}

TEST (FileNamingTokenStore, PreferenceValuesRoundTripAndSave)
{
    InMemorySettingsStore store;
    FileNamingUtility utility (&store, &TokenRegistry::shared());
    // Read after construction, so that saves made by the constructor do not count. The final "+ 1"
    // covers one write and two reads, which means that reading does not save.
    const int savesBefore = store.saves.load();
    utility.setPreferenceValue ("some.key", "value");
    EXPECT_EQ (utility.getPreferenceValue ("some.key", "fallback"), "value");
    EXPECT_EQ (utility.getPreferenceValue ("other.key", "fallback"), "fallback");
    EXPECT_EQ (store.saves.load(), savesBefore + 1);
}

// The combined listing marks where an entry comes from with "User: " or "Path: ", while a built-in
// token such as "year" shows its description without a prefix. A user token takes its name over:
// "music", a path token name in other tests, shows the user's value here.
TEST (FileNamingTokenStore, AvailableTokensLabelPathAndUserEntriesAndSortByName)
{
    InMemorySettingsStore store;
    FileNamingUtility utility (&store, &TokenRegistry::shared());
    utility.setUserDefinedToken ("customUserToken", "abc");
    utility.setUserDefinedToken ("music", "shadow");

    const auto builtIns = utility.getBuiltInTokens();
    EXPECT_EQ (builtIns.size(), 16u);
    for (const char* absent : { "documents", "project", "sample_rate", "source" })
        EXPECT_EQ (builtIns.count (absent), 0u) << absent;

    const auto available = utility.getAvailableTokens();
    EXPECT_EQ (available.at ("customUserToken"), "User: abc");
    EXPECT_EQ (available.at ("music"), "User: shadow");
    EXPECT_EQ (available.at ("home"), "Path: " + juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName());
    EXPECT_EQ (available.at ("year"), "4-digit year (e.g., 2025)");

    const auto sorted = utility.getAvailableTokensSorted();
    EXPECT_EQ (sorted.size(), available.size());
    // The empty start text sorts before any non-empty name, so the first comparison holds. Strict
    // less-than also rules out duplicates; together with equal sizes and matching values, the
    // sorted list must hold the same entries as the map.
    juce::String previous;
    for (const auto& [name, value] : sorted)
    {
        EXPECT_LT (previous.compare (name), 0) << name;
        EXPECT_EQ (available.at (name), value);
        previous = name;
    }
}

TEST (FileNamingTokenStore, RemovingRewritesTheSetAndSavesEvenForAnAbsentName)
{
    InMemorySettingsStore store;
    FileNamingUtility utility (&store, &TokenRegistry::shared());
    utility.setUserDefinedToken ("project", "Alpha");
    utility.setUserDefinedToken ("client", "Beta");

    const int saves = store.saves.load();
    utility.removeUserDefinedToken ("project");
    EXPECT_EQ (utility.getUserDefinedTokens().count ("project"), 0u);
    EXPECT_EQ (utility.getUserDefinedTokens().at ("client"), "Beta");

    // Removing an absent name still reads, rewrites and saves the set. The text must come out
    // identical, so a rewrite may not reorder or reformat entries; the two removals account for
    // "saves + 2".
    const auto before = store.properties.getValue ("FileNaming.UserTokens");
    utility.removeUserDefinedToken ("never-there");
    EXPECT_EQ (store.properties.getValue ("FileNaming.UserTokens"), before);
    EXPECT_EQ (store.saves.load(), saves + 2);
}

TEST (FileNamingTokenStore, DamagedStoredSetsReadAsEmptyAndAreRebuilt)
{
    // The settings file is outside text: a stored set that JUCE's JSON reader
    // would overflow the stack on, or that is no object, reads as empty.
    const std::string deep (200000, '[');
    // Four kinds of damage: nesting 200000 levels deep, an array that is never closed, valid JSON
    // that is a string and no object, and an object cut off after its key.
    const juce::String damaged[] = { juce::String (deep), "[1, 2", "\"text\"", "{\"home\": " };

    for (const auto& text : damaged)
    {
        // Cut to 12 characters, or a failure in the first case would print all 200000 brackets.
        SCOPED_TRACE (text.substring (0, 12).toStdString());
        InMemorySettingsStore store;
        // Planted before the utility exists, so the constructor is the first to meet the damaged
        // text and has to rebuild from it.
        store.properties.setValue ("FileNaming.PathTokens", text);
        store.properties.setValue ("FileNaming.UserTokens", text);

        FileNamingUtility utility (&store, &TokenRegistry::shared());
        const auto paths = utility.getPathTokens();
        EXPECT_EQ (paths.size(), 8u) << "the built-in path tokens come back";
        EXPECT_TRUE (utility.getUserDefinedTokens().empty());
    }
}

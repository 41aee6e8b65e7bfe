/*
 * Pins down the contents and lookups of the token table: its size, its split into categories,
 * which names are known, reserved or found, and which definitions carry flags. The tests only read
 * the registry, so their order does not matter. The last two cover access instead: one shared
 * object for every thread, and a core context that can put its own registry in front of the shared
 * one. The counts are literals, so adding or removing a token means changing them here as well.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/TokenRegistry.h"

#include <set>
#include <thread>
#include <vector>

TEST (TokenRegistry, HoldsThirtyEightDistinctDescribedTokensSplitByCategory)
{
    const auto& registry = TokenRegistry::shared();
    const auto& all = registry.getAllTokens();
    ASSERT_EQ (all.size(), 38u);

    std::set<juce::String> names;
    for (const auto& definition : all)
    {
        EXPECT_TRUE (definition.name.isNotEmpty());
        EXPECT_TRUE (definition.description.isNotEmpty()) << definition.name;
        // insert reports false in its second part when the name is already in the set.
        EXPECT_TRUE (names.insert (definition.name).second) << "twice: " << definition.name;
    }

    // The sizes add up to the whole table: 11 + 3 + 2 + 8 + 6 + 8 = 38. Categories 0 to 5 are in
    // use, and 6 must give an empty list.
    const size_t expected[] = { 11, 3, 2, 8, 6, 8 };
    size_t total = 0;
    for (int category = 0; category < 6; ++category)
    {
        const auto members = registry.getTokensByCategory ((TokenCategory) category);
        EXPECT_EQ (members.size(), expected[category]) << "category " << category;
        for (const auto& definition : members)
            EXPECT_EQ ((int) definition.category, category);
        total += members.size();
    }
    EXPECT_EQ (total, all.size());
    EXPECT_TRUE (registry.getTokensByCategory ((TokenCategory) 6).empty());
}

TEST (TokenRegistry, KnownReservedAndFoundNamesFollowTheTable)
{
    const auto& registry = TokenRegistry::shared();

    struct Case { const char* name; bool known; bool reserved; bool found; };
    // The three answers can differ: file_size is known but has no definition to find, datetime is
    // reserved though not known, and Year fails all three because names are case-sensitive.
    const Case cases[] = {
        { "year", true, true, true },
        { "sample_rate", true, true, true },
        { "file_modified", true, true, true },
        { "file_created", true, true, true },
        { "parent_folder", true, true, true },
        { "file_size", true, true, false },
        { "Year", false, false, false },
        { "nonexistent", false, false, false },
        { "", false, false, false },
        { "datetime", false, true, false },
        { "output", false, true, false },
        { "hostname", false, true, false },
        { "myCustomToken", false, false, false },
        { "myProject", false, false, false },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (registry.isKnownToken (c.name), c.known) << c.name;
        EXPECT_EQ (registry.isReservedName (c.name), c.reserved) << c.name;
        EXPECT_EQ (registry.findToken (c.name) != nullptr, c.found) << c.name;
    }

    for (const auto& definition : registry.getAllTokens())
    {
        EXPECT_TRUE (registry.isKnownToken (definition.name));
        EXPECT_TRUE (registry.isReservedName (definition.name));
    }
}

TEST (TokenRegistry, DefinitionsCarryTheirCategoryAndFlagsAndAliasesReachTheirTarget)
{
    const auto& registry = TokenRegistry::shared();

    const auto* counter = registry.findToken ("counter");
    ASSERT_NE (counter, nullptr);
    EXPECT_EQ (counter->category, TokenCategory::FileContext);
    EXPECT_TRUE (counter->isCounter);
    EXPECT_FALSE (counter->isUserMetadata);

    const auto* project = registry.findToken ("project");
    ASSERT_NE (project, nullptr);
    EXPECT_EQ (project->category, TokenCategory::UserMetadata);
    EXPECT_TRUE (project->isUserMetadata);
    EXPECT_FALSE (project->isCounter);

    const auto* year = registry.findToken ("year");
    ASSERT_NE (year, nullptr);
    EXPECT_EQ (year->category, TokenCategory::DateTime);
    EXPECT_FALSE (year->isUserMetadata || year->isCounter);

    // Comparing pointers shows that the alias leads to the very same definition, not to a copy
    // with equal contents.
    EXPECT_EQ (registry.findToken ("file_modified"), registry.findToken ("source_file_modified"));

    // A token with both flags would count twice. counter and project, checked above, make up two
    // of the seven.
    int flagged = 0;
    for (const auto& definition : registry.getAllTokens())
        flagged += (definition.isUserMetadata ? 1 : 0) + (definition.isCounter ? 1 : 0);
    EXPECT_EQ (flagged, 7);
}

TEST (TokenRegistry, CommandLineUserTokenNamesAreTheSixMetadataTokensInOrder)
{
    EXPECT_EQ (TokenRegistry::shared().getCliUserTokenNames(),
               juce::StringArray ({ "project", "author", "client", "engineer", "studio", "show" }));
}

TEST (TokenRegistry, SharedInstanceIsOneObjectOnEveryThread)
{
    std::vector<const TokenRegistry*> seen (8, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes one slot of a vector sized beforehand, and i is captured by value because
    // the loop changes it.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back ([&seen, i] { seen[i] = &TokenRegistry::shared(); });
    for (auto& t : threads)
        t.join();
    for (const auto* p : seen)
        EXPECT_EQ (p, &TokenRegistry::shared());
}

TEST (TokenRegistry, CoreContextRegistryIsUsedWhenPresentAndTheSharedOneOtherwise)
{
    const TokenRegistry own;
    lumora::LumoraCoreContext context;
    EXPECT_EQ (&TokenRegistry::forContext (nullptr), &TokenRegistry::shared());
    EXPECT_EQ (&TokenRegistry::forContext (&context), &TokenRegistry::shared());
    // The context holds only a pointer, so own is declared first and outlives it.
    context.tokenRegistry = &own;
    EXPECT_EQ (&TokenRegistry::forContext (&context), &own);
}

/*
 * Checks how a parameter snapshot gets its fingerprint and answers lookups, and how a generation's
 * id, reader counter and retired flag reach a node. The fingerprint tests set the library's result
 * beside a hash worked out here, then alter a base map and expect a different number. The stamping
 * test shares one counter and one flag between the test and its nodes, so a change made on one
 * side shows on the other. Its steps build on each other: the flag is raised near the end and
 * stays raised.
 */
#include <gtest/gtest.h>

#include "Support/GenerationTestNodes.h"
#include "Support/ProcessingCoreTestHelpers.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraGraphNode.h"
#include "lumora_core/Models/RenderPipelineFinalizer.h"

#include <cstring>

using lumora::RenderPipelineFinalizer;
using Values = std::unordered_map<juce::String, float>;

namespace
{
/** The fingerprint of one key and value, worked out step by step from the
    definition: the key's code points folded with 101, then two mixing steps. */
std::uint64_t referenceFingerprintOfOne (const juce::String& key, float value)
{
    // An empty key leaves 0. For "1.a" the code points 49, 46 and 97 give 49 * 101 + 46 = 4995,
    // then 4995 * 101 + 97 = 504592. Long keys wrap around, which unsigned arithmetic defines.
    std::uint64_t k = 0;
    for (auto p = key.getCharPointer(); ! p.isEmpty(); ++p)
        k = k * 101 + (std::uint64_t) *p;

    // The bit pattern is hashed, not the number, so 0.75f enters as 0x3f400000.
    std::uint32_t bits = 0;
    std::memcpy (&bits, &value, sizeof (bits));

    const std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    std::uint64_t h = seed;
    // The right-hand side is worked out from the old h before the XOR. The value's step therefore
    // depends on the key's step, and the two cannot be swapped.
    h ^= k + seed + (h << 12) + (h >> 4);
    h ^= (std::uint64_t) bits + seed + (h << 12) + (h >> 4);
    return h;
}
} // namespace

TEST (RenderPipelineFinalizerTest, AnEmptyGraphHasTheSeedAsItsFingerprint)
{
    lumora::test::EmptyGraph graph;
    // The cast passes the graph as its interface type; the same function name also takes a plain
    // map of values, as the lookup test does.
    const auto snapshot = RenderPipelineFinalizer::buildParameterSnapshot (static_cast<const lumora::IRenderPipelineGraph&> (*graph));
    EXPECT_EQ (snapshot.fingerprint, 0x9e3779b97f4a7c15ull);
    EXPECT_TRUE (snapshot.values.empty());
}

TEST (RenderPipelineFinalizerTest, TheFingerprintFollowsTheDefinitionAndIgnoresOrder)
{
    EXPECT_EQ (RenderPipelineFinalizer::computeFingerprint ({ { "12.gain", 0.75f } }),
               referenceFingerprintOfOne ("12.gain", 0.75f));

    // The same values added in opposite orders (different buckets histories).
    Values forwards, backwards;
    // The keys include a pair that differs in case alone, and "10.a", which sorts before "2.b" as
    // text but after it as a number.
    const std::pair<const char*, float> entries[] = { { "1.a", 0.1f }, { "2.b", 0.2f }, { "10.a", 0.3f }, { "3.Z", 0.4f }, { "3.z", 0.5f } };

    for (const auto& [key, value] : entries)
        forwards.emplace (key, value);
    for (auto it = std::rbegin (entries); it != std::rend (entries); ++it)
        backwards.emplace (it->first, it->second);

    const auto base = RenderPipelineFinalizer::computeFingerprint (forwards);
    EXPECT_EQ (RenderPipelineFinalizer::computeFingerprint (backwards), base);

    struct Change
    {
        const char* what;
        std::function<void (Values&)> apply;
    };

    // Each change is applied to a fresh copy of the base map, so the changes do not add up. The
    // added value is 0.0f: a zero entry must still alter the fingerprint.
    const Change changes[] = {
        { "one value changed", [] (Values& v) { v["2.b"] = 0.25f; } },
        { "a parameter renamed", [] (Values& v) { v.erase ("2.b"); v["2.c"] = 0.2f; } },
        { "a value added", [] (Values& v) { v["4.q"] = 0.0f; } },
    };

    for (const auto& c : changes)
    {
        auto changed = forwards;
        c.apply (changed);
        EXPECT_NE (RenderPipelineFinalizer::computeFingerprint (changed), base) << c.what;
    }

    // The two zeros compare equal as floats, but their sign bits differ, so their fingerprints
    // must too.
    EXPECT_NE (RenderPipelineFinalizer::computeFingerprint ({ { "1.x", 0.0f } }),
               RenderPipelineFinalizer::computeFingerprint ({ { "1.x", -0.0f } }));
}

TEST (RenderPipelineFinalizerTest, LookupsWithFallbacks)
{
    const auto snapshot = RenderPipelineFinalizer::buildParameterSnapshot (Values { { "3.enabled", 1.0f }, { "3.gain", 0.5f } });

    EXPECT_TRUE (snapshot.getBool ("3.enabled", false));
    EXPECT_FALSE (snapshot.getBool ("3.gain", true)); // exactly 0.5 is off
    EXPECT_FLOAT_EQ (snapshot.getFloat ("3.gain", 9.0f), 0.5f);
    EXPECT_FALSE (snapshot.getBool ("missing", false));
    EXPECT_TRUE (snapshot.getBool ("missing", true));
    EXPECT_FLOAT_EQ (snapshot.getFloat ("missing", 0.25f), 0.25f);
    // Looking up a missing key must not insert it, as operator[] on the map would.
    EXPECT_EQ (snapshot.values.size(), 2u);
}

TEST (GenerationStampingTest, EachKindOfNodeReceivesWhatItUses)
{
    auto counter = std::make_shared<std::atomic<int32_t>> (0);
    auto flag = std::make_shared<std::atomic<bool>> (false);

    lumora::test::GuardedTestNode guarded;
    lumora::graph::applyGenerationIdToNode (&guarded, 9, counter, flag);
    EXPECT_EQ (guarded.getGenerationReaderCount(), counter.get());
    EXPECT_EQ (guarded.getGenerationRetiredFlag(), flag.get());

    LumoraGraphNode graphNode (std::make_shared<lumora::test::TestCore> ("Gain"), 4);
    lumora::graph::applyGenerationIdToNode (&graphNode, 9, counter, flag);
    EXPECT_EQ (graphNode.getGenerationId(), 9u);

    // Expired references leave null pointers behind; the id is still stored.
    lumora::test::GuardedTestNode late;
    // Both owners die at the end of the inner block, so by the time of the call these references
    // can no longer be locked.
    std::weak_ptr<std::atomic<int32_t>> expiredCounter;
    std::weak_ptr<std::atomic<bool>> expiredFlag;
    {
        auto c = std::make_shared<std::atomic<int32_t>> (0);
        auto f = std::make_shared<std::atomic<bool>> (false);
        expiredCounter = c;
        expiredFlag = f;
    }
    lumora::graph::applyGenerationIdToNode (&late, 10, expiredCounter, expiredFlag);
    EXPECT_EQ (late.getGenerationReaderCount(), nullptr);
    EXPECT_EQ (late.getGenerationRetiredFlag(), nullptr);
    lumora::graph::applyGenerationIdToNode (&graphNode, 10, expiredCounter, expiredFlag);
    EXPECT_EQ (graphNode.getGenerationId(), 10u);

    lumora::graph::applyGenerationIdToNode (nullptr, 11, counter, flag); // nothing happens

    // The guarded node counts itself in while its generation lets it.
    lumora::graph::applyGenerationIdToNode (&guarded, 9, counter, flag);
    // Starting at -1 tells a callback that did not run from one that saw a count of 0.
    int32_t inside = -1;
    EXPECT_TRUE (guarded.runReaderSection ([&] { inside = counter->load(); }));
    EXPECT_EQ (inside, 1);
    EXPECT_EQ (counter->load(), 0);
    // With the flag raised the section is refused, and the count must be back at 0 or the
    // generation would seem to have a reader left.
    flag->store (true);
    EXPECT_FALSE (guarded.runReaderSection());
    EXPECT_EQ (counter->load(), 0);

    // Without a generation flag the node's own flag decides.
    lumora::graph::applyGenerationIdToNode (&late, 12, counter, expiredFlag);
    EXPECT_TRUE (late.runReaderSection());
    late.markGenerationDestroying();
    EXPECT_FALSE (late.runReaderSection());
}

#include <gtest/gtest.h>

#include "lumora_core/utils/JsonObjectBuilder.h"

using lumora::json::ObjectBuilder;

TEST (JsonObjectBuilder, NamesAreSharedPerTextAndCapped)
{
    ObjectBuilder builder (3);

    auto* a = builder.name ("a");
    ASSERT_NE (a, nullptr);
    EXPECT_EQ (builder.name (std::string ("a")), a); // found by its bytes, not by the caller's buffer
    EXPECT_EQ (a->text, "a");

    auto* b = builder.name ("b");
    auto* umlaut = builder.name ("\xc3\xa4");
    ASSERT_NE (b, nullptr);
    ASSERT_NE (umlaut, nullptr);
    EXPECT_NE (a, b);
    EXPECT_NE (b, umlaut);

    EXPECT_EQ (builder.name ("c"), nullptr);
    EXPECT_EQ (builder.name ("b"), b); // names already there are still found at the cap
}

TEST (JsonObjectBuilder, FilledObjectsBehaveAsObjectsJuceFilled)
{
    auto* outer = new juce::DynamicObject();
    auto* inner = new juce::DynamicObject();
    const juce::var outerValue (outer), innerValue (inner);

    {
        ObjectBuilder builder (100);
        auto& x = *builder.name ("x");
        auto& y = *builder.name ("y");
        auto& z = *builder.name ("z");

        builder.open (*outer);
        builder.add (z, 1);
        builder.add (x, 2);
        builder.open (*inner);
        builder.add (x, "inner");
        builder.add (z, 3);
        builder.add (x, "inner again");
        builder.close();
        builder.add (y, juce::var (innerValue));
        builder.add (z, 4);
        builder.close();

        // Nothing is filled before the end of the text.
        EXPECT_EQ (outer->getProperties().size(), 0);
        builder.finish();
    }

    juce::DynamicObject expectedInner;
    expectedInner.setProperty ("x", "inner again");
    expectedInner.setProperty ("z", 3);
    EXPECT_TRUE (inner->getProperties() == expectedInner.getProperties());
    EXPECT_EQ (inner->getProperties().getName (0).toString(), "x");

    const auto& properties = outer->getProperties();
    ASSERT_EQ (properties.size(), 3);
    EXPECT_EQ (properties.getName (0).toString(), "z");
    EXPECT_EQ (properties.getName (1).toString(), "x");
    EXPECT_EQ (properties.getName (2).toString(), "y");
    EXPECT_EQ ((int) properties.getValueAt (0), 4);
    EXPECT_EQ (properties.getValueAt (2).getDynamicObject(), inner);

    // The names are the program's identifiers, and the set takes JUCE's own changes.
    EXPECT_EQ (properties.getName (1), juce::Identifier ("x"));
    outer->setProperty ("x", 5);
    outer->setProperty ("w", 6);
    outer->removeProperty ("z");
    EXPECT_EQ (properties.size(), 3);
    EXPECT_EQ ((int) outer->getProperty ("x"), 5);
    EXPECT_EQ (properties.getName (2).toString(), "w");
}

TEST (JsonObjectBuilder, AnUnfinishedTextLeavesItsObjectsEmpty)
{
    auto* object = new juce::DynamicObject();
    auto* closedInner = new juce::DynamicObject();
    const juce::var value (object), closedValue (closedInner), openValue (new juce::DynamicObject());

    {
        ObjectBuilder builder (10);
        builder.open (*object);
        builder.add (*builder.name ("a"), juce::var (juce::Array<juce::var> { 1, 2 }));
        builder.open (*closedInner);
        builder.add (*builder.name ("b"), 1);
        builder.close();
        builder.open (*openValue.getDynamicObject());
        builder.add (*builder.name ("c"), 2);
    }

    EXPECT_EQ (object->getProperties().size(), 0);
    EXPECT_EQ (closedInner->getProperties().size(), 0);
    EXPECT_EQ (closedInner->getReferenceCount(), 1); // the builder let go of it
}

namespace
{
/** Fills one object with `keys` (value: its index) through a builder. */
juce::var buildObject (const std::vector<std::string>& keys)
{
    auto* object = new juce::DynamicObject();
    const juce::var value (object);
    ObjectBuilder builder (keys.size() + 1);
    builder.open (*object);

    for (std::size_t i = 0; i < keys.size(); ++i)
        builder.add (*builder.name (keys[i]), (int) i);

    builder.close();
    builder.finish();
    return value;
}
} // namespace

// Many names go into JUCE's name pool in one pass, few one by one. Either way
// each key must be the very identifier the rest of the program makes for that
// text (identifiers compare by their pooled string), names that others hold must
// survive, and the pool must stay ordered so that later lookups still find them.
TEST (JsonObjectBuilder, NamesJoinTheProgramsIdentifierPoolInBothWays)
{
    const juce::Identifier heldBefore ("jsonPoolTest.m.held"), nonAsciiHeld (juce::String (juce::CharPointer_UTF8 ("jsonPoolTest.\xce\xba.held")));

    for (const std::size_t count : { (std::size_t) 3, (std::size_t) 6000 })
    {
        SCOPED_TRACE (count);
        std::vector<std::string> keys;
        juce::Random random (7);

        for (std::size_t i = 0; i < count; ++i)
        {
            // Random order, ASCII and two-byte names, and names that sort
            // around the ones held above.
            const auto n = std::to_string (random.nextInt (1 << 30)) + "." + std::to_string (i);
            keys.push_back ((i % 3 == 0 ? "jsonPoolTest.\xce\xba." : i % 3 == 1 ? "jsonPoolTest.m." : "jsonPoolTest.") + n);
        }

        keys.push_back ("jsonPoolTest.m.held");
        keys.push_back ("jsonPoolTest.\xce\xba.held");

        const auto parsed = buildObject (keys);
        const auto& properties = parsed.getDynamicObject()->getProperties();
        ASSERT_EQ ((std::size_t) properties.size(), keys.size());

        EXPECT_EQ (properties.getName ((int) count), heldBefore);
        EXPECT_EQ (properties.getName ((int) count + 1), nonAsciiHeld);
        EXPECT_EQ (heldBefore.toString(), "jsonPoolTest.m.held");

        // New names the rest of the program adds afterwards land among them.
        std::vector<juce::Identifier> later;

        for (std::size_t i = 0; i < keys.size(); i += 7)
            later.emplace_back (juce::String (juce::CharPointer_UTF8 (keys[i].c_str())) + "~");

        for (std::size_t i = 0; i < keys.size(); ++i)
        {
            const juce::Identifier sameText (juce::String (juce::CharPointer_UTF8 (keys[i].c_str())));
            ASSERT_EQ (properties.getName ((int) i), sameText) << keys[i];
            ASSERT_EQ ((int) properties[sameText], (int) i);
            ASSERT_EQ (sameText.toString().toStdString(), keys[i]);
        }

        for (std::size_t i = 0, j = 0; i < keys.size(); i += 7, ++j)
            ASSERT_EQ (later[j], juce::Identifier (juce::String (juce::CharPointer_UTF8 (keys[i].c_str())) + "~"));
    }
}

// A second text with the same names after the first one's objects are gone
// (their names are then held by no one) makes the same identifiers again.
TEST (JsonObjectBuilder, NamesOfDroppedObjectsAreMadeAgain)
{
    std::vector<std::string> keys;

    for (int i = 0; i < 5000; ++i)
        keys.push_back ("jsonDropTest." + std::to_string ((i * 7919) % 5000));

    juce::String firstText;
    {
        const auto first = buildObject (keys);
        firstText = first.getDynamicObject()->getProperties().getName (17).toString();
    }

    const auto second = buildObject (keys);
    const auto& properties = second.getDynamicObject()->getProperties();

    for (std::size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ (properties.getName ((int) i), juce::Identifier (juce::String (keys[i]))) << keys[i];

    EXPECT_EQ (firstText.toStdString(), keys[17]);
}

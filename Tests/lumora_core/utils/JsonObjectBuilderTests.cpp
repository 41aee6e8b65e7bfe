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

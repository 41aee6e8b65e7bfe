/*
 * Compares the single-line and multi-line JSON text of one nested value with the exact expected
 * strings, then parses the multi-line form back to show that the layout leaves the data unchanged.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/JsonWriter.h"

namespace
{
// One tree covers the layout cases: nesting, a filled and an empty array, an empty object and a
// two-byte character. The objects are reference counted, so the returned var keeps them alive.
juce::var sample()
{
    auto* inner = new juce::DynamicObject();
    inner->setProperty ("name", juce::String (juce::CharPointer_UTF8 ("Pr\xc3\xa9set")));
    inner->setProperty ("tags", juce::Array<juce::var> { juce::var (juce::String ("a")), juce::var (2) });
    inner->setProperty ("empty", juce::Array<juce::var> {});
    auto* root = new juce::DynamicObject();
    root->setProperty ("metadata", juce::var (inner));
    root->setProperty ("none", juce::var (new juce::DynamicObject()));
    return juce::var (root);
}
} // namespace

TEST (JsonWriter, TheMultiLineFormIndentsAndKeepsRawUtf8)
{
    const auto single = lumora::json::toSingleLineString (sample());
    const auto multi = lumora::json::toMultiLineString (sample());

    EXPECT_EQ (single, juce::String (juce::CharPointer_UTF8 (
                           "{\"metadata\": {\"name\": \"Pr\xc3\xa9set\", \"tags\": [\"a\", 2], \"empty\": []}, \"none\": {}}")));
    // Each level adds two spaces, which puts the array items at six, while empty containers stay
    // closed on one line.
    EXPECT_EQ (multi, juce::String (juce::CharPointer_UTF8 ("{\n"
                                                            "  \"metadata\": {\n"
                                                            "    \"name\": \"Pr\xc3\xa9set\",\n"
                                                            "    \"tags\": [\n"
                                                            "      \"a\",\n"
                                                            "      2\n"
                                                            "    ],\n"
                                                            "    \"empty\": []\n"
                                                            "  },\n"
                                                            "  \"none\": {}\n"
                                                            "}")));
    // Both sides pass through JUCE's own writer, so only differing data can make them unequal.
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (multi), true), juce::JSON::toString (sample(), true));
}

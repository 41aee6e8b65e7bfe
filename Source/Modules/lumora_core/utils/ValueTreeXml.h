#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include "lumora_core/utils/UntrustedText.h"

#include <memory>

// The XML form of value trees for text that leaves the program and may come
// back from outside (presets, stored graphs).
//
// juce::ValueTree::createXml writes every property and type name as it is, so a
// name that is no XML name (a key with a space, "$$origKeys$$") gives text that
// no XML reader takes back; juce::ValueTree::fromXml trusts the byte count of a
// "base64:" attribute and allocates whatever it says. These functions write such
// names as "__x_" followed by the lower-case hexadecimal of their UTF-8 bytes
// (and names that begin with "__x_" too, so that reading is unambiguous), and
// read "base64:" attributes with the checked block reader of ValueTreeStorage.h.
// Both work on their own stack instead of recursing.

namespace LumoraSerialization
{
/** Prefix of a name written in its hexadecimal form. */
inline constexpr const char* kXmlEncodedNamePrefix = "__x_";

/** The XML element of a tree (null for an invalid tree), with every property as an
    attribute as juce::ValueTree::createXml writes it, binary values as "base64:"
    attributes, and names that are no XML names in their hexadecimal form. */
std::unique_ptr<juce::XmlElement> valueTreeToXml (const juce::ValueTree& tree);

/** The tree of an element written by valueTreeToXml or juce::ValueTree::createXml:
    text elements are skipped, hexadecimal names decoded, and a "base64:" attribute
    becomes a binary property only when its text is a sound block (else it stays
    the text property it is, as JUCE keeps it). */
juce::ValueTree valueTreeFromXml (const juce::XmlElement& xml);

/** The tree of XML text from outside, read with lumora::xml::parseUntrusted; an
    invalid tree when the text is refused, with the reason in `error`. */
juce::ValueTree valueTreeFromUntrustedXml (const juce::String& text,
                                           const lumora::untrusted::ReadOptions& options = {},
                                           juce::String* error = nullptr);
} // namespace LumoraSerialization

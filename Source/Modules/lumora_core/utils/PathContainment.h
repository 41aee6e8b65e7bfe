#pragma once

#include <juce_core/juce_core.h>

namespace LumoraUtils
{
/** The canonical form of a path: the deepest existing ancestor resolved by
    realpath (every link followed), then the components that do not exist yet,
    each after a "/". A dangling link or a link in a cycle counts as missing
    and stays as written. Empty for an empty path, when no ancestor exists, or
    when realpath fails. The one key for "the same file" and the one basis of
    containment. */
juce::String canonicalizeWithSymlinkResolution (const juce::File& path);

/** Both canonical: the child is the parent or lies below it ("/" separated,
    exact comparison). False when either is empty. */
bool isCanonicalChildOf (const juce::String& canonicalChild, const juce::String& canonicalParent);

/** Allows only what is proven inside: false for an empty parent and whenever
    either path cannot be canonicalised. */
bool isPathContainedSymlinkAware (const juce::File& candidate, const juce::File& parentFolder);

/** As isPathContainedSymlinkAware() against a canonical parent frozen earlier
    (used unchanged). A folder swapped for a link since then no longer holds
    the candidate. */
bool isPathContainedAgainstCanonical (const juce::File& candidate, const juce::String& canonicalParent);

/** Refuses in doubt: true when the candidate is the parent or lexically below
    it (ignoring case), true when either path cannot be canonicalised, else the
    canonical test. False for an empty parent. */
bool isPathContainedFailClosed (const juce::File& candidate, const juce::File& parentFolder);

/** As isPathContainedFailClosed() against a frozen canonical parent: true when
    the candidate cannot be canonicalised, false for an empty parent. */
bool isPathContainedAgainstCanonicalFailClosed (const juce::File& candidate, const juce::String& canonicalParent);
} // namespace LumoraUtils

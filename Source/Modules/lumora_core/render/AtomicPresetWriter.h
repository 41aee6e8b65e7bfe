#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace lumora
{
/** The canonical path of a folder the caller verified as the destination's
    folder; empty means no anchor. */
struct AtomicWriteAnchor
{
    juce::String verifiedPath;
};

/** Hooks of an anchored write, both optional: `afterVerification` runs once the
    destination's folder was matched against the anchor and before the folder
    is opened; `beforeRename` runs after the staging file is flushed. */
struct AtomicWriteConfig
{
    std::function<void()> afterVerification;
    std::function<void()> beforeRename;
};

/** Every CR LF becomes LF, then every remaining CR becomes LF. */
juce::String normalizePresetLineEndings (const juce::String& text);

/** Writes the preset text (line ends normalised to LF) so that the destination
    is always the whole old or the whole new file: a staging file beside it
    (inside the anchor folder, relative to its descriptor, when anchored), fsync,
    rename in the same folder, fsync of the folder. */
juce::Result writeLumorafxAtomic (const juce::File& destination, const juce::String& text,
                                  const AtomicWriteAnchor& anchor, const AtomicWriteConfig& config = {});

juce::Result copyLumorafxNormalized (const juce::File& source, const juce::File& destination,
                                     const AtomicWriteAnchor& anchor, const AtomicWriteConfig& config = {});

namespace detail
{
/** The message for a destination that exists and cannot be written. */
juce::String makeReadOnlyMessage (const juce::File& destination);
} // namespace detail
} // namespace lumora

#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace lumora::output_path_policy
{
/** One path that a render may create for a destination, with the phrase that
    names its kind in messages. */
struct PathToValidate
{
    juce::String label;
    juce::String path;
};

/** The paths a render of `target` may create (the file itself, its sidecars,
    staging files and locks; with `inPlace` also the render temporary, the
    backup and their staging names), in the order they are checked. */
juce::Array<PathToValidate> derivedRenderPaths (const juce::File& target, bool inPlace);

/** Length check of an already canonical target: every derived path below
    1024 UTF-8 bytes and every component below 256. */
bool validateRenderPathBudget (const juce::File& target, bool inPlace, juce::String& error);

/** Every "/"-separated component of the path below 256 UTF-8 bytes. */
bool validatePathComponents (const juce::String& path, const juce::String& label, juce::String& error);

/** Canonicalises the target, refuses blocked system folders, then checks the
    length budget of the canonical form. */
bool validateBlockedPathAndBudget (const juce::File& target, bool inPlace, juce::String& error);

/** The canonical target when it lies inside the canonical output folder and
    passes validateBlockedPathAndBudget; nothing otherwise. */
std::optional<juce::File> freezeCanonicalTarget (const juce::File& target, const juce::File& outputDirectory,
                                                 bool inPlace, juce::String& error);
} // namespace lumora::output_path_policy

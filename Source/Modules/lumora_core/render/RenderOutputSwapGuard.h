#pragma once

#include <juce_core/juce_core.h>

namespace HeadlessBatchInternal
{
/** Lets a render replace its own source safely. In place (source and
    destination are the same file) the render writes a temporary sibling, and
    only commit() swaps it in, keeping a backup of the replaced file until the
    swap has succeeded; a guard destroyed without commit() removes the
    temporary file and its sidecar and leaves the destination untouched. For
    any other destination the guard only checks and prepares the folder.

    One guard per render; it takes no lock (callers keep two renders from
    replacing the same file). */
class RenderOutputSwapGuard
{
public:
    RenderOutputSwapGuard (const juce::File& source, const juce::File& destination, juce::String expectedCanonicalParent);
    ~RenderOutputSwapGuard();

    RenderOutputSwapGuard (const RenderOutputSwapGuard&) = delete;
    RenderOutputSwapGuard& operator= (const RenderOutputSwapGuard&) = delete;

    /** Chooses renderTarget and readies its folder; false with `error` when the
        render must not write. */
    bool prepare (juce::String& error);

    /** True when destination holds the render (nothing moves when not in place). */
    bool commit (juce::String& error);

    /** Lower-case hexadecimal of a 64-bit draw from one process-wide generator,
        seeded from the system's random source and guarded by a mutex. */
    static juce::String uniqueSuffix();

    /** The loudness sidecar of a file: its extension replaced by ".metadata.json". */
    static juce::File sidecarOf (const juce::File& file);

    juce::File destination;
    juce::File renderTarget;
    juce::File backupFile;
    juce::String expectedCanonicalParent;
    bool inPlace = false;

private:
    void removeRenderTarget() const;
    bool committed = false;
};
} // namespace HeadlessBatchInternal

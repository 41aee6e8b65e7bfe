#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace lumora
{
/** What a render clone is built from: a tree "RenderClonePayload" whose
    property "presetVar" holds the source graph's complete preset state (the
    tree is invalid when the source produced no state), and the clone flags. */
struct RenderClonePayload
{
    juce::ValueTree tree;
    bool forceUnifiedInputPassthrough = false;
    bool isOfflineRenderClone = true;
};
} // namespace lumora

#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraNode.h"

namespace LumoraNodes
{
/** The base of annotation nodes: canvas items such as notes, labels and shapes
    that carry no audio and have no parameters. The concrete annotation types
    live with the user interface; this base only fixes the node kind and the
    default size they report before the user resizes them. */
class LumoraVisualNode : public LumoraNode
{
public:
    LumoraVisualNode (unsigned int nodeIdToUse, const juce::String& displayNameToUse,
                      juce::Point<int> defaultSizeToUse = { 200, 150 })
        : LumoraNode (nodeIdToUse, NodeType::Visual, displayNameToUse),
          defaultSize (defaultSizeToUse)
    {
    }

    /** The default size of the annotation type. */
    juce::Point<int> getPreferredSize() const override { return defaultSize; }

private:
    const juce::Point<int> defaultSize;

    JUCE_DECLARE_NON_COPYABLE (LumoraVisualNode)
};
} // namespace LumoraNodes

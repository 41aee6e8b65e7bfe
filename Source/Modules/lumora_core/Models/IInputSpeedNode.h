#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace lumora
{
/** A node whose playback speed other components read, set and follow. Held by
    std::weak_ptr or juce::WeakReference where a component must not keep the
    node alive (the speed bridge watches the node it does not own). */
class IInputSpeedNode
{
public:
    virtual ~IInputSpeedNode() = default;

    /** The plain value of the node's speed parameter. */
    virtual float getPlaybackSpeedParameterValue() const = 0;
    virtual void setPlaybackSpeedParameterValue (float speed) = 0;

    /** Installs, or with an empty function removes, the listener of speed changes. */
    virtual void setPlaybackSpeedChangedCallback (std::function<void (double)> callback) = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (IInputSpeedNode)
};
} // namespace lumora

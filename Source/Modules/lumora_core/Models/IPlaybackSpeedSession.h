#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace lumora
{
/** The preview session as the input node's speed bridge sees it. */
class IPlaybackSpeedSession
{
public:
    virtual ~IPlaybackSpeedSession() = default;

    /** Sets the preview playback speed; false when it could not be applied. */
    virtual bool setPlaybackSpeed (double speed) = 0;
    /** The speed shared with the views (a double, 1 is normal speed). */
    virtual juce::Value& getSharedSpeedValue() = 0;
    /** Whether there is something (a loaded clip) the speed applies to. */
    virtual bool hasPlaybackSpeedTarget() const = 0;
};
} // namespace lumora

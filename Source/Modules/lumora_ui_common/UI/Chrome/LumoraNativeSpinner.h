#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace LumoraUI
{
/** A small busy indicator: three white 6 x 6 dots, 14 px apart and centred in
    the component, that pulse one after another from left to right. Each dot
    fades from 0.3 to full opacity and back over 1.2 s, the second and third
    0.4 s and 0.8 s behind the first. Idle after construction; while pulsing
    and showing on screen a 30 Hz timer repaints the spinner's own bounds, and
    the timer stops as soon as it is hidden, removed or stopped. Message
    thread only. */
class LumoraNativeSpinner : public juce::Component
{
public:
    static constexpr int numDots = 3;
    static constexpr float dotSize = 6.0f;
    static constexpr float dotPitch = 14.0f;
    static constexpr float restingOpacity = 0.3f;
    static constexpr double pulseSeconds = 1.2;
    static constexpr int framesPerSecond = 30;

    /** The clock gives seconds on any fixed origin; the default is the
        high-resolution millisecond counter. */
    explicit LumoraNativeSpinner (std::function<double()> clockSeconds = {});
    ~LumoraNativeSpinner() override;

    /** Starts the pulse unless it runs already (a second call keeps its phase). */
    void startPulse();
    /** Ends the pulse; the dots return to their resting opacity. Idle: nothing. */
    void stopPulse();

    bool isPulsing() const noexcept;
    /** True while the repaint timer runs: pulsing and showing. */
    bool isTimerRunning() const noexcept;

    /** Where dot i (0..2) stands; laid out again by each resize to a non-empty size. */
    juce::Rectangle<float> getDotBounds (int dotIndex) const;
    /** The opacity dot i shows now: its pulse phase while pulsing, else the resting opacity. */
    float getDotOpacity (int dotIndex) const;
    /** The opacity of dot i a given time after the pulse started. */
    static float dotOpacityAt (int dotIndex, double secondsSincePulseStart);

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumoraNativeSpinner)
};
} // namespace LumoraUI

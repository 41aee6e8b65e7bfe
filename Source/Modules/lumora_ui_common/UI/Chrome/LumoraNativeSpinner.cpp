#include "lumora_ui_common/UI/Chrome/LumoraNativeSpinner.h"

#include <array>
#include <cmath>

namespace LumoraUI
{
namespace
{
double counterSeconds()
{
    return juce::Time::getMillisecondCounterHiRes() / 1000.0;
}

// The width of the row of dots: two pitches and one dot.
constexpr float rowWidth = LumoraNativeSpinner::dotPitch * (LumoraNativeSpinner::numDots - 1) + LumoraNativeSpinner::dotSize;
} // namespace

/** The timer repaints; the movement watcher sees the spinner or any parent
    being shown, hidden, added or removed, so the timer runs only while the
    dots can be seen. */
struct LumoraNativeSpinner::Impl final : private juce::Timer, private juce::ComponentMovementWatcher
{
    Impl (LumoraNativeSpinner& ownerToUse, std::function<double()> clockToUse)
        : juce::ComponentMovementWatcher (&ownerToUse), owner (ownerToUse),
          clock (clockToUse ? std::move (clockToUse) : std::function<double()> (counterSeconds))
    {
        // The first layout is in an 80 x 16 frame, so the dots have a place before any resize.
        layOut (80.0f, 16.0f);
    }

    ~Impl() override { stopTimer(); }

    void layOut (float w, float h)
    {
        if (w <= 0.0f || h <= 0.0f)
            return;
        for (int i = 0; i < numDots; ++i)
            dots[(size_t) i] = { (w - rowWidth) / 2.0f + dotPitch * (float) i, (h - dotSize) / 2.0f, dotSize, dotSize };
    }

    void updateTimer()
    {
        if (animating && owner.isShowing())
        {
            if (! isTimerRunning())
                startTimerHz (framesPerSecond);
        }
        else if (isTimerRunning())
        {
            stopTimer();
        }
    }

    double elapsed() const { return clock() - startSeconds; }

    void timerCallback() override { owner.repaint(); }
    void componentMovedOrResized (bool, bool) override {}
    void componentPeerChanged() override { updateTimer(); }
    void componentVisibilityChanged() override { updateTimer(); }

    using juce::Timer::isTimerRunning;

    LumoraNativeSpinner& owner;
    std::function<double()> clock;
    std::array<juce::Rectangle<float>, numDots> dots;
    bool animating = false;
    double startSeconds = 0.0;
};

LumoraNativeSpinner::LumoraNativeSpinner (std::function<double()> clockSeconds)
    : impl (std::make_unique<Impl> (*this, std::move (clockSeconds)))
{
    setOpaque (false);
    setInterceptsMouseClicks (false, false);
}

LumoraNativeSpinner::~LumoraNativeSpinner()
{
    // No repaint may be pending for a component on its way out.
    stopPulse();
    impl.reset();
}

void LumoraNativeSpinner::startPulse()
{
    if (impl->animating)
        return;
    impl->animating = true;
    impl->startSeconds = impl->clock();
    impl->updateTimer();
    repaint();
}

void LumoraNativeSpinner::stopPulse()
{
    if (! impl->animating)
        return;
    impl->animating = false;
    impl->updateTimer();
    repaint();
}

bool LumoraNativeSpinner::isPulsing() const noexcept
{
    return impl->animating;
}

bool LumoraNativeSpinner::isTimerRunning() const noexcept
{
    return impl->isTimerRunning();
}

juce::Rectangle<float> LumoraNativeSpinner::getDotBounds (int dotIndex) const
{
    return impl->dots[(size_t) juce::jlimit (0, numDots - 1, dotIndex)];
}

float LumoraNativeSpinner::dotOpacityAt (int dotIndex, double secondsSincePulseStart)
{
    // Each dot runs the same 0.3 -> 1 -> 0.3 ramp, a third of a period behind
    // the one to its left.
    const auto delay = pulseSeconds / numDots * dotIndex;
    auto phase = std::fmod (secondsSincePulseStart - delay, pulseSeconds) / pulseSeconds;
    if (phase < 0.0)
        phase += 1.0;
    const auto rise = phase < 0.5 ? phase / 0.5 : (1.0 - phase) / 0.5;
    return restingOpacity + (1.0f - restingOpacity) * (float) rise;
}

float LumoraNativeSpinner::getDotOpacity (int dotIndex) const
{
    return impl->animating ? dotOpacityAt (dotIndex, impl->elapsed()) : restingOpacity;
}

void LumoraNativeSpinner::paint (juce::Graphics& g)
{
    for (int i = 0; i < numDots; ++i)
    {
        g.setColour (juce::Colours::white.withAlpha (getDotOpacity (i)));
        g.fillEllipse (impl->dots[(size_t) i]);
    }
}

void LumoraNativeSpinner::resized()
{
    impl->layOut ((float) getWidth(), (float) getHeight());
}
} // namespace LumoraUI

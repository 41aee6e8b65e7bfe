/*
 * Checks a three-dot pulsing spinner: where the dots lie, how bright each one is at a given time,
 * when its timer runs and what it finally draws. The spinner takes its time from a function passed
 * to its constructor, so the tests can hand it a settable clock instead of waiting. Opacity is
 * tested first as a function of dot and seconds alone, and later tests use that function as their
 * reference. Timer checks need the spinner inside a showing window, and the snapshot test compares
 * painted pixels with the same opacities.
 */
#include <gtest/gtest.h>

#include "Support/ComponentSnapshot.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"
#include "lumora_ui_common/UI/Chrome/LumoraNativeSpinner.h"

#include <memory>

namespace
{
using Spinner = LumoraUI::LumoraNativeSpinner;

/** A clock the test sets by hand, counting how often it is read. */
struct ManualClock
{
    double now = 100.0;
    int reads = 0;
    // The returned function holds a pointer to this clock, so the clock must outlive the spinner
    // that calls it and must not be moved. Declaring the clock before the spinner gives that order
    // of destruction.
    std::function<double()> function()
    {
        return [this] {
            ++reads;
            return now;
        };
    }
};

void dispatchFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}
} // namespace

TEST (LumoraNativeSpinner, DotsAreCentredAtPitchFourteen)
{
    Spinner spinner;
    // Three 6-wide dots at pitch 14 span 14 + 14 + 6 = 34, so in 80 x 16 the row starts at (80 -
    // 34) / 2 = 23 and (16 - 6) / 2 = 5.
    EXPECT_EQ (spinner.getDotBounds (0), juce::Rectangle<float> (23.0f, 5.0f, 6.0f, 6.0f)) << "the first layout is in 80 x 16";
    spinner.setSize (34, 6);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (spinner.getDotBounds (i), juce::Rectangle<float> (14.0f * (float) i, 0.0f, 6.0f, 6.0f)) << i;
    spinner.setSize (0, 0);
    EXPECT_EQ (spinner.getDotBounds (2).getX(), 28.0f) << "an empty size leaves the dots where they are";
    spinner.setSize (100, 20);
    EXPECT_EQ (spinner.getDotBounds (1), juce::Rectangle<float> (47.0f, 7.0f, 6.0f, 6.0f));
}

TEST (LumoraNativeSpinner, EachDotPulsesAThirdOfAPeriodBehindItsLeftNeighbour)
{
    struct Case
    {
        int dot;
        double seconds;
        float opacity;
    };
    // A dot rises from 0.3 to 1.0 in 0.6 s and falls back in the next 0.6 s, shifted by 0.4 s per
    // dot. Dot 1 at 0 s is therefore 0.8 s into its previous period, 0.2 s past the peak, which
    // leaves 0.4 / 0.6 of the rise.
    const Case cases[] = {
        { 0, 0.0, 0.3f }, { 0, 0.3, 0.65f }, { 0, 0.6, 1.0f }, { 0, 1.2, 0.3f }, { 0, 1.8, 1.0f },
        { 1, 0.4, 0.3f }, { 1, 1.0, 1.0f },  { 1, 0.0, 0.3f + 0.7f * (0.4f / 0.6f) },
        { 2, 0.8, 0.3f }, { 2, 1.4, 1.0f },  { 2, 0.2, 1.0f },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (Spinner::dotOpacityAt (c.dot, c.seconds), c.opacity, 1.0e-5f) << "dot " << c.dot << " at " << c.seconds;

    // The brightest dot moves left to right.
    const auto brightest = [] (double t) {
        int best = 0;
        for (int i = 1; i < 3; ++i)
            if (Spinner::dotOpacityAt (i, t) > Spinner::dotOpacityAt (best, t))
                best = i;
        return best;
    };
    EXPECT_EQ (brightest (0.6), 0);
    EXPECT_EQ (brightest (1.0), 1);
    EXPECT_EQ (brightest (1.4), 2);
}

TEST (LumoraNativeSpinner, TheTimerRunsOnlyWhilePulsingAndShowing)
{
    ManualClock clock;
    Spinner spinner (clock.function());
    EXPECT_FALSE (spinner.isPulsing());
    EXPECT_EQ (spinner.getDotOpacity (0), Spinner::restingOpacity);

    spinner.startPulse();
    EXPECT_TRUE (spinner.isPulsing());
    EXPECT_FALSE (spinner.isTimerRunning()) << "not on screen";

    LumoraLookAndFeel lookAndFeel;
    {
        lumora::test::SnapshotWindow window (spinner, lookAndFeel, 80, 16);
        EXPECT_TRUE (spinner.isTimerRunning());

        clock.now += 0.5;
        spinner.startPulse();
        EXPECT_TRUE (spinner.isTimerRunning());
        // 0.5 s into the rise gives 0.3 + 0.7 * 0.5 / 0.6 = 0.883; a restarted phase would give
        // 0.3.
        EXPECT_FLOAT_EQ (spinner.getDotOpacity (0), Spinner::dotOpacityAt (0, 0.5)) << "a second start keeps the phase";

        spinner.setVisible (false);
        EXPECT_FALSE (spinner.isTimerRunning());
        spinner.setVisible (true);
        EXPECT_TRUE (spinner.isTimerRunning());
        window.setVisible (false);
        EXPECT_FALSE (spinner.isTimerRunning()) << "a hidden parent hides the dots";
        window.setVisible (true);
        EXPECT_TRUE (spinner.isTimerRunning());

        spinner.stopPulse();
        EXPECT_FALSE (spinner.isPulsing());
        EXPECT_FALSE (spinner.isTimerRunning());
        EXPECT_EQ (spinner.getDotOpacity (1), Spinner::restingOpacity);
        spinner.stopPulse();
        EXPECT_FALSE (spinner.isPulsing());

        // Leaves the pulse on, so that a stopped timer after this scope can be put down to the
        // lost window and not to stopPulse.
        spinner.startPulse();
        EXPECT_TRUE (spinner.isTimerRunning());
    }
    EXPECT_FALSE (spinner.isTimerRunning()) << "removed with its window";
    EXPECT_TRUE (spinner.isPulsing());
}

TEST (LumoraNativeSpinner, DestroyingAPulsingSpinnerStopsItsTimer)
{
    ManualClock clock;
    auto spinner = std::make_unique<Spinner> (clock.function());
    LumoraLookAndFeel lookAndFeel;
    juce::Component holder;
    lumora::test::SnapshotWindow window (holder, lookAndFeel, 80, 16);
    holder.addAndMakeVisible (*spinner);
    spinner->setBounds (holder.getLocalBounds());
    spinner->startPulse();
    ASSERT_TRUE (spinner->isTimerRunning());

    // The timer's repaints read the clock; wait (5 s at most) until they do.
    const auto readsAtStart = clock.reads;
    for (int i = 0; i < 500 && clock.reads < readsAtStart + 3; ++i)
        dispatchFor (10);
    ASSERT_GE (clock.reads, readsAtStart + 3) << "the pulse repaints";

    // The clock lives on after the spinner, so its count can still be read.
    spinner.reset();
    const auto readsAtEnd = clock.reads;
    dispatchFor (200);
    EXPECT_EQ (clock.reads, readsAtEnd) << "nothing runs for a destroyed spinner";
}

namespace
{
/** Three spinners on black, caught 0, 0.4 and 0.8 s after their pulse began. */
struct SpinnerFrames : juce::Component
{
    static constexpr double times[3] = { 0.0, 0.4, 0.8 };

    SpinnerFrames()
    {
        for (int k = 0; k < 3; ++k)
        {
            spinners[(size_t) k] = std::make_unique<Spinner> (clocks[(size_t) k].function());
            addAndMakeVisible (*spinners[(size_t) k]);
            spinners[(size_t) k]->startPulse();
            // The clock moves after startPulse has taken its start time, so spinner k sees
            // times[k] seconds elapsed; moved earlier, all three would show the same frame.
            clocks[(size_t) k].now += times[k];
        }
    }

    void resized() override
    {
        for (int k = 0; k < 3; ++k)
            spinners[(size_t) k]->setBounds (k * 80, 0, 80, 24);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }

    // Members are destroyed in reverse order, so the spinners go before the clocks their functions
    // point to.
    std::array<ManualClock, 3> clocks;
    std::array<std::unique_ptr<Spinner>, 3> spinners;
};
} // namespace

TEST (LumoraNativeSpinnerSnapshot, ThreeFramesShowThePulseMovingRight)
{
    LumoraLookAndFeel lookAndFeel;
    SpinnerFrames frames;
    lumora::test::SnapshotWindow window (frames, lookAndFeel, 240, 24);
    const auto image = lumora::test::writeComponentSnapshot (frames, "spinner.png");

    for (int k = 0; k < 3; ++k)
    {
        std::array<int, 3> grey {};
        for (int i = 0; i < 3; ++i)
        {
            // Dot bounds are relative to the spinner, so its corner is added to reach image
            // coordinates: frame 1, dot 0 is at (80 + 26, 12) = (106, 12).
            const auto dot = frames.spinners[(size_t) k]->getBounds().toFloat().getTopLeft()
                             + frames.spinners[(size_t) k]->getDotBounds (i).getCentre();
            grey[(size_t) i] = image.getPixelAt ((int) dot.x, (int) dot.y).getRed();
            const auto expected = 255.0f * Spinner::dotOpacityAt (i, SpinnerFrames::times[k]);
            EXPECT_NEAR ((float) grey[(size_t) i], expected, 2.0f) << "frame " << k << " dot " << i;
        }
        // In each frame one dot rests and the other two are lit.
        EXPECT_NEAR ((float) grey[(size_t) k], 255.0f * Spinner::restingOpacity, 2.0f) << "frame " << k;
        for (int i = 0; i < 3; ++i)
        {
            if (i != k)
            {
                // Both lit dots are 0.4 s from rest: 255 * 0.767 is about 195 against 76 for the
                // resting one, well over the 80 demanded.
                EXPECT_GT (grey[(size_t) i], grey[(size_t) k] + 80) << "frame " << k << " dot " << i;
            }
        }
    }
    EXPECT_EQ (image.getPixelAt (2, 2).getARGB(), 0xff000000u) << "the spinner draws only its dots";
}

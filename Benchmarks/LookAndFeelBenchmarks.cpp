// Cost of painting a 1280 x 800 sheet of every standard control (buttons in
// three states, toggles, progress bars, editors, combo boxes, a label,
// sliders, a table header, a group box) into an image, with the program's
// look and feel and, as the reference in the same run, with LookAndFeel_V4.
// Target: the program's look and feel at most 3 times the reference.
// Needs a display (run under xvfb-run).

#include <benchmark/benchmark.h>

#include "Support/LookAndFeelSheet.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

namespace
{
void paintSheet (benchmark::State& state, juce::LookAndFeel& lookAndFeel)
{
    lumora::test::LookAndFeelSheet sheet;
    sheet.setLookAndFeel (&lookAndFeel);
    sheet.setBounds (0, 0, 1280, 800);
    juce::Image image (juce::Image::ARGB, 1280, 800, true);
    for (auto _ : state)
    {
        juce::Graphics g (image);
        sheet.paintEntireComponent (g, false);
        benchmark::DoNotOptimize (image.getPixelAt (640, 400));
    }
    sheet.setLookAndFeel (nullptr);
}

void BM_SheetLumoraLookAndFeel (benchmark::State& state)
{
    LumoraLookAndFeel lookAndFeel;
    paintSheet (state, lookAndFeel);
}

void BM_SheetLookAndFeelV4 (benchmark::State& state)
{
    juce::LookAndFeel_V4 lookAndFeel;
    paintSheet (state, lookAndFeel);
}

BENCHMARK (BM_SheetLookAndFeelV4)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_SheetLumoraLookAndFeel)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI gui;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

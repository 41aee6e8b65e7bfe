#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include "LumoraTestSupport.h"

int main (int argc, char** argv)
{
    lumora::test::initialiseTestProcess();
    ::testing::InitGoogleTest (&argc, argv);

    // One JUCE initialiser for the whole binary: the main thread becomes the
    // JUCE message thread, as it is in the application.
    juce::ScopedJuceInitialiser_GUI juceInit;
    const int result = RUN_ALL_TESTS();
    return result;
}

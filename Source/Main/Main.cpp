#include <juce_events/juce_events.h>

#include "utils/LumoraEnvironment.h"

int main (int argc, char** argv)
{
    lumora::setAppIdentity ("Lumora", "Lumora");
    juce::ignoreUnused (argc, argv);

    if (lumora::environment::isHeadlessProcess())
        return 0;

    return 0;
}

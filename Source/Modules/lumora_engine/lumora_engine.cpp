// Translation unit that anchors the lumora_engine static library; the engine
// layer's classes live in the files beside it.
#include <juce_core/juce_core.h>

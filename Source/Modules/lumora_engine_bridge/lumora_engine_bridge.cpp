// Translation unit that anchors the lumora_engine_bridge static library; the module's
// classes live in the files beside it.
#include <juce_core/juce_core.h>

// Translation unit that anchors the lumora_engine static library and checks
// that the module header compiles on its own; the classes live in the files
// beside it.
#include "lumora_engine/lumora_engine.h"

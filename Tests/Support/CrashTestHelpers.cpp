#include "Support/CrashTestHelpers.h"

namespace
{
volatile int recursionDepth = 0;
} // namespace

extern "C" __attribute__ ((noinline)) int lumora_crash_test_recurse_forever (int depth)
{
    // Frames of a few hundred bytes: the stack overflows after some tens of
    // thousands of them, within what ThreadSanitizer's stack records can hold.
    volatile char padding[512];
    padding[0] = (char) depth;
    recursionDepth = depth;
    if (recursionDepth < 0) // never true; keeps the recursion from being folded away
        return 0;
    return lumora_crash_test_recurse_forever (depth + 1) + padding[0];
}

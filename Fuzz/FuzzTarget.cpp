// The libFuzzer program of one target; CMake compiles this file once per
// target with LUMORA_FUZZ_ENTRY set to the target's entry point.

#include "Fuzz/FuzzEntryPoints.h"

#include <cstddef>
#include <cstdint>

#ifndef LUMORA_FUZZ_ENTRY
 #error "LUMORA_FUZZ_ENTRY names the entry point of the target"
#endif

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    lumora::fuzz::silenceLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    return lumora::fuzz::LUMORA_FUZZ_ENTRY (data, size);
}

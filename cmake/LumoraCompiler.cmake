# Compiler launcher, sanitizers and the flags every Lumora target shares.

find_program(LUMORA_CCACHE ccache)
if(LUMORA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    # Precompiled headers and build folders in different places must still hit the cache.
    set(_lumora_launcher ${CMAKE_COMMAND} -E env
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        CCACHE_NOHASHDIR=1
        CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
        ${LUMORA_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${_lumora_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_lumora_launcher})
endif()

# Flags for everything (JUCE included): frame pointers for symbolicated stacks.
add_compile_options(-fno-omit-frame-pointer)

if(LUMORA_BUILD_FUZZERS)
    # Everything, JUCE included, carries the fuzzer's coverage instrumentation
    # and both sanitizers; only the fuzz programs link libFuzzer itself.
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "LUMORA_BUILD_FUZZERS needs clang (configure preset 'fuzz')")
    endif()
    if(LUMORA_SANITIZER)
        message(FATAL_ERROR "LUMORA_BUILD_FUZZERS brings its own sanitizers; leave LUMORA_SANITIZER empty")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

if(LUMORA_SANITIZER)
    add_compile_options(-fsanitize=${LUMORA_SANITIZER} -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=${LUMORA_SANITIZER})
endif()

# Warnings for project code only (never for JUCE's module sources). CI turns
# them into errors; a precompiled header that does not fit the translation unit
# is always an error rather than a silent full parse.
set(_lumora_werror_default OFF)
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "false")
    set(_lumora_werror_default ON)
endif()
option(LUMORA_WERROR  "Treat warnings in project code as errors (on in CI)" ${_lumora_werror_default})
option(LUMORA_WSHADOW "Warn about shadowed names in project code (-Wshadow)" ON)

add_library(lumora_warnings INTERFACE)
target_compile_options(lumora_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter -Werror=invalid-pch)
target_compile_options(lumora_warnings INTERFACE $<$<BOOL:${LUMORA_WSHADOW}>:-Wshadow>)
target_compile_options(lumora_warnings INTERFACE $<$<BOOL:${LUMORA_WERROR}>:-Werror>)
if(LUMORA_SANITIZER MATCHES "thread")
    # -Wtsan says that ThreadSanitizer does not model std::atomic_thread_fence; it
    # stays a warning, as it is about the tool and not the code.
    target_compile_options(lumora_warnings INTERFACE -Wno-error=tsan)
endif()

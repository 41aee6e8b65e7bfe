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

if(LUMORA_SANITIZER)
    add_compile_options(-fsanitize=${LUMORA_SANITIZER} -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=${LUMORA_SANITIZER})
endif()

# Warnings for project code only (never for JUCE's module sources).
add_library(lumora_warnings INTERFACE)
target_compile_options(lumora_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter)

# JUCE 7.0.5 from Debian, compiled once into one static library (lumora_juce)
# that the application, the modules and every test binary link.

find_package(JUCE 7.0.5 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(LUMORA_SYSLIBS REQUIRED IMPORTED_TARGET
    flac vorbisenc vorbisfile vorbis ogg libpng16 libjpeg zlib)
# libcurl is opened when the first web request is made (JUCE_LOAD_CURL_SYMBOLS_LAZILY):
# a process that never goes online does not load it and the thirty-odd
# libraries it brings, which were most of the start-up's dynamic linking.
pkg_check_modules(LUMORA_CURL REQUIRED libcurl)

add_library(lumora_juce STATIC "${PROJECT_SOURCE_DIR}/Source/Support/LumoraAssertionHook.cpp")
add_library(lumora::juce ALIAS lumora_juce)

target_link_libraries(lumora_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
        juce::juce_audio_basics
        juce::juce_audio_devices
        juce::juce_audio_formats
        juce::juce_audio_processors
        juce::juce_audio_utils
        juce::juce_dsp
        juce::juce_cryptography
    PUBLIC
        juce::juce_recommended_config_flags
        PkgConfig::LUMORA_SYSLIBS
        Threads::Threads
        ${CMAKE_DL_LIBS})

target_compile_definitions(lumora_juce
    PUBLIC
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        JUCE_STANDALONE_APPLICATION=1
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=1
        JUCE_LOAD_CURL_SYMBOLS_LAZILY=1
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_PLUGINHOST_VST3=1
        JUCE_USE_MP3AUDIOFORMAT=1
        JUCE_USE_LAME_AUDIO_FORMAT=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_STRICT_REFCOUNTEDPOINTER=1
        JUCE_LOG_ASSERTIONS=1
        JUCE_USE_XRANDR=1
        JUCE_USE_XINERAMA=1
        JUCE_USE_XCURSOR=1
        JUCE_USE_XSHM=1
        JUCE_USE_XRENDER=0
        $<$<CONFIG:Debug>:DEBUG=1 _DEBUG=1>
        $<$<NOT:$<CONFIG:Debug>>:NDEBUG=1>)

# Consumers see the module include folders and the definitions that the
# module interface targets attach to lumora_juce itself.
target_include_directories(lumora_juce SYSTEM INTERFACE
    $<TARGET_PROPERTY:lumora_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(lumora_juce INTERFACE
    $<TARGET_PROPERTY:lumora_juce,COMPILE_DEFINITIONS>)

target_include_directories(lumora_juce SYSTEM PRIVATE ${LUMORA_CURL_INCLUDE_DIRS})

set_target_properties(lumora_juce PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    UNITY_BUILD OFF)

# JUCE's module sources see the assertion hook first; Lumora's own targets get
# it through their precompiled header (Source/LumoraPch.h).
target_compile_options(lumora_juce PRIVATE
    "SHELL:-include ${PROJECT_SOURCE_DIR}/Source/Support/LumoraAssertionHook.h")

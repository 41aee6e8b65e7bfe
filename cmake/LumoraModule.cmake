# Lumora's precompiled header (Source/LumoraPch.h) is compiled once per set of
# code-generation flags and every project target reuses it. GCC refuses a header
# precompiled with other -fPIC/-fPIE settings, so there are two: lumora_pch_pic
# for the position-independent static libraries (the modules) and lumora_pch
# for executables and other static libraries. Both take exactly the flags the
# consumers share (lumora_juce's definitions, the project warnings, the C++
# standard). Definitions only some consumers have (LUMORA_VERSION_STRING,
# GoogleTest's) never appear in the header; GCC checks each use and
# -Werror=invalid-pch (lumora_warnings) fails the build when one does not fit.
# A consumer must not change the optimisation level on its own: GCC 12 takes a
# header precompiled at another -O level without complaint and can then crash.
set(LUMORA_PCH_HEADER "${PROJECT_SOURCE_DIR}/Source/LumoraPch.h")
set(_lumora_pch_anchor "${CMAKE_CURRENT_BINARY_DIR}/lumora_pch_anchor.cpp")
file(CONFIGURE OUTPUT "${_lumora_pch_anchor}"
    CONTENT "// Anchors the target that precompiles LumoraPch.h.\n")
foreach(_lumora_pch lumora_pch lumora_pch_pic)
    add_library(${_lumora_pch} OBJECT "${_lumora_pch_anchor}")
    target_link_libraries(${_lumora_pch} PRIVATE lumora_juce lumora_warnings)
    target_compile_features(${_lumora_pch} PRIVATE cxx_std_20)
    target_precompile_headers(${_lumora_pch} PRIVATE "${LUMORA_PCH_HEADER}")
endforeach()
set_target_properties(lumora_pch     PROPERTIES POSITION_INDEPENDENT_CODE OFF)
set_target_properties(lumora_pch_pic PROPERTIES POSITION_INDEPENDENT_CODE ON)

# lumora_use_pch(<target>)
#   Gives <target> the shared precompiled header that fits its flags.
function(lumora_use_pch target)
    get_target_property(type ${target} TYPE)
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    if(type STREQUAL "EXECUTABLE" AND pic)
        # -fPIE fits neither shared header; precompile one of its own.
        target_precompile_headers(${target} PRIVATE "${LUMORA_PCH_HEADER}")
    elseif(pic)
        target_precompile_headers(${target} REUSE_FROM lumora_pch_pic)
    else()
        target_precompile_headers(${target} REUSE_FROM lumora_pch)
    endif()
endfunction()

# lumora_add_module(<name> [DEPS <targets>...])
#   A static library from every .cpp below Source/Modules/<name>. Source/Modules
#   is the one include root, so every project include names its module
#   ("lumora_core/utils/Settings.h"). Sources are globbed so that adding a file
#   needs no change here.
function(lumora_add_module name)
    cmake_parse_arguments(ARG "" "" "DEPS;SYSTEM_DEPS" ${ARGN})
    set(root "${PROJECT_SOURCE_DIR}/Source/Modules/${name}")
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${root}/*.cpp")
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS "${root}/*.h")
    add_library(${name} STATIC ${sources} ${headers})
    add_library(lumora::${name} ALIAS ${name})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/Source/Modules")
    target_compile_features(${name} PUBLIC cxx_std_20)
    target_link_libraries(${name} PUBLIC lumora_juce ${ARG_DEPS} ${ARG_SYSTEM_DEPS} PRIVATE lumora_warnings)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    if(sources STREQUAL "${root}/${name}.cpp")
        # Only the anchor: no precompiled header, but the assertion hook still comes first.
        target_compile_options(${name} PRIVATE
            "SHELL:-include ${PROJECT_SOURCE_DIR}/Source/Support/LumoraAssertionHook.h")
    else()
        lumora_use_pch(${name})
    endif()
endfunction()

# Tests that take seconds by design (soaks, waits for a timeout); CTest gives
# them the extra label "slow", so that `ctest -LE slow` is a quick run. CI still
# runs them. GoogleTest filter patterns, joined with ":".
set(LUMORA_SLOW_TESTS
    "PresetSerializerTest.ALoadTimesOutAfterSixtySecondsOfABlockedMessageThread"
    "LumoraNodeGraphTest.ConcurrentReadersDuringEditsForTenSeconds"
    "TypedCallbackList.OwnersRemovingThemselvesInDestructorsUnderConcurrentCalls"
    "OSCrashCollection.NothingFound"
    "OSCrashCollection.MarkerAloneAfterFourSearches"
    "OSCrashCollection.ReportWrittenDuringTheWaitIsFound"
    "RenderCloneTest.PrimingThatTheMessageThreadNeverServesFailsAndNeverRunsLater"
    "RenderCloneTest.WithADisplayTheCloneLoadWaitsForTheRunningHeadlessMessageThread"
    "HeadlessMessageThreadTest.BlockingCallAbandonsTaskThatHasNotStartedWhenTimeRunsOut"
    "TimeStretcherTest.PitchesTransposeAndNeverStarveTheOutputAcrossRatesAndBlockSizes"
    "TimeStretcherLatencyTest.TransposedBurstsComeOutAfterTheReportedLatencyAtEveryPitch"
    "AlgorithmicReverbNodeTest.MeasuredDecayMatchesTheDecayTime"
    "CrashRecord.TwoThreadsFaultingTogetherLeaveACompleteMarkerEveryTime"
    "ScanCoordinator.FiveCrashesStopLaunching"
    "LumoraPluginScanner.FullScanOutOfProcess"
    "ScannerChildStart.TheProgramConnectsAsAChildAndLeavesCrashRecordsAlone"
    "DeferredCleanupManagerTest.ABlockedTaskStaysInPlaceWhileAFreeOneRunsAndIsForcedAtItsLimit"
    "FuzzRegressionReplay.ReportsEveryCrashingAndHangingInputAndReplaysTheRest")

# Tests named Suite.ChildEntry_Name are entry points that other tests run in a
# child process (Tests/Support/SandboxedChildProcess.h); they are never
# discovered on their own.
set(LUMORA_CHILD_ENTRY_FILTER "*.ChildEntry_*")

# lumora_add_test_binary(<module>)
#   One GoogleTest binary per module from Tests/<module>/*.cpp, discovered into
#   CTest under the label <module>; the slow tests also carry "slow". Every test
#   is discovered exactly once: the first call takes all but the child entry
#   points and the slow tests, the second the slow tests.
function(lumora_add_test_binary module)
    set(dir "${PROJECT_SOURCE_DIR}/Tests/${module}")
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*.cpp")
    if(NOT sources)
        return()
    endif()
    set(target ${module}_tests)
    add_executable(${target} ${sources})
    target_link_libraries(${target} PRIVATE ${module} lumora_test_support lumora_warnings)
    lumora_use_pch(${target})
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
    list(JOIN LUMORA_SLOW_TESTS ":" slow)
    gtest_discover_tests(${target}
        WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
        PROPERTIES LABELS ${module}
        DISCOVERY_TIMEOUT 60
        DISCOVERY_MODE PRE_TEST
        TEST_FILTER "-${LUMORA_CHILD_ENTRY_FILTER}:${slow}")
    gtest_discover_tests(${target}
        WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
        DISCOVERY_TIMEOUT 60
        DISCOVERY_MODE PRE_TEST
        TEST_LIST ${target}_SLOW_TESTS
        TEST_FILTER "${slow}-${LUMORA_CHILD_ENTRY_FILTER}")
    # The discovery passes its properties on as one list, which cannot carry a
    # label list; the slow tests get both labels from a script that CTest runs
    # after the discovered tests are known.
    set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_slow_labels.cmake")
    file(WRITE "${labels_script}"
        "if(${target}_SLOW_TESTS)\n"
        "    set_tests_properties(\${${target}_SLOW_TESTS} PROPERTIES LABELS \"${module};slow\")\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
endfunction()

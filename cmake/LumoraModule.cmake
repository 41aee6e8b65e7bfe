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
    target_precompile_headers(${name} PRIVATE "${PROJECT_SOURCE_DIR}/Source/LumoraPch.h")
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# Tests that take seconds by design (soaks, waits for a timeout); CTest gives
# them the extra label "slow", so that `ctest -LE slow` is a quick run. CI still
# runs them. GoogleTest filter patterns, joined with ":".
set(LUMORA_SLOW_TESTS
    "LumoraNodeGraphTest.ConcurrentReadersDuringEditsForTenSeconds"
    "TypedCallbackList.OwnersRemovingThemselvesInDestructorsUnderConcurrentCalls"
    "OSCrashCollection.NothingFound"
    "OSCrashCollection.MarkerAloneAfterFourSearches"
    "OSCrashCollection.ReportWrittenDuringTheWaitIsFound"
    "RenderCloneTest.PrimingThatTheMessageThreadNeverServesFailsAndNeverRunsLater"
    "HeadlessMessageThreadTest.BlockingCallAbandonsTaskThatHasNotStartedWhenTimeRunsOut"
    "TimeStretcherTest.PitchesTransposeAndNeverStarveTheOutputAcrossRatesAndBlockSizes"
    "TimeStretcherLatencyTest.TransposedBurstsComeOutAfterTheReportedLatencyAtEveryPitch")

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
    target_precompile_headers(${target} PRIVATE "${PROJECT_SOURCE_DIR}/Source/LumoraPch.h")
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

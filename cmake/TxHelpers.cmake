# Build helpers shared by every folder of the suite.

include_guard(GLOBAL)

# Adds every immediate child folder that has a CMakeLists.txt, in name order, so that
# modules can be added without editing their parent.
function(tx_add_subdirs)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child IN LISTS children)
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
           AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# tx_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# A GoogleTest executable whose cases are registered one by one with CTest when tests run,
# so the build never has to execute it.
function(tx_add_gtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TX_TEST_BIN_DIR})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         PROPERTIES TIMEOUT 120 LABELS "${ARG_LABELS}"
                         ENVIRONMENT "TX_BUILD_BIN=${TX_BIN_DIR}")
endfunction()

# tx_add_bench(<name> SOURCES <files...> [LIBS <targets...>])
# A benchmark program in bin/bench; CTest runs it once in a short mode (label "bench") so CI
# checks that it still runs, without judging its figures.
function(tx_add_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ARGS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TX_BIN_DIR}/bench)
    add_test(NAME bench.${name} COMMAND ${name} ${ARG_ARGS})
    set_tests_properties(bench.${name} PROPERTIES LABELS bench TIMEOUT 300
                         ENVIRONMENT "TX_BENCH_QUICK=1;TX_BUILD_BIN=${TX_BIN_DIR}")
endfunction()

# tx_add_fuzz(<name> SOURCES <files...> [LIBS <targets...>])
# A libFuzzer target, built only when the compiler is clang (TX_FUZZ=ON). Without clang the
# same entry point is linked to a small driver that replays the seed corpus under CTest.
function(tx_add_fuzz name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;CORPUS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TX_BIN_DIR}/fuzz)
    if(TX_FUZZ)
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    else()
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    endif()
    if(ARG_CORPUS)
        add_test(NAME fuzz.${name} COMMAND ${name} ${ARG_CORPUS})
        set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
    endif()
endfunction()

# A shared library of the suite, placed in lib/ and found by the programs through their RPATH.
function(tx_add_library name)
    add_library(${name} SHARED ${ARGN})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${TX_LIB_DIR})
endfunction()

# A program of the suite, placed in bin/.
function(tx_add_program name)
    add_executable(${name} ${ARGN})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TX_BIN_DIR})
endfunction()

# A driver plug-in: bin/PlugIns/<name>.so, no "lib" prefix.
function(tx_add_plugin name)
    add_library(${name} MODULE ${ARGN})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${TX_BIN_DIR}/PlugIns
                          BUILD_RPATH "$ORIGIN/../../lib" INSTALL_RPATH "$ORIGIN/../../lib")
endfunction()

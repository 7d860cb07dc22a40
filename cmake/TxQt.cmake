# Qt 6 Widgets and Qt Test for the windows of the suite. Only the window folders (server/ui,
# client/ui) and their tests include this file; no engine library links Qt.

include_guard(GLOBAL)

# GLOBAL: one lookup serves every folder that includes this file.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test GLOBAL)

# Window code lives only in these folders (relative to the source root), and their tests.
function(_tx_check_qt_folder target)
    set(windowFolders server/ui client/ui tests/server/ui tests/client/ui)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(allowed IN LISTS windowFolders)
        if(folder STREQUAL allowed OR folder MATCHES "^${allowed}/")
            return()
        endif()
    endforeach()
    message(FATAL_ERROR "${target}: Qt is for the window folders only (${windowFolders}), "
                        "not ${folder}")
endfunction()

function(_tx_qt_target target)
    _tx_check_qt_folder(${target})
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# tx_add_qt_library(<name> <sources...>)
# A shared library of window code in lib/, linked to Qt Widgets.
function(tx_add_qt_library name)
    tx_add_library(${name} ${ARGN})
    _tx_qt_target(${name})
    target_link_libraries(${name} PUBLIC Qt6::Widgets)
endfunction()

# tx_add_qt_program(<name> <sources...>)
# A windowed program in bin/, linked to Qt Widgets.
function(tx_add_qt_program name)
    tx_add_program(${name} ${ARGN})
    _tx_qt_target(${name})
    target_link_libraries(${name} PRIVATE Qt6::Widgets)
endfunction()

# tx_add_qt_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# A Qt Test executable (one QTEST_MAIN per file set), run by CTest as one test on the offscreen
# platform, so it needs no display. TX_BUILD_BIN points at bin/ as for the GoogleTest tests.
function(tx_add_qt_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    _tx_qt_target(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} Qt6::Widgets Qt6::Test)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TX_TEST_BIN_DIR})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS "${ARG_LABELS}"
                         ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TX_BUILD_BIN=${TX_BIN_DIR}")
endfunction()

# tx_add_qt_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
# A GoogleTest executable that uses Qt (widgets offscreen, or programs with windows), its
# cases registered one by one with CTest like tx_add_gtest.
function(tx_add_qt_gtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    _tx_qt_target(${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} Qt6::Widgets Qt6::Test GTest::gtest
                          GTest::gmock GTest::gtest_main)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TX_TEST_BIN_DIR})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                         PROPERTIES TIMEOUT 120 LABELS "${ARG_LABELS}"
                         ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TX_BUILD_BIN=${TX_BIN_DIR}")
endfunction()

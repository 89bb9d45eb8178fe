# Helpers shared by the module directories.

# zt_library(NAME SOURCES ... [LIBS ...]): one library target per module. Sources
# are included from the top of the tree ("zlb/os/mutex.h").
function(zt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} Threads::Threads)
endfunction()

# zt_tests(NAME SOURCES ... [LIBS ...] [THREADS]): a GoogleTest program beside its
# module. THREADS marks tests that also run under ThreadSanitizer (label
# "threads"; the others are labelled "unit").
function(zt_tests name)
  cmake_parse_arguments(ARG "THREADS" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # One label per test (a list would not survive gtest_discover_tests): the
  # sanitizer runs pick "threads" for TSan and everything but "system" for ASan.
  set(label unit)
  if(ARG_THREADS)
    set(label threads)
  endif()
  # The sanitizer trees build only the programs they run: every test
  # program (unit-tests) or those of the threading modules (threads-tests).
  add_dependencies(unit-tests ${name})
  if(ARG_THREADS)
    add_dependencies(threads-tests ${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${label} TIMEOUT 300
    ENVIRONMENT "ZT_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
endfunction()

# zt_fuzzer(NAME SOURCES ... [LIBS ...] CORPUS DIR): a libFuzzer target, built
# only in the fuzz tree (ZT_FUZZ, clang). DIR is its seed corpus in the source
# tree, relative to the calling directory; `make fuzz` and the smoke run in
# `make test` read the list of every target and its corpus from fuzzers.txt.
function(zt_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT ZT_FUZZ)
    return()
  endif()
  # Names are never looked up in a fuzz run (tests/fuzz/names.cpp).
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/names.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads ${CMAKE_DL_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY ZT_FUZZERS
    "$<TARGET_FILE:${name}> ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS}")
endfunction()

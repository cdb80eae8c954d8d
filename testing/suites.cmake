# SPDX-License-Identifier: BSD-2-Clause
# How suites, fuzz targets and benchmarks are declared.  Included from the top.

set(SANDBOX ${CMAKE_CURRENT_LIST_DIR}/sandbox)
# Every suite learns where the trees are from its environment; env(1) sets
# it, as the ENVIRONMENT property cannot carry two variables through test
# discovery.
set(TEST_ENV env BUILD_DIR=${CMAKE_BINARY_DIR} SOURCE_DIR=${CMAKE_SOURCE_DIR})

# A skip is honoured only outside CI (a tree configured without CI set): there
# status 77 and GoogleTest's "[  SKIPPED ]" mark a test skipped.  Under CI
# neither does, so a test that cannot run fails; the sandbox and
# SANDBOX_REQUIRED fail on their own there too.
# (GoogleTest's mark is replaced by one that only an empty output matches:
# a suite always prints something, and scripts/test fails a CI run in which
# anything was skipped.)
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "")
  set(SKIP_PROPERTIES SKIP_REGULAR_EXPRESSION "^$")
else()
  set(SKIP_PROPERTIES SKIP_RETURN_CODE 77)
endif()

# add_sandbox_test(TARGET): each test of the suite runs in a sandbox of its
# own, so the cases are isolated and CTest can run them side by side.
# Status 77 (no root, outside CI) counts as skipped.
function(add_sandbox_test target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${TEST_ENV};${SANDBOX}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${SKIP_PROPERTIES})
endfunction()

# add_unit_test(TARGET): a suite that needs no sandbox.
function(add_unit_test target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${TEST_ENV}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${SKIP_PROPERTIES})
endfunction()

# add_suites(PREFIX LIBS...): every tests/*_test.cpp of the calling folder
# becomes a suite PREFIX_NAME linked with LIBS; files named *_unit_test.cpp
# run without the sandbox, the rest inside it.
function(add_suites prefix)
  # An optimised benchmark build has no use for the suites (and g++ 12 finds
  # false alarms in the standard library at -O3).
  if(BENCH OR NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${source})
    target_link_libraries(${target} ${ARGN} testing_support GTest::gtest GTest::gmock GTest::gtest_main)
    if(name MATCHES "_unit_test$")
      add_unit_test(${target})
    else()
      add_sandbox_test(${target})
    endif()
  endforeach()
endfunction()

# add_fuzzers(PREFIX LIBS...): every fuzz/*_fuzz.cpp of the calling folder
# becomes a libFuzzer target, run for FUZZ_SECONDS inside the sandbox on the
# corpus in fuzz/corpus/NAME (read only: new inputs go to a scratch folder).
# libFuzzer's own status for a finding is 77, the skip code: every finding
# (crash, failed check, leak, time-out, memory limit) is status 1 here.
set(FUZZ_SECONDS 30 CACHE STRING "how long each fuzz target runs in the test command")
function(add_fuzz_target target source corpus)
  add_executable(${target} ${source})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} ${ARGN})
  add_test(NAME fuzz.${target}
    COMMAND ${TEST_ENV} ${SANDBOX} sh -c "mkdir -p /tmp/corpus && exec \"$0\" -max_total_time=${FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -error_exitcode=1 -timeout_exitcode=1 -artifact_prefix=/tmp/ -print_final_stats=1 /tmp/corpus \"$1\""
            $<TARGET_FILE:${target}> ${corpus})
  set_tests_properties(fuzz.${target} PROPERTIES ${SKIP_PROPERTIES} LABELS fuzz)
endfunction()

function(add_fuzzers prefix)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    add_fuzz_target(${prefix}_${name} ${source} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name} ${ARGN})
  endforeach()
endfunction()

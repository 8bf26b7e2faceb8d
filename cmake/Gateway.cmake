# Shared build settings: one warning list, sanitizers, and helpers that keep
# every module's CMakeLists.txt to a few lines.

set(GW_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(GW_WERROR)
  list(APPEND GW_WARNINGS -Werror)
endif()

set(GW_SANITIZER_FLAGS "")
if(GW_SANITIZE)
  set(GW_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(GW_TSAN)
  set(GW_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()

function(gw_target_options target)
  target_compile_options(${target} PRIVATE ${GW_WARNINGS} ${GW_SANITIZER_FLAGS})
  target_link_options(${target} PRIVATE ${GW_SANITIZER_FLAGS} -rdynamic)
endfunction()

# gw_library(<name> SOURCES a.cc b.cc DEPS other_target ...)
# A library without sources becomes an INTERFACE target (header only).
function(gw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    gw_target_options(${name})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_options(${name} PUBLIC ${GW_SANITIZER_FLAGS})
    target_link_options(${name} PUBLIC ${GW_SANITIZER_FLAGS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# gw_test(<name> SOURCES a_test.cc DEPS lib ...) builds a GoogleTest binary and
# registers its tests with ctest.
function(gw_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  gw_target_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# gw_benchmark(<name> SOURCES a_bench.cc DEPS lib ...) builds a Google Benchmark
# binary (not run by ctest).
function(gw_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT GW_BENCHMARKS OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  gw_target_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

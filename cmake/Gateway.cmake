# Shared build settings: one warning list, sanitizers, and helpers that keep
# every module's CMakeLists.txt to a few lines.
#
# Module fences: each module folder (lib/<name>, src/<name>) is one library
# whose headers are included as "<name>/header.h". The include root of a
# module is a folder in the build tree holding one link to the module's own
# folder, so a target sees the headers of itself and of the modules it links,
# and nothing else.

set(GW_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(GW_WERROR)
  list(APPEND GW_WARNINGS -Werror)
endif()

# Lock annotations are checked by Clang only: GUARDED_BY fields touched, or
# REQUIRES functions called, without their lock fail the build.
if(GW_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "GW_THREAD_SAFETY needs clang++ (e.g. -DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
  # libstdc++ 12's std::stable_sort calls its own deprecated
  # get_temporary_buffer, which clang reports at every use.
  list(APPEND GW_WARNINGS -Wthread-safety -Werror -Wno-deprecated-declarations)
endif()

set(GW_SANITIZER_FLAGS "")
if(GW_FUZZ)
  # Coverage for libFuzzer in every module; the fuzz targets add the driver.
  set(GW_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
elseif(GW_SANITIZE)
  set(GW_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(GW_TSAN)
  # Asio uses atomic_thread_fence, which ThreadSanitizer does not model; GCC warns
  # about every use. The fences sit beside locks TSan does see.
  set(GW_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
endif()

function(gw_target_options target)
  target_compile_options(${target} PRIVATE ${GW_WARNINGS} ${GW_SANITIZER_FLAGS})
  target_link_options(${target} PRIVATE ${GW_SANITIZER_FLAGS} -rdynamic)
endfunction()

# gw_module(<target> [SOURCES a.cc ...] [DEPS public ...] [PRIVATE_DEPS ...])
# The library of the module in the current folder. DEPS are the modules and
# packages its headers need (passed on to whoever links it); PRIVATE_DEPS are
# needed by its sources only. Without sources it is header only.
function(gw_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(fence ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${fence})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${fence}/${module} SYMBOLIC)
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    gw_target_options(${target})
    target_include_directories(${target} PUBLIC ${fence})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${fence})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# A test of a library (under lib/) links the libraries and, of the test
# support, only the log capture and temporary folder (gw_testing_core) and the
# loopback HTTP server (gw_testing_http): never a module of the program, so
# never the HTTP engine.
function(gw_check_library_test name)
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE under_source)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT under_source OR NOT rel MATCHES "^lib/")
    return()
  endif()
  foreach(dep ${ARGN})
    if(dep MATCHES "^gw_(.*)$" AND NOT dep MATCHES "^gw_testing_(core|http)$"
       AND NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/lib/${CMAKE_MATCH_1})
      message(FATAL_ERROR "${name}: a library test may not link ${dep} (only libraries, gw_testing_core, gw_testing_http)")
    endif()
  endforeach()
endfunction()

# gw_test(<name> SOURCES a_test.cc DEPS lib ... [TIMEOUT s] [TSAN]) builds a
# GoogleTest binary and registers it with ctest. TSAN marks the tests of
# concurrent code that also run under ThreadSanitizer in CI (label "tsan").
function(gw_test name)
  cmake_parse_arguments(ARG "TSAN" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  gw_check_library_test(${name} ${ARG_DEPS})
  add_executable(${name} ${ARG_SOURCES})
  gw_target_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(ARG_TSAN)
    set_tests_properties(${name} PROPERTIES LABELS tsan)
  endif()
endfunction()

# gw_benchmark(<name> SOURCES a_bench.cc DEPS lib ...) builds a Google Benchmark
# binary (not run by ctest).
function(gw_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT GW_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  gw_target_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

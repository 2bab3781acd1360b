# Helpers shared by every component's CMakeLists.txt.
#
#   zeltra_library(<name> SOURCES a.cpp ... [DEPS target ...] [PRIVATE_DEPS target ...])
#       static library zeltra_<name>, alias zeltra::<name>; include root is the repo root.
#   zeltra_test(<name> SOURCES a_test.cpp ... [DEPS ...] [LABELS ...] [TIMEOUT s]
#               [NEEDS_PROGRAMS program ...])
#       GoogleTest executable <name>_test, tests discovered at ctest time.
#       NEEDS_PROGRAMS: programs (or tools) the test runs as processes, built
#       before it (tests/support/program.h runs them). A source file that
#       does not exist fails the configure.
#   zeltra_program(<name> SOURCES main.cpp [DEPS ...])
#       an installed program of the suite; output goes to <build>/bin.
#   zeltra_tool(<name> SOURCES main.cpp [DEPS ...])
#       a developer's tool (not installed; built with the tests), output in
#       <build>/tools.
#   zeltra_fuzz(<name> SOURCES a_fuzz.cpp ... [DEPS ...] [SANITIZERS list])
#       libFuzzer executable <name>_fuzz in <build>/fuzz; clang only,
#       SANITIZERS defaults to "fuzzer,address".
#   zeltra_bench(<name> SOURCES a_bench.cpp ... [DEPS ...] [NEEDS_PROGRAMS ...])
#       Google Benchmark executable <name>_bench in <build>/bench.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

function(zeltra_library name)
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(Z_SOURCES)
    add_library(zeltra_${name} STATIC ${Z_SOURCES})
    target_include_directories(zeltra_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(zeltra_${name} PUBLIC ${Z_DEPS} PRIVATE ${Z_PRIVATE_DEPS})
  else()
    add_library(zeltra_${name} INTERFACE)
    target_include_directories(zeltra_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(zeltra_${name} INTERFACE ${Z_DEPS})
  endif()
  add_library(zeltra::${name} ALIAS zeltra_${name})
endfunction()

function(zeltra_test name)
  if(NOT ZELTRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(Z "" "TIMEOUT" "SOURCES;DEPS;LABELS;NEEDS_PROGRAMS" ${ARGN})
  if(Z_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zeltra_test(${name}): unknown arguments: ${Z_UNPARSED_ARGUMENTS}")
  endif()
  # A test left out quietly is a test that never runs: a missing source is
  # an error, never a warning.
  foreach(src IN LISTS Z_SOURCES)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "zeltra_test(${name}): ${src} does not exist")
    endif()
  endforeach()
  add_executable(${name}_test ${Z_SOURCES})
  set_target_properties(${name}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name}_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_test PRIVATE ${Z_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    ZELTRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZELTRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(Z_NEEDS_PROGRAMS)
    add_dependencies(${name}_test ${Z_NEEDS_PROGRAMS})
  endif()
  if(NOT Z_TIMEOUT)
    set(Z_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${Z_TIMEOUT})
  if(Z_LABELS)
    list(APPEND props LABELS "${Z_LABELS}")
  endif()
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

function(zeltra_program name)
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Z_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${Z_DEPS})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

function(zeltra_tool name)
  if(NOT ZELTRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Z_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${Z_DEPS})
endfunction()

# libFuzzer needs clang; with another compiler the target does not exist.
function(zeltra_fuzz name)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  cmake_parse_arguments(Z "" "SANITIZERS" "SOURCES;DEPS" ${ARGN})
  if(NOT Z_SANITIZERS)
    set(Z_SANITIZERS fuzzer,address)
  endif()
  add_executable(${name}_fuzz ${Z_SOURCES})
  set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_include_directories(${name}_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name}_fuzz PRIVATE -fsanitize=${Z_SANITIZERS})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=${Z_SANITIZERS})
  target_link_libraries(${name}_fuzz PRIVATE ${Z_DEPS})
endfunction()

# Benchmarks are never run by ctest.
function(zeltra_bench name)
  if(NOT ZELTRA_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS;NEEDS_PROGRAMS" ${ARGN})
  add_executable(${name}_bench ${Z_SOURCES})
  set_target_properties(${name}_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${name}_bench PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_bench PRIVATE ${Z_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(${name}_bench PRIVATE
    ZELTRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZELTRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(Z_NEEDS_PROGRAMS)
    add_dependencies(${name}_bench ${Z_NEEDS_PROGRAMS})
  endif()
endfunction()

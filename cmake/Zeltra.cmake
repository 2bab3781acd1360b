# Helpers shared by every component's CMakeLists.txt.
#
#   zeltra_library(<name> SOURCES a.cpp ... [DEPS target ...] [PRIVATE_DEPS target ...])
#       static library zeltra_<name>, alias zeltra::<name>; include root is the repo root.
#   zeltra_test(<name> SOURCES a_test.cpp ... [DEPS ...] [LABELS ...] [TIMEOUT s]
#               [NEEDS_PROGRAMS program ...] [GROUP group])
#       GoogleTest executable <name>_test, tests discovered at ctest time.
#       NEEDS_PROGRAMS: programs (or tools) the test runs as processes, built
#       before it (tests/support/program.h runs them). A source file that
#       does not exist fails the configure.
#       GROUP: the sources and deps join one executable shared by every
#       test of the group, <group>_test, or <group>_<label>..._test for
#       labelled ones (labels stay exact); its time-out is the largest
#       asked. Each test still runs in a process of its own (ctest runs one
#       test per process), but all the group's files are linked together:
#       keep test code in an anonymous namespace and Suite.Name unique.
#       Far fewer executables to link and store than one per directory.
#   zeltra_program(<name> SOURCES main.cpp [DEPS ...])
#       an installed program of the suite; output goes to <build>/bin. The
#       target `programs` builds every program and nothing else (no tests,
#       tools or benchmarks): what scripts/main-job.sh needs.
#   zeltra_tool(<name> SOURCES main.cpp [DEPS ...])
#       a developer's tool (not installed; built with the tests), output in
#       <build>/tools.
#   zeltra_fuzz(<name> SOURCES a_fuzz.cpp ... [DEPS ...])
#       libFuzzer executable <name>_fuzz in <build>/fuzz, made only in the
#       fuzz build (-DZELTRA_FUZZ=ON, clang), where its libraries are
#       instrumented too. The names of the targets are listed one a line in
#       <build>/fuzz/targets; the seed directories of each in
#       <build>/fuzz/<name>_fuzz.seeds: <build>/fuzz/<name>_seeds (written
#       at configure time, see `if(TARGET <name>_fuzz)` in the component's
#       CMakeLists.txt) and fuzz_seeds/ beside the CMakeLists.txt, where
#       present. scripts/fuzz.sh builds and runs them.
#   zeltra_bench(<name> SOURCES a_bench.cpp ... [DEPS ...] [NEEDS_PROGRAMS ...])
#       Google Benchmark executable <name>_bench in <build>/bench.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

add_custom_target(programs)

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
  cmake_parse_arguments(Z "" "TIMEOUT;GROUP" "SOURCES;DEPS;LABELS;NEEDS_PROGRAMS" ${ARGN})
  if(Z_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zeltra_test(${name}): unknown arguments: ${Z_UNPARSED_ARGUMENTS}")
  endif()
  # A test left out quietly is a test that never runs: a missing source is
  # an error, never a warning.
  set(sources)
  foreach(src IN LISTS Z_SOURCES)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "zeltra_test(${name}): ${src} does not exist")
    endif()
    list(APPEND sources ${src})
  endforeach()
  if(NOT Z_TIMEOUT)
    set(Z_TIMEOUT 300)
  endif()
  if(NOT Z_GROUP)
    _zeltra_test_executable(${name}_test "${sources}" "${Z_DEPS}" "${Z_NEEDS_PROGRAMS}" ${Z_TIMEOUT} "${Z_LABELS}")
    return()
  endif()
  # Labels belong to a whole executable, so each set of labels gets its own
  # one: <group>[_<label>...]_test.
  list(SORT Z_LABELS)
  set(target ${Z_GROUP})
  foreach(label IN LISTS Z_LABELS)
    string(APPEND target _${label})
  endforeach()
  set(key ZELTRA_TEST_GROUP_${target})
  get_property(members GLOBAL PROPERTY ${key}_MEMBERS)
  if(name IN_LIST members)
    message(FATAL_ERROR "zeltra_test(${name}): declared twice in group ${target}")
  endif()
  if(NOT members)
    # Built once every member has been declared: at the end of the top
    # directory's configure (a deferred call's arguments are read when it
    # runs, hence the EVAL that fixes the name now).
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _zeltra_test_group [[${target}]])")
    set_property(GLOBAL PROPERTY ${key}_TIMEOUT ${Z_TIMEOUT})
    set_property(GLOBAL PROPERTY ${key}_LABELS "${Z_LABELS}")
  endif()
  set_property(GLOBAL APPEND PROPERTY ${key}_MEMBERS ${name})
  set_property(GLOBAL APPEND PROPERTY ${key}_SOURCES ${sources})
  set_property(GLOBAL APPEND PROPERTY ${key}_DEPS ${Z_DEPS})
  set_property(GLOBAL APPEND PROPERTY ${key}_NEEDS ${Z_NEEDS_PROGRAMS})
  get_property(timeout GLOBAL PROPERTY ${key}_TIMEOUT)
  if(Z_TIMEOUT GREATER timeout)
    set_property(GLOBAL PROPERTY ${key}_TIMEOUT ${Z_TIMEOUT})
  endif()
endfunction()

# One test executable for every member of a group (see zeltra_test GROUP).
function(_zeltra_test_group target)
  set(key ZELTRA_TEST_GROUP_${target})
  foreach(part IN ITEMS SOURCES DEPS NEEDS TIMEOUT LABELS)
    get_property(${part} GLOBAL PROPERTY ${key}_${part})
  endforeach()
  list(REMOVE_DUPLICATES DEPS)
  list(REMOVE_DUPLICATES NEEDS)
  _zeltra_test_executable(${target}_test "${SOURCES}" "${DEPS}" "${NEEDS}" ${TIMEOUT} "${LABELS}")
endfunction()

function(_zeltra_test_executable exe sources deps needs timeout labels)
  add_executable(${exe} ${sources})
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${exe} PRIVATE ${deps} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${exe} PRIVATE
    ZELTRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZELTRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(needs)
    add_dependencies(${exe} ${needs})
  endif()
  set(props TIMEOUT ${timeout})
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

function(zeltra_program name)
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Z_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${Z_DEPS})
  # The heavy libraries from their archives (see cmake/Dependencies.cmake).
  set_target_properties(${name} PROPERTIES ZELTRA_STATIC_DEPS ${ZELTRA_STATIC_DEPS})
  # The relocations of a position-independent program's own pointers kept
  # as bitmaps (DT_RELR) rather than one 24-byte entry each: tens of
  # thousands in a program linking gRPC and OpenSSL, which the loader would
  # otherwise read in from the file at every start.
  target_link_options(${name} PRIVATE LINKER:-z,pack-relative-relocs)
  install(TARGETS ${name} RUNTIME DESTINATION bin)
  add_dependencies(programs ${name})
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

function(zeltra_fuzz name)
  if(NOT ZELTRA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(Z "" "" "SOURCES;DEPS" ${ARGN})
  if(Z_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zeltra_fuzz(${name}): unknown arguments: ${Z_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name}_fuzz ${Z_SOURCES})
  set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_include_directories(${name}_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
  # The objects are instrumented by the build's options; this adds
  # libFuzzer's driver (its main).
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name}_fuzz PRIVATE ${Z_DEPS})
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}_fuzz.seeds
    "${CMAKE_BINARY_DIR}/fuzz/${name}_seeds\n${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds\n")
  set_property(GLOBAL APPEND PROPERTY ZELTRA_FUZZ_TARGETS ${name})
endfunction()

# The list of fuzz targets, written once every component has been read: the
# build's own record of them, so that a runner need not pick them out of
# the generator's target names.
function(_zeltra_fuzz_list)
  get_property(names GLOBAL PROPERTY ZELTRA_FUZZ_TARGETS)
  list(SORT names)
  list(JOIN names "\n" text)
  if(names)
    string(APPEND text "\n")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/targets "${text}")
endfunction()
if(ZELTRA_FUZZ)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _zeltra_fuzz_list)
endif()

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

# Aggregate targets that `make fuzz` and `make bench` build; always defined.
add_custom_target(fuzz_targets)
add_custom_target(bench_targets)

# The sanitized test build links each package once, as a shared library:
# linked statically, every one of some forty test and bench binaries carried
# its own instrumented copy of the whole tree, several gigabytes in all.
if(MORVANE_SHARED_LIBS)
  set(MORVANE_LIBRARY_TYPE SHARED)
else()
  set(MORVANE_LIBRARY_TYPE STATIC)
endif()

# morvane_library(name SOURCES ... DEPS ...): one library per package.
# The repository root is the include root: #include "imap/imap.h".
function(morvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} ${MORVANE_LIBRARY_TYPE} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  # A shared library must name every library it uses among its own: a
  # symbol it takes from one above it (a layer running back up) fails here.
  if(MORVANE_SHARED_LIBS)
    target_link_options(${name} PRIVATE LINKER:--no-undefined)
  endif()
endfunction()

# Where the test servers of testing/ keep their state while tests run.
set(MORVANE_TESTENV_DIR ${CMAKE_BINARY_DIR}/testenv)

# morvane_test(name SOURCES ... DEPS ... [LABELS ...] [FIXTURES ...]):
# one GoogleTest binary per package, registered with CTest under its name.
function(morvane_test name)
  if(NOT MORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_FIXTURES)
    # A fixture is a test server from testing/ (dovecot, smtp): the test
    # finds its ports and files in MORVANE_TESTENV_<NAME>, an env file.
    set(envs)
    foreach(f ${ARG_FIXTURES})
      string(TOUPPER ${f} F)
      list(APPEND envs "MORVANE_TESTENV_${F}=${MORVANE_TESTENV_DIR}/${f}/env")
    endforeach()
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${ARG_FIXTURES}" ENVIRONMENT "${envs}")
  endif()
endfunction()

# morvane_fuzz(name SOURCES ... DEPS ...): a libFuzzer target, built only with
# MORVANE_FUZZ (clang). `make test` runs each briefly; `make fuzz` longer.
function(morvane_fuzz name)
  if(NOT MORVANE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY MORVANE_FUZZ_TARGETS ${name})
  add_dependencies(fuzz_targets ${name})
endfunction()

# morvane_bench(name SOURCES ... DEPS ...): a Google Benchmark binary under bench/.
function(morvane_bench name)
  if(NOT MORVANE_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # The program's allocator: a benchmark measures what the program runs.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} allocator benchmark::benchmark)
  add_dependencies(bench_targets ${name})
endfunction()

# Helpers that give every target of ours the same standard, warnings and include root.
set(KV_WARNINGS -Wall -Wextra -Wpedantic -Werror)

function(kv_target_defaults target)
  target_compile_options(${target} PRIVATE ${KV_WARNINGS})
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()

# kv_library(name SOURCES ... [DEPS ...]): a static library rooted at backend/.
function(kv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  kv_target_defaults(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/backend ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kv_test(name SOURCES ... [DEPS ...] [TSAN]): a GoogleTest binary registered with CTest.
# TSAN marks tests that exercise concurrency; the thread-sanitizer CI step builds and runs only those.
set_property(GLOBAL PROPERTY KV_TSAN_TESTS "")
function(kv_test name)
  if(NOT KV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # One label per test (a list would not survive into the generated CTest file).
  set(labels unit)
  if(ARG_TSAN)
    set(labels tsan)
    set_property(GLOBAL APPEND PROPERTY KV_TSAN_TESTS ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}." PROPERTIES LABELS "${labels}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# kv_fuzzer(name SOURCES ... [DEPS ...]): a libFuzzer target; seeds live in fuzz/corpus/<name>/.
set_property(GLOBAL PROPERTY KV_FUZZERS "")
function(kv_fuzzer name)
  if(NOT KV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kv_target_defaults(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY KV_FUZZERS ${name})
endfunction()

# kv_subdirs(a b ...): adds each listed child folder that exists yet, in the order given.
macro(kv_subdirs)
  foreach(child ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endmacro()

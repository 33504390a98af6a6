# Helpers shared by every directory of the project.

# Applies the sanitizer flags (when enabled) to a target that runs in our own processes.
function(morvi_sanitize target)
  if(MORVI_SANITIZE_FLAGS)
    target_compile_options(${target} PRIVATE ${MORVI_SANITIZE_FLAGS})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "OBJECT_LIBRARY")
      target_link_options(${target} PRIVATE ${MORVI_SANITIZE_FLAGS})
    endif()
  endif()
endfunction()

# Precompiles the heavy library headers a target's sources share (GoogleTest, JSON, fmt, Asio),
# so that each source parses them once per target instead of once per file.
#   morvi_precompile(<target> <headers...>)
function(morvi_precompile target)
  if(MORVI_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

set(MORVI_TEST_PCH <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>)

# All tests/*_test.cpp of a directory, with the sources in tests/support/, make one GoogleTest
# program per component (compiled against one precompiled header, linked once); testing/ holds
# helpers shared by all. Every test is its own CTest entry and runs in a process of its own, so
# tests that change process-wide state (the simulated world, signals, the environment) stay apart,
# and ctest -j spreads them. The tests are listed when CTest runs, so a new file needs no edit here.
# The files share one program: a suite name is one fixture in all of them.
#   morvi_tests(DIR <dir> PREFIX <name> LIBS <libraries...> [PCH <more headers...>])
# The program is <PREFIX>_tests; its tests are named <PREFIX>.<Suite>.<Test>.
function(morvi_tests)
  cmake_parse_arguments(ARG "" "DIR;PREFIX" "LIBS;PCH" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp")
  file(GLOB support CONFIGURE_DEPENDS "${ARG_DIR}/support/*.cpp")
  if(NOT tests)
    return()
  endif()
  set(exe ${ARG_PREFIX}_tests)
  add_executable(${exe} ${tests} ${support})
  target_include_directories(${exe} PRIVATE ${ARG_DIR} ${PROJECT_SOURCE_DIR}/testing)
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  morvi_sanitize(${exe})
  # Linked at a fixed address: a position-independent program this size spends most of its start
  # relocating itself, and every test starts it afresh.
  target_link_options(${exe} PRIVATE -no-pie)
  morvi_precompile(${exe} ${MORVI_TEST_PCH} ${ARG_PCH})
  gtest_discover_tests(${exe} TEST_PREFIX "${ARG_PREFIX}." NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# A library made of every .cpp under the given folders and their subfolders (globbed, so new files
# and folders need no edit here).
#   morvi_library(<name> SOURCES_DIRS <dirs...> [EXCLUDE <regex>] INCLUDE <dirs...> LIBS <libraries...>)
# With no sources yet it is an interface library, so that dependants can already link it.
function(morvi_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "SOURCE_DIRS;INCLUDE;LIBS" ${ARGN})
  set(srcs "")
  foreach(dir IN LISTS ARG_SOURCE_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
    list(APPEND srcs ${found})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    morvi_sanitize(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_INCLUDE})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

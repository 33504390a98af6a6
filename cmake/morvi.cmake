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

# Precompiles the heavy library headers (JSON, fmt, Asio) that a library's sources share, so that
# each source loads them instead of parsing them again. In a unity build every target reuses one
# header precompiled by morvi_unity_pch (see the top CMakeLists.txt): loading it costs a unit
# about two seconds, parsing the headers five or more, and the heaviest units lose a quarter.
#   morvi_precompile(<target> <headers...>)
function(morvi_precompile target)
  if(NOT MORVI_PCH)
    return()
  endif()
  if(MORVI_UNITY)
    morvi_reuse_unity_pch(${target})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# Makes a target of a unity build load the shared precompiled header. A precompiled header only
# serves a unit compiled with the same definitions, so the target takes Asio's too (they change
# nothing where Asio is not used) and, in a program, position-independent code as in a library
# (a program is still linked as a position-independent executable).
function(morvi_reuse_unity_pch target)
  if(MORVI_PCH AND MORVI_UNITY)
    target_precompile_headers(${target} REUSE_FROM morvi_unity_pch)
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:morvi_asio,INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(${target} PRIVATE -Winvalid-pch)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_compile_options(${target} PRIVATE -fPIC)
    endif()
  endif()
endfunction()

# Unity build of a library: the sources of each folder are compiled as one unit, so the heavy
# headers and their templates are compiled once per folder instead of once per file. Grouping by
# folder (not by a fixed batch size) keeps the groups stable: a new file joins its own folder's
# unit and never moves other files between units.
# Folders that share most of their templates (JSON, fmt, the standard containers) can be joined
# into one unit: each unit compiles those templates again, so two joined folders cost about a
# third less than apart. A unit names its folders relative to the project, joined with `+`
# ("morvi-macos/src/macos+morvi-macos/src/macos/input"); a folder named in no unit is a unit of
# its own. Units start in the order they are listed, so the heaviest go first: a 2-core build
# ends soonest when no big unit is left for last. HOT names the units (by their first folder) that
# do the program's own heavy work (pixels); a build that compiles everything else without
# optimisation (scripts/run) gives them MORVI_UNITY_HOT_FLAGS (-O1). They then skip the shared
# precompiled header, which serves only units compiled at its own level of optimisation.
# Within one unit, file-local names (anonymous namespaces, static functions, using-declarations,
# macros) share one translation unit, so they must be unique there, or the unit fails to compile.
# That is why it is off by default (the tests and every developer build file by file, so a new
# file can never break them) and only scripts/run turns it on; when a unit fails, scripts/run
# names the files the compiler blamed (or, failing that, the unit: its first folder) in
# MORVI_UNITY_SKIP, and those are compiled one by one while the rest of the unit stays one.
# A type from an anonymous namespace inside an included .cpp looks to GCC like one in a header
# (-Wsubobject-linkage); in a unity unit that is expected.
#   morvi_unity(<target> SOURCES <srcs...> [UNITS <unit...>] [HOT <first folder of a unit...>])
function(morvi_unity target)
  if(NOT MORVI_UNITY)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;UNITS;HOT" ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  # Each folder's unit: the first folder of its unit names it.
  foreach(unit IN LISTS ARG_UNITS)
    string(REPLACE "+" ";" folders "${unit}")
    list(GET folders 0 name)
    foreach(folder IN LISTS folders)
      set(unit_of_${folder} ${name})
    endforeach()
  endforeach()
  # Sources ordered by the listed units (CMake emits units in the order of their first source).
  set(ordered "")
  foreach(unit IN LISTS ARG_UNITS)
    string(REPLACE "+" ";" folders "${unit}")
    foreach(src IN LISTS ARG_SOURCES)
      get_filename_component(dir ${src} DIRECTORY)
      file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
      if(folder IN_LIST folders)
        list(APPEND ordered ${src})
      endif()
    endforeach()
  endforeach()
  list(APPEND ordered ${ARG_SOURCES})
  list(REMOVE_DUPLICATES ordered)
  set_property(TARGET ${target} PROPERTY SOURCES ${ordered})
  foreach(src IN LISTS ordered)
    get_filename_component(dir ${src} DIRECTORY)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    file(RELATIVE_PATH file ${PROJECT_SOURCE_DIR} ${src})
    set(group ${folder})
    if(DEFINED unit_of_${folder})
      set(group ${unit_of_${folder}})
    endif()
    # Sources without a group are compiled one by one.
    if(NOT group IN_LIST MORVI_UNITY_SKIP AND NOT folder IN_LIST MORVI_UNITY_SKIP
       AND NOT file IN_LIST MORVI_UNITY_SKIP)
      set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${group})
    endif()
  endforeach()
  if(MORVI_UNITY_HOT_FLAGS)
    foreach(name IN LISTS ARG_HOT)
      set(unit_src ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/Unity/unity_${name}_cxx.cxx)
      set_source_files_properties(${unit_src} PROPERTIES COMPILE_OPTIONS "${MORVI_UNITY_HOT_FLAGS}"
        SKIP_PRECOMPILE_HEADERS ON)
    endforeach()
  endif()
endfunction()

# Every tests/*_test.cpp of a directory becomes one GoogleTest program registered in CTest.
# Sources in tests/support/ are linked into each of them; testing/ holds helpers shared by all.
#   morvi_tests(DIR <dir> PREFIX <name> LIBS <libraries...>)
function(morvi_tests)
  cmake_parse_arguments(ARG "" "DIR;PREFIX" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cpp")
  file(GLOB support CONFIGURE_DEPENDS "${ARG_DIR}/support/*.cpp")
  set(support_lib "")
  if(support)
    set(support_lib ${ARG_PREFIX}_test_support)
    add_library(${support_lib} STATIC ${support})
    target_include_directories(${support_lib} PUBLIC ${ARG_DIR} ${PROJECT_SOURCE_DIR}/testing)
    target_link_libraries(${support_lib} PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock)
    morvi_sanitize(${support_lib})
  endif()
  # The test programs of a directory share one precompiled header of GoogleTest, JSON and fmt. It is
  # built by an empty program of its own: a header precompiled with a macro defined is refused where
  # that macro is not, and test programs may get definitions of their own after this function.
  set(pch_owner "")
  if(MORVI_PCH AND tests)
    set(pch_owner ${ARG_PREFIX}_test_pch)
    set(pch_main ${CMAKE_CURRENT_BINARY_DIR}/${pch_owner}.cpp)
    file(CONFIGURE OUTPUT ${pch_main} CONTENT "int main() { return 0; }\n")
    add_executable(${pch_owner} ${pch_main})
    target_link_libraries(${pch_owner} PRIVATE ${support_lib} ${ARG_LIBS} GTest::gtest GTest::gmock)
    target_precompile_headers(${pch_owner} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>)
    morvi_sanitize(${pch_owner})
  endif()
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    set(exe ${ARG_PREFIX}_${name})
    add_executable(${exe} ${src})
    target_include_directories(${exe} PRIVATE ${ARG_DIR} ${PROJECT_SOURCE_DIR}/testing)
    target_link_libraries(${exe} PRIVATE ${support_lib} ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    morvi_sanitize(${exe})
    if(pch_owner)
      target_precompile_headers(${exe} REUSE_FROM ${pch_owner})
    endif()
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()

# A library made of every .cpp under the given folders and their subfolders (globbed, so new files
# and folders need no edit here).
#   morvi_library(<name> SOURCES_DIRS <dirs...> [EXCLUDE <regex>] INCLUDE <dirs...> LIBS <libraries...>
#                 [UNITS <unit...>] [HOT <unit...>])
# UNITS and HOT group its folders in a unity build (see morvi_unity).
# With no sources yet it is an interface library, so that dependants can already link it.
function(morvi_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "SOURCE_DIRS;INCLUDE;LIBS;UNITS;HOT" ${ARGN})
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
    morvi_unity(${name} SOURCES ${srcs} UNITS ${ARG_UNITS} HOT ${ARG_HOT})
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    morvi_sanitize(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_INCLUDE})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

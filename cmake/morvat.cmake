# One static library per folder, named after the folder, built from every
# .cpp in it except the tests; the folder's *_test.cpp files form one test
# executable registered with CTest.
#
#   morvat_library(<target> DEPS <libraries...> [TEST_DEPS <libraries...>]
#                  [TEST_SHARDS <shards per core>] [UNBATCHED_SOURCES]
#                  [SUBDIRS <subfolders...>])
#
# SUBDIRS names subfolders whose sources and tests belong to the same library
# and test executable (a folder split by concept).
# UNBATCHED_SOURCES compiles the library's sources one by one (its tests still
# in batches): for a folder whose sources' local names still clash.
function(morvat_library target)
  cmake_parse_arguments(ARG "UNBATCHED_SOURCES" "TEST_SHARDS" "DEPS;TEST_DEPS;SUBDIRS" ${ARGN})
  set(source_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(test_globs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(subdir IN LISTS ARG_SUBDIRS)
    list(APPEND source_globs ${CMAKE_CURRENT_SOURCE_DIR}/${subdir}/*.cpp)
    list(APPEND test_globs ${CMAKE_CURRENT_SOURCE_DIR}/${subdir}/*_test.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${source_globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(NOT sources)
    # A folder whose first code has not arrived yet.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  if(NOT ARG_UNBATCHED_SOURCES)
    morvat_batches(${target})
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} morvat_testing ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    if(NOT ARG_TEST_SHARDS)
      set(ARG_TEST_SHARDS 1)
    endif()
    morvat_add_gtest(${target}_tests SHARDS ${ARG_TEST_SHARDS})
  endif()
endfunction()

# With MORVAT_UNITY (on by default) the sources of a library, and those of its
# test executable, are compiled in batches of MORVAT_UNITY_BATCH files, each
# batch one translation unit: the headers, the templates and the inline
# functions that the sources share are compiled once per batch, not once per
# file. So names local to a source (in its anonymous namespace) must differ
# from those of the other sources of its folder (a test source may put them in
# a namespace named after the file instead); a build with
# -DMORVAT_UNITY_BATCH=0 (one batch of all) shows every clash.
# Test executables take batches of MORVAT_UNITY_TEST_BATCH files: a test source
# is mostly the code that the assertion macros expand to, compiled with the
# sanitizers, and each batch compiles again the inline functions and templates
# of the headers it shares with the others (twice the batch: about a seventh
# less compile time).
#   morvat_batches(<target> [SIZE <sources in one batch>])
function(morvat_batches target)
  cmake_parse_arguments(ARG "" "SIZE" "" ${ARGN})
  if(NOT DEFINED ARG_SIZE)
    set(ARG_SIZE ${MORVAT_UNITY_BATCH})
  endif()
  if(MORVAT_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${ARG_SIZE})
    # In a batch each source is an included file, for which g++ warns of a
    # class that uses a type of the anonymous namespace: a warning meant for
    # headers.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Registers a GoogleTest executable with CTest through cmake/ctest_gtest.cmake,
# which runs it in shards (by default) or one test per process; its sources
# are compiled in batches (morvat_batches).
#
#   morvat_add_gtest(<target> [SHARDS <shards per core>])
function(morvat_add_gtest target)
  cmake_parse_arguments(ARG "" "SHARDS" "" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  morvat_batches(${target} SIZE ${MORVAT_UNITY_TEST_BATCH})
  # The size of the test sources stands for the running time.
  get_target_property(sources ${target} SOURCES)
  set(cost 0)
  foreach(source IN LISTS sources)
    file(SIZE ${source} size)
    math(EXPR cost "${cost} + ${size} / 1024")
  endforeach()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_ctest.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(TEST_EXECUTABLE [==[$<TARGET_FILE:${target}>]==])
set(TEST_TARGET ${target})
set(TEST_SHARDS ${ARG_SHARDS})
set(TEST_COST ${cost})
include([==[${PROJECT_SOURCE_DIR}/cmake/ctest_gtest.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

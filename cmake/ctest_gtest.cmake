# Read by ctest (not by cmake): registers the tests of one GoogleTest
# executable. morvat_add_gtest() writes a small file per executable that sets
# the variables below and includes this one.
#
#   TEST_EXECUTABLE  the executable
#   TEST_TARGET      its target name, which names its shards
#   TEST_SHARDS      its shards for each core
#   TEST_COST        a guess at its running time, so that ctest starts the
#                    longest executables first while it has no timings of its own
#
# By default the executable runs whole, split into shards (GoogleTest's
# GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX) that run side by side: one process
# per shard, not one per test, since each start of a sanitizer build's process
# costs about a second. The shards are named <target>.<i>of<n>; there are
# TEST_SHARDS for each core (nproc, or MORVAT_TEST_CORES from the environment).
#
# With MORVAT_TEST_EACH set in the environment (./test with arguments sets it)
# each test is a ctest test of its own named Suite.Test, run in a process of its
# own, so that ctest -R picks single tests. The list of tests is asked of the
# executable and kept beside it until the executable changes.

if(NOT EXISTS "${TEST_EXECUTABLE}")
  add_test(${TEST_TARGET}_NOT_BUILT ${TEST_TARGET}_NOT_BUILT)
  return()
endif()

if(DEFINED ENV{MORVAT_TEST_EACH} AND NOT "$ENV{MORVAT_TEST_EACH}" STREQUAL "")
  set(_list "${TEST_EXECUTABLE}.tests")
  if(NOT EXISTS "${_list}" OR NOT "${_list}" IS_NEWER_THAN "${TEST_EXECUTABLE}")
    execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                    OUTPUT_VARIABLE _output RESULT_VARIABLE _result TIMEOUT 120)
    if(NOT _result EQUAL 0)
      add_test(${TEST_TARGET}_LIST_FAILED ${TEST_TARGET}_LIST_FAILED)
      return()
    endif()
    # "Suite." lines, each followed by its "  Test" lines; comments after "  #"
    # name the parameters of typed and parameterised tests.
    set(_names "")
    string(REPLACE ";" "\\;" _output "${_output}")
    string(REPLACE "\n" ";" _lines "${_output}")
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "  #.*" "" _line "${_line}")
      if(_line MATCHES "^  ([^ ]+)$")
        list(APPEND _names "${_suite}${CMAKE_MATCH_1}")
      elseif(_line MATCHES "^([^ ]+\\.)$")
        set(_suite "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    file(WRITE "${_list}" "${_names}")
  endif()
  file(READ "${_list}" _names)
  foreach(_name IN LISTS _names)
    add_test("${_name}" "${TEST_EXECUTABLE}" "--gtest_filter=${_name}")
    set_tests_properties("${_name}" PROPERTIES TIMEOUT 300)
  endforeach()
  return()
endif()

if(DEFINED ENV{MORVAT_TEST_CORES} AND NOT "$ENV{MORVAT_TEST_CORES}" STREQUAL "")
  set(_cores "$ENV{MORVAT_TEST_CORES}")
else()
  execute_process(COMMAND nproc OUTPUT_VARIABLE _cores OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _cores MATCHES "^[1-9][0-9]*$")
    set(_cores 2)
  endif()
endif()
# Past 16 more shards would mostly add process starts.
if(_cores GREATER 16)
  set(_cores 16)
endif()
math(EXPR _count "${_cores} * ${TEST_SHARDS}")
math(EXPR _last "${_count} - 1")
foreach(_index RANGE ${_last})
  math(EXPR _number "${_index} + 1")
  set(_name "${TEST_TARGET}.${_number}of${_count}")
  add_test("${_name}" "${TEST_EXECUTABLE}")
  # A shard takes a minute or two; one that hangs is stopped after 20.
  set_tests_properties("${_name}" PROPERTIES
    ENVIRONMENT "GTEST_TOTAL_SHARDS=${_count};GTEST_SHARD_INDEX=${_index}"
    COST ${TEST_COST} TIMEOUT 1200)
endforeach()

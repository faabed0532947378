# Run after a test program links: lists its suites and writes the CTest
# entries for them (see SuiteTests.cmake).
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" emulator "${TEST_EMULATOR}")
string(REPLACE "|" ";" environment "${TEST_ENVIRONMENT}")
string(REPLACE "|" ";" isolated "${TEST_ISOLATED}")

execute_process(
  COMMAND ${TEST_EXECUTABLE} --gtest_list_tests
  WORKING_DIRECTORY ${TEST_WORKING_DIRECTORY}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE rc
  TIMEOUT 120)
if(NOT rc EQUAL 0)
  file(REMOVE ${CTEST_FILE})
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${rc}):\n${listing}\n${listing_err}")
endif()

# Suite lines end in "." (a typed or parameterised one may carry a
# "  # TypeParam = ..." comment); test lines are indented.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(current "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(current "${CMAKE_MATCH_1}")
    list(APPEND suites "${current}")
    set(tests_${current} "")
  elseif(line MATCHES "^  ([^ ]+)" AND current)
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_")
      list(APPEND tests_${current} "${test}")
    endif()
  endif()
endforeach()

set(out "# Written by SuiteTestsDiscover.cmake from ${TEST_EXECUTABLE} --gtest_list_tests\n")
macro(add_entry name filter count)
  math(EXPR timeout "${TEST_TIMEOUT} * ${count}")
  set(cmd "")
  foreach(part IN LISTS emulator)
    string(APPEND cmd " [==[${part}]==]")
  endforeach()
  string(APPEND out
    "add_test([==[${name}]==]${cmd} [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIRECTORY}]==]"
    " TIMEOUT ${timeout} COST ${count}")
  if(environment)
    string(APPEND out " ENVIRONMENT [==[${environment}]==]")
  endif()
  string(APPEND out ")\n")
endmacro()

foreach(suite IN LISTS suites)
  if(suite MATCHES "^DISABLED_" OR NOT tests_${suite})
    continue()
  endif()
  # Tests that need a process of their own get an entry each; the rest of
  # their suite shares one.
  set(shared "")
  set(alone "")
  foreach(test IN LISTS tests_${suite})
    if("${suite}" IN_LIST isolated OR "${suite}.${test}" IN_LIST isolated)
      list(APPEND alone "${test}")
    else()
      list(APPEND shared "${test}")
    endif()
  endforeach()
  list(LENGTH shared shared_count)
  if(shared_count GREATER 0)
    set(filter "${suite}.*")
    if(alone)
      list(TRANSFORM alone PREPEND "${suite}." OUTPUT_VARIABLE excluded)
      list(JOIN excluded ":" excluded)
      string(APPEND filter ":-${excluded}")
    endif()
    add_entry("${TEST_PREFIX}.${suite}" "${filter}" ${shared_count})
  endif()
  foreach(test IN LISTS alone)
    add_entry("${TEST_PREFIX}.${suite}.${test}" "${suite}.${test}" 1)
  endforeach()
endforeach()
file(WRITE ${CTEST_FILE} "${out}")

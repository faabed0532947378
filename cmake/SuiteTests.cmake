# One CTest entry per GoogleTest suite (Suite.*) instead of one per test
# case: every test process maps the whole sanitized core, so its start-up
# costs more than most tests, and tests of one suite share their fixtures'
# set-up and tear-down anyway. `ctest -R` picks suites by
# "<program>.<Suite>"; a failing entry's output names the failing tests.
#
#   qv_add_suite_tests(TARGET [TIMEOUT seconds-per-test] [EMULATOR cmd...]
#                      [ENVIRONMENT VAR=value...] [ISOLATED Suite|Suite.Test...])
#
# ISOLATED names the few suites or tests that need a process of their own
# (state the program keeps for its whole life); the caller says why.
#
# The suites are listed right after each link, so the listing runs in
# parallel with the rest of the build, not serially when ctest starts.
set(QV_SUITE_DISCOVER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/SuiteTestsDiscover.cmake)

function(qv_add_suite_tests target)
  cmake_parse_arguments(arg "" "TIMEOUT;PREFIX" "EMULATOR;ENVIRONMENT;ISOLATED" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  if(NOT arg_PREFIX)
    string(REGEX REPLACE "^qv_test_" "" arg_PREFIX "${target}")
  endif()
  set(listed "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  # Lists separated by "|" survive the trip through the command line.
  string(REPLACE ";" "|" emulator "${arg_EMULATOR}")
  string(REPLACE ";" "|" environment "${arg_ENVIRONMENT}")
  string(REPLACE ";" "|" isolated "${arg_ISOLATED}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "TEST_PREFIX=${arg_PREFIX}"
      -D "TEST_TIMEOUT=${arg_TIMEOUT}"
      -D "TEST_EMULATOR=${emulator}"
      -D "TEST_ENVIRONMENT=${environment}"
      -D "TEST_ISOLATED=${isolated}"
      -D "TEST_WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}"
      -D "CTEST_FILE=${listed}"
      -P ${QV_SUITE_DISCOVER_SCRIPT}
    BYPRODUCTS ${listed}
    VERBATIM)
  # A program that was never built shows as one failing entry, not as
  # silently missing tests.
  file(WRITE ${include_file}
    "if(EXISTS \"${listed}\")\n"
    "  include(\"${listed}\")\n"
    "else()\n"
    "  add_test(${arg_PREFIX}.NOT_BUILT \"${target}_NOT_BUILT\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  # A changed listing script lists again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QV_SUITE_DISCOVER_SCRIPT})
endfunction()

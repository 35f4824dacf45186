# Writes a CTest file with the tests of a GoogleTest program: run after each build of it, as
# gtest_discover_tests does. A process per case costs the sanitizers' start-up each time, many
# times over what an in-process case takes, so suites run whole, one process each; with EACH,
# only the suites that WHOLE names do, and every other case has a process of its own (cases
# that start threads, servers and helpers, each with its own timeout and beside the others).
# The cases that ALONE names run by themselves, with nothing else of the run beside them.
#   cmake -DPROGRAM=path -DOUTPUT=file -DPREFIX=text -DTIMEOUT=seconds
#         [-DEACH=ON -DWHOLE=Suite,Suite... -DCASE_TIMEOUT=seconds -DALONE=Suite.Case,...] -P suites.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE code
                ERROR_VARIABLE errors)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} would not list its tests (${code}): ${errors}")
endif()
string(REPLACE "," ";" whole "${WHOLE}")
string(REPLACE "," ";" alone "${ALONE}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(cases)
set(suite "")
foreach(line IN LISTS lines)
  # Suites start the line and end with a dot (a typed suite has a comment after it); cases are
  # indented under them (a parameterised case has a comment after it).
  if(line MATCHES "^([^ ].*)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
  elseif(line MATCHES "^  ([^ ]+)( +#.*)?$")
    list(APPEND cases "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${PROGRAM} listed no test")
endif()
foreach(name IN LISTS whole)
  if(NOT name IN_LIST suites)
    message(FATAL_ERROR "${PROGRAM} has no suite ${name} to run whole")
  endif()
endforeach()
foreach(name IN LISTS alone)
  if(NOT name IN_LIST cases)
    message(FATAL_ERROR "${PROGRAM} has no case ${name} to run alone")
  endif()
endforeach()

set(out "")
macro(add name filter timeout)
  string(APPEND out "add_test([=[${name}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${filter}]=])\n"
                    "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${timeout}${ARGN})\n")
endmacro()
foreach(suite IN LISTS suites)
  if(NOT EACH)
    add("${PREFIX}${suite}" "${suite}.*" ${TIMEOUT})
  elseif(suite IN_LIST whole)
    # Named as the filter it runs, so that a pattern that picks the suite's cases picks it too.
    add("${PREFIX}${suite}.*" "${suite}.*" ${TIMEOUT})
  endif()
endforeach()
if(EACH)
  foreach(case IN LISTS cases)
    string(REGEX REPLACE "\\.[^.]*$" "" suite "${case}")
    if(suite IN_LIST whole)
      continue()
    endif()
    if(case IN_LIST alone)
      add("${PREFIX}${case}" "${case}" ${CASE_TIMEOUT} " RUN_SERIAL TRUE")
    else()
      add("${PREFIX}${case}" "${case}" ${CASE_TIMEOUT})
    endif()
  endforeach()
endif()
file(WRITE "${OUTPUT}" "${out}")

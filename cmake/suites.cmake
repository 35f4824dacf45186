# Writes a CTest file with one test per suite of a GoogleTest program: run after each build of it,
# as gtest_discover_tests does per case. A process per case costs the sanitizers' start-up each
# time, many times over what the cases themselves take.
#   cmake -DPROGRAM=path -DOUTPUT=file -DPREFIX=text -DTIMEOUT=seconds -P suites.cmake
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE code
                ERROR_VARIABLE errors)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} would not list its tests (${code}): ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
foreach(line IN LISTS lines)
  # Suites start the line and end with a dot (a typed suite has a comment after it); cases are
  # indented under them.
  if(line MATCHES "^([^ ].*)\\.( +#.*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${PROGRAM} listed no test")
endif()
set(out "")
foreach(suite IN LISTS suites)
  string(APPEND out "add_test([=[${PREFIX}${suite}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${suite}.*]=])\n"
                    "set_tests_properties([=[${PREFIX}${suite}]=] PROPERTIES TIMEOUT ${TIMEOUT})\n")
endforeach()
file(WRITE "${OUTPUT}" "${out}")

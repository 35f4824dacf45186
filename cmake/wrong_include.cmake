# The layer rule defends itself: a source or a header that includes a higher layer's header fails
# to build, and the same probes with includes that keep to the rule build.
#   cmake -DBUILD=build-dir -P wrong_include.cmake
function(build target)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD}" --target ${target}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
  set(code ${code} PARENT_SCOPE)
  set(said "${out}${err}" PARENT_SCOPE)
endfunction()

build(layer_probe_right)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "includes that keep to the layers did not build:\n${said}")
endif()

# target, and the higher layer's header whose absence must be what stopped it
foreach(probe "layer_probe_wrong_source;net.hpp" "layer_probe_wrong_header;capture.hpp")
  list(GET probe 0 target)
  list(GET probe 1 header)
  build(${target})
  if(code EQUAL 0)
    message(FATAL_ERROR "${target} built, though it includes ${header} from a higher layer")
  endif()
  string(FIND "${said}" "${header}: No such file or directory" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${target} failed, but not for want of ${header}:\n${said}")
  endif()
  message(STATUS "${target}: refused, ${header} is out of its layer's reach")
endforeach()

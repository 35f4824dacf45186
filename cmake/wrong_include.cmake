# The layer rule defends itself: a source or a header that includes a higher layer's header, or
# the platform's own Linux headers from above it, or any header by a path that climbs out of its
# folder, fails to build; the same probes with includes that keep to the rule build.
#   cmake -DBUILD=build-dir -DSOURCE=source-dir -P wrong_include.cmake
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
foreach(probe "layer_probe_wrong_source;net.hpp" "layer_probe_wrong_header;capture.hpp"
              "layer_probe_inner_header;linux/pulse.hpp")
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

# Climbing paths, one of each kind in each kind of folder, in a copy of the tree's shape; each
# would compile, since the header it names is there.
set(tree ${BUILD}/climbing_probe)
file(REMOVE_RECURSE ${tree})
# each: the file, a space, the line it holds
set(probes
  "core/src/probe.hpp #include \"../../src/start/files.hpp\""
  "src/net/probe.cpp #include \"./../platform/platform.hpp\""
  "src/start/probe.cpp   #  include <../net/net.hpp>"
  "tests/probe.cpp #include \"app/../../src/app/app.hpp\"")
foreach(probe ${probes})
  string(FIND "${probe}" " " space)
  string(SUBSTRING "${probe}" 0 ${space} file)
  math(EXPR space "${space} + 1")
  string(SUBSTRING "${probe}" ${space} -1 line)
  file(WRITE ${tree}/${file} "${line}\n")
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${tree} -P ${SOURCE}/cmake/climbing.cmake
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
if(code EQUAL 0)
  message(FATAL_ERROR "includes by paths out of their folders were let through")
endif()
foreach(probe ${probes})
  string(REGEX MATCH "^[^ ]+" file "${probe}")
  string(FIND "${out}${err}" "${file}:" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the include of ${file} was not refused:\n${out}${err}")
  endif()
endforeach()
message(STATUS "includes by paths out of their folders: refused")
# The tree as it is has none: the same check stands before every build.
execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${SOURCE} -P ${SOURCE}/cmake/climbing.cmake
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the tree has includes out of their folders:\n${out}${err}")
endif()

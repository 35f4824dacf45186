# Refuses every include whose path climbs out of its folder ("../x", "./../x", "a/../../x", in
# quotes or in angle brackets): it would reach past the layers' include roots, which are all that
# keeps a layer from using the headers of a layer above it.
#   cmake -DROOT=source-dir -P climbing.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false
  ${ROOT}/core/*.cpp ${ROOT}/core/*.hpp ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp ${ROOT}/src/*.h
  ${ROOT}/tests/*.cpp ${ROOT}/tests/*.hpp ${ROOT}/bench/*.cpp ${ROOT}/fuzz/*.cpp ${ROOT}/desktop/*.cpp)
set(found "")
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]([^\">]*/)?\\.\\.[/\">]")
  foreach(line ${lines})
    file(RELATIVE_PATH name ${ROOT} ${file})
    string(APPEND found "\n  ${name}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "headers included by a path out of their folder:${found}")
endif()

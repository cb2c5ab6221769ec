# Fails when a file under SOURCE_DIR includes a header of a layer above its
# own. The layers, lowest first; each may include its own and lower ones:
#   support <- options <- archive <- update <- commands <- driver
# A directory outside this list, or an include that climbs with "..", is a
# fault too: a new layer must first be given its place here and in the
# top-level CMakeLists.txt.
#
#   cmake -DSOURCE_DIR=src -P tests/layers/check_layers.cmake
set(layers support options archive update commands driver)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<dir> -P check_layers.cmake")
endif()
get_filename_component(SOURCE_DIR ${SOURCE_DIR} ABSOLUTE)

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cc)
list(SORT files)
set(faults 0)
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" own ${file})
  list(FIND layers ${own} own_rank)
  if(own_rank EQUAL -1)
    message("${file}: directory ${own} is not a layer")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" included "${line}")
    if(included MATCHES "(^|/)\\.\\.(/|$)")
      message("${file}: includes ${included}, which climbs out of its directory")
      math(EXPR faults "${faults} + 1")
      continue()
    endif()
    string(REGEX MATCH "^[^/]+" target ${included})
    list(FIND layers ${target} target_rank)
    if(target_rank GREATER own_rank)
      message("${file}: includes ${included}, a header of the higher layer ${target}")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) against the layer order")
endif()

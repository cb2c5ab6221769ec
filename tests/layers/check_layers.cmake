# Fails when a file under SOURCE_DIR includes a header of a layer above its
# own. The layers, lowest first; each may include its own and lower ones:
#   support <- options <- archive <- update <- commands <- driver
# A directory outside this list, or an include that climbs with "..", is a
# fault too: a new layer must first be given its place here and in the
# top-level CMakeLists.txt.
#
# Within a layer the modules (foo.h with foo.cc; a header alone, or a test
# file, is a module of its own) must not include each other in a circle:
# every group of modules that reach each other through their includes is
# reported with the includes that join it. CIRCLE_LAYERS, when given, names
# the layers held to that rule (all of them otherwise).
#
#   cmake -DSOURCE_DIR=src ["-DCIRCLE_LAYERS=support;options"] -P tests/layers/check_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(layers support options archive update commands driver)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<dir> -P check_layers.cmake")
endif()
get_filename_component(SOURCE_DIR ${SOURCE_DIR} ABSOLUTE)

if(NOT DEFINED CIRCLE_LAYERS)
  set(CIRCLE_LAYERS ${layers})
endif()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cc)
list(SORT files)
set(faults 0)
set(circles 0)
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
    elseif(target STREQUAL own AND EXISTS ${SOURCE_DIR}/${included})
      # An edge between two modules of the layer, kept with the include that
      # makes it.
      string(REGEX REPLACE "\\.(h|cc)$" "" from ${file})
      string(REGEX REPLACE "\\.(h|cc)$" "" to ${included})
      if(NOT from STREQUAL to)
        list(APPEND edges_${from} ${to})
        list(APPEND joins_${from}_${to} "${file} includes ${included}")
      endif()
    endif()
  endforeach()
  string(REGEX REPLACE "\\.(h|cc)$" "" module ${file})
  list(APPEND modules_${own} ${module})
endforeach()

# The modules that module reaches through its includes, into reach_<module>.
function(find_reach module)
  set(reached "")
  set(queue ${edges_${module}})
  while(queue)
    list(POP_FRONT queue next)
    if(NOT next IN_LIST reached)
      list(APPEND reached ${next})
      list(APPEND queue ${edges_${next}})
    endif()
  endwhile()
  set(reach_${module} ${reached} PARENT_SCOPE)
endfunction()

foreach(layer IN LISTS CIRCLE_LAYERS)
  if(NOT modules_${layer})
    continue()
  endif()
  list(REMOVE_DUPLICATES modules_${layer})
  foreach(module IN LISTS modules_${layer})
    find_reach(${module})
  endforeach()
  set(placed "")
  foreach(module IN LISTS modules_${layer})
    if(module IN_LIST placed OR NOT module IN_LIST reach_${module})
      continue()
    endif()
    # The module's circle: every module it reaches that reaches it back.
    set(circle ${module})
    foreach(other IN LISTS reach_${module})
      if(NOT other STREQUAL module AND module IN_LIST reach_${other})
        list(APPEND circle ${other})
      endif()
    endforeach()
    list(SORT circle)
    list(APPEND placed ${circle})
    list(JOIN circle ", " names)
    message("${layer}: a circle of modules: ${names}")
    foreach(from IN LISTS circle)
      foreach(to IN LISTS circle)
        foreach(join IN LISTS joins_${from}_${to})
          message("  ${join}")
        endforeach()
      endforeach()
    endforeach()
    math(EXPR circles "${circles} + 1")
  endforeach()
endforeach()

if(faults GREATER 0 OR circles GREATER 0)
  message(FATAL_ERROR
    "${faults} include(s) against the layer order, ${circles} circle(s) within a layer")
endif()

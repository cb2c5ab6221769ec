# Fails when a C++ file (*.cc, *.h) under one of SOURCE_DIRS has no comment
# that says what it holds: a line that begins with "//" somewhere before its
# first #include or #pragma (anywhere in the file, when it has neither).
# Paths under a directory whose name ends in "_fixture" are skipped, since
# the checks' own fixtures break the rules on purpose.
#
#   cmake "-DSOURCE_DIRS=src;fuzz;tests" -P tests/layers/check_top_comments.cmake
if(NOT SOURCE_DIRS)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIRS=<dir>[;<dir>...] -P check_top_comments.cmake")
endif()

set(faults 0)
foreach(dir IN LISTS SOURCE_DIRS)
  get_filename_component(dir ${dir} ABSOLUTE)
  file(GLOB_RECURSE files RELATIVE ${dir} ${dir}/*.h ${dir}/*.cc)
  list(SORT files)
  foreach(file IN LISTS files)
    if(file MATCHES "_fixture/")
      continue()
    endif()
    file(STRINGS ${dir}/${file} lines)
    set(commented FALSE)
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*#[ \t]*(include|pragma)")
        break()
      endif()
      if(line MATCHES "^//")
        set(commented TRUE)
        break()
      endif()
    endforeach()
    if(NOT commented)
      message("${dir}/${file}: no comment before its first #include or #pragma")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} file(s) without a top comment")
endif()

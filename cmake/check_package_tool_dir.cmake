# Run by cpack before it builds the Debian package, which installs under
# /usr: a build that chose no INDEX_TOOL_DIR must start its index tool from
# /usr/bin, where the toolchain's package puts it.
if(NOT CPACK_AR_INDEX_TOOL_DIR_CHOSEN AND NOT CPACK_AR_INDEX_TOOL_DIR STREQUAL "/usr/bin")
  message(FATAL_ERROR
    "the packaged programs would start their index tool in ${CPACK_AR_INDEX_TOOL_DIR}: "
    "configure the package's build with -DCMAKE_INSTALL_PREFIX=/usr "
    "(or choose the directory with -DINDEX_TOOL_DIR)")
endif()

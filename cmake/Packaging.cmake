# Manual pages for the programs, their installation, and the Debian package.
#
# One page source, doc/ar.1.in, is rendered for each archiver with its own
# name and the path of the index tool it was built to start; doc/ranlib.1.in
# for each index tool.

# roff reads "-" as a hyphen and "\" as an escape; names that users type
# must come out as plain ASCII.
function(ar_roff_escape out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Honours SOURCE_DATE_EPOCH, so that a package can be rebuilt bit for bit.
string(TIMESTAMP AR_MAN_DATE "%Y-%m-%d" UTC)

set(AR_MAN_OUTPUT_DIR ${CMAKE_BINARY_DIR}/man)
foreach(triple IN LISTS AR_TARGETS)
  set(AR_PROGRAM ${triple}-ar)
  set(AR_INDEX_TOOL_NAME ${triple}-ranlib)
  string(TOUPPER "${AR_PROGRAM}" AR_PAGE_TITLE)
  ar_roff_escape(AR_PROGRAM_ROFF "${AR_PROGRAM}")
  ar_roff_escape(AR_TRIPLE_ROFF "${triple}")
  ar_roff_escape(AR_INDEX_TOOL_NAME_ROFF "${AR_INDEX_TOOL_NAME}")
  ar_roff_escape(AR_INDEX_TOOL_PATH_ROFF "${AR_INDEX_TOOL_DIR}/${AR_INDEX_TOOL_NAME}")

  configure_file(${PROJECT_SOURCE_DIR}/doc/ar.1.in
                 ${AR_MAN_OUTPUT_DIR}/${AR_PROGRAM}.1 @ONLY)
  string(TOUPPER "${AR_INDEX_TOOL_NAME}" AR_RANLIB_PAGE_TITLE)
  configure_file(${PROJECT_SOURCE_DIR}/doc/ranlib.1.in
                 ${AR_MAN_OUTPUT_DIR}/${AR_INDEX_TOOL_NAME}.1 @ONLY)
  install(FILES ${AR_MAN_OUTPUT_DIR}/${AR_PROGRAM}.1
                ${AR_MAN_OUTPUT_DIR}/${AR_INDEX_TOOL_NAME}.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The Debian package: the four programs and their pages, under /usr.
set(AR_PACKAGE_MAINTAINER
    "vorna-morvex8 toolchain maintainers <toolchain@vorna-morvex8.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

find_program(AR_DPKG dpkg)
if(AR_DPKG)
  execute_process(COMMAND ${AR_DPKG} --print-architecture
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
find_program(AR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(AR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorna-morvex8-ar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vorna-morvex8 toolchain")
set(CPACK_PACKAGE_CONTACT "${AR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "archive maintainers for the vorna-morvex8 cross toolchains")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
if(INDEX_TOOL_DIR STREQUAL "")
  set(CPACK_AR_INDEX_TOOL_DIR_CHOSEN OFF)
else()
  set(CPACK_AR_INDEX_TOOL_DIR_CHOSEN ON)
endif()
set(CPACK_AR_INDEX_TOOL_DIR "${AR_INDEX_TOOL_DIR}")
# The changelog's date, like the pages', honours SOURCE_DATE_EPOCH.
string(TIMESTAMP AR_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/package/changelog
               @ONLY)
set(CPACK_AR_CHANGELOG ${CMAKE_BINARY_DIR}/package/changelog)
set(CPACK_AR_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/check_package_tool_dir.cmake
                            ${CMAKE_CURRENT_LIST_DIR}/debian_package_files.cmake)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${AR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary in front and indents the lines for the control file.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Two programs, powerpc-vorna-morvex8-ar and i686-vorna-morvex8-ar, create,"
  "list, extract and update ar archives (static libraries) for the PowerPC"
  "and i686 targets, and run their target's ranlib after a change; the"
  "index tools powerpc-vorna-morvex8-ranlib and i686-vorna-morvex8-ranlib"
  "write the table of contents of the ELF objects that linkers read."
  "Updates never leave a half-written archive.")
set(CPACK_VERBATIM_VARIABLES ON)

include(CPack)

# Run by cpack on the staged files before it builds the Debian package:
# the manual pages compressed, and the copyright file and changelog that
# every package carries in /usr/share/doc/PACKAGE, as Debian policy asks.
function(ar_gzip source target)
  execute_process(COMMAND gzip -9n -c ${source} OUTPUT_FILE ${target}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${source} failed: ${status}")
  endif()
  file(CHMOD ${target} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

set(stage ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
file(GLOB pages ${stage}/share/man/man1/*.1)
if(NOT pages)
  message(FATAL_ERROR "no manual pages staged in ${stage}/share/man/man1")
endif()
foreach(page IN LISTS pages)
  ar_gzip(${page} ${page}.gz)
  file(REMOVE ${page})
endforeach()

set(doc ${stage}/share/doc/${CPACK_PACKAGE_NAME})
file(MAKE_DIRECTORY ${doc})
file(COPY_FILE ${CPACK_AR_LICENSE} ${doc}/copyright)
file(CHMOD ${doc}/copyright PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# A native package (its version has no Debian revision): changelog.gz.
ar_gzip(${CPACK_AR_CHANGELOG} ${doc}/changelog.gz)

# CPack post-build script: makes tarnwell-proxy-dbgsym_<version>_<arch>.deb, next to the main
# package, from the tree that packaging/split-debug-info.cmake filled.
find_program(DPKG_DEB dpkg-deb REQUIRED)
find_program(MD5SUM md5sum REQUIRED)

set(name ${CPACK_PACKAGE_NAME}-dbgsym)
set(tree ${CPACK_TOPLEVEL_DIRECTORY}/${name})
if(NOT EXISTS ${tree}/DEBIAN/control)
  message(FATAL_ERROR "${tree} holds no package: did split-debug-info.cmake run?")
endif()
list(FILTER CPACK_PACKAGE_FILES INCLUDE REGEX "/${CPACK_PACKAGE_NAME}_[^/]*\\.deb$")
list(LENGTH CPACK_PACKAGE_FILES count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one ${CPACK_PACKAGE_NAME} package, not: ${CPACK_PACKAGE_FILES}")
endif()
get_filename_component(main ${CPACK_PACKAGE_FILES} NAME)
string(REGEX REPLACE "^${CPACK_PACKAGE_NAME}_" "${name}_" output ${main})

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
list(FILTER files EXCLUDE REGEX "^usr/share/doc/")
list(SORT files)
execute_process(COMMAND ${MD5SUM} ${files} WORKING_DIRECTORY ${tree}
  OUTPUT_FILE ${tree}/DEBIAN/md5sums COMMAND_ERROR_IS_FATAL ANY)
set(size 0)
foreach(file IN LISTS files)
  file(SIZE ${tree}/${file} bytes)
  math(EXPR size "${size} + (${bytes} + 1023) / 1024")
endforeach()
file(READ ${tree}/DEBIAN/control control)
string(REGEX REPLACE "\nInstalled-Size: [0-9]+" "" control "${control}")
string(REPLACE "\nDepends:" "\nInstalled-Size: ${size}\nDepends:" control "${control}")
file(WRITE ${tree}/DEBIAN/control "${control}")

execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build ${tree}
  ${CPACK_PACKAGE_DIRECTORY}/${output} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "- package: ${CPACK_PACKAGE_DIRECTORY}/${output} generated.")

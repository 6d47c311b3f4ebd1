# CPack pre-build script: moves the debug information of the programs about to be packaged into
# the tree of the tarnwell-proxy-dbgsym package, and strips the programs, as dh_strip does: each
# program keeps its build ID and a debug link, and its debug information goes, compressed, to
# /usr/lib/debug/.build-id/<first two hex digits>/<the rest>.debug, where gdb looks for it.
# packaging/build-dbgsym.cmake makes the package of that tree once the main package is made.
#
# A build without -g (Release) has no debug information to move: it is refused rather than
# packaged with an empty debug package.
foreach(tool IN ITEMS readelf objcopy strip dpkg)
  string(TOUPPER ${tool} var)
  find_program(${var} ${tool} REQUIRED)
endforeach()

set(name ${CPACK_PACKAGE_NAME}-dbgsym)
set(version ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(tree ${CPACK_TOPLEVEL_DIRECTORY}/${name})
file(REMOVE_RECURSE ${tree})

file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/*")
if(NOT programs)
  message(FATAL_ERROR "no programs in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}: nothing to package")
endif()
set(build_ids)
foreach(program IN LISTS programs)
  get_filename_component(program_name ${program} NAME)
  execute_process(COMMAND ${READELF} --section-headers --notes --wide ${program}
    OUTPUT_VARIABLE elf RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf cannot read ${program_name}")
  endif()
  if(NOT elf MATCHES "[ ]\\.debug_info[ ]")
    message(FATAL_ERROR "${program_name} has no debug information for ${name}: package a build "
      "configured with -DCMAKE_BUILD_TYPE=RelWithDebInfo (README, Install)")
  endif()
  if(NOT elf MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${program_name} has no build ID")
  endif()
  set(debug_file usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  list(APPEND build_ids ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
  get_filename_component(debug_dir ${tree}/${debug_file} DIRECTORY)
  file(MAKE_DIRECTORY ${debug_dir})
  foreach(step
      "${OBJCOPY};--only-keep-debug;--compress-debug-sections;${program};${tree}/${debug_file}"
      "${STRIP};--remove-section=.comment;--remove-section=.note;${program}"
      "${OBJCOPY};--add-gnu-debuglink=${tree}/${debug_file};${program}")
    execute_process(COMMAND ${step} RESULT_VARIABLE status ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${step}: ${error}")
    endif()
  endforeach()
  file(CHMOD ${tree}/${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# The documentation is the main package's, as for every Debian debug package.
file(MAKE_DIRECTORY ${tree}/usr/share/doc)
file(CREATE_LINK ${CPACK_PACKAGE_NAME} ${tree}/usr/share/doc/${name} SYMBOLIC)

execute_process(COMMAND ${DPKG} --print-architecture OUTPUT_VARIABLE arch
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
list(JOIN build_ids " " build_ids)
file(WRITE ${tree}/DEBIAN/control "\
Package: ${name}
Source: ${CPACK_PACKAGE_NAME}
Version: ${version}
Auto-Built-Package: debug-symbols
Architecture: ${arch}
Maintainer: ${CPACK_PACKAGE_CONTACT}
Depends: ${CPACK_PACKAGE_NAME} (= ${version})
Section: debug
Priority: optional
Description: debug symbols for ${CPACK_PACKAGE_NAME}
Build-Ids: ${build_ids}
")

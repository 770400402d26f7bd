# Makes the Debian package of a build with CPack, unpacks it into a scratch
# root as dpkg would install it, and checks what it holds: its control
# fields, the terminal, the component's libraries, headers and CMake
# package; then builds the consumer project against the unpacked root, so
# the package found there is complete and points nowhere else. Run with
# cmake -P, given:
#   BUILD_DIR      the project's build tree (already built)
#   SOURCE_DIR     the project's source tree
#   CONSUMER_DIR   the consumer project's sources
#   WORK_DIR       a scratch directory, removed before and after
#   VERSION        the project's version
#   TERMINAL       the build's terminal program, when it has one
#   CPACK_COMMAND  the cpack program
#   LIBRARIES      the file names of the installed libraries, '|' between
#   GENERATOR, CXX_COMPILER, BUILD_TYPE, CXX_FLAGS, EXE_LINKER_FLAGS
#                  passed on to the consumer's build
cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR SOURCE_DIR CONSUMER_DIR WORK_DIR VERSION CPACK_COMMAND LIBRARIES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_deb.cmake: ${var} not given")
  endif()
endforeach()

set(failure "")
macro(zv_fail text)
  string(APPEND failure "${text}\n")
endmacro()

# Runs a command that must succeed; its output is left in `out`.
macro(zv_run name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE ${WORK_DIR})
    message(FATAL_ERROR "${name} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${name}: ok")
endmacro()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(out_dir ${WORK_DIR}/out)
set(root ${WORK_DIR}/root)

zv_run("cpack" ${CPACK_COMMAND} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${out_dir})
file(GLOB debs ${out_dir}/*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  file(REMOVE_RECURSE ${WORK_DIR})
  message(FATAL_ERROR "cpack made ${count} .deb files, not one: ${debs}")
endif()
zv_run("dpkg --print-architecture" dpkg --print-architecture)
string(STRIP "${out}" arch)
set(deb ${debs})
cmake_path(GET deb FILENAME deb_name)
if(NOT deb_name STREQUAL "zyvarn_${VERSION}_${arch}.deb")
  zv_fail("the package is named ${deb_name}, not zyvarn_${VERSION}_${arch}.deb")
endif()

# The control fields.
foreach(pair "Package;zyvarn" "Version;${VERSION}" "Architecture;${arch}")
  list(GET pair 0 field)
  list(GET pair 1 want)
  zv_run("dpkg-deb --field ${field}" dpkg-deb --field ${deb} ${field})
  string(STRIP "${out}" got)
  if(NOT got STREQUAL want)
    zv_fail("field ${field} is '${got}', not '${want}'")
  endif()
endforeach()
if(TERMINAL)
  # The terminal is a GTK 3 program: the package must depend on GTK.
  zv_run("dpkg-deb --field Depends" dpkg-deb --field ${deb} Depends)
  if(NOT out MATCHES "libgtk-3-0")
    zv_fail("the package does not depend on libgtk-3-0: '${out}'")
  endif()
endif()

# The files, unpacked as dpkg would install them.
zv_run("dpkg-deb --extract" dpkg-deb --extract ${deb} ${root})
set(expected
  usr/include/zyvarn/zyvarn.h
  usr/include/zyvarn/zyvarn_types.h
  usr/include/zyvarn/portlist.h
  usr/include/zyvarn/platform/comm.h
  usr/include/zyvarn/platform/wintypes.h
  usr/include/zyvarn/vcl/classes.h
  usr/include/zyvarn/sim/sim_comm.h
  usr/lib/cmake/zyvarn/zyvarnConfig.cmake
  usr/lib/cmake/zyvarn/zyvarnConfigVersion.cmake
  usr/lib/cmake/zyvarn/zyvarnTargets.cmake)
string(REPLACE "|" ";" LIBRARIES "${LIBRARIES}")
foreach(library IN LISTS LIBRARIES)
  list(APPEND expected usr/lib/${library})
endforeach()
if(TERMINAL)
  list(APPEND expected usr/bin/terminal)
endif()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${root}/${file})
    zv_fail("the package holds no /${file}")
  endif()
endforeach()
file(GLOB_RECURSE held LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
foreach(file IN LISTS held)
  if(NOT file MATCHES "^usr/")
    zv_fail("the package puts /${file} outside /usr")
  endif()
endforeach()

if(TERMINAL AND EXISTS ${root}/usr/bin/terminal)
  # The program itself, runnable: the build's bytes, with execute bits, and
  # every library it needs found on this system.
  file(SHA256 ${root}/usr/bin/terminal packaged)
  file(SHA256 ${TERMINAL} built)
  if(NOT packaged STREQUAL built)
    zv_fail("/usr/bin/terminal differs from the build's ${TERMINAL}")
  endif()
  file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${root}/usr/bin/terminal
       RESOLVED_DEPENDENCIES_VAR resolved UNRESOLVED_DEPENDENCIES_VAR unresolved)
  if(unresolved)
    zv_fail("/usr/bin/terminal needs libraries that are not found: ${unresolved}")
  endif()
  zv_run("list the package" dpkg-deb --contents ${deb})
  if(NOT out MATCHES "-rwxr-xr-x [^\n]* \\./usr/bin/terminal\n")
    zv_fail("/usr/bin/terminal is not installed executable by all:\n${out}")
  endif()
endif()

# The CMake package in the unpacked root, used by another project.
if(NOT failure)
  set(args -DSOURCE_DIR=${SOURCE_DIR} -DCONSUMER_DIR=${CONSUMER_DIR}
      -DWORK_DIR=${WORK_DIR}/consumer-work -DPREFIX=${root}/usr)
  foreach(var GENERATOR CXX_COMPILER BUILD_TYPE CXX_FLAGS EXE_LINKER_FLAGS)
    if(DEFINED ${var})
      list(APPEND args "-D${var}=${${var}}")
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} ${args} -P ${CMAKE_CURRENT_LIST_DIR}/run_consumer.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message(STATUS "${out}")
  if(NOT rc EQUAL 0)
    zv_fail("the consumer project failed against the unpacked package")
  endif()
endif()

file(REMOVE_RECURSE ${WORK_DIR})
if(failure)
  message(FATAL_ERROR "${failure}")
endif()
message(STATUS "${deb_name}: control fields, files and CMake package: ok")

# Makes the Windows archive of a build with CPack and checks it: one .zip,
# named for the version and the word size, holding terminal.exe alone at its
# top, the build's program byte for byte (it needs no DLL beside it: the
# runtime is linked statically). Run with cmake -P, given:
#   BUILD_DIR      the project's build tree (already built)
#   WORK_DIR       a scratch directory, removed before and after
#   VERSION        the project's version
#   SYSTEM         win32 or win64
#   TERMINAL       the build's terminal.exe
#   CPACK_COMMAND  the cpack program
cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR WORK_DIR VERSION SYSTEM TERMINAL CPACK_COMMAND)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_zip.cmake: ${var} not given")
  endif()
endforeach()

set(failure "")
macro(zv_run name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE ${WORK_DIR})
    message(FATAL_ERROR "${name} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${name}: ok")
endmacro()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
zv_run("cpack" ${CPACK_COMMAND} -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/out)
file(GLOB zips ${WORK_DIR}/out/*.zip)
set(want ${WORK_DIR}/out/zyvarn-${VERSION}-${SYSTEM}.zip)
if(NOT zips STREQUAL want)
  string(APPEND failure "cpack made '${zips}', not ${want} alone\n")
else()
  zv_run("unpack" ${CMAKE_COMMAND} -E chdir ${WORK_DIR}/unpacked ${CMAKE_COMMAND} -E tar xf ${want})
  file(GLOB_RECURSE held LIST_DIRECTORIES false RELATIVE ${WORK_DIR}/unpacked ${WORK_DIR}/unpacked/*)
  if(NOT held STREQUAL "terminal.exe")
    string(APPEND failure "the archive holds '${held}', not terminal.exe alone\n")
  else()
    file(SHA256 ${WORK_DIR}/unpacked/terminal.exe packaged)
    file(SHA256 ${TERMINAL} built)
    if(NOT packaged STREQUAL built)
      string(APPEND failure "terminal.exe in the archive differs from the build's ${TERMINAL}\n")
    endif()
  endif()
endif()

file(REMOVE_RECURSE ${WORK_DIR})
if(failure)
  message(FATAL_ERROR "${failure}")
endif()
message(STATUS "zyvarn-${VERSION}-${SYSTEM}.zip: terminal.exe alone, as built: ok")

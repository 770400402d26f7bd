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

include(${CMAKE_CURRENT_LIST_DIR}/package_check.cmake)
zv_require(check_zip.cmake BUILD_DIR WORK_DIR VERSION SYSTEM TERMINAL CPACK_COMMAND)

zv_cpack(ZIP zip)
set(zips ${packages})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
set(want ${WORK_DIR}/out/zyvarn-${VERSION}-${SYSTEM}.zip)
if(NOT zips STREQUAL want)
  zv_fail("cpack made '${zips}', not ${want} alone")
else()
  zv_run("unpack" ${CMAKE_COMMAND} -E chdir ${WORK_DIR}/unpacked ${CMAKE_COMMAND} -E tar xf ${want})
  file(GLOB_RECURSE held LIST_DIRECTORIES false RELATIVE ${WORK_DIR}/unpacked ${WORK_DIR}/unpacked/*)
  if(NOT held STREQUAL "terminal.exe")
    zv_fail("the archive holds '${held}', not terminal.exe alone")
  else()
    file(SHA256 ${WORK_DIR}/unpacked/terminal.exe packaged)
    file(SHA256 ${TERMINAL} built)
    if(NOT packaged STREQUAL built)
      zv_fail("terminal.exe in the archive differs from the build's ${TERMINAL}")
    endif()
  endif()
endif()

zv_finish("zyvarn-${VERSION}-${SYSTEM}.zip: terminal.exe alone, as built: ok")

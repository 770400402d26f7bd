# What the package checks (check_deb.cmake, check_zip.cmake) share: the
# arguments each needs, the failures gathered and reported at the end, a
# command that must succeed, and CPack run into an emptied scratch
# directory. Included by them; they are run with cmake -P.
include_guard()

# Stops unless every named variable was given (-D on the command line).
macro(zv_require script)
  foreach(var ${ARGN})
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${script}: ${var} not given")
    endif()
  endforeach()
endmacro()

# A failure found: the check goes on and reports every one at the end.
set(failure "")
macro(zv_fail text)
  string(APPEND failure "${text}\n")
endmacro()

# Runs a command that must succeed; its output is left in `out`. When it
# fails, the check ends here.
macro(zv_run name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE ${WORK_DIR})
    message(FATAL_ERROR "${name} failed (${rc}):\n${out}\n${err}")
  endif()
  message(STATUS "${name}: ok")
endmacro()

# Empties WORK_DIR and makes the build's package there with the CPack
# generator given (into WORK_DIR/out); the files it made that end in
# `extension` are left in `packages`.
macro(zv_cpack generator extension)
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  zv_run("cpack" ${CPACK_COMMAND} -G ${generator} --config ${BUILD_DIR}/CPackConfig.cmake
         -B ${WORK_DIR}/out)
  file(GLOB packages ${WORK_DIR}/out/*.${extension})
endmacro()

# Removes WORK_DIR and fails with every failure found, or reports `passed`.
macro(zv_finish passed)
  file(REMOVE_RECURSE ${WORK_DIR})
  if(failure)
    message(FATAL_ERROR "${failure}")
  endif()
  message(STATUS "${passed}")
endmacro()

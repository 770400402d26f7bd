# Installs a build of the project to a scratch prefix, builds the consumer
# project against the installed package and runs its programs. Run with
# cmake -P, given:
#   BUILD_DIR     the project's build tree (already built)
#   SOURCE_DIR    the project's source tree (to name its private headers)
#   CONSUMER_DIR  the consumer project's sources
#   WORK_DIR      a scratch directory, removed before and after
#   PREFIX        optional: a prefix that already holds the package (an
#                 unpacked .deb); then nothing is installed and BUILD_DIR
#                 is not needed
#   GENERATOR, CXX_COMPILER, BUILD_TYPE, CXX_FLAGS, EXE_LINKER_FLAGS
#                 passed on to the consumer's build
# Whatever happens, the scratch directory is gone when it ends.
cmake_minimum_required(VERSION 3.25)

set(required SOURCE_DIR CONSUMER_DIR WORK_DIR)
set(steps install private names readme configure build loopback sim own_names in_brief)
if(DEFINED PREFIX)
  set(prefix ${PREFIX})
  list(REMOVE_ITEM steps install)
else()
  set(prefix ${WORK_DIR}/prefix)
  list(APPEND required BUILD_DIR)
endif()
foreach(var IN LISTS required)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_consumer.cmake: ${var} not given")
  endif()
endforeach()

set(consumer_build ${WORK_DIR}/consumer)
set(failure "")

# Runs one command; a failure is recorded with its output, and the steps
# after it are skipped.
macro(zv_step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    set(failure "${name} failed (${rc}):\n${out}")
  else()
    message(STATUS "${name}: ok")
    if("${name}" MATCHES "^run ")
      string(STRIP "${out}" out)
      message(STATUS "  ${out}")
    endif()
  endif()
endmacro()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

foreach(step IN LISTS steps)
  if(failure)
    break()
  endif()
  if(step STREQUAL "install")
    zv_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  elseif(step STREQUAL "private")
    # Headers that belong to the implementation: the monitor's, the posix
    # engine's, the platform halves of the class library, and the form
    # model, which the component does not need.
    file(GLOB private_headers ${SOURCE_DIR}/src/platform/posix/*.h
                              ${SOURCE_DIR}/src/vcl/*_posix.h ${SOURCE_DIR}/src/vcl/*_win.h
                              ${SOURCE_DIR}/src/vcl/*_internal.h)
    file(GLOB common_headers ${SOURCE_DIR}/src/platform/common/*.h)
    list(APPEND private_headers ${common_headers})
    list(APPEND private_headers ${SOURCE_DIR}/src/zyvarn/comthread.h
         ${SOURCE_DIR}/src/vcl/controls.h ${SOURCE_DIR}/src/vcl/forms.h
         ${SOURCE_DIR}/src/vcl/headless.h ${SOURCE_DIR}/src/vcl/screen_text.h)
    file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
    if(NOT installed MATCHES "zyvarnConfig.cmake" OR NOT installed MATCHES "zyvarn/zyvarn.h")
      set(failure "the install holds no package config or no zyvarn.h:\n${installed}")
    endif()
    foreach(file IN LISTS installed)
      cmake_path(GET file FILENAME name)
      foreach(header IN LISTS private_headers)
        cmake_path(GET header FILENAME private)
        if(name STREQUAL private)
          string(APPEND failure "a private header is installed: ${file}\n")
        endif()
      endforeach()
    endforeach()
    if(NOT failure)
      message(STATUS "no private header installed: ok")
    endif()
  elseif(step STREQUAL "names")
    # Every name the installed libraries define is the library's own:
    # mangled inside namespace zyvarn (a template of the standard library
    # made for one of its types names it too). Weak symbols are inline code
    # and templates, made wherever they are used.
    file(GLOB_RECURSE archives ${prefix}/*.a)
    if(NOT archives)
      set(failure "no library installed below ${prefix}")
    endif()
    foreach(archive IN LISTS archives)
      execute_process(COMMAND nm --defined-only --extern-only ${archive}
                      RESULT_VARIABLE rc OUTPUT_VARIABLE symbols ERROR_VARIABLE err)
      if(NOT rc EQUAL 0)
        set(failure "nm ${archive} failed: ${err}")
        break()
      endif()
      string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
      foreach(line IN LISTS lines)
        if(line MATCHES "^[0-9a-fA-F]* *[TDBRC] (.+)$")
          set(symbol ${CMAKE_MATCH_1})
          if(NOT symbol MATCHES "6zyvarn")
            string(APPEND failure "${archive} defines ${symbol} outside namespace zyvarn\n")
          endif()
        endif()
      endforeach()
    endforeach()
    if(NOT failure)
      message(STATUS "every symbol inside namespace zyvarn: ok")
    endif()
  elseif(step STREQUAL "readme")
    # Every code example of the README is a file the consumer builds and
    # runs, shown as it stands: the whole file, or the part between the
    # lines "[readme: name]" and "[readme: end]". A line
    # <!-- example: file --> or <!-- example: file name --> comes before
    # the example's fenced block.
    file(READ ${SOURCE_DIR}/README.md rest)
    set(examples 0)
    while(TRUE)
      string(FIND "${rest}" "<!-- example: " at)
      if(at LESS 0)
        break()
      endif()
      math(EXPR at "${at} + 14")
      string(SUBSTRING "${rest}" ${at} -1 rest)
      string(FIND "${rest}" " -->\n```" close)
      if(close LESS 0)
        string(APPEND failure "an example marker of the README has no block after it\n")
        break()
      endif()
      string(SUBSTRING "${rest}" 0 ${close} marker)
      string(SUBSTRING "${rest}" ${close} -1 rest)
      string(FIND "${rest}" "\n" eol)  # the line of the marker's end
      math(EXPR eol "${eol} + 1")
      string(SUBSTRING "${rest}" ${eol} -1 rest)
      string(FIND "${rest}" "\n" eol)  # the fence's line
      math(EXPR eol "${eol} + 1")
      string(SUBSTRING "${rest}" ${eol} -1 rest)
      string(FIND "${rest}" "```" end)
      string(SUBSTRING "${rest}" 0 ${end} block)
      string(SUBSTRING "${rest}" ${end} -1 rest)
      string(FIND "${marker}" " " space)
      if(space LESS 0)
        set(file "${marker}")
        file(READ ${CONSUMER_DIR}/${file} expected)
      else()
        string(SUBSTRING "${marker}" 0 ${space} file)
        math(EXPR space "${space} + 1")
        string(SUBSTRING "${marker}" ${space} -1 name)
        file(READ ${CONSUMER_DIR}/${file} text)
        string(FIND "${text}" "[readme: ${name}]\n" begin)
        string(FIND "${text}" "[readme: end]" stop)
        if(begin LESS 0 OR stop LESS begin)
          string(APPEND failure "${file} has no part [readme: ${name}]\n")
          continue()
        endif()
        string(LENGTH "[readme: ${name}]\n" skip)
        math(EXPR begin "${begin} + ${skip}")
        math(EXPR length "${stop} - ${begin}")
        string(SUBSTRING "${text}" ${begin} ${length} expected)
        # up to the line that holds the end mark
        string(FIND "${expected}" "\n" last REVERSE)
        math(EXPR last "${last} + 1")
        string(SUBSTRING "${expected}" 0 ${last} expected)
      endif()
      if(NOT block STREQUAL expected)
        string(APPEND failure "the README's example differs from ${file}:\n${block}\n")
      endif()
      math(EXPR examples "${examples} + 1")
    endwhile()
    file(READ ${SOURCE_DIR}/README.md readme)
    string(REGEX MATCHALL "\n```(cpp|cmake)\n" fences "${readme}")
    list(LENGTH fences code_blocks)
    if(examples EQUAL 0 OR NOT code_blocks EQUAL examples)
      string(APPEND failure "the README has ${code_blocks} code examples, ${examples} of them marked as files\n")
    endif()
    if(NOT failure)
      message(STATUS "the README's ${examples} code examples are the consumer's files: ok")
    endif()
  elseif(step STREQUAL "configure")
    set(args -S ${CONSUMER_DIR} -B ${consumer_build} -DCMAKE_PREFIX_PATH=${prefix}
        -DZV_EXPECT_PREFIX=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
        -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
    if(GENERATOR)
      list(APPEND args -G ${GENERATOR})
    endif()
    foreach(pair "CXX_COMPILER;CMAKE_CXX_COMPILER"
                 "BUILD_TYPE;CMAKE_BUILD_TYPE" "CXX_FLAGS;CMAKE_CXX_FLAGS"
                 "EXE_LINKER_FLAGS;CMAKE_EXE_LINKER_FLAGS")
      list(GET pair 0 given)
      list(GET pair 1 cache)
      if(DEFINED ${given})
        list(APPEND args "-D${cache}=${${given}}")
      endif()
    endforeach()
    zv_step("configure the consumer" ${CMAKE_COMMAND} ${args})
  elseif(step STREQUAL "build")
    zv_step("build the consumer" ${CMAKE_COMMAND} --build ${consumer_build})
  elseif(step STREQUAL "loopback")
    zv_step("run loopback_echo" ${consumer_build}/loopback_echo)
  elseif(step STREQUAL "sim")
    zv_step("run sim_echo" ${consumer_build}/sim_echo)
  elseif(step STREQUAL "own_names")
    zv_step("run own_names" ${consumer_build}/own_names)
  elseif(step STREQUAL "in_brief")
    zv_step("run in_brief" ${consumer_build}/in_brief)
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
if(failure)
  message(FATAL_ERROR "${failure}")
endif()

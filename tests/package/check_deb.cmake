# Makes the Debian package of a build with CPack, unpacks it into a scratch
# root as dpkg would install it, and checks what it holds: its control
# fields, the terminal with its desktop entry, icons and AppStream metainfo
# (validated with desktop-file-validate and appstreamcli, looked up as a
# desktop does by desktop_lookup, the icons checked for their sizes), the
# component's libraries, headers and CMake package;
# then builds the consumer project against the unpacked root, so the
# package found there is complete and points nowhere else. Run with
# cmake -P, given:
#   BUILD_DIR      the project's build tree (already built)
#   SOURCE_DIR     the project's source tree
#   CONSUMER_DIR   the consumer project's sources
#   WORK_DIR       a scratch directory, removed before and after
#   VERSION        the project's version
#   TERMINAL       the build's terminal program, when it has one
#   APP_ID         the terminal's application id, with TERMINAL
#   DESKTOP_LOOKUP the desktop_lookup program, with TERMINAL
#   CPACK_COMMAND  the cpack program
#   LIBRARIES      the file names of the installed libraries, '|' between
#   GENERATOR, CXX_COMPILER, BUILD_TYPE, CXX_FLAGS, EXE_LINKER_FLAGS
#                  passed on to the consumer's build
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/package_check.cmake)
zv_require(check_deb.cmake BUILD_DIR SOURCE_DIR CONSUMER_DIR WORK_DIR VERSION CPACK_COMMAND LIBRARIES)

set(root ${WORK_DIR}/root)
zv_cpack(DEB deb)
set(debs ${packages})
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
# The desktop's files: the menu entry, the icon in the hicolor theme at
# the usual sizes and drawn for any size, and the AppStream metainfo.
set(icon_sizes 16 24 32 48 64 128 256)
if(TERMINAL)
  if(NOT APP_ID OR NOT DESKTOP_LOOKUP)
    file(REMOVE_RECURSE ${WORK_DIR})
    message(FATAL_ERROR "check_deb.cmake: APP_ID and DESKTOP_LOOKUP are needed with TERMINAL")
  endif()
  set(desktop_file usr/share/applications/${APP_ID}.desktop)
  set(metainfo_file usr/share/metainfo/${APP_ID}.metainfo.xml)
  set(svg_icon usr/share/icons/hicolor/scalable/apps/${APP_ID}.svg)
  list(APPEND expected usr/bin/terminal ${desktop_file} ${metainfo_file} ${svg_icon})
  foreach(size IN LISTS icon_sizes)
    list(APPEND expected usr/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png)
  endforeach()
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

if(TERMINAL AND EXISTS ${root}/${desktop_file} AND EXISTS ${root}/${metainfo_file})
  # The tools that judge the desktop's files, as a software centre and a
  # menu would read them (scripts/test.sh installs them).
  foreach(tool "desktop-file-validate;desktop-file-utils" "appstreamcli;appstream"
               "rsvg-convert;librsvg2-bin" "compare;imagemagick")
    list(GET tool 0 program)
    list(GET tool 1 package)
    string(MAKE_C_IDENTIFIER "${program}" var)
    find_program(${var}_program ${program})
    if(NOT ${var}_program)
      file(REMOVE_RECURSE ${WORK_DIR})
      message(FATAL_ERROR "${program} not found: install ${package}")
    endif()
  endforeach()

  # The menu entry: valid, and starting the packaged terminal with the
  # packaged icon. desktop-file-validate fails on errors; its warnings
  # count here too (hints do not).
  execute_process(COMMAND ${desktop_file_validate_program} ${root}/${desktop_file}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR out MATCHES "(error|warning):")
    zv_fail("desktop-file-validate rejects /${desktop_file} (${rc}):\n${out}")
  else()
    message(STATUS "desktop-file-validate: ok")
  endif()
  file(STRINGS ${root}/${desktop_file} entry)
  set(keys "")
  foreach(line IN LISTS entry)
    if(line MATCHES "^([A-Za-z]+)=(.*)$")
      set(key_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
      list(APPEND keys ${CMAKE_MATCH_1})
    endif()
  endforeach()
  foreach(pair "Type;Application" "Icon;${APP_ID}" "Terminal;false")
    list(GET pair 0 key)
    list(GET pair 1 want)
    if(NOT "${key_${key}}" STREQUAL "${want}")
      zv_fail("/${desktop_file}: ${key} is '${key_${key}}', not '${want}'")
    endif()
  endforeach()
  string(REGEX REPLACE " .*" "" exec "${key_Exec}")
  if(NOT exec MATCHES "^[^/]+$" OR NOT EXISTS ${root}/usr/bin/${exec} OR NOT exec STREQUAL key_TryExec)
    zv_fail("/${desktop_file} starts '${key_Exec}' (TryExec '${key_TryExec}'), not a program of /usr/bin in the package")
  endif()
  if(NOT ";${key_Categories};" MATCHES ";Utility;")
    zv_fail("/${desktop_file} is in no Utility menu: Categories=${key_Categories}")
  endif()

  # The metainfo: valid on its own (no network: URLs are not fetched) and
  # with the tree it is installed in (the desktop entry it names is there);
  # its id, launchable and binary are the entry's.
  foreach(args "validate;${root}/${metainfo_file}" "validate-tree;${root}")
    execute_process(COMMAND ${appstreamcli_program} ${args} --no-net
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    list(GET args 0 how)
    if(NOT rc EQUAL 0)
      zv_fail("appstreamcli ${how} --no-net fails (${rc}):\n${out}")
    else()
      message(STATUS "appstreamcli ${how} --no-net: ok")
    endif()
  endforeach()
  file(READ ${root}/${metainfo_file} metainfo)
  foreach(pair "<id>${APP_ID}</id>" "<launchable type=\"desktop-id\">${APP_ID}.desktop</launchable>"
               "<binary>${exec}</binary>" "<component type=\"desktop-application\">")
    string(FIND "${metainfo}" "${pair}" at)
    if(at LESS 0)
      zv_fail("/${metainfo_file} holds no ${pair}")
    endif()
  endforeach()

  # The icons: each PNG an RGBA picture of its folder's size (its IHDR
  # chunk); the SVG drawn at 256 pixels is the 256-pixel PNG exactly.
  foreach(size IN LISTS icon_sizes)
    set(png ${root}/usr/share/icons/hicolor/${size}x${size}/apps/${APP_ID}.png)
    if(NOT EXISTS ${png})
      continue()
    endif()
    file(READ ${png} head LIMIT 26 HEX)
    math(EXPR hex_size "${size}" OUTPUT_FORMAT HEXADECIMAL)
    string(REGEX REPLACE "^0x" "" hex_size "${hex_size}")
    string(LENGTH "${hex_size}" digits)
    math(EXPR pad "8 - ${digits}")
    string(REPEAT "0" ${pad} zeros)
    set(dim "${zeros}${hex_size}")
    string(TOLOWER "89504e470d0a1a0a0000000d49484452${dim}${dim}0806" want)
    if(NOT head STREQUAL want)
      zv_fail("${png} is not a ${size}x${size} RGBA PNG (header ${head})")
    endif()
  endforeach()
  set(png256 ${root}/usr/share/icons/hicolor/256x256/apps/${APP_ID}.png)
  if(EXISTS ${root}/${svg_icon} AND EXISTS ${png256})
    zv_run("rsvg-convert" ${rsvg_convert_program} -w 256 -h 256 -o ${WORK_DIR}/svg-256.png
           ${root}/${svg_icon})
    execute_process(COMMAND ${compare_program} -metric AE ${png256} ${WORK_DIR}/svg-256.png null:
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE differ)
    if(NOT rc EQUAL 0 OR NOT differ STREQUAL "0")
      zv_fail("the SVG icon drawn at 256 pixels differs from the 256-pixel PNG in ${differ} pixels")
    else()
      message(STATUS "the SVG icon draws the PNG icons' picture: ok")
    endif()
  endif()

  # As a desktop finds them, the package's folders first: the entry, the
  # program it starts, the icon at each size.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "XDG_DATA_DIRS=${root}/usr/share:/usr/share"
                          "PATH=${root}/usr/bin:$ENV{PATH}" ${DESKTOP_LOOKUP} ${APP_ID} ${root}/usr
                          ${icon_sizes}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    zv_fail("the desktop does not find the entry, its program or its icon (${rc}):\n${out}${err}")
  else()
    message(STATUS "the desktop finds the entry, its program and its icon at every size: ok")
  endif()

  # Readable by everyone, as the menu and the theme read them.
  zv_run("list the package" dpkg-deb --contents ${deb})
  foreach(file ${desktop_file} ${metainfo_file} ${svg_icon})
    string(REPLACE "." "\\." pattern "${file}")
    if(NOT out MATCHES "-rw-r--r-- [^\n]* \\./${pattern}\n")
      zv_fail("/${file} is not installed readable by all")
    endif()
  endforeach()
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

zv_finish("${deb_name}: control fields, files, desktop entry, icons, metainfo and CMake package: ok")

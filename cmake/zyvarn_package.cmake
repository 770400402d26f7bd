# Packages made by CPack from the install rules (scripts/package.sh makes
# both):
#   Linux:   zyvarn_<version>_<arch>.deb, installed below /usr: the terminal
#            (bin/terminal) with its desktop entry, icons and AppStream
#            metainfo (packaging/linux/desktop.cmake), and the component's
#            libraries, headers and CMake package (lib/cmake/zyvarn).
#   Windows: zyvarn-<version>-win32.zip (win64 from the 64-bit build):
#            terminal.exe at the top, needing no DLL beside it.
#
# Install components: "terminal" is the program, "library" the rules of
# zyvarn_install.cmake. The .deb holds both, the .zip the terminal alone.
# Include after every target is defined, from the top-level directory.

set(CPACK_PACKAGE_NAME zyvarn)
set(CPACK_PACKAGE_VENDOR "Zyvarn")
set(CPACK_PACKAGE_CONTACT "Zyvarn developers <zyvarn@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial terminal and the TZyvarn serial-port component")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "A serial terminal: pick a port and a speed, connect, see every byte that\n"
  "arrives, send lines, watch CTS, DSR and RLSD and switch RTS and DTR. The\n"
  "built-in port \"loopback\" echoes what is sent. Also the TZyvarn component\n"
  "as a C++20 library, with its CMake package: find_package(zyvarn).")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  if(TARGET terminal)
    install(TARGETS terminal RUNTIME DESTINATION . COMPONENT terminal)
  endif()
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  # One archive of the terminal component only, its files at the top.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL terminal)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
else()
  if(TARGET terminal)
    install(TARGETS terminal RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT terminal)
    # Its menu entry, icon and AppStream metainfo.
    include(${PROJECT_SOURCE_DIR}/packaging/linux/desktop.cmake)
  endif()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION comm)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The shared libraries the terminal needs (GTK 3 and its stack), found by
  # dpkg-shlibdeps from dpkg-dev.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)

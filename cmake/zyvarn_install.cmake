# Installs the component as a CMake package:
#   find_package(zyvarn 1.0 REQUIRED)
#   target_link_libraries(app PRIVATE zyvarn::zyvarn)   # TZyvarn, ListSerialPorts
#   target_link_libraries(app_tests PRIVATE zyvarn::sim) # the simulated device
# zyvarn::zyvarn brings zyvarn::vcl_core (the core of the class library) and
# zyvarn::platform (the device and registry services). Headers go to
# include/zyvarn, laid out as in the source tree's include/ and included as
# <zyvarn/...>; the monitor's and the posix engine's own headers are not
# among them. Every rule here belongs to the install component "library"
# (cmake --install <build> --component library).
include(CMakePackageConfigHelpers)

set(ZV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zyvarn CACHE STRING
    "Where the zyvarn CMake package files are installed, below the prefix")
# The file sets keep their place below include/ (zyvarn/zyvarn.h, zyvarn/vcl/...).
set(zv_install_headers ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS zyvarn zv_vcl_core zv_platform zv_sim
  EXPORT zyvarnTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  FILE_SET HEADERS DESTINATION ${zv_install_headers} COMPONENT library
  FILE_SET platform_headers DESTINATION ${zv_install_headers} COMPONENT library
)
install(EXPORT zyvarnTargets
  NAMESPACE zyvarn::
  FILE zyvarnTargets.cmake
  DESTINATION ${ZV_INSTALL_CMAKEDIR}
  COMPONENT library
)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/zyvarnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zyvarnConfig.cmake
  INSTALL_DESTINATION ${ZV_INSTALL_CMAKEDIR}
)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/zyvarnConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion
)
install(FILES
  ${PROJECT_BINARY_DIR}/zyvarnConfig.cmake
  ${PROJECT_BINARY_DIR}/zyvarnConfigVersion.cmake
  DESTINATION ${ZV_INSTALL_CMAKEDIR}
  COMPONENT library
)

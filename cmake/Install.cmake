# Install rules, the CMake package and the pkg-config file.
#
#   find_package(TandemUtils CONFIG REQUIRED)                     the library
#   target_link_libraries(app PRIVATE TandemUtils::TandemUtils)
#
#   find_package(TandemUtils CONFIG REQUIRED COMPONENTS Standins)  also the stand-ins
#   target_link_libraries(app_tests PRIVATE TandemUtils::Standins)
#
# `cmake --install <build>` installs the shared library, its public headers, the package files
# and tandemutils.pc. The stand-ins (their libraries and control headers, the installer module
# and the simulator that runs on them) are installed only by
# `cmake --install <build> --component Standins`.
include(CMakePackageConfigHelpers)
set(TANDEM_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TandemUtils)

# The library.
install(TARGETS TandemUtils tandem_platform_headers
  EXPORT TandemUtilsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(header IN LISTS TANDEM_PUBLIC_HEADERS)
  get_filename_component(folder "${header}" DIRECTORY)
  install(FILES "${CMAKE_SOURCE_DIR}/TandemUtils/${header}"
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TandemUtils/${folder})
endforeach()
install(EXPORT TandemUtilsTargets
  NAMESPACE TandemUtils::
  DESTINATION ${TANDEM_PACKAGE_DIR})
configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/TandemUtilsConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/TandemUtilsConfig.cmake"
  INSTALL_DESTINATION ${TANDEM_PACKAGE_DIR})
write_basic_package_version_file("${CMAKE_BINARY_DIR}/TandemUtilsConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/TandemUtilsConfig.cmake"
              "${CMAKE_BINARY_DIR}/TandemUtilsConfigVersion.cmake"
  DESTINATION ${TANDEM_PACKAGE_DIR})
# The .pc file finds its prefix from where it lies, so the tree can be installed anywhere.
file(RELATIVE_PATH TANDEM_PC_PREFIX_FROM_PCFILEDIR
  "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file("${CMAKE_SOURCE_DIR}/cmake/tandemutils.pc.in" "${CMAKE_BINARY_DIR}/tandemutils.pc"
  @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/tandemutils.pc"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The stand-ins: the optional component Standins, never part of a plain install.
install(TARGETS tandem_standins_control tandem_standin_support tandem_trace tandem_host
                tandem_sync_client tandem_installer_control
  EXPORT TandemUtilsStandinsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Standins EXCLUDE_FROM_ALL
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Standins EXCLUDE_FROM_ALL
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Standins EXCLUDE_FROM_ALL)
# The installer module sits beside the programs, in the host's start-up directory.
install(TARGETS tandem_installer
  LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Standins EXCLUDE_FROM_ALL
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Standins EXCLUDE_FROM_ALL)
# The control headers, and the platform declarations they include.
foreach(part IN ITEMS common host installer sync_client trace)
  install(DIRECTORY "${CMAKE_SOURCE_DIR}/standins/${part}/include/standins"
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT Standins EXCLUDE_FROM_ALL)
endforeach()
install(FILES "${CMAKE_SOURCE_DIR}/TandemUtils/platform/CNotify.h"
              "${CMAKE_SOURCE_DIR}/TandemUtils/platform/HostTypes.h"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TandemUtils/platform
  COMPONENT Standins EXCLUDE_FROM_ALL)
install(EXPORT TandemUtilsStandinsTargets
  NAMESPACE TandemUtils::
  DESTINATION ${TANDEM_PACKAGE_DIR}
  COMPONENT Standins EXCLUDE_FROM_ALL)

# Install rules and the CMake package: find_package(TandemUtils CONFIG REQUIRED) then
# target_link_libraries(app PRIVATE TandemUtils::TandemUtils).
include(CMakePackageConfigHelpers)

install(TARGETS TandemUtils tandem_platform_headers tandem_host tandem_sync_client tandem_trace
                tandem_standin_support
  EXPORT TandemUtilsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY "${CMAKE_SOURCE_DIR}/TandemUtils/"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TandemUtils
  FILES_MATCHING PATTERN "*.h")
install(EXPORT TandemUtilsTargets
  NAMESPACE TandemUtils::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TandemUtils)
configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/TandemUtilsConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/TandemUtilsConfig.cmake"
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TandemUtils)
write_basic_package_version_file("${CMAKE_BINARY_DIR}/TandemUtilsConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/TandemUtilsConfig.cmake"
              "${CMAKE_BINARY_DIR}/TandemUtilsConfigVersion.cmake"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/TandemUtils)

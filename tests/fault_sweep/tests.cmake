# The sweep drives the identity cache and the token store against the real installer module
# (the host's start-up directory is the module's folder) and checks after every run that the
# module is no longer loaded.
target_link_libraries(${TEST_TARGET} PRIVATE tandem_installer_control ${CMAKE_DL_LIBS})
add_dependencies(${TEST_TARGET} tandem_installer)
target_compile_definitions(${TEST_TARGET} PRIVATE
  SWEEP_INSTALLER_DIR="${TANDEM_TEST_DRIVE}$<TARGET_FILE_DIR:tandem_installer>")
# Its file-local helpers share names with the operation sweep's, so it is its own unit.
set_source_files_properties("${dir}/TextConversionSweepTest.cpp" PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON)

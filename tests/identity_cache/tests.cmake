# The identity cache is driven against the real installer module (the host's start-up directory
# is the module's folder); the suite reads and plants token records through the module's
# control library.
target_link_libraries(${TEST_TARGET} PRIVATE tandem_installer_control)
add_dependencies(${TEST_TARGET} tandem_installer)
target_compile_definitions(${TEST_TARGET} PRIVATE
  IDENTITY_INSTALLER_DIR="$<TARGET_FILE_DIR:tandem_installer>")

# The model test drives the identity cache against the real installer module (the host's
# start-up directory is the module's folder), with RapidCheck generating and shrinking the
# command sequences.
# (The Windows build makes its own rapidcheck target from Debian's sources: tests/CMakeLists.txt.)
if(NOT TARGET rapidcheck)
  find_package(rapidcheck REQUIRED)
endif()
target_link_libraries(${TEST_TARGET} PRIVATE tandem_installer_control rapidcheck)
add_dependencies(${TEST_TARGET} tandem_installer)
target_compile_definitions(${TEST_TARGET} PRIVATE
  MODEL_INSTALLER_DIR="${TANDEM_TEST_DRIVE}$<TARGET_FILE_DIR:tandem_installer>")

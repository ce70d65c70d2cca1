# The model test drives the identity cache against the real installer module (the host's
# start-up directory is the module's folder). On Linux RapidCheck generates and shrinks the
# command sequences; the Windows builds have no RapidCheck (Debian ships no mingw-w64 build of
# it), and there the test's own seeded generator draws them and shortens a failing one.
if(WIN32)
  # A sequence costs about ten times what it costs on Linux (each command and its checks use
  # the stores' files, which is slow under Wine): the bounded run is 60 sequences, about 20 s.
  target_compile_definitions(${TEST_TARGET} PRIVATE TANDEM_MODEL_BOUNDED_RUNS=60)
else()
  find_package(rapidcheck REQUIRED)
  target_link_libraries(${TEST_TARGET} PRIVATE rapidcheck)
  target_compile_definitions(${TEST_TARGET} PRIVATE TANDEM_MODEL_RAPIDCHECK)
endif()
target_link_libraries(${TEST_TARGET} PRIVATE tandem_installer_control)
add_dependencies(${TEST_TARGET} tandem_installer)
target_compile_definitions(${TEST_TARGET} PRIVATE
  MODEL_INSTALLER_DIR="${TANDEM_TEST_DRIVE}$<TARGET_FILE_DIR:tandem_installer>")

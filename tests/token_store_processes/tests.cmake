# The processes load the real stand-in installer module from the folder it is built in; the
# record file is also checked directly with SQLite.
target_compile_definitions(${TEST_TARGET} PRIVATE
  TOKEN_STORE_INSTALLER_DIR="${TANDEM_TEST_DRIVE}$<TARGET_FILE_DIR:tandem_installer>")
target_link_libraries(${TEST_TARGET} PRIVATE SQLite::SQLite3)

# The worker processes are a program of their own, started and killed by the test; both load the
# real stand-in installer module from the folder it is built in. The records file is also
# checked directly with SQLite.
add_executable(tandem_token_store_crash_worker "${dir}/worker/CrashWorker.cpp"
  ${TANDEM_TEST_RESOURCES})
target_include_directories(tandem_token_store_crash_worker PRIVATE "${dir}")
target_link_libraries(tandem_token_store_crash_worker PRIVATE TandemUtils_static
  tandem_standins_control)
tandem_warnings(tandem_token_store_crash_worker)

# Starting and ending a process is the test's one platform unit.
if(WIN32)
  target_sources(${TEST_TARGET} PRIVATE "${dir}/process/ChildProcess_windows.cpp")
  target_link_libraries(${TEST_TARGET} PRIVATE advapi32)  # the records' DACLs
else()
  target_sources(${TEST_TARGET} PRIVATE "${dir}/process/ChildProcess_posix.cpp")
endif()

add_dependencies(${TEST_TARGET} tandem_token_store_crash_worker)
target_compile_definitions(${TEST_TARGET} PRIVATE
  TOKEN_STORE_INSTALLER_DIR="${TANDEM_TEST_DRIVE}$<TARGET_FILE_DIR:tandem_installer>"
  TOKEN_STORE_CRASH_WORKER="${TANDEM_TEST_DRIVE}$<TARGET_FILE:tandem_token_store_crash_worker>")
target_link_libraries(${TEST_TARGET} PRIVATE SQLite::SQLite3)

target_compile_definitions(${TEST_TARGET} PRIVATE
  TANDEM_HOST_PATH="${TANDEM_TEST_DRIVE}$<TARGET_FILE:tandem-host>"
  TANDEM_VERSION="${PROJECT_VERSION}")
add_dependencies(${TEST_TARGET} tandem-host)
target_compile_definitions(${TEST_TARGET} PRIVATE
  TANDEM_STANDINS_SOURCE_DIR="${PROJECT_SOURCE_DIR}/standins")

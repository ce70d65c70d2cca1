# The documented example of the configuration file, and its page (docs/configuration-file.md).
target_compile_definitions(${TEST_TARGET} PRIVATE TANDEM_DOCS_DIR="${TANDEM_TEST_DRIVE}${PROJECT_SOURCE_DIR}/docs")

# Installer modules for the token store's odd cases, each named like the real module and kept
# in its own folder, which a test then uses as the host's start-up directory.
target_link_libraries(${TEST_TARGET} PRIVATE tandem_installer_control)
target_compile_definitions(${TEST_TARGET} PRIVATE
  TOKEN_STORE_INSTALLER_DIR="${TANDEM_TEST_DRIVE}$<TARGET_FILE_DIR:tandem_installer>")
foreach(variant IN ITEMS no_entries initialize_fails answers_two unterminated_fields)
  string(TOUPPER "${variant}" VARIANT)
  set(module tandem_token_store_${variant})
  add_library(${module} MODULE "${CMAKE_CURRENT_LIST_DIR}/modules/OddInstaller.cpp")
  target_compile_definitions(${module} PRIVATE ODD_INSTALLER_${VARIANT})
  set_target_properties(${module} PROPERTIES
    OUTPUT_NAME ORLAINSTAL
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/token_store_modules/${variant}")
  tandem_warnings(${module})
  add_dependencies(${TEST_TARGET} ${module})
  target_compile_definitions(${TEST_TARGET} PRIVATE
    TOKEN_STORE_${VARIANT}_DIR="${TANDEM_TEST_DRIVE}$<TARGET_FILE_DIR:${module}>")
endforeach()
# The record file is inspected directly after a writer is killed.
target_link_libraries(${TEST_TARGET} PRIVATE SQLite::SQLite3)

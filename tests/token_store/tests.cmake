# Installer modules for the token store's odd cases, each named like the real module and kept
# in its own folder, which a test then uses as the host's start-up directory.
target_link_libraries(${TEST_TARGET} PRIVATE tandem_installer_control)
target_compile_definitions(${TEST_TARGET} PRIVATE
  TOKEN_STORE_INSTALLER_DIR="${TANDEM_TEST_DRIVE}$<TARGET_FILE_DIR:tandem_installer>")
# A module with an unresolved symbol can be built only where a loader binds symbols at load time
# and a link may leave them open (ELF); a Windows module names the DLL of every import.
set(TANDEM_ODD_INSTALLER_VARIANTS no_entries initialize_fails answers_two unterminated_fields
    cut_character_fields keeps_record_address)
if(NOT WIN32)
  list(APPEND TANDEM_ODD_INSTALLER_VARIANTS unresolved_symbol)
endif()
foreach(variant IN LISTS TANDEM_ODD_INSTALLER_VARIANTS)
  string(TOUPPER "${variant}" VARIANT)
  set(module tandem_token_store_${variant})
  add_library(${module} MODULE "${CMAKE_CURRENT_LIST_DIR}/modules/OddInstaller.cpp")
  target_compile_definitions(${module} PRIVATE ODD_INSTALLER_${VARIANT})
  set_target_properties(${module} PROPERTIES
    OUTPUT_NAME ORLAINSTAL
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/token_store_modules/${variant}")
  tandem_warnings(${module})
  if(variant STREQUAL "unresolved_symbol")
    # Left undefined on purpose, also where a toolchain refuses undefined symbols by default.
    target_link_options(${module} PRIVATE -Wl,-z,undefs)
  endif()
  # These modules define their entries with plain byte pointers on purpose, as a module built
  # from other declarations would, so clang's check of the callee's function type (part of
  # -fsanitize=function) is left out of them; the real stand-in and the library keep it.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${module} PRIVATE -fno-sanitize=function)
  endif()
  add_dependencies(${TEST_TARGET} ${module})
  target_compile_definitions(${TEST_TARGET} PRIVATE
    TOKEN_STORE_${VARIANT}_DIR="${TANDEM_TEST_DRIVE}$<TARGET_FILE_DIR:${module}>")
endforeach()
# The record file is inspected directly after a writer is killed.
target_link_libraries(${TEST_TARGET} PRIVATE SQLite::SQLite3)

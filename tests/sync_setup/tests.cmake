# A tiny module that links the shared library and arms the hook, and a program that loads it,
# unloads it, then has the host deliver notifications. The program does not link the library
# itself, so unloading the module unloads the library.
add_library(tandem_hook_module MODULE ${CMAKE_CURRENT_LIST_DIR}/module/HookModule.cpp)
target_link_libraries(tandem_hook_module PRIVATE TandemUtils)
tandem_warnings(tandem_hook_module)

add_executable(tandem_unload_tests ${CMAKE_CURRENT_LIST_DIR}/module/LibraryUnloadTest.cpp)
target_link_libraries(tandem_unload_tests
  PRIVATE tandem_standins_control GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_definitions(tandem_unload_tests PRIVATE
  HOOK_MODULE_PATH="${TANDEM_TEST_DRIVE}$<TARGET_FILE:tandem_hook_module>"
  TANDEM_LIBRARY_SONAME="${TANDEM_LIBRARY_FILE_NAME}")
add_dependencies(tandem_unload_tests tandem_hook_module)
target_include_directories(tandem_unload_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
tandem_warnings(tandem_unload_tests)
gtest_discover_tests(tandem_unload_tests PROPERTIES LABELS sync_setup ${TANDEM_TEST_PROPERTIES}
  DISCOVERY_TIMEOUT 60)

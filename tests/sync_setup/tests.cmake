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
tandem_discover_tests(tandem_unload_tests sync_setup)

# A host process that exits normally while the hook is armed and an identity is cached, once
# with no company file and once with one still open. Under the sanitizers any use of the host's
# notification hub after its end fails the run.
add_executable(tandem_armed_exit ${CMAKE_CURRENT_LIST_DIR}/exit/ArmedExit.cpp)
target_link_libraries(tandem_armed_exit PRIVATE TandemUtils tandem_standins_control)
tandem_warnings(tandem_armed_exit)
# On Windows the program finds the library and the stand-ins beside it in bin/.
add_test(NAME ProcessExit.WhileArmedWithAnIdentityCached COMMAND tandem_armed_exit)
add_test(NAME ProcessExit.WhileArmedWithACompanyFileOpen COMMAND tandem_armed_exit open)
set_tests_properties(ProcessExit.WhileArmedWithAnIdentityCached
  ProcessExit.WhileArmedWithACompanyFileOpen PROPERTIES LABELS sync_setup ${TANDEM_TEST_PROPERTIES})

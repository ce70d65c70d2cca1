# The identity cache is driven against the real installer module (the host's start-up directory
# is the module's folder); the suite reads and plants token records through the module's
# control library.
target_link_libraries(${TEST_TARGET} PRIVATE tandem_installer_control)
add_dependencies(${TEST_TARGET} tandem_installer)
target_compile_definitions(${TEST_TARGET} PRIVATE
  IDENTITY_INSTALLER_DIR="${TANDEM_TEST_DRIVE}$<TARGET_FILE_DIR:tandem_installer>")

# A tiny module that links the shared library and caches an identity, and a program that loads
# it, has the host open and close a company file, unloads it, and delivers notifications again.
# The program does not link the library itself, so unloading the module unloads the library.
add_library(tandem_identity_cache_module MODULE ${CMAKE_CURRENT_LIST_DIR}/module/CacheModule.cpp)
target_link_libraries(tandem_identity_cache_module PRIVATE TandemUtils)
# The module's own GNU "unique" symbols (statics of inline library templates) would pin it, and
# the shared library with it, in memory.
if(TANDEM_HAS_NO_GNU_UNIQUE)
  target_compile_options(tandem_identity_cache_module PRIVATE -fno-gnu-unique)
endif()
tandem_warnings(tandem_identity_cache_module)

add_executable(tandem_identity_unload_tests ${CMAKE_CURRENT_LIST_DIR}/module/CacheUnloadTest.cpp)
target_link_libraries(tandem_identity_unload_tests
  PRIVATE tandem_standins_control GTest::gmock GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_definitions(tandem_identity_unload_tests PRIVATE
  CACHE_MODULE_PATH="${TANDEM_TEST_DRIVE}$<TARGET_FILE:tandem_identity_cache_module>"
  TANDEM_LIBRARY_SONAME="${TANDEM_LIBRARY_FILE_NAME}")
add_dependencies(tandem_identity_unload_tests tandem_identity_cache_module)
target_include_directories(tandem_identity_unload_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
tandem_warnings(tandem_identity_unload_tests)
tandem_discover_tests(tandem_identity_unload_tests identity_cache)

# It defines NOMINMAX before its first header; on Windows the sources before it in a unit have
# already had the standard library define it.
if(WIN32)
  set_source_files_properties("${dir}/OrlaIdentityManagerCacheTest.cpp" PROPERTIES
    SKIP_UNITY_BUILD_INCLUSION ON)
endif()

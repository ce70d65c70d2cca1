# The shared library itself, as a host links it: the call traces of errors raised inside it,
# and the symbols it exports. The program links the shared library, not the static one. Both
# read ELF files (addr2line, nm), so they are built for ELF platforms only.
if(NOT (UNIX AND NOT APPLE))
  return()
endif()

add_executable(tandem_shared_library_tests ${CMAKE_CURRENT_LIST_DIR}/shared/SharedLibraryCallTraceTest.cpp)
target_include_directories(tandem_shared_library_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(tandem_shared_library_tests
  PRIVATE TandemUtils tandem_standins_control GTest::gtest_main)
target_compile_definitions(tandem_shared_library_tests PRIVATE
  TANDEM_LIBRARY_SONAME="$<TARGET_SONAME_FILE_NAME:TandemUtils>")
tandem_warnings(tandem_shared_library_tests)
tandem_discover_tests(tandem_shared_library_tests platform)

find_program(TANDEM_CXXFILT c++filt)
if(CMAKE_NM AND TANDEM_CXXFILT)
  add_test(NAME SharedLibrary.ExportsOnlyThePublicClasses
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/exported_symbols.sh "${CMAKE_NM}" "${TANDEM_CXXFILT}"
                   $<TARGET_FILE:TandemUtils> ${CMAKE_SOURCE_DIR}/TandemUtils)
  set_tests_properties(SharedLibrary.ExportsOnlyThePublicClasses PROPERTIES LABELS platform)
endif()

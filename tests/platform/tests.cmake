# The shared library itself, as a host links it: the call traces of errors raised inside it,
# and the symbols it exports. The program links the shared library, not the static one. Both
# read ELF files (addr2line, nm), so they are built for ELF platforms only.
if(WIN32)
  # On Windows the frames are resolved outside Wine, with the toolchain's objdump and addr2line,
  # from a program that prints a call trace of the DLL.
  add_executable(tandem_library_trace_printer ${CMAKE_CURRENT_LIST_DIR}/shared/PrintLibraryErrorTrace.cpp)
  target_include_directories(tandem_library_trace_printer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_link_libraries(tandem_library_trace_printer PRIVATE TandemUtils tandem_standins_control)
  tandem_warnings(tandem_library_trace_printer)
  add_test(NAME SharedLibraryCallTrace.WindowsFramesResolveThroughTheImageBase
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/windows_call_trace.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
                   $<TARGET_FILE:tandem_library_trace_printer> $<TARGET_FILE:TandemUtils>
                   ${CMAKE_OBJDUMP} ${CMAKE_ADDR2LINE})
  set_tests_properties(SharedLibraryCallTrace.WindowsFramesResolveThroughTheImageBase
                       PROPERTIES LABELS platform ${TANDEM_TEST_PROPERTIES})
  return()
endif()
if(NOT (UNIX AND NOT APPLE))
  return()
endif()

# A Vietnamese locale in CP1258, whose converter keeps a character back until the flush.
set(TANDEM_TEST_LOCALE_DIR "${CMAKE_CURRENT_BINARY_DIR}/locale")
include(${CMAKE_SOURCE_DIR}/cmake/Locale.cmake)
tandem_compile_locale(tandem_test_locale "${TANDEM_TEST_LOCALE_DIR}" vi_VN.CP1258 vi_VN CP1258)
if(TARGET tandem_test_locale)
  add_dependencies(${TEST_TARGET} tandem_test_locale)
  target_compile_definitions(${TEST_TARGET} PRIVATE TANDEM_TEST_LOCALE_DIR="${TANDEM_TEST_LOCALE_DIR}")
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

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
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/windows_call_trace.sh
                   $<TARGET_FILE:tandem_library_trace_printer> $<TARGET_FILE:TandemUtils>
                   ${CMAKE_OBJDUMP} ${CMAKE_ADDR2LINE} ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(SharedLibraryCallTrace.WindowsFramesResolveThroughTheImageBase
                       PROPERTIES LABELS platform ${TANDEM_TEST_PROPERTIES})
  return()
endif()
if(NOT (UNIX AND NOT APPLE))
  return()
endif()

# A Vietnamese locale in CP1258, whose converter keeps a character back until the flush, and
# locales whose code pages the library converts each its own way (ISO-8859-1 by a codec,
# ISO-8859-15 and KOI8-R by tables), for a thread that switches among them.
set(TANDEM_TEST_LOCALE_DIR "${CMAKE_CURRENT_BINARY_DIR}/locale")
include(${CMAKE_SOURCE_DIR}/cmake/Locale.cmake)
tandem_compile_locale(tandem_test_locale "${TANDEM_TEST_LOCALE_DIR}" vi_VN.CP1258 vi_VN CP1258)
tandem_compile_locale(tandem_test_locale_latin1 "${TANDEM_TEST_LOCALE_DIR}"
  en_US.ISO-8859-1 en_US ISO-8859-1)
tandem_compile_locale(tandem_test_locale_latin9 "${TANDEM_TEST_LOCALE_DIR}"
  en_US.ISO-8859-15 en_US ISO-8859-15)
tandem_compile_locale(tandem_test_locale_koi8r "${TANDEM_TEST_LOCALE_DIR}"
  ru_RU.KOI8-R ru_RU KOI8-R)
if(TARGET tandem_test_locale)
  add_dependencies(${TEST_TARGET} tandem_test_locale tandem_test_locale_latin1
    tandem_test_locale_latin9 tandem_test_locale_koi8r)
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

# The loader never searches the working directory for a program's libraries: the simulator,
# started in a folder that holds a library named like the expat it needs, runs normally. (An
# empty RUNPATH entry would make it load the planted one, which ends the process at once.)
if(TARGET tandem-host)
  set(planted_dir "${CMAKE_BINARY_DIR}/planted_working_directory")
  add_library(tandem_planted_expat SHARED ${CMAKE_CURRENT_LIST_DIR}/planted/PlantedLibrary.c)
  set_target_properties(tandem_planted_expat PROPERTIES
    OUTPUT_NAME expat PREFIX lib SUFFIX .so.1 LIBRARY_OUTPUT_DIRECTORY "${planted_dir}")
  add_test(NAME Loader.ALibraryInTheWorkingDirectoryIsNeverLoaded
           COMMAND tandem-host help WORKING_DIRECTORY "${planted_dir}")
  set_tests_properties(Loader.ALibraryInTheWorkingDirectoryIsNeverLoaded PROPERTIES
    LABELS platform REQUIRED_FILES "${planted_dir}/libexpat.so.1")
endif()

# tools/check-hardening itself: fixture libraries that each lack one flag, or have a RUNPATH
# entry the loader would resolve against the working directory, are refused by name.
# The DLL cases need mingw-w64's C compiler and binutils (the check reads DLLs with them); without
# them the test says so and judges the ELF fixtures only.
if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  find_program(TANDEM_MINGW_CC NAMES x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc)
  find_program(TANDEM_MINGW_OBJDUMP x86_64-w64-mingw32-objdump)
  find_program(TANDEM_MINGW_NM x86_64-w64-mingw32-nm)
  set(mingw_cc "")
  if(TANDEM_MINGW_CC AND TANDEM_MINGW_OBJDUMP AND TANDEM_MINGW_NM)
    set(mingw_cc "${TANDEM_MINGW_CC}")
  endif()
  add_test(NAME Hardening.CheckRefusesEveryMissingFlag
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/hardening/check_hardening_test.sh
                   ${CMAKE_C_COMPILER} ${CMAKE_SOURCE_DIR}/tools/check-hardening
                   ${CMAKE_CURRENT_LIST_DIR}/hardening/Fixture.c ${mingw_cc})
  set_tests_properties(Hardening.CheckRefusesEveryMissingFlag PROPERTIES LABELS platform)
endif()

# tools/check-abi itself, on versions of a fixture library (needs abigail-tools).
find_program(TANDEM_ABIDW abidw)
find_program(TANDEM_ABIDIFF abidiff)
if(TANDEM_ABIDW AND TANDEM_ABIDIFF)
  add_test(NAME Abi.CheckRefusesIncompatibleChangesAndReportsAdditions
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/abi/check_abi_test.sh ${CMAKE_CXX_COMPILER}
                   ${CMAKE_SOURCE_DIR}/tools/check-abi ${CMAKE_CURRENT_LIST_DIR}/abi)
  set_tests_properties(Abi.CheckRefusesIncompatibleChangesAndReportsAdditions PROPERTIES
    LABELS platform)
endif()

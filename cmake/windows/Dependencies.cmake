# The Windows build's dependencies, built once with the build's own toolchain from the Debian
# source trees that cmake/windows/fetch-deps.sh unpacks: expat and SQLite (the same versions as
# the Linux build's packages, with Debian's patches) and GoogleTest (from Debian's googletest
# package). They are installed into <build>/windows-deps, which a second configure finds
# complete and leaves alone, and which is added to the search roots of find_package.
set(TANDEM_WINDOWS_SOURCES "${CMAKE_SOURCE_DIR}/build/windows-sources"
    CACHE PATH "Unpacked Debian source trees of the Windows build's dependencies")
set(TANDEM_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's sources (googletest package)")
set(TANDEM_DEPS_DIR "${CMAKE_BINARY_DIR}/windows-deps")
set(TANDEM_DEPS_PREFIX "${TANDEM_DEPS_DIR}/install")

file(GLOB TANDEM_EXPAT_SOURCE LIST_DIRECTORIES true "${TANDEM_WINDOWS_SOURCES}/expat-2.*/expat")
file(GLOB TANDEM_SQLITE_SOURCE LIST_DIRECTORIES true "${TANDEM_WINDOWS_SOURCES}/sqlite3-3.*")
if(NOT TANDEM_EXPAT_SOURCE OR NOT TANDEM_SQLITE_SOURCE)
  message(FATAL_ERROR "The sources of expat and SQLite are not in ${TANDEM_WINDOWS_SOURCES}: "
                      "run cmake/windows/fetch-deps.sh first.")
endif()

include(ProcessorCount)
ProcessorCount(TANDEM_DEPS_JOBS)
if(TANDEM_DEPS_JOBS EQUAL 0)
  set(TANDEM_DEPS_JOBS 2)
endif()

function(tandem_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Building a Windows dependency failed: ${ARGN}\n${output}")
  endif()
endfunction()

# Configures, builds and installs the CMake project in `source` unless its stamp is there and
# names the same recipe (the project file and the arguments), so that a changed recipe, such as
# another compile definition, rebuilds the dependency in an existing build folder.
function(tandem_build_dependency name source)
  set(stamp "${TANDEM_DEPS_DIR}/${name}.done")
  set(recipe "${ARGN}")
  if(EXISTS "${source}/CMakeLists.txt")
    file(READ "${source}/CMakeLists.txt" project)
    string(APPEND recipe "\n${project}")
  endif()
  string(SHA256 recipe "${recipe}")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" built)
    if(built STREQUAL recipe)
      return()
    endif()
  endif()
  message(STATUS "Building ${name} for Windows from ${source}")
  set(binary "${TANDEM_DEPS_DIR}/${name}-build")
  file(REMOVE_RECURSE "${binary}")
  tandem_run(${CMAKE_COMMAND} -S "${source}" -B "${binary}" -G Ninja
             "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}" -DCMAKE_BUILD_TYPE=Release
             # -O1: the tests need them correct, not fast, and SQLite's one large unit compiles
             # several times faster than at -O3.
             "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG"
             "-DCMAKE_INSTALL_PREFIX=${TANDEM_DEPS_PREFIX}" ${ARGN})
  if(name STREQUAL "expat")
    # Debian's security patches test "#if XML_DTD == 1", as its autotools build defines it;
    # expat's own CMake defines XML_DTD empty.
    file(READ "${binary}/expat_config.h" config)
    string(REPLACE "#define XML_DTD\n" "#define XML_DTD 1\n" config "${config}")
    file(WRITE "${binary}/expat_config.h" "${config}")
  endif()
  tandem_run(${CMAKE_COMMAND} --build "${binary}" --parallel ${TANDEM_DEPS_JOBS})
  tandem_run(${CMAKE_COMMAND} --install "${binary}")
  file(WRITE "${stamp}" "${recipe}")
endfunction()

tandem_build_dependency(expat "${TANDEM_EXPAT_SOURCE}"
  -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF
  -DEXPAT_BUILD_DOCS=OFF -DEXPAT_SHARED_LIBS=OFF)

# SQLite's amalgamation is generated on the build machine (it needs tclsh) and compiled with
# the toolchain.
set(TANDEM_SQLITE_AMALGAMATION "${TANDEM_DEPS_DIR}/sqlite-amalgamation")
if(NOT EXISTS "${TANDEM_DEPS_DIR}/sqlite3.done")
  if(NOT EXISTS "${TANDEM_SQLITE_AMALGAMATION}/sqlite3.c")
    message(STATUS "Generating SQLite's amalgamation from ${TANDEM_SQLITE_SOURCE}")
    file(REMOVE_RECURSE "${TANDEM_SQLITE_AMALGAMATION}")
    file(MAKE_DIRECTORY "${TANDEM_SQLITE_AMALGAMATION}")
    execute_process(COMMAND "${TANDEM_SQLITE_SOURCE}/configure" --disable-tcl
                    WORKING_DIRECTORY "${TANDEM_SQLITE_AMALGAMATION}" RESULT_VARIABLE result
                    OUTPUT_QUIET ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "SQLite's configure failed (is tcl installed?)\n${output}")
    endif()
    tandem_run(make -C "${TANDEM_SQLITE_AMALGAMATION}" -j${TANDEM_DEPS_JOBS} sqlite3.c)
  endif()
endif()
tandem_build_dependency(sqlite3 "${CMAKE_CURRENT_LIST_DIR}/sqlite"
  "-DSQLITE_AMALGAMATION_DIR=${TANDEM_SQLITE_AMALGAMATION}")

if(TANDEM_BUILD_TESTS)
  tandem_build_dependency(googletest "${TANDEM_GTEST_SOURCE}" -DBUILD_GMOCK=ON
    -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF)
endif()

list(APPEND CMAKE_FIND_ROOT_PATH "${TANDEM_DEPS_PREFIX}")
list(APPEND CMAKE_PREFIX_PATH "${TANDEM_DEPS_PREFIX}")

# The compiler's run-time (libgcc, libstdc++, winpthreads). A DLL that a host loads into its own
# process should not need a compiler run-time beside it, which could clash with one the host or
# another module already loaded; each module's own copy of libstdc++ allocates through
# msvcrt.dll, and errors and objects cross modules by the type names they carry.
#
# 64-bit Windows: every DLL and program carries all three inside itself. Only `-static` does that
# for all three (with -static-libgcc -static-libstdc++ alone, libstdc++'s thread support still
# imports libwinpthread-1.dll). An error thrown in one module is unwound through the system's
# own tables (SEH), so it reaches its handler in any other module.
#
# 32-bit Windows: mingw-w64's i686 compiler unwinds with DWARF tables (the dw2 run-time, no
# SEH). Each module registers its tables with the unwinder of libgcc at start-up, and a throw
# searches only the tables its own unwinder knows: with libgcc linked into every module, an
# error thrown in one module (a host stand-in's DLL) and meant for a handler in another (the
# library) finds none, and the process ends. So every module there links libgcc's DLL,
# libgcc_s_dw2-1.dll, one unwinder for the process, and with it libwinpthread-1.dll, which that
# DLL imports; libstdc++ stays inside each module as on 64-bit. Both DLLs are copied beside the
# programs of the build and installed beside the library.
#
# cmake/windows/check-install.sh checks the imports of an install.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  add_link_options(-static)
  set(TANDEM_WINDOWS_RUNTIME_DLLS "" CACHE INTERNAL
      "The compiler's run-time DLLs installed beside the library")
else()
  add_link_options(-static-libstdc++ -shared-libgcc)
  set(TANDEM_RUNTIME_DLLS "")
  foreach(dll IN ITEMS libgcc_s_dw2-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      message(FATAL_ERROR "The toolchain's ${dll} was not found (the 32-bit run-time DLLs)")
    endif()
    get_filename_component(path "${path}" REALPATH)
    list(APPEND TANDEM_RUNTIME_DLLS "${path}")
  endforeach()
  file(COPY ${TANDEM_RUNTIME_DLLS} DESTINATION "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  # Read by check-install.sh, which compares the installed copies with these.
  set(TANDEM_WINDOWS_RUNTIME_DLLS "${TANDEM_RUNTIME_DLLS}" CACHE INTERNAL
      "The compiler's run-time DLLs installed beside the library")
  # With the library: a host that loads it needs them in the library's folder.
  install(FILES ${TANDEM_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Programs run under Wine in the build folder's own prefix, never in the user's default one.
# Nothing of the compiler's run-time but what an install holds is copied beside the programs:
# the tests run with the DLLs that an install holds.
set(TANDEM_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(TANDEM_WINE_ENV "${CMAKE_COMMAND}" -E env "WINEPREFIX=${TANDEM_WINEPREFIX}")
# 32-bit programs run in a 32-bit prefix (a 32-bit Wine, wine32).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  list(APPEND TANDEM_WINE_ENV WINEARCH=win32)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${TANDEM_WINE_ENV} "${CMAKE_SOURCE_DIR}/cmake/windows/wine-run.sh")

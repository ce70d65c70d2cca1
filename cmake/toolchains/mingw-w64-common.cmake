# The part of the mingw-w64 toolchain files that both Windows architectures share; the file that
# includes it sets MINGW_TRIPLET and CMAKE_SYSTEM_PROCESSOR. Debian's mingw-w64 compilers with
# the POSIX threading model, which gives std::thread and std::mutex. Programs built with it run
# on this machine under Wine, which CTest and gtest_discover_tests use as the emulator.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# Libraries and headers come from the mingw sysroot, the prefixes named on the command line and
# the folders the build adds to CMAKE_FIND_ROOT_PATH (the dependencies built for Windows);
# programs from the build machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
# A prefix the caller names in CMAKE_PREFIX_PATH (an installed Windows package, such as this
# project's own install for a host project) is a root of its own, so that find_package looks in
# it as it is rather than under the sysroot.
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TANDEM_WINE wine REQUIRED)

# Hardening of every binary this project builds. The library runs inside another program's
# process, so it is built as distributions build such libraries. Included from the top-level
# CMakeLists.txt before any target is made, the flags below apply to every target of the
# project: the library, the stand-ins, the simulator, the tests, the benchmarks and the fuzz
# targets. tools/check-hardening reads the built binaries and fails when one is missing.
#
# ELF (Linux, GCC or clang):
#   -fstack-protector-strong            a canary in every function with an array or a local whose
#                                       address is taken (__stack_chk_fail)
#   -D_FORTIFY_SOURCE=2                 checked copies where the object's size is known (__*_chk);
#                                       optimised builds only, as glibc needs the optimiser for it
#   -fcf-protection                     CET: endbr64 landing pads and the shadow-stack marking
#                                       (the IBT and SHSTK property note), where the target has it
#   -Wl,-z,relro -Wl,-z,now             full RELRO: every relocation bound at load time, then the
#                                       GOT made read-only (BIND_NOW, GNU_RELRO)
#   -Wl,-z,noexecstack                  a stack that is never executable (GNU_STACK RW)
# Windows (mingw-w64):
#   -fstack-protector-strong            with its runtime (libssp) linked statically, so no
#                                       libssp-0.dll is needed beside the binaries
#   -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va
#                                       ASLR with 64-bit entropy, and data execution prevention
#                                       (DllCharacteristics DYNAMIC_BASE, NX_COMPAT, HIGH_ENTROPY_VA)
#
# FORTIFY is left out of sanitizer builds (a -fsanitize= in CMAKE_C_FLAGS or CMAKE_CXX_FLAGS):
# its checked copies bypass the sanitizers' own interceptors of the same functions. The other
# flags stay on there. -DTANDEM_HARDENING=OFF builds without any of them.
option(TANDEM_HARDENING "Build with stack protection, FORTIFY, CET, full RELRO and a non-executable stack" ON)

set(TANDEM_HARDENING_COMPILE_OPTIONS "")
set(TANDEM_HARDENING_LINK_OPTIONS "")
if(TANDEM_HARDENING)
  include(CheckCCompilerFlag)
  list(APPEND TANDEM_HARDENING_COMPILE_OPTIONS -fstack-protector-strong)
  if(WIN32)
    list(APPEND TANDEM_HARDENING_LINK_OPTIONS
      LINKER:--dynamicbase LINKER:--nxcompat LINKER:--high-entropy-va)
    # The compiler links libssp for the stack protector, through its import library by default.
    # Its archive named at the end of every link resolves __stack_chk_fail and
    # __stack_chk_guard first, so nothing is imported from the DLL.
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libssp.a
                    OUTPUT_VARIABLE TANDEM_LIBSSP OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${TANDEM_LIBSSP}" OR NOT EXISTS "${TANDEM_LIBSSP}")
      message(FATAL_ERROR "The toolchain's libssp.a was not found (needed by -fstack-protector-strong)")
    endif()
    foreach(lang C CXX)
      set(CMAKE_${lang}_STANDARD_LIBRARIES "\"${TANDEM_LIBSSP}\" ${CMAKE_${lang}_STANDARD_LIBRARIES}")
    endforeach()
    # Each binary keeps its own copy: a DLL that exports all its symbols (the stand-ins) must
    # not export these, or the next link finds them twice.
    list(APPEND TANDEM_HARDENING_LINK_OPTIONS LINKER:--exclude-libs,libssp.a)
  else()
    if(NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize=")
      # Any _FORTIFY_SOURCE the compiler defines on its own is replaced, not redefined.
      set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
      list(APPEND TANDEM_HARDENING_COMPILE_OPTIONS
        "$<${optimised}:-U_FORTIFY_SOURCE>" "$<${optimised}:-D_FORTIFY_SOURCE=2>")
    endif()
    check_c_compiler_flag(-fcf-protection TANDEM_HAS_CF_PROTECTION)
    if(TANDEM_HAS_CF_PROTECTION)
      list(APPEND TANDEM_HARDENING_COMPILE_OPTIONS -fcf-protection)
    endif()
    list(APPEND TANDEM_HARDENING_LINK_OPTIONS LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
  endif()
  add_compile_options(${TANDEM_HARDENING_COMPILE_OPTIONS})
  add_link_options(${TANDEM_HARDENING_LINK_OPTIONS})
endif()

# The simulator's identity-manager key file, driven through the simulator itself.
if(TARGET tandem-host AND NOT WIN32)
  # Runs a program with one system call failing (a seccomp filter): Linux only.
  set(fail_syscall "")
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    add_executable(tandem_fail_syscall ${CMAKE_CURRENT_LIST_DIR}/fail_syscall.c)
    target_compile_options(tandem_fail_syscall PRIVATE -Wall -Wextra -Wpedantic
                           $<$<BOOL:${TANDEM_WERROR}>:-Werror>)
    set(fail_syscall $<TARGET_FILE:tandem_fail_syscall>)
  endif()
  add_test(NAME preferences.SimulatorKeyFile
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/simulator_key_file.sh $<TARGET_FILE:tandem-host>
                   ${fail_syscall})
  set_tests_properties(preferences.SimulatorKeyFile PROPERTIES LABELS preferences)
endif()

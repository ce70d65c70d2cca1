# Compiles a locale from the system's locale sources into the build tree (the machine itself may
# have only C and C.UTF-8): tandem_compile_locale(TARGET DIR NAME SOURCE CHARMAP) adds TARGET,
# which builds DIR/NAME; a program finds it with LOCPATH=DIR. Without localedef TARGET is not
# defined.
find_program(TANDEM_LOCALEDEF localedef)
function(tandem_compile_locale target dir name source charmap)
  if(NOT TANDEM_LOCALEDEF)
    return()
  endif()
  set(stamp "${dir}/${name}/LC_CTYPE")
  # localedef -c writes the locale even when it warns, and then exits with status 1.
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND sh -c "'${TANDEM_LOCALEDEF}' -c -i ${source} -f ${charmap} '${dir}/${name}' || test -f '${stamp}'"
    COMMENT "Building the ${name} locale"
    VERBATIM)
  add_custom_target(${target} DEPENDS "${stamp}")
endfunction()

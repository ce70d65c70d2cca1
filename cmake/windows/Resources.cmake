# Windows resources of the modules an install holds: every DLL and program carries a version
# resource (product name, the project's version as file and product version, its own file name),
# and the programs an application manifest (run as the invoking user, the Windows versions they
# were written for). The programs keep the process code page of the user's locale, as a host
# does; the test programs have their own manifest (utf8-code-page.rc).
enable_language(RC)

# tandem_version_resource(TARGET DESCRIPTION): adds the resource to TARGET.
function(tandem_version_resource target description)
  get_target_property(type ${target} TYPE)
  set(TANDEM_RC_NAME "${target}")
  set(TANDEM_RC_DESCRIPTION "${description}")
  set(TANDEM_RC_FILE_NAME "$<TARGET_FILE_NAME:${target}>")
  set(TANDEM_RC_MANIFEST "")
  set(dir "${CMAKE_BINARY_DIR}/windows-resources")
  if(type STREQUAL "EXECUTABLE")
    set(TANDEM_RC_FILETYPE VFT_APP)
    configure_file("${CMAKE_SOURCE_DIR}/cmake/windows/program.manifest"
      "${dir}/${target}.manifest" @ONLY)
    set(TANDEM_RC_MANIFEST "1 24 \"${dir}/${target}.manifest\"")
  else()
    set(TANDEM_RC_FILETYPE VFT_DLL)
  endif()
  configure_file("${CMAKE_SOURCE_DIR}/cmake/windows/version.rc.in" "${dir}/${target}.rc.in" @ONLY)
  file(GENERATE OUTPUT "${dir}/${target}.rc" INPUT "${dir}/${target}.rc.in")
  target_sources(${target} PRIVATE "${dir}/${target}.rc")
endfunction()

# The simulator's identity-manager key file, driven through the simulator itself.
if(TARGET tandem-host AND NOT WIN32)
  add_test(NAME preferences.SimulatorKeyFile
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/simulator_key_file.sh $<TARGET_FILE:tandem-host>)
  set_tests_properties(preferences.SimulatorKeyFile PROPERTIES LABELS preferences)
endif()

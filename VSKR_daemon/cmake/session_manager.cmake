if(QUOR_BUILD_TESTS AND TARGET daemon_session_manager_test)
  # The agents' installation runs launchctl and id as recorded stand-ins.
  quor_use_recording_stub(daemon_session_manager_test)
endif()

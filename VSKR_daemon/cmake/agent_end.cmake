if(QUOR_BUILD_TESTS)
  # The agent end's tests also run the test daemon as an agent, as launchd
  # starts one in a session.
  add_dependencies(daemon_agent_end_test vskr_daemon_test_program)
  target_compile_definitions(daemon_agent_end_test PRIVATE VSKR_DAEMON_TEST_PROGRAM="$<TARGET_FILE:vskr_daemon_test_program>")
endif()

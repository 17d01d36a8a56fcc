# The servant's test reaches the agent state's test view, which lives with
# the servant in src/agents.
if(QUOR_BUILD_TESTS AND TARGET daemon_servant_test)
  target_include_directories(daemon_servant_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

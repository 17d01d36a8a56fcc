# The unattended road: the desk program started in the login session that
# owns the console by the daemon, through a real job supervisor and the
# session agents, and joined by a client through a local grid. It runs as
# root (the agents run as the session users) and says so otherwise.
if(QUOR_BUILD_TESTS)
  add_test(NAME unattended_road
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/show_unattended_road ${CMAKE_BINARY_DIR}
                   ${CMAKE_CURRENT_BINARY_DIR}/unattended_road.png)
  # 77: not root, so no agent can run as a session's user.
  set_tests_properties(unattended_road PROPERTIES
    ENVIRONMENT "DISPLAY=;PYTHONDONTWRITEBYTECODE=1" TIMEOUT 900 SKIP_RETURN_CODE 77 PROCESSORS 4)
endif()

# The unattended road: the desk program started in the login session that
# owns the console by the daemon, through a real job supervisor and the
# session agents, and joined by a client through a local grid. It runs as
# root (the agents run as the session users) and says so otherwise.
if(QUOR_BUILD_TESTS)
  # The test daemon with the machine store under its platform root and
  # packages checked with the road's own key, named as the installed one.
  add_executable(vskr_daemon_road_program ${CMAKE_CURRENT_SOURCE_DIR}/testing/vskr_daemon_program.cpp
    ${PROJECT_SOURCE_DIR}/scripts/unattended_road_daemon.cpp)
  target_link_libraries(vskr_daemon_road_program PRIVATE quor_daemon quor_daemon_testing)
  set_target_properties(vskr_daemon_road_program PROPERTIES OUTPUT_NAME vskr_daemon
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/road_daemon)

  add_test(NAME unattended_road
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/show_unattended_road ${CMAKE_BINARY_DIR}
                   ${CMAKE_CURRENT_BINARY_DIR}/unattended_road.png)
  # 77: not root, so no agent can run as a session's user.
  set_tests_properties(unattended_road PROPERTIES
    ENVIRONMENT "DISPLAY=;PYTHONDONTWRITEBYTECODE=1" TIMEOUT 900 SKIP_RETURN_CODE 77 PROCESSORS 4)
endif()

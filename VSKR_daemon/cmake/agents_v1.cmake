# The first generation's service-side tests reach the agents' own header
# beside their sources.
if(QUOR_BUILD_TESTS)
  foreach(agents_test daemon_acceptor_test daemon_registry_test daemon_os_sys_impl_test)
    if(TARGET ${agents_test})
      target_include_directories(${agents_test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/agents)
    endif()
  endforeach()
endif()
if(QUOR_BUILD_TESTS AND TARGET daemon_acceptor_test)
  # The service's main loop runs as the test daemon under a root of the
  # test's own.
  add_dependencies(daemon_acceptor_test vskr_daemon_test_program)
  target_compile_definitions(daemon_acceptor_test PRIVATE
    VSKR_DAEMON_TEST_PROGRAM="$<TARGET_FILE:vskr_daemon_test_program>")
endif()

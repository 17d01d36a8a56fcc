# The first generation's service-side tests reach the agents' own header
# beside their sources.
if(QUOR_BUILD_TESTS)
  foreach(agents_test daemon_acceptor_test daemon_registry_test daemon_os_sys_impl_test)
    if(TARGET ${agents_test})
      target_include_directories(${agents_test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/agents)
    endif()
  endforeach()
endif()

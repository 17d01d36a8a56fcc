# The recorder's test wiring: qsr_dump's test runs the tool and reads its
# IVF output with the video library's test support.
if(QUOR_BUILD_TESTS)
  target_link_libraries(recording_qsr_dump_test PRIVATE pelnor_test_support)
  target_compile_definitions(recording_qsr_dump_test PRIVATE QSR_DUMP_PATH="$<TARGET_FILE:qsr_dump>")
  add_dependencies(recording_qsr_dump_test qsr_dump)
endif()

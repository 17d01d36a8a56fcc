# The naming's test replaces the machine's name, the clock and the file
# number through the library's own seams.
if(QUOR_BUILD_TESTS)
  target_include_directories(recording_naming_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

# Helpers shared by the module folders.

# quor_runtime_library(<name> SOURCES ... [INCLUDE <dir>] [LINK ...])
#
# The runtime libraries are built twice: <name> is linked into programs,
# <name>_plugin is linked statically into each plug-in bundle. The plug-in
# variant keeps its symbols hidden so that every bundle carries a private
# copy of the library, and compiles with VEXA_PLUGIN_BUILD so that its
# services can reach the host's through the service table.
function(quor_runtime_library name)
  cmake_parse_arguments(ARG "" "INCLUDE" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  foreach(variant host plugin)
    if(variant STREQUAL "host")
      set(target ${name})
    else()
      set(target ${name}_plugin)
    endif()
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${ARG_INCLUDE})
    # A plug-in variant links the plug-in variants of its dependencies. The
    # choice is made at generate time, so folders may come in any order.
    set(links)
    foreach(lib ${ARG_LINK})
      if(variant STREQUAL "plugin" AND lib MATCHES "^[A-Za-z0-9_]+$")
        list(APPEND links "$<IF:$<TARGET_EXISTS:${lib}_plugin>,${lib}_plugin,${lib}>")
      else()
        list(APPEND links ${lib})
      endif()
    endforeach()
    target_link_libraries(${target} PUBLIC ${links})
    if(variant STREQUAL "plugin")
      target_compile_definitions(${target} PUBLIC VEXA_PLUGIN_BUILD=1)
      set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        C_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    endif()
  endforeach()
endfunction()

# quor_module_tests(<prefix> LINK ... [SOURCES ...])
#
# Every tests/<unit>_test.cpp of the calling folder becomes the test program
# <prefix>_<unit>_test, registered with CTest case by case; SOURCES are
# compiled into each of them.
function(quor_module_tests prefix)
  if(NOT QUOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINK;SOURCES" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(source ${test_sources})
    get_filename_component(unit ${source} NAME_WE)
    set(target ${prefix}_${unit})
    add_executable(${target} ${source} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LINK} GTest::gmock)
    # Tests find their fixtures and the grid in the source tree from here,
    # not from __FILE__, which ccache may have made relative.
    target_compile_definitions(${target} PRIVATE QUOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${target}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120)
  endforeach()
endfunction()

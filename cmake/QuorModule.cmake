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

# quor_area_files(<var> DIR <folder> GLOB <pattern> AREAS <area> ... [OTHER <folder> ...])
#
# A module grouped by area keeps its files in one folder per area below
# <folder>; <var> gets the files matching <pattern> of every area named. A
# matching file straight in <folder>, or a folder that is neither a listed
# area nor one of the OTHER folders (test support, data), stops the
# configure: its files would otherwise silently stay out of the build.
function(quor_area_files var)
  cmake_parse_arguments(ARG "" "DIR;GLOB" "AREAS;OTHER" ${ARGN})
  get_filename_component(dir ${ARG_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB stray CONFIGURE_DEPENDS ${dir}/${ARG_GLOB})
  if(stray)
    message(FATAL_ERROR "${stray}: a file of ${ARG_DIR} belongs in one of its area folders (${ARG_AREAS})")
  endif()
  # Watched like the files, so that a folder added later is caught by the
  # next build, not only by a fresh configure.
  file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true ${dir}/*)
  foreach(entry ${entries})
    get_filename_component(name ${entry} NAME)
    if(IS_DIRECTORY ${entry} AND NOT name IN_LIST ARG_AREAS AND NOT name IN_LIST ARG_OTHER)
      message(FATAL_ERROR "${entry}: not an area of ${ARG_DIR} (${ARG_AREAS})")
    endif()
  endforeach()
  set(files)
  foreach(area ${ARG_AREAS})
    file(GLOB area_files CONFIGURE_DEPENDS ${dir}/${area}/${ARG_GLOB})
    list(APPEND files ${area_files})
  endforeach()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# quor_module_tests(<prefix> LINK ... [AREAS <area> ... [OTHER <folder> ...]] [SOURCES ...] [SLOW <unit>_test ...]
#                   [ENV NAME=value ...])
#
# Every tests/<unit>_test.cpp of the calling folder (with AREAS, every
# tests/<area>/<unit>_test.cpp, OTHER naming the folders of tests/ that are
# no area) becomes the test program
# <prefix>_<unit>_test, registered with CTest case by case; SOURCES are
# compiled into each of them, ENV is the environment of its cases. A case may take two minutes, those of the SLOW
# units (which move megabytes through real servers, so a loaded machine
# stretches them most) ten.
function(quor_module_tests prefix)
  if(NOT QUOR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINK;AREAS;OTHER;SOURCES;SLOW;ENV" ${ARGN})
  if(ARG_AREAS)
    quor_area_files(test_sources DIR tests GLOB *_test.cpp AREAS ${ARG_AREAS} OTHER ${ARG_OTHER})
  else()
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  endif()
  # The discovery script flattens a list of several variables into
  # properties of their own (only the first reaches the cases), so the
  # environment is set on the discovered cases by a script of its own that
  # CTest runs after theirs.
  foreach(source ${test_sources})
    get_filename_component(unit ${source} NAME_WE)
    set(target ${prefix}_${unit})
    add_executable(${target} ${source} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LINK} GTest::gmock)
    # Tests find their fixtures and the grid in the source tree from here,
    # not from __FILE__, which ccache may have made relative.
    target_compile_definitions(${target} PRIVATE QUOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set(timeout 120)
    if(unit IN_LIST ARG_SLOW)
      set(timeout 600)
    endif()
    gtest_discover_tests(${target}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${timeout})
    if(ARG_ENV)
      set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
      file(WRITE ${env_script}
        "foreach(test_case IN LISTS ${target}_TESTS)\n"
        "  set_tests_properties(\"\${test_case}\" PROPERTIES ENVIRONMENT \"${ARG_ENV}\")\n"
        "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
    endif()
  endforeach()
endfunction()

# quor_fuzz_targets(LINK ...)
#
# With QUOR_FUZZ, every fuzz/<unit>_fuzz.cpp of the calling folder becomes
# the libFuzzer program <unit>_fuzz over the fuzz support (the runtime's
# start in a private folder), and its seed corpus is fuzz/corpus/<unit>.
# The programs are listed for scripts/fuzz by quor_fuzz_manifest.
function(quor_fuzz_targets)
  if(NOT QUOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(source ${fuzz_sources})
    get_filename_component(target ${source} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" unit ${target})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE quor_fuzz_support ${ARG_LINK})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY QUOR_FUZZ_ENTRIES
      "${target}\t$<TARGET_FILE:${target}>\t${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${unit}")
    set_property(GLOBAL APPEND PROPERTY QUOR_FUZZ_TARGET_NAMES ${target})
  endforeach()
endfunction()

# With QUOR_FUZZ: the target "fuzz" builds every fuzz program, and
# fuzz_targets.tsv in the build folder lists each one's name, program and
# seed corpus, one a line.
function(quor_fuzz_manifest)
  if(NOT QUOR_FUZZ)
    return()
  endif()
  get_property(entries GLOBAL PROPERTY QUOR_FUZZ_ENTRIES)
  get_property(names GLOBAL PROPERTY QUOR_FUZZ_TARGET_NAMES)
  list(JOIN entries "\n" content)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.tsv CONTENT "${content}\n")
  add_custom_target(fuzz DEPENDS ${names})
endfunction()

# Helpers shared by every fragment of the build.
#
#   zt_library(<name> SOURCES <files...> [DEPS <targets...>])
#       One static library per deliverable; its directory is on the include path of its users.
#   zt_test(<name> SOURCES <files...> [DEPS <targets...>])
#       One GoogleTest executable registered with ctest (only when tests are enabled); its XML
#       report goes to <build>/test-results/<name>.xml.
#
# Each directory includes every *.cmake fragment it holds, so that a deliverable adds its
# library and its tests in a file of its own.

function(zt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

function(zt_test name)
  if(NOT ZT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET zt_test_main)
    # GoogleTest's main, with an end on Windows that no thread left behind can hang.
    add_library(zt_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/main/zt_test_main.cpp)
    target_link_libraries(zt_test_main PUBLIC GTest::gtest)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zt_test_support GTest::gtest zt_test_main)
  add_test(NAME ${name} COMMAND ${name})
  # Every test program leaves GoogleTest's XML report in test-results/, from which the test
  # command lists the tests and table cases that were skipped.
  # A Windows program under Wine reaches the build host's folders through drive Z:.
  set(_results ${PROJECT_BINARY_DIR}/test-results)
  set(_drive "")
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    set(_drive "Z:")
  endif()
  file(MAKE_DIRECTORY ${_results})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "GTEST_OUTPUT=xml:${_drive}${_results}/${name}.xml")
endfunction()

macro(zt_include_fragments)
  file(GLOB _zt_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _zt_fragments)
  foreach(_zt_fragment IN LISTS _zt_fragments)
    include(${_zt_fragment})
  endforeach()
endmacro()

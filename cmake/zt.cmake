# Helpers shared by every fragment of the build.
#
#   zt_library(<name> SOURCES <files...> [DEPS <targets...>])
#       One static library per deliverable; its directory is on the include path of its users.
#   zt_test(<name> SOURCES <files...> [DEPS <targets...>])
#       One GoogleTest executable registered with ctest (only when tests are enabled).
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
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zt_test_support GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

macro(zt_include_fragments)
  file(GLOB _zt_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _zt_fragments)
  foreach(_zt_fragment IN LISTS _zt_fragments)
    include(${_zt_fragment})
  endforeach()
endmacro()

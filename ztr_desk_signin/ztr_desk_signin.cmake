# Our stand-in of the browser sign-in package, a loadable module. It is built into
# <build>/ztr_desk_signin/ztr_desk_signin/, where the adapter's search finds it (a directory
# "ztr_desk_signin" beside the parent of every program's directory), and it can be installed in a
# folder "ztr_desk_signin" beside a program or in a directory named by ZT_MODULE_PATH.
add_library(ztr_desk_signin MODULE ztr_desk_signin.cpp)
target_link_libraries(ztr_desk_signin PRIVATE proof_keys zt_platform)
target_include_directories(ztr_desk_signin PRIVATE ${PROJECT_SOURCE_DIR})
if(WIN32)
  set(_zt_ds_prefix "")
  set(_zt_ds_suffix ".dll")
else()
  set(_zt_ds_prefix "lib")
  set(_zt_ds_suffix ".so")
endif()
set_target_properties(ztr_desk_signin PROPERTIES
  PREFIX "${_zt_ds_prefix}"
  SUFFIX "${_zt_ds_suffix}"
  LIBRARY_OUTPUT_DIRECTORY "$<1:${PROJECT_BINARY_DIR}/ztr_desk_signin/ztr_desk_signin>"
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Only the entry point is exported; the static libraries inside stay private to the module.
  target_link_options(ztr_desk_signin PRIVATE LINKER:--exclude-libs,ALL)
  # Every symbol resolved at link time, except in an instrumented build: there the sanitizer
  # runtime lives in the program that loads the module.
  if(NOT ZT_INSTRUMENTED)
    target_link_options(ztr_desk_signin PRIVATE LINKER:--no-undefined)
  endif()
endif()

# Extra build pieces of the platform tests: the loadable test modules of the module loader's
# test, and libraries that tests use directly.

# A tiny module with a few exported symbols.
add_library(zt_test_module MODULE ${CMAKE_CURRENT_SOURCE_DIR}/platform/test_module.cpp)
# A library that the next module needs, found only beside that module ($ORIGIN).
add_library(zt_test_module_dep SHARED ${CMAKE_CURRENT_SOURCE_DIR}/platform/test_module_dep.cpp)
add_library(zt_test_module_needs_dep MODULE
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/test_module_needs_dep.cpp)
target_link_libraries(zt_test_module_needs_dep PRIVATE zt_test_module_dep)
set_target_properties(zt_test_module_needs_dep PROPERTIES
  BUILD_WITH_INSTALL_RPATH TRUE INSTALL_RPATH "$ORIGIN")
foreach(_m zt_test_module zt_test_module_dep zt_test_module_needs_dep)
  set_target_properties(${_m} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/platform_modules
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/platform_modules)
endforeach()

if(TARGET platform_module_loader_test)
  add_dependencies(platform_module_loader_test zt_test_module zt_test_module_needs_dep)
  target_compile_definitions(platform_module_loader_test PRIVATE
    ZT_TEST_MODULE_FILE="$<TARGET_FILE:zt_test_module>"
    ZT_TEST_MODULE_NEEDS_DEP_FILE="$<TARGET_FILE:zt_test_module_needs_dep>"
    ZT_TEST_MODULE_DEP_FILE="$<TARGET_FILE:zt_test_module_dep>")
endif()
if(TARGET platform_http_test AND NOT WIN32)
  target_link_libraries(platform_http_test PRIVATE OpenSSL::Crypto PkgConfig::HTTPLIB)
  target_compile_definitions(platform_http_test PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
endif()

# The stand-in browser of the opener's tests.
if(TARGET platform_browser_test)
  add_executable(zt_browser_recorder ${CMAKE_CURRENT_SOURCE_DIR}/platform/browser_recorder.cpp)
  target_link_libraries(zt_browser_recorder PRIVATE zt_platform)
  add_dependencies(platform_browser_test zt_browser_recorder)
  target_compile_definitions(platform_browser_test PRIVATE
    ZT_BROWSER_RECORDER_FILE="$<TARGET_FILE:zt_browser_recorder>")
endif()

# Another program that keeps files open, for the replacements' tests.
if(TARGET platform_files_test)
  add_executable(zt_file_holder ${CMAKE_CURRENT_SOURCE_DIR}/platform/file_holder.cpp)
  target_link_libraries(zt_file_holder PRIVATE zt_platform)
  add_dependencies(platform_files_test zt_file_holder)
endif()

# The programs with JSON beyond the plain (values that are not JSON, nesting thousands deep), each
# on a 2 MiB stack.
zt_test(json_limits_program_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_limits_program_test.cpp)
if(TARGET json_limits_program_test)
  add_dependencies(json_limits_program_test notes_cli wx_qr_login_program wx_fake_browser)
endif()

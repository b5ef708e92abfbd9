# The sign-in token and request signing. It calls the account snapshot for the sign-in stages,
# which calls back into it (a cycle of static libraries, which CMake links by repeating them).
zt_library(account_api SOURCES account_api.cpp
  DEPS wx_qr_login desk_signin host_app_dirs account_info zt_platform)
zt_test(account_api_test SOURCES ${PROJECT_SOURCE_DIR}/tests/account_api_test.cpp DEPS account_api proof_keys)
if(TARGET account_api_test)
  add_dependencies(account_api_test fake_browser)
endif()

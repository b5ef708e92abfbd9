# Account snapshot. account_api calls back into this library during a sign-in (a cycle of
# static libraries, which CMake links by repeating them).
zt_library(account_info SOURCES account_info.cpp
  DEPS account_api quota_client host_app_dirs host_env_settings zt_platform)
zt_test(account_info_test SOURCES ${PROJECT_SOURCE_DIR}/tests/account_info_test.cpp DEPS account_info)

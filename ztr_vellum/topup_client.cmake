# WeChat Pay top-ups: the order operations under top-up names, with the catalogue's default package.
zt_library(topup_client SOURCES topup_client.cpp
  DEPS order_client pay_transport host_env_settings zt_platform)
zt_test(topup_client_test SOURCES ${PROJECT_SOURCE_DIR}/tests/topup_client_test.cpp DEPS topup_client)

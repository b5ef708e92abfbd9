# Consumption client; it runs the exchange engine of pay_transport with its own texts.
zt_library(quota_client SOURCES quota_client.cpp
  DEPS pay_transport service_config host_env_settings zt_platform)
zt_test(quota_client_test SOURCES ${PROJECT_SOURCE_DIR}/tests/quota_client_test.cpp DEPS quota_client)

# Payment transport, and the exchange engine shared with the consumption client.
zt_library(pay_transport SOURCES pay_transport.cpp
  DEPS account_api service_config host_env_settings zt_platform)
zt_test(pay_transport_test SOURCES ${PROJECT_SOURCE_DIR}/tests/pay_transport_test.cpp DEPS pay_transport)

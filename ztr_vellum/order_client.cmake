# Payment orders for translator quota: catalogue, creation, reads, confirm and close.
zt_library(order_client SOURCES order_client.cpp
  DEPS pay_transport service_config host_env_settings zt_platform)
zt_test(order_client_test SOURCES ${PROJECT_SOURCE_DIR}/tests/order_client_test.cpp DEPS order_client)

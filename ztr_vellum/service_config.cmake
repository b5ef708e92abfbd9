# Service addresses, access key and client version, read from the settings at every call.
zt_library(service_config SOURCES service_config.cpp DEPS host_env_settings)
zt_test(service_config_test SOURCES ${PROJECT_SOURCE_DIR}/tests/service_config_test.cpp DEPS service_config)

# Addresses of the browser sign-in (login page, success page, token endpoint, client id).
zt_library(signin_config SOURCES signin_config.cpp DEPS service_config host_env_settings zt_platform)
zt_test(signin_config_test SOURCES ${PROJECT_SOURCE_DIR}/tests/signin_config_test.cpp DEPS signin_config)

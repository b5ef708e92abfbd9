# Client of the translator service: error family, signed translation calls, catalogue calls.
zt_library(translator_gateway SOURCES translator_gateway.cpp
  DEPS zt_platform host_env_settings host_layout service_config account_api)
zt_test(translator_gateway_test SOURCES ${PROJECT_SOURCE_DIR}/tests/translator_gateway_test.cpp
  DEPS translator_gateway)
if(TARGET translator_gateway_test AND TARGET fake_browser)
  add_dependencies(translator_gateway_test fake_browser)  # plays the user in the sign-in test
endif()

# The rule that picks the translator model of a run.
zt_library(model_resolution SOURCES model_resolution.cpp DEPS model_prefs host_env_settings)
zt_test(model_resolution_test SOURCES ${PROJECT_SOURCE_DIR}/tests/model_resolution_test.cpp
  DEPS model_resolution)

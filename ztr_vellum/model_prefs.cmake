# Settings file shared with the panel, and the cached-model lookup in the model snapshot.
zt_library(model_prefs SOURCES model_prefs.cpp DEPS zt_platform host_app_dirs)
zt_test(model_prefs_test SOURCES ${PROJECT_SOURCE_DIR}/tests/model_prefs_test.cpp DEPS model_prefs)

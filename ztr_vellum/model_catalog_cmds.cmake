# Model catalogue snapshot: refresh from the translator service and the model selection.
zt_library(model_catalog_cmds SOURCES model_catalog_cmds.cpp
  DEPS translator_gateway model_prefs host_app_dirs)
zt_test(model_catalog_cmds_test SOURCES ${PROJECT_SOURCE_DIR}/tests/model_catalog_cmds_test.cpp
  DEPS model_catalog_cmds)

# Language catalogue snapshot: refresh from the translator service. It shares the snapshot file
# routines kept beside the settings file form (model_prefs), not the settings themselves.
zt_library(language_catalog_cmds SOURCES language_catalog_cmds.cpp
  DEPS translator_gateway model_prefs host_app_dirs)
zt_test(language_catalog_cmds_test SOURCES ${PROJECT_SOURCE_DIR}/tests/language_catalog_cmds_test.cpp
  DEPS language_catalog_cmds)

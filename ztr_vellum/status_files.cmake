# The place of the panel's stable status file.
zt_library(status_files SOURCES status_files.cpp DEPS zt_platform host_app_dirs)
zt_test(status_files_test SOURCES ${PROJECT_SOURCE_DIR}/tests/status_files_test.cpp DEPS status_files)

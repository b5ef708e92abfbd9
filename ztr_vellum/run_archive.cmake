# The run archive: file directories per drawing, the archived input and the file index.
zt_library(run_archive SOURCES run_archive.cpp DEPS zt_platform task_dir_sweep)
zt_test(run_archive_test SOURCES ${PROJECT_SOURCE_DIR}/tests/run_archive_test.cpp DEPS run_archive)

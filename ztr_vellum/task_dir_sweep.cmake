# Task directories: the marker and the guarded removal of one stale task directory.
zt_library(task_dir_sweep SOURCES task_dir_sweep.cpp DEPS zt_platform)
zt_test(task_dir_sweep_test SOURCES ${PROJECT_SOURCE_DIR}/tests/task_dir_sweep_test.cpp
        DEPS task_dir_sweep run_dir_sweep)

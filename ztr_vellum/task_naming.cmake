# Task ids of a run: the resolved run id, local ids and per-group ids.
zt_library(task_naming SOURCES task_naming.cpp DEPS zt_platform)
zt_test(task_naming_test SOURCES ${PROJECT_SOURCE_DIR}/tests/task_naming_test.cpp DEPS task_naming)

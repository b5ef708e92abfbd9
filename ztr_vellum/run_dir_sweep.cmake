# The sweep of stale task directories in a run root (tests: tests/task_dir_sweep_test.cpp).
zt_library(run_dir_sweep SOURCES run_dir_sweep.cpp DEPS task_dir_sweep)

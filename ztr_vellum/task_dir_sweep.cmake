# Task directories: the marker and the guarded removal of one stale task directory.
zt_library(task_dir_sweep SOURCES task_dir_sweep.cpp DEPS zt_platform)
zt_test(task_dir_sweep_test SOURCES ${PROJECT_SOURCE_DIR}/tests/task_dir_sweep_test.cpp
        DEPS task_dir_sweep run_dir_sweep)
if(ZT_BUILD_TESTS)
  # Plays a run in another process that holds its task directory.
  add_executable(task_dir_holder ${PROJECT_SOURCE_DIR}/tests/task_dir_holder.cpp)
  target_link_libraries(task_dir_holder PRIVATE task_dir_sweep)
  if(TARGET task_dir_sweep_test)
    add_dependencies(task_dir_sweep_test task_dir_holder)
  endif()
endif()

# The driver: its testable library and the program.
zt_library(notes_cli_lib
  SOURCES notes_cli.cpp notes_cli_output.cpp notes_cli_confirm.cpp notes_cli_run.cpp
          notes_cli_panel.cpp
  DEPS xlate_entry task_naming translator_gateway json_io char_metrics progress_feed run_archive history_log
       run_dir_sweep task_dir_sweep status_files model_prefs model_catalog_cmds
       language_catalog_cmds model_resolution account_info desk_signin account_api host_layout
       host_app_dirs host_env_settings zt_platform)

add_executable(notes_cli notes_cli_program.cpp)
target_link_libraries(notes_cli PRIVATE notes_cli_lib)
# The sign-in package the driver loads at start.
add_dependencies(notes_cli ztr_desk_signin)

zt_test(notes_cli_test SOURCES ${PROJECT_SOURCE_DIR}/tests/notes_cli_test.cpp DEPS notes_cli_lib)
zt_test(notes_cli_program_test SOURCES ${PROJECT_SOURCE_DIR}/tests/notes_cli_program_test.cpp
  DEPS notes_cli_lib run_archive)
if(TARGET notes_cli_program_test)
  add_dependencies(notes_cli_program_test notes_cli)
  if(TARGET fake_browser)
    add_dependencies(notes_cli_program_test fake_browser)
  endif()
endif()

# The driver benchmark (a timed program, not a test): bench/driver_bench.cpp, with its two
# comparisons, the plain C file work (bench/file_work.c) and the Python job
# (bench/driver_job.py, run from the source tree). It measures with POSIX process and resource
# calls, so it is built on POSIX systems only.
if(NOT WIN32)
  add_executable(driver_bench_file_work ${PROJECT_SOURCE_DIR}/bench/file_work.c)
  add_executable(driver_bench ${PROJECT_SOURCE_DIR}/bench/driver_bench.cpp)
  target_link_libraries(driver_bench PRIVATE zt_platform)
  target_compile_definitions(driver_bench PRIVATE ZT_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}/bench")
  add_dependencies(driver_bench notes_cli demo_service driver_bench_file_work)
endif()

# The translation entry of a run: the one translate call and its last result.
zt_library(xlate_entry SOURCES xlate_entry.cpp DEPS translator_gateway task_naming host_layout zt_platform)
zt_test(xlate_entry_test SOURCES ${PROJECT_SOURCE_DIR}/tests/xlate_entry_test.cpp DEPS xlate_entry)

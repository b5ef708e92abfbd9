# Task JSON files: the input read in any supported encoding, the ASCII output JSON.
zt_library(json_io SOURCES json_io.cpp DEPS zt_platform)
zt_test(json_io_test SOURCES ${PROJECT_SOURCE_DIR}/tests/json_io_test.cpp DEPS json_io)

# The success and failure histories (JSON lines).
zt_library(history_log SOURCES history_log.cpp DEPS zt_platform)
zt_test(history_log_test SOURCES ${PROJECT_SOURCE_DIR}/tests/history_log_test.cpp DEPS history_log)

# The run's character counts, model and quota values as the translator service reports them.
zt_library(char_metrics SOURCES char_metrics.cpp DEPS translator_gateway)
zt_test(char_metrics_test SOURCES ${PROJECT_SOURCE_DIR}/tests/char_metrics_test.cpp DEPS char_metrics)

# Layout analyser stand-in: its records (layout.hpp) and the grouping of the input's entities.
zt_library(host_layout SOURCES layout.cpp DEPS zt_platform)
zt_test(layout_test SOURCES ${PROJECT_SOURCE_DIR}/tests/layout_test.cpp DEPS host_layout)

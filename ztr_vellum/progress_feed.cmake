# The status writer polled by the panel, and its benchmark (a program, not a test).
zt_library(progress_feed SOURCES progress_feed.cpp DEPS zt_platform)
zt_test(progress_feed_test SOURCES ${PROJECT_SOURCE_DIR}/tests/progress_feed_test.cpp DEPS progress_feed)

find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(status_bench ${PROJECT_SOURCE_DIR}/bench/status_bench.cpp)
  target_link_libraries(status_bench PRIVATE progress_feed benchmark::benchmark)
endif()

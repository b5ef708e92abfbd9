# The tests' own program runner (its POSIX side; the Windows side runs under every program test).
if(NOT WIN32)
  zt_test(run_program_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/run_program_test.cpp)
endif()

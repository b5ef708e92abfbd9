// The main of every test program: GoogleTest's, and on Windows an end that cannot hang.
//
// A Windows process that returns from main ends with ExitProcess: the other threads are killed
// wherever they are, then the detach code of every DLL runs. A thread killed while it held a
// lock that this code takes (the heap's, a C runtime stream's) leaves the process hanging for
// good after its last line. A test can leave such threads behind (the detached request threads
// of a loopback server, still closing their connections), so once every result is written and
// flushed the program ends with TerminateProcess, which runs no detach code.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
#ifdef _WIN32
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
#endif
  return status;
}

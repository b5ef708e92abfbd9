// Program entry of the driver: reads the command line, loads the modules the driver uses (the
// sign-in package among them: without it the driver does not start) and runs the driver.
#include <exception>
#include <iostream>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "platform/cli.hpp"
#include "platform/console.hpp"
#include "ztr_vellum/account_api.hpp"
#include "ztr_vellum/desk_signin.hpp"
#include "ztr_vellum/notes_cli.hpp"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // A run's large texts (the input's bytes, the request, the answer) come one after another.
  // Once the first is given back, glibc raises its threshold for mapping a block of its own and
  // takes the next ones from the heap, whose top they leave high; a fixed threshold keeps each
  // of them in a mapping of its own, given back whole.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  namespace zv = ztr_vellum;
  const zv::platform::cli::Utf8Console console;
  const zv::platform::console::ProgramStreams streams;
  try {
    zv::notes_cli::set_process_arguments(zv::platform::cli::process_arguments(argc, argv));
    zv::desk_signin::load();
    zv::account_api::load();
  } catch (const std::exception& e) {
    std::cerr << "notes_cli: " << e.what() << '\n' << std::flush;
    return 1;
  } catch (...) {
    std::cerr << "notes_cli: the driver's modules could not be loaded\n" << std::flush;
    return 1;
  }
  return zv::notes_cli::main();
}

// Program entry of the driver: reads the command line, loads the modules the driver uses (the
// sign-in package among them: without it the driver does not start) and runs the driver.
#include <exception>
#include <iostream>

#include "platform/cli.hpp"
#include "platform/console.hpp"
#include "ztr_vellum/account_api.hpp"
#include "ztr_vellum/desk_signin.hpp"
#include "ztr_vellum/notes_cli.hpp"

int main(int argc, char** argv) {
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

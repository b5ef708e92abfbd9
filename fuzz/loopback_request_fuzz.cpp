// The loopback server's request reading (request line, headers, body) with the QR sign-in's
// request handler behind it: every input is sent as the bytes of one connection to a server of
// this process, which must answer with a well-formed HTTP/1.0 reply or close the connection.
//
// Each input ends where it began: the request thread that served it has ended (nothing of it
// runs on into the next input, where libFuzzer would take its memory for a leak, or into the end
// of the process), and its connection has left nothing behind (the client closes with a reset,
// so no connection waits out TIME_WAIT and thousands of inputs a second never use up the local
// ports). A report is then the server's fault.
#include <dirent.h>
#include <sched.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/loopback_server.hpp"
#include "tests/support/raw_socket.hpp"
#include "ztr_vellum/wx_qr_login.hpp"

namespace zp = ztr_vellum::platform;
namespace wx = ztr_vellum::wx_qr_login;

namespace {

// One server as a sign-in's wait runs it, for the whole fuzzing run. Handler errors are passed
// over quietly (the default report on standard error would flood the run).
struct Server {
  std::shared_ptr<wx::detail::LoginWaitState> state = std::make_shared<wx::detail::LoginWaitState>();
  std::unique_ptr<zp::LoopbackServer> server;
  Server() {
    state->expected_state = wx::DEFAULT_WX_STATE;
    state->login_page_html = "<html>sign in</html>";
    zp::LoopbackServerOptions options;
    options.server_header = wx::WX_LOGIN_PRODUCT;
    options.date_header = true;
    options.io_timeout_seconds = 2.0;
    options.request_deadline_seconds = 2.0;
    options.max_body_bytes = static_cast<std::size_t>(wx::detail::LoginHTTPRequestHandler::max_callback_body);
    options.error_hook = [](const zp::LoopbackRequest&, std::exception_ptr) {};
    server = std::make_unique<zp::LoopbackServer>(options, wx::detail::LoginHTTPRequestHandler(state));
    state->own_origin = "http://127.0.0.1:" + std::to_string(server->port());
  }
};

Server& server() {
  static Server* s = new Server;  // never destroyed: its accept thread runs to the end
  return *s;
}

// The threads of this process as the system counts them: a request thread is gone from there
// only once it has ended entirely.
std::size_t thread_count() {
  DIR* tasks = ::opendir("/proc/self/task");
  zt_fuzz::require(tasks != nullptr, "/proc/self/task cannot be read");
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(tasks);
  return count;
}

// Waits until no more threads run than `before`; a request thread still running well past the
// server's own time limits (2 s for a request) is a fault of the server.
void wait_for_request_threads(std::size_t before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (thread_count() > before) {
    zt_fuzz::require(std::chrono::steady_clock::now() < deadline, "a request thread did not end");
    ::sched_yield();
  }
}

// Sends the bytes of one connection, ends sending and returns everything the server wrote
// before it closed; the connection is then reset, so that it leaves nothing behind.
std::string exchange(int port, const std::string& bytes) {
  const int fd = zt_test::connect_to(port);
  zt_fuzz::require(fd >= 0, "the server took no connection");
  zt_test::send_all(fd, bytes);  // the server may close before it has read everything
  zt_test::shutdown_send(fd);
  std::string reply = zt_test::read_all(fd);
  zt_test::close_with_reset(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& s = server();
  const std::size_t before = thread_count();
  const std::string reply = exchange(s.server->port(), std::string(zt_fuzz::bytes_of(data, size)));
  wait_for_request_threads(before);
  // A second code in the one-slot queue is dropped; empty it so that each input starts alike.
  s.state->result_queue.take_for(0);
  if (reply.empty()) return 0;  // an unreadable request is closed without an answer
  zt_fuzz::require(reply.rfind("HTTP/1.0 ", 0) == 0, "a reply that is not HTTP/1.0");
  zt_fuzz::require(reply.find("\r\n\r\n") != std::string::npos, "a reply without the end of its head");
  return 0;
}

// The loopback server's request reading (request line, headers, body) with the QR sign-in's
// request handler behind it: every input is sent as the bytes of one connection to a server of
// this process, which must answer with a well-formed HTTP/1.0 reply or close the connection.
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

// A server as a sign-in's wait runs it, for the whole fuzzing run. Handler errors are passed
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
    options.max_body_bytes = static_cast<std::size_t>(wx::detail::LoginHTTPRequestHandler::max_callback_body);
    options.error_hook = [](const zp::LoopbackRequest&, std::exception_ptr) {};
    server = std::make_unique<zp::LoopbackServer>(options, wx::detail::LoginHTTPRequestHandler(state));
    state->own_origin = "http://127.0.0.1:" + std::to_string(server->port());
  }
};

Server& server() {
  static Server* s = new Server;  // request threads may still run while the process ends
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply =
      zt_test::raw_exchange(server().server->port(), std::string(zt_fuzz::bytes_of(data, size)),
                            /*half_close=*/true);
  zt_fuzz::require(reply != "<no connection>", "the server took no connection");
  if (reply.empty()) return 0;  // an unreadable request is closed without an answer
  zt_fuzz::require(reply.rfind("HTTP/1.0 ", 0) == 0, "a reply that is not HTTP/1.0");
  const std::size_t head_end = reply.find("\r\n\r\n");
  zt_fuzz::require(head_end != std::string::npos, "a reply without the end of its head");
  // A second code in the one-slot queue is dropped; empty it so that each input starts alike.
  server().state->result_queue.take_for(0);
  return 0;
}

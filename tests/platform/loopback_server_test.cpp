#include "platform/loopback_server.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/threads.hpp"

namespace {

using namespace ztr_vellum::platform;

using zt_test::close_socket;
using zt_test::connect_to;
using zt_test::raw_exchange;
using zt_test::read_all;
using zt_test::send_all;

LoopbackServerOptions on_host(const std::string& host) {
  LoopbackServerOptions o;
  o.host = host;
  return o;
}

LoopbackServerOptions on_port(int port) {
  LoopbackServerOptions o;
  o.port = port;
  return o;
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

LoopbackResponse text_reply(int status, const std::string& body) {
  LoopbackResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"Content-Length", std::to_string(body.size())}};
  r.body = body;
  return r;
}

TEST(LoopbackServer, ServesOneRequestWithExactReplyBytes) {
  std::promise<LoopbackRequest> seen;
  LoopbackServerOptions options;
  options.server_header = "TestServer/1.0";
  options.date_header = true;
  options.thread_name = "LoopbackAcceptThreadLongName";
  LoopbackServer server(options, [&](LoopbackRequest& request) {
    LoopbackRequest copy = request;
    seen.set_value(copy);
    LoopbackResponse r = text_reply(200, "hello \xe4\xb8\xad");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  });
  ASSERT_GT(server.port(), 0);
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");

  const std::string reply = raw_exchange(
      server.port(), "GET /a/b?x=1&y=2#frag HTTP/1.1\r\nHost: localhost\r\nX-Thing:  Yes \r\n\r\n");
  const std::regex expected(
      "HTTP/1\\.0 200 OK\r\n"
      "Server: TestServer/1\\.0\r\n"
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "GMT\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 9\r\n"
      "Cache-Control: no-store\r\n"
      "\r\n"
      "hello \xe4\xb8\xad");
  EXPECT_TRUE(std::regex_match(reply, expected)) << reply;

  // The accept thread carries its name (cut to the 15 bytes Linux keeps); it has accepted a
  // connection by now, so it has named itself.
  bool named = false;
  for (const auto& thread : zt_test::thread_names()) {
    named = named || thread.name == zt_test::kept_thread_name("LoopbackAcceptThreadLongName");
  }
  EXPECT_TRUE(named);

  const LoopbackRequest request = seen.get_future().get();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/a/b?x=1&y=2#frag");
  EXPECT_EQ(request.path, "/a/b");
  EXPECT_EQ(request.query, "x=1&y=2");
  EXPECT_EQ(request.version, "HTTP/1.1");
  EXPECT_EQ(request.header("x-thing"), "Yes");
  EXPECT_TRUE(request.has_header("HOST"));
  EXPECT_FALSE(request.has_header("Content-Length"));
  EXPECT_EQ(request.peer_address, "127.0.0.1");
  EXPECT_GT(request.peer_port, 0);
}

TEST(LoopbackServer, ReplyHasOnlyTheHandlersHeadersWhenNothingIsConfigured) {
  LoopbackServer server({}, [](LoopbackRequest&) {
    LoopbackResponse r;
    r.status = 302;
    r.headers = {{"Location", "https://example.test/done"}, {"Content-Length", "0"}};
    return r;
  });
  EXPECT_EQ(raw_exchange(server.port(), "GET /done HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 302 Found\r\nLocation: https://example.test/done\r\nContent-Length: 0\r\n\r\n");
}

TEST(LoopbackServer, ReadsTheBodyByContentLengthOnlyWhenAsked) {
  LoopbackServerOptions options;
  options.max_body_bytes = 64;
  LoopbackServer server(options, [](LoopbackRequest& request) {
    if (request.path == "/echo") return text_reply(200, "[" + request.body() + "]");
    return text_reply(404, "Not Found");  // the body is left unread
  });
  const std::string body = "code=abc&state=x+y";
  EXPECT_EQ(raw_exchange(server.port(), "POST /echo HTTP/1.1\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body + "tail"),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 20\r\n"
            "\r\n[code=abc&state=x+y]");
  // An unread body larger than anything the server takes still gets its whole reply.
  const std::string reply = raw_exchange(
      server.port(), "POST /other HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
                         std::string(100000, 'q'));
  EXPECT_EQ(status_line(reply), "HTTP/1.0 404 Not Found");
  EXPECT_EQ(reply.substr(reply.size() - 9), "Not Found");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"POST /echo HTTP/1.1\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'a'),
       "HTTP/1.0 413 Request Entity Too Large"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.0 413 Request Entity Too Large"},
      {"POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n12345",
       "HTTP/1.0 400 Bad Request"},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(status_line(raw_exchange(server.port(), request)), expected) << request;
  }
  // Cut short: the client stops after 3 of 10 bytes.
  EXPECT_EQ(status_line(raw_exchange(server.port(),
                                 "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true)),
            "HTTP/1.0 400 Bad Request");
}

TEST(LoopbackServer, MalformedRequestsGet400WithoutReachingTheHandler) {
  std::atomic<int> calls{0};
  LoopbackServerOptions options;
  options.max_header_bytes = 1024;
  options.server_header = "TestServer/1.0";
  LoopbackServer server(options, [&](LoopbackRequest&) {
    ++calls;
    return text_reply(200, "ok");
  });
  const std::vector<std::string> garbage = {
      "garbage\r\n\r\n",
      "GET /\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "G@T / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n",
      "GET /\x01 HTTP/1.1\r\n\r\n",
      std::string("GET / HTTP/1.1\r\nX: a") + '\0' + "b\r\n\r\n",
  };
  for (const auto& request : garbage) {
    const std::string reply = raw_exchange(server.port(), request);
    EXPECT_EQ(status_line(reply), "HTTP/1.0 400 Bad Request") << request;
    EXPECT_NE(reply.find("\r\nServer: TestServer/1.0\r\n"), std::string::npos);
  }
  // A head that ends early (the client half-closes) is malformed too.
  EXPECT_EQ(status_line(raw_exchange(server.port(), "GET / HTTP/1.1\r\nHost: x", true)),
            "HTTP/1.0 400 Bad Request");
  // Oversized head.
  EXPECT_EQ(status_line(raw_exchange(server.port(), "GET / HTTP/1.1\r\nX-Big: " +
                                                    std::string(2000, 'h') + "\r\n\r\n")),
            "HTTP/1.0 431 Request Header Fields Too Large");
  // A connection that sends nothing gets nothing.
  EXPECT_EQ(raw_exchange(server.port(), "", true), "");
  EXPECT_EQ(calls.load(), 0);
  // Bare LF line ends and leading blank lines are accepted.
  EXPECT_EQ(status_line(raw_exchange(server.port(), "\r\nGET / HTTP/1.0\nHost: x\n\n")),
            "HTTP/1.0 200 OK");
  EXPECT_EQ(calls.load(), 1);
}

TEST(LoopbackServer, HandlerFailures) {
  std::promise<std::string> reported;
  std::atomic<int> reports{0};
  LoopbackServerOptions options;
  options.error_hook = [&](const LoopbackRequest& request, std::exception_ptr error) {
    if (reports++ > 0) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reported.set_value(request.path + ": " + e.what());
    }
  };
  LoopbackServer server(options, [](LoopbackRequest& request) -> LoopbackResponse {
    if (request.path == "/boom") throw std::runtime_error("handler broke");
    if (request.method != "GET" && request.method != "POST") throw LoopbackHttpError(501);
    LoopbackResponse r = text_reply(200, "x");
    r.headers.emplace_back("Location", "https://a.test/\r\nSet-Cookie: evil=1");
    return r;
  });
  // An uncaught error: no reply, the connection is closed, the hook hears of it.
  EXPECT_EQ(raw_exchange(server.port(), "GET /boom HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(reported.get_future().get(), "/boom: handler broke");
  // A handler's HTTP error gets the standard reply.
  EXPECT_EQ(raw_exchange(server.port(), "DELETE /x HTTP/1.1\r\n\r\n"),
            "HTTP/1.0 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 20\r\nConnection: close\r\n\r\n501 Not Implemented\n");
  // A reply header holding a line break is never written.
  EXPECT_EQ(raw_exchange(server.port(), "GET /inject HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(reports.load(), 2);
}

TEST(LoopbackServer, ClientThatLeavesBeforeTheReplyDoesNotHurtTheProcess) {
#ifndef _WIN32
  // The test is only meaningful while SIGPIPE would still kill the process.
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  ASSERT_EQ(current.sa_handler, SIG_DFL);
#endif

  std::promise<void> client_gone;
  std::shared_future<void> gone = client_gone.get_future().share();
  // Shared with the request thread, which may outlive a failed test.
  auto started = std::make_shared<std::promise<void>>();
  auto after = std::make_shared<std::promise<void>>();
  std::atomic<int> reports{0};
  LoopbackServerOptions options;
  options.error_hook = [&](const LoopbackRequest&, std::exception_ptr) { ++reports; };
  LoopbackServer server(options, [gone, started, after](LoopbackRequest&) {
    started->set_value();
    gone.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    LoopbackResponse r = text_reply(200, std::string(8 * 1024 * 1024, 'x'));
    r.after_reply = [after] { after->set_value(); };
    return r;
  });
  int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET /slow HTTP/1.1\r\n\r\n"));
  // The request has been read before the client goes.
  started->get_future().wait();
  // A plain close: the server's first write still goes out, the peer answers it with a reset,
  // and the next write meets a broken pipe (Windows: an aborted or reset connection). Under
  // Wine a closed socket never answers with a reset (the write just blocks until its time-out),
  // so there the client resets the connection itself.
  if (zt_test::running_under_wine()) {
    zt_test::close_with_reset(fd);
  } else {
    close_socket(fd);
  }
  client_gone.set_value();
  // Bounded only so that a server that never finishes fails the test instead of hanging it.
  ASSERT_EQ(after->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(reports.load(), 0);
  // And the server goes on serving.
  int again = connect_to(server.port());
  EXPECT_GE(again, 0);
  close_socket(again);
}

TEST(LoopbackServer, EachRequestRunsOnItsOwnThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LoopbackServer server({}, [released](LoopbackRequest& request) {
    if (request.path == "/wait") released.wait();
    return text_reply(200, request.path);
  });
  auto slow = std::async(std::launch::async,
                         [&] { return raw_exchange(server.port(), "GET /wait HTTP/1.0\r\n\r\n"); });
  // Served while /wait is still blocked.
  const std::string fast = raw_exchange(server.port(), "GET /fast HTTP/1.0\r\n\r\n");
  EXPECT_EQ(fast.substr(fast.size() - 5), "/fast");
  release.set_value();
  const std::string waited = slow.get();
  EXPECT_EQ(waited.substr(waited.size() - 5), "/wait");
}

TEST(LoopbackServer, SilentClientIsDroppedAfterTheTimeOut) {
  LoopbackServerOptions options;
  options.io_timeout_seconds = 0.2;
  LoopbackServer server(options, [](LoopbackRequest&) { return text_reply(200, "ok"); });
  int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(fd), "");  // the server closed the connection without a reply
  close_socket(fd);
}

TEST(LoopbackServer, HeadRequestsGetTheReplyWithoutItsBody) {
  LoopbackServer server({}, [](LoopbackRequest& request) -> LoopbackResponse {
    if (request.path == "/none") throw LoopbackHttpError(501);
    return text_reply(200, "hello");
  });
  EXPECT_EQ(raw_exchange(server.port(), "HEAD /page HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
            "\r\n");
  EXPECT_EQ(raw_exchange(server.port(), "HEAD /none HTTP/1.1\r\n\r\n"),
            "HTTP/1.0 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 20\r\nConnection: close\r\n\r\n");
  // Other methods keep their body.
  EXPECT_EQ(raw_exchange(server.port(), "GET /page HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"
            "\r\nhello");
}

// Opens `count` connections that send `bytes` (maybe nothing) and then wait.
std::vector<int> idle_connections(int port, int count, const std::string& bytes = "") {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    if (fd < 0) break;
    if (!bytes.empty()) send_all(fd, bytes);
    fds.push_back(fd);
  }
  return fds;
}

TEST(LoopbackServer, IdleConnectionsHoldNoThreadAndStopNoOtherRequest) {
  LoopbackServerOptions options;
  options.max_connections = 2;
  options.request_deadline_seconds = 60;  // longer than a raw exchange waits for its answer
  LoopbackServer server(options, [](LoopbackRequest&) { return text_reply(200, "up"); });
  ASSERT_EQ(status_line(raw_exchange(server.port(), "GET /health HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 200 OK");
  const std::size_t threads_before = zt_test::thread_names().size();
  std::vector<int> idle = idle_connections(server.port(), 20);
  const std::vector<int> half = idle_connections(server.port(), 20, "GET /health HTTP/1.1\r\nHo");
  idle.insert(idle.end(), half.begin(), half.end());
  // Accepted after all of them: by its answer every idle connection has been accepted too.
  EXPECT_EQ(status_line(raw_exchange(server.port(), "GET /health HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 200 OK");
  EXPECT_LT(zt_test::thread_names().size(), threads_before + 10);
  for (int fd : idle) close_socket(fd);
}

TEST(LoopbackServer, AtMostMaxConnectionsRequestsAreServedAtOnce) {
  struct Counts {
    std::mutex mutex;
    std::condition_variable changed;
    int active = 0;
    int most = 0;
    bool released = false;
  };
  auto counts = std::make_shared<Counts>();  // request threads may outlive a failed test
  LoopbackServerOptions options;
  options.max_connections = 3;
  LoopbackServer server(options, [counts](LoopbackRequest&) {
    std::unique_lock lock(counts->mutex);
    counts->most = std::max(counts->most, ++counts->active);
    counts->changed.notify_all();
    counts->changed.wait_for(lock, std::chrono::seconds(20), [&] { return counts->released; });
    --counts->active;
    return text_reply(200, "done");
  });
  std::vector<int> clients = idle_connections(server.port(), 8, "GET / HTTP/1.0\r\n\r\n");
  {
    std::unique_lock lock(counts->mutex);
    counts->changed.wait_for(lock, std::chrono::seconds(10), [&] { return counts->active >= 3; });
  }
  // Time for a request beyond the cap to start if it could.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(counts->mutex);
    counts->released = true;
  }
  counts->changed.notify_all();
  // The waiting ones are served as places become free.
  for (int fd : clients) {
    EXPECT_EQ(status_line(read_all(fd)), "HTTP/1.0 200 OK");
    close_socket(fd);
  }
  std::lock_guard lock(counts->mutex);
  EXPECT_EQ(counts->most, 3);
}

TEST(LoopbackServer, BeyondTheWaitingCapConnectionsAreClosedAtOnce) {
  auto closed_soon = [](int fd) {
    auto reply = std::async(std::launch::async, [fd] { return read_all(fd); });
    // A connection left open would end only with the client's own 10 s receive time-out.
    return reply.wait_for(std::chrono::seconds(5)) == std::future_status::ready &&
           reply.get().empty();
  };
  {
    // Too many idle connections: the one that has waited longest goes, and requests go on.
    LoopbackServerOptions options;
    options.max_waiting_connections = 3;
    LoopbackServer server(options, [](LoopbackRequest&) { return text_reply(200, "up"); });
    std::vector<int> idle = idle_connections(server.port(), 8);
    ASSERT_EQ(idle.size(), 8u);
    EXPECT_TRUE(closed_soon(idle[0]));
    EXPECT_EQ(status_line(raw_exchange(server.port(), "GET /health HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 200 OK");
    for (int fd : idle) close_socket(fd);
  }
  // One request served, two waiting for its place: a third waiting one is closed at once.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  LoopbackServerOptions options;
  options.max_connections = 1;
  options.max_waiting_connections = 2;
  LoopbackServer server(options, [entered, released](LoopbackRequest& request) {
    if (request.path == "/block") {
      entered->set_value();
      released.wait_for(std::chrono::seconds(20));
    }
    return text_reply(200, "done");
  });
  const std::vector<int> blocking = idle_connections(server.port(), 1, "GET /block HTTP/1.0\r\n\r\n");
  ASSERT_EQ(blocking.size(), 1u);
  entered->get_future().wait();
  const std::vector<int> more = idle_connections(server.port(), 3, "GET /x HTTP/1.0\r\n\r\n");
  ASSERT_EQ(more.size(), 3u);
  // Which of the three has no place depends on the order their bytes arrive in; it is closed
  // while the others still wait.
  std::vector<std::future<std::string>> replies;
  for (int fd : more) replies.push_back(std::async(std::launch::async, [fd] { return read_all(fd); }));
  bool one_closed = false;
  for (int i = 0; i < 100 && !one_closed; ++i) {
    for (auto& reply : replies) {
      one_closed = one_closed || reply.wait_for(std::chrono::milliseconds(20)) ==
                                     std::future_status::ready;
    }
  }
  EXPECT_TRUE(one_closed);
  release->set_value();
  int refused = 0;
  for (auto& reply : replies) {
    const std::string r = reply.get();
    if (r.empty()) {
      ++refused;
    } else {
      EXPECT_EQ(status_line(r), "HTTP/1.0 200 OK");
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(status_line(read_all(blocking[0])), "HTTP/1.0 200 OK");
  for (int fd : more) close_socket(fd);
  close_socket(blocking[0]);
}

TEST(LoopbackServer, SlowDripClientIsDroppedAtTheDeadline) {
  LoopbackServerOptions options;
  options.request_deadline_seconds = 0.3;
  std::atomic<int> reports{0};  // the body's time-out is a failure of its request
  options.error_hook = [&](const LoopbackRequest&, std::exception_ptr) { ++reports; };
  LoopbackServer server(options, [](LoopbackRequest& request) {
    return text_reply(200, request.body());
  });
  // One byte every 50 ms, each well within the per-read time-out; in the head, then in a body.
  for (const std::string& head : {std::string("GET / HTTP/1.1\r\nX-Drip: "),
                                  std::string("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n")}) {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, head));
    std::atomic<bool> closed{false};
    std::string answer = "<none>";
    std::thread reader([&] {
      answer = read_all(fd);
      closed = true;
    });
    for (int i = 0; i < 60 && !closed; ++i) {
      send_all(fd, "a");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed.load()) << head;
    reader.join();
    EXPECT_EQ(answer, "") << head;
    close_socket(fd);
  }
  EXPECT_EQ(reports.load(), 1);
}

TEST(LoopbackServer, OnlyLoopbackHostsAreBound) {
  for (const std::string host : {"0.0.0.0", "192.168.1.10", "10.0.0.1", "example.com", "", "::",
                                 "127.0.0.1 ", "localhost.example.com"}) {
    EXPECT_THROW(LoopbackServer(on_host(host), [](LoopbackRequest&) {
                   return LoopbackResponse{};
                 }),
                 LoopbackBindError)
        << host;
  }
  for (const std::string host : {"localhost", "LOCALHOST", "127.0.0.1", "127.3.4.5"}) {
    LoopbackServer server(on_host(host),
                          [](LoopbackRequest&) { return text_reply(200, "up"); });
    const char* address = host == "127.3.4.5" ? "127.3.4.5" : "127.0.0.1";
    EXPECT_EQ(status_line(raw_exchange(server.port(), "GET / HTTP/1.0\r\n\r\n", false, address)),
              "HTTP/1.0 200 OK")
        << host;
    EXPECT_EQ(server.host(), host);
  }
  for (int port : {-1, 65536}) {
    EXPECT_THROW(LoopbackServer(on_port(port),
                                [](LoopbackRequest&) { return LoopbackResponse{}; }),
                 InvalidValueError);
  }
}

TEST(LoopbackServer, ServesOnIpv6Loopback) {
  std::unique_ptr<LoopbackServer> server;
  try {
    server = std::make_unique<LoopbackServer>(
        on_host("::1"), [](LoopbackRequest& r) { return text_reply(200, r.peer_address); });
  } catch (const LoopbackBindError& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  EXPECT_EQ(server->url(), "http://[::1]:" + std::to_string(server->port()) + "/");
  const std::string reply = raw_exchange(server->port(), "GET / HTTP/1.0\r\n\r\n", false, "::1");
  EXPECT_EQ(status_line(reply), "HTTP/1.0 200 OK");
  EXPECT_EQ(reply.substr(reply.size() - 3), "::1");
}

TEST(LoopbackServer, PortInUseIsABindError) {
  LoopbackServer first({}, [](LoopbackRequest&) { return text_reply(200, "first"); });
  try {
    LoopbackServer second(on_port(first.port()),
                          [](LoopbackRequest&) { return LoopbackResponse{}; });
    FAIL() << "bound twice";
  } catch (const LoopbackBindError& e) {
#ifdef _WIN32
    // WSAEADDRINUSE; the text is the system's, in its language, and UTF-8 like every message
    // (under Wine, LC_ALL=zh_CN.UTF-8 gives a Chinese one).
    EXPECT_EQ(std::string(e.what()),
              "[WinError 10048] " +
                  os_error_text(std::error_code(WSAEADDRINUSE, std::system_category())));
    EXPECT_TRUE(is_valid_utf8(e.what())) << e.what();
#else
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
#endif
  }
}

TEST(LoopbackServer, StopEndsTheAcceptLoopAndClosesThePort) {
  std::atomic<int> calls{0};
  LoopbackServer server({}, [&](LoopbackRequest&) {
    ++calls;
    return text_reply(200, "ok");
  });
  const int port = server.port();
  EXPECT_EQ(status_line(raw_exchange(port, "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
  server.stop(5.0);
  EXPECT_EQ(connect_to(port), -1);
  server.stop();  // a second stop does nothing
  EXPECT_EQ(calls.load(), 1);  // the wake-up connection never reaches the handler
}

// A process ends soon after stopping its server; a request thread still running then is killed
// wherever it is (on Windows even inside the heap's or a stream's lock, which hangs the exit).
// So stop() waits, within its time, for the requests it let run; a handler that stops the server
// itself is not waited for.
TEST(LoopbackServer, StopWaitsForTheRequestsStillBeingServed) {
  std::atomic<bool> entered{false}, done{false};
  LoopbackServer server({}, [&](LoopbackRequest&) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = true;
    return text_reply(200, "ok");
  });
  std::thread client([&] { raw_exchange(server.port(), "GET / HTTP/1.0\r\n\r\n"); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  server.stop(5.0);
  EXPECT_TRUE(done.load());
  client.join();

  std::promise<void> stopped;
  std::unique_ptr<LoopbackServer> self_stopping;
  self_stopping = std::make_unique<LoopbackServer>(LoopbackServerOptions{}, [&](LoopbackRequest&) {
    self_stopping->stop(5.0);  // must not wait for itself
    stopped.set_value();
    return text_reply(200, "ok");
  });
  std::thread second([&] { raw_exchange(self_stopping->port(), "GET / HTTP/1.0\r\n\r\n"); });
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);
  second.join();
}

TEST(LoopbackServer, WakeUpRequestOverTcpReachesTheHandler) {
  std::promise<std::string> seen;
  LoopbackServer server({}, [&](LoopbackRequest& request) {
    seen.set_value(request.method + " " + request.target + " " + request.header("Connection"));
    return text_reply(200, "{\"ok\": true}");
  });
  const std::string poke =
      "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(poke.size(), 60u);
  EXPECT_TRUE(tcp_send_and_close("127.0.0.1", server.port(), poke, 0.2));
  EXPECT_EQ(seen.get_future().get(), "GET /health close");
  server.stop();
  EXPECT_FALSE(tcp_send_and_close("127.0.0.1", server.port(), poke, 0.2));
  EXPECT_FALSE(tcp_send_and_close("no-such-host.invalid", 80, poke, 0.2));
}

TEST(LoopbackServer, DateIsImfFixdate) {
  EXPECT_EQ(imf_fixdate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(imf_fixdate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(imf_fixdate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

}  // namespace

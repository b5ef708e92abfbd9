#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "tests/support/fake_http.hpp"
#include "tests/support/raw_socket.hpp"

namespace {

using namespace ztr_vellum::platform;
using zt_test::CannedReply;
using zt_test::FakeHttpServer;

// A raw TCP listener on 127.0.0.1 that hands each accepted connection (after reading the
// request head) to a script, for behaviours a well-mannered fake cannot show.
class RawServer {
 public:
  using Script = std::function<void(int fd, const std::string& head)>;
  explicit RawServer(Script script, bool accept_connections = true) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (accept_connections) {
      thread_ = std::thread([this] {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head += ch;
        script_(c, head);
        ::close(c);
      });
    }
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void send_text(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

TEST(HttpSend, RoundTripsStatusBodyAndHeaders) {
  FakeHttpServer fake;
  fake.on("GET", "/items", CannedReply{201, "{\"a\": 1}", "application/json", {{"X-Reply", "yes"}}});
  HttpRequest request;
  request.url = fake.base_url() + "/items?q=1";
  request.headers = {{"X-Custom", "value one"}};
  const HttpResponse response = http_send(request);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Created");
  EXPECT_EQ(response.body, "{\"a\": 1}");
  EXPECT_EQ(response.header("x-reply"), "yes");
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  EXPECT_EQ(response.header("X-Missing"), "");

  ASSERT_EQ(fake.request_count(), 1u);
  const auto recorded = fake.requests()[0];
  EXPECT_EQ(recorded.method, "GET");
  EXPECT_EQ(recorded.query, "q=1");
  EXPECT_EQ(recorded.header("X-Custom"), "value one");
  EXPECT_FALSE(recorded.has_header("Expect"));
  EXPECT_FALSE(recorded.has_header("Accept-Encoding"));
}

TEST(HttpSend, HeaderWithEmptyOrBlankValueIsSent) {
  std::promise<std::string> head;
  RawServer server([&head](int fd, const std::string& h) {
    head.set_value(h);
    send_text(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  HttpRequest request;
  request.url = server.url();
  request.headers = {{"X-Empty", ""}, {"X-Blank", " "}, {"X-Full", "v"}};
  EXPECT_EQ(http_send(request).status, 204);
  const std::string sent = head.get_future().get();
  EXPECT_NE(sent.find("\r\nX-Empty:\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nX-Blank:\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nX-Full: v\r\n"), std::string::npos) << sent;
}

TEST(HttpSend, SendsBodyBytesUnchangedForEveryMethodWithABody) {
  FakeHttpServer fake;
  const std::string body("a\0b\xff\xfe \xe4\xb8\xad\r\n", 11);
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    fake.on(method, "/up", CannedReply{200, "ok"});
    HttpRequest request;
    request.method = method;
    request.url = fake.base_url() + "/up";
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.body = body;
    EXPECT_EQ(http_send(request).body, "ok") << method;
  }
  const auto recorded = fake.requests();
  ASSERT_EQ(recorded.size(), 4u);
  for (const auto& r : recorded) {
    EXPECT_EQ(r.body, body) << r.method;
    EXPECT_EQ(r.header("Content-Length"), "11") << r.method;
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream") << r.method;
  }
  EXPECT_EQ(recorded[1].method, "PUT");
  EXPECT_EQ(recorded[3].method, "DELETE");
}

TEST(HttpSend, PostWithoutBodySendsZeroLength) {
  FakeHttpServer fake;
  fake.on("POST", "/empty", CannedReply{200, ""});
  HttpRequest request;
  request.method = "POST";
  request.url = fake.base_url() + "/empty";
  EXPECT_EQ(http_send(request).status, 200);
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].header("Content-Length"), "0");
}

TEST(HttpSend, ErrorStatusesRaiseWithTheAnswerKept) {
  FakeHttpServer fake;
  struct Case {
    int status;
    std::string reason;
    std::string body;
  };
  const std::vector<Case> cases = {
      {400, "Bad Request", "{\"detail\": \"bad\"}"},
      {404, "Not Found", ""},
      {500, "Internal Server Error", "<html>oops</html>"},
  };
  for (const auto& c : cases) {
    const std::string path = "/s" + std::to_string(c.status);
    fake.on("GET", path, CannedReply{c.status, c.body, "text/plain", {{"X-Trace", "t1"}}});
    HttpRequest request;
    request.url = fake.base_url() + path;
    try {
      http_send(request);
      ADD_FAILURE() << "no error for " << c.status;
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(e.body(), c.body);
      bool trace = false;
      for (const auto& [k, v] : e.headers()) trace = trace || (k == "X-Trace" && v == "t1");
      EXPECT_TRUE(trace) << c.status;
    }
  }
}

TEST(HttpSend, RedirectIsReturnedNotFollowed) {
  FakeHttpServer fake;
  fake.on("GET", "/from", CannedReply{302, "", "text/plain", {{"Location", "/to"}}});
  fake.on("GET", "/to", CannedReply{200, "followed"});
  HttpRequest request;
  request.url = fake.base_url() + "/from";
  const HttpResponse response = http_send(request);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.reason, "Found");
  EXPECT_EQ(response.header("Location"), "/to");
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(HttpSend, RefusedConnectionIsAConnectError) {
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(zt_test::unused_local_port()) + "/";
  try {
    http_send(request);
    FAIL() << "no error";
  } catch (const HttpConnectError& e) {
    EXPECT_STREQ(e.what(), "Connection refused");
  }
}

TEST(HttpSend, UntrustedCertificateIsAConnectError) {
  // A TLS server with a self-signed certificate: verification must refuse it.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  {
    httplib::SSLServer server(cert, key);
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secret", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_THROW(http_send(request), HttpConnectError);
    server.stop();
    thread.join();
  }
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(HttpSend, UnresolvableHostIsAConnectError) {
  HttpRequest request;
  request.url = "http://no-such-host.invalid/";
  request.timeout_seconds = 5;
  EXPECT_THROW(http_send(request), HttpConnectError);
}

TEST(HttpSend, SlowAnswerTimesOut) {
  FakeHttpServer fake;
  CannedReply slow{200, "late"};
  slow.delay_seconds = 1.0;
  fake.on("GET", "/slow", slow);
  HttpRequest request;
  request.url = fake.base_url() + "/slow";
  request.timeout_seconds = 0.3;
  try {
    http_send(request);
    FAIL() << "no error";
  } catch (const HttpConnectTimeoutError&) {
    FAIL() << "the request was sent; this is a wait for the answer";
  } catch (const HttpTimeoutError& e) {
    EXPECT_STREQ(e.what(), "timed out");
  }
}

TEST(HttpSend, BadTimeOutValuesFailFastInsteadOfWaiting) {
  // NaN, zero and negative values count as the 1 ms floor.
  for (double t : {std::nan(""), 0.0, -5.0, -std::numeric_limits<double>::infinity()}) {
    RawServer server([](int fd, const std::string&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    HttpRequest request;
    request.url = server.url();
    request.timeout_seconds = t;
    EXPECT_THROW(http_send(request), HttpTimeoutError) << t;
  }
}

TEST(HttpSend, TimeOutBoundsEachWaitNotTheWholeExchange) {
  // Eight pieces 150 ms apart: 1.2 s in all, never 0.5 s without data.
  RawServer server([](int fd, const std::string&) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      send_text(fd, "x");
    }
  });
  HttpRequest request;
  request.url = server.url();
  request.timeout_seconds = 0.5;
  EXPECT_EQ(http_send(request).body, "xxxxxxxx");
}

TEST(HttpSend, StallInTheMiddleOfTheBodyTimesOut) {
  RawServer server([](int fd, const std::string&) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  HttpRequest request;
  request.url = server.url();
  request.timeout_seconds = 0.3;
  EXPECT_THROW(http_send(request), HttpTimeoutError);
}

TEST(HttpSend, InfiniteTimeOutMeansNoLimit) {
  RawServer server([](int fd, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  HttpRequest request;
  request.url = server.url();
  request.timeout_seconds = std::numeric_limits<double>::infinity();
  EXPECT_EQ(http_send(request).body, "ok");
}

TEST(HttpSend, StallWhileSendingTheBodyIsAConnectPhaseTimeOut) {
  // The peer accepts the connection (listen queue) but never reads: the body cannot be sent.
  RawServer server([](int, const std::string&) {}, /*accept_connections=*/false);
  HttpRequest request;
  request.method = "POST";
  request.url = server.url();
  request.body.assign(64u * 1024u * 1024u, 'b');
  request.timeout_seconds = 0.5;
  EXPECT_THROW(http_send(request), HttpConnectTimeoutError);
}

TEST(HttpSend, BrokenAnswersAreTransferErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nothing, then close", ""},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"},
  };
  for (const auto& [label, reply] : cases) {
    RawServer server([reply = reply](int fd, const std::string&) {
      if (!reply.empty()) send_text(fd, reply);
    });
    HttpRequest request;
    request.url = server.url();
    try {
      http_send(request);
      ADD_FAILURE() << label;
    } catch (const HttpTransferError& e) {
      EXPECT_STRNE(e.what(), "") << label;
    } catch (const std::exception& e) {
      ADD_FAILURE() << label << ": wrong kind: " << e.what();
    }
  }
}

TEST(HttpSend, AnswerAboveTheCapFails) {
  FakeHttpServer fake;
  fake.on("GET", "/big", CannedReply{200, std::string(1000, 'z'), "text/plain"});
  HttpRequest request;
  request.url = fake.base_url() + "/big";
  request.max_response_bytes = 1000;
  EXPECT_EQ(http_send(request).body.size(), 1000u);  // exactly the cap is fine
  request.max_response_bytes = 999;
  try {
    http_send(request);
    FAIL() << "no error";
  } catch (const HttpTransferError& e) {
    EXPECT_STREQ(e.what(), "response too large");
  }
}

TEST(HttpSend, InvalidRequestsAreRefusedBeforeSending) {
  FakeHttpServer fake;
  fake.on("GET", "/x", CannedReply{200, "ok"});
  const std::string base = fake.base_url() + "/x";
  auto make = [&](std::string method, std::string url, HttpHeaders headers) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
  };
  const std::vector<std::pair<std::string, HttpRequest>> cases = {
      {"CR LF in value", make("GET", base, {{"X-Key", "a\r\nX-Evil: 1"}})},
      {"LF in value", make("GET", base, {{"X-Key", "a\nb"}})},
      {"NUL in value", make("GET", base, {{"X-Key", std::string("a\0b", 3)}})},
      {"bad header name", make("GET", base, {{"X Key", "a"}})},
      {"bad method", make("GET /x HTTP/1.1\r\n", base, {})},
      {"file scheme", make("GET", "file:///etc/passwd", {})},
      {"no scheme", make("GET", "127.0.0.1/x", {})},
  };
  for (const auto& [label, request] : cases) {
    EXPECT_THROW(http_send(request), HttpTransferError) << label;
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(HttpSend, RequestsFromSeveralThreadsAtOnce) {
  FakeHttpServer fake;
  fake.on("GET", "/n", [](const zt_test::RecordedRequest& r) {
    return CannedReply{200, r.param("i")};
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        const std::string id = std::to_string(t * 100 + k);
        HttpRequest request;
        request.url = fake.base_url() + "/n?i=" + id;
        try {
          if (http_send(request).body == id) ++good;
        } catch (...) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace

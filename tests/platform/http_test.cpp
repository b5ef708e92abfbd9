/*
 * Exercises http_send against servers on the loopback address and checks both what goes out and
 * how an answer or failure comes back. Well-formed exchanges use FakeHttpServer, which replies
 * from registered routes and records requests for later comparison. RawServer instead writes
 * scripted bytes or pauses on a single connection, which gives control over timing, cut-offs and
 * malformed answers. Failures are told apart by exception type: connecting, timing out, broken
 * transfer, or an error status with its answer kept. Servers run on their own threads, so the
 * tests rely on joins and on the client closing its connection before they read what was sent.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#endif

#include "platform/text.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/threads.hpp"

namespace {

using namespace ztr_vellum::platform;
using zt_test::CannedReply;
using zt_test::FakeHttpServer;

// A raw TCP listener on 127.0.0.1 that runs a script on the first accepted connection, for
// behaviours a well-mannered fake cannot show. After the script the server stops sending and
// keeps everything the client sends until the client closes (received()).
class RawServer {
 public:
  using Script = std::function<void(int fd)>;
  // Listening starts before the thread does, so port_ is set and url() is usable as soon as the
  // constructor returns. The script runs on the server thread, so whatever it captures by
  // reference must outlive this object.
  explicit RawServer(Script script) : script_(std::move(script)) {
    listener_ = zt_test::listen_without_accepting(&port_);
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this] {
      const int c = zt_test::accept_one(listener_);
      // Set even when the accept failed, because it tells the destructor that nobody is waiting in
      // accept any longer.
      accepted_ = true;
      if (c < 0) return;
      script_(c);
      // Ending the sending side gives the client its end of stream, while reading goes on below. A
      // script that wants to show a stall must therefore pause itself, or the client sees a close
      // instead.
      zt_test::shutdown_send(c);
      std::string bytes = zt_test::read_all(c);
      zt_test::close_socket(c);
      // The lock is taken only after the blocking read, so it is held just for the move.
      std::lock_guard<std::mutex> lock(mutex_);
      received_ = std::move(bytes);
    });
  }
  // Without a client the thread would sit in accept and the join would never return, so the
  // destructor connects once itself. The listener is closed last, when the thread no longer uses
  // it.
  ~RawServer() {
    if (!accepted_) zt_test::close_socket(zt_test::connect_to(port_));  // wakes the accept
    if (thread_.joinable()) thread_.join();
    zt_test::close_socket(listener_);
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The bytes the client sent; waits until the connection is over.
  std::string received() {
    // Call this only after a request was made: with no connection the join waits for an accept
    // that nothing wakes. Once joined, the thread is no longer joinable, so later calls and the
    // destructor skip this step.
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the server thread writes it while the destructor may read it before the join.
  std::atomic<bool> accepted_{false};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

void send_text(int fd, const std::string& text) { zt_test::send_all(fd, text); }

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sorting makes the comparison independent of the order in which a stack writes its headers.
// Duplicates stay in the list, so a header sent twice makes an exact comparison fail.
std::vector<std::string> lower_names(const std::vector<std::pair<std::string, std::string>>& h) {
  std::vector<std::string> names;
  for (const auto& [name, value] : h) names.push_back(ascii_lower(name));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HttpSend, RoundTripsStatusBodyAndHeaders) {
  FakeHttpServer fake;
  // The route is registered by path alone; the request below adds "?q=1" and still has to reach
  // it.
  fake.on("GET", "/items",
          CannedReply{201, "{\"a\": 1}", "application/json", {{"X-Reply", "yes"}}});
  HttpRequest request;
  request.url = fake.base_url() + "/items?q=1";
  request.headers = {{"X-Custom", "value one"}};
  const HttpResponse response = http_send(request);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Created");
  EXPECT_EQ(response.body, "{\"a\": 1}");
  // The name is looked up in another case than the server sent it, so the lookup must ignore case.
  // An absent header reads as an empty string, as the X-Missing check shows.
  EXPECT_EQ(response.header("x-reply"), "yes");
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  EXPECT_EQ(response.header("X-Missing"), "");

  ASSERT_EQ(fake.request_count(), 1u);
  const auto recorded = fake.requests()[0];
  EXPECT_EQ(recorded.method, "GET");
  EXPECT_EQ(recorded.query, "q=1");
  EXPECT_EQ(recorded.target, "/items?q=1");
  EXPECT_EQ(recorded.header("X-Custom"), "value one");
  EXPECT_FALSE(recorded.has_header("Expect"));
  EXPECT_FALSE(recorded.has_header("Accept-Encoding"));
}

TEST(HttpSend, HeaderWithEmptyOrBlankValueIsSent) {
  // A 204 answer has no body, so the client needs no Content-Length to know that the answer is
  // complete.
  RawServer server([](int fd) { send_text(fd, "HTTP/1.1 204 No Content\r\n\r\n"); });
  HttpRequest request;
  request.url = server.url();
  request.headers = {{"X-Empty", ""}, {"X-Blank", " "}, {"X-Full", "v"}};
  EXPECT_EQ(http_send(request).status, 204);
  // Returns only when the client has closed its connection, so the whole request is in hand.
  const std::string sent = server.received();
  // The empty value: nothing after the colon, or a lone space where the stack writes "Name: ".
  for (const std::string name : {"X-Empty", "X-Blank"}) {
    // The leading CR LF ties the match to the start of a header line. The single blank of X-Blank
    // may be trimmed or kept, since both forms match here.
    const bool empty = sent.find("\r\n" + name + ":\r\n") != std::string::npos ||
                       sent.find("\r\n" + name + ": \r\n") != std::string::npos;
    EXPECT_TRUE(empty) << name << "\n" << sent;
  }
  EXPECT_NE(sent.find("\r\nX-Full: v\r\n"), std::string::npos) << sent;
}

TEST(HttpSend, DefaultRequestHeadersAreTheSameOnEverySystem) {
  // Callers' tests compare request headers at a fake, so both HTTP stacks must add the same ones:
  // Host and a generic Accept, a form Content-Type for an unlabelled body, nothing else (no
  // User-Agent, Connection, cookies or compression offers of the stack's own).
  FakeHttpServer fake;
  // The cookie is there to tempt a stack with a cookie store: had it kept "sid=1", the second GET
  // would show an extra "cookie" name.
  fake.on("GET", "/get", CannedReply{200, "ok", "text/plain", {{"Set-Cookie", "sid=1; Path=/"}}});
  fake.on("POST", "/post", CannedReply{200, "ok"});
  HttpRequest get;
  get.url = fake.base_url() + "/get";
  get.headers = {{"X-Custom", "1"}};
  http_send(get);
  http_send(get);  // a second request carries no cookie from the first answer
  HttpRequest post;
  post.method = "POST";
  post.url = fake.base_url() + "/post";
  post.body = "a=1";
  http_send(post);
  // Copies the GET and replaces its whole header list, so X-Custom is gone from the names expected
  // for the fourth request.
  HttpRequest accept = get;
  accept.headers = {{"Accept", "application/json"}};
  http_send(accept);

  const auto recorded = fake.requests();
  ASSERT_EQ(recorded.size(), 4u);
  // The port belongs in Host because it is not the default port of the scheme.
  const std::string host = "127.0.0.1:" + std::to_string(fake.port());
  for (int i : {0, 1}) {
    EXPECT_EQ(lower_names(recorded[i].headers),
              (std::vector<std::string>{"accept", "host", "x-custom"})) << i;
    EXPECT_EQ(recorded[i].header("Host"), host);
    EXPECT_EQ(recorded[i].header("Accept"), "*/*");
  }
  EXPECT_EQ(lower_names(recorded[2].headers),
            (std::vector<std::string>{"accept", "content-length", "content-type", "host"}));
  // The post sets no Content-Type of its own, so this is the default for an unlabelled body; "a=1"
  // gives the length 3.
  EXPECT_EQ(recorded[2].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(recorded[2].header("Content-Length"), "3");
  // A caller's Accept takes the place of the default one; if both were sent, "accept" would be
  // listed twice.
  EXPECT_EQ(lower_names(recorded[3].headers), (std::vector<std::string>{"accept", "host"}));
  EXPECT_EQ(recorded[3].header("Accept"), "application/json");
}

TEST(HttpSend, HeaderBytesBeyondAsciiPassUnchanged) {
  // Multi-byte UTF-8 followed by 0xFF, a byte that no valid UTF-8 contains, so a client that
  // decoded and re-encoded the text would alter it.
  const std::string value = "\xe2\x80\x9c\xe4\xb8\xad\xe2\x80\x9d \xc3\xa9 \xff";
  // Capturing value by reference works because it is declared before the server, whose destructor
  // joins the thread first.
  RawServer server([&value](int fd) {
    send_text(fd, "HTTP/1.1 200 OK\r\nX-Reply: " + value + "\r\nContent-Length: 0\r\n\r\n");
  });
  HttpRequest request;
  request.url = server.url();
  request.headers = {{"X-Name", value}};
  const HttpResponse response = http_send(request);
  // Fetched ahead of the skips below, which leave the test early: the first drops both
  // comparisons, the second only the one on the request.
  const std::string sent = server.received();
#ifdef _WIN32
  CPINFO ansi{};
  if (zt_test::running_under_wine() && GetCPInfo(CP_ACP, &ansi) && ansi.MaxCharSize > 1) {
    // Wine's WinHTTP decodes the answer head with the ANSI code page: under a double-byte one
    // (936) the bytes that form no character of it are lost before the client sees them.
    GTEST_SKIP() << "Wine's WinHTTP decodes answer headers with the double-byte ANSI code page "
                 << GetACP();
  }
#endif
  EXPECT_EQ(response.header("X-Reply"), value);
  if (zt_test::running_under_wine()) {
    // Windows takes each UTF-16 unit of a request header as one byte (ISO-8859-1); Wine's WinHTTP
    // encodes the units as UTF-8 instead, so the bytes cannot pass unchanged there.
    GTEST_SKIP() << "Wine's WinHTTP re-encodes request header text";
  }
  EXPECT_NE(sent.find("\r\nX-Name: " + value + "\r\n"), std::string::npos) << sent;
}

TEST(HttpSend, RequestTargetGoesOutExactlyAsGiven) {
  FakeHttpServer fake;
  // Pairs of URL suffix and expected target. Escapes are neither decoded nor normalised, so "%2F"
  // and "%7E" stay as written. Only the fragment is cut off, and a missing path becomes "/", so
  // "?only=query" goes out as "/?only=query".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a%20b/%7Ec?x=%2F%26&y=%E4%B8%AD+z&e=", "/a%20b/%7Ec?x=%2F%26&y=%E4%B8%AD+z&e="},
      {"/p?q=a%23b#fragment", "/p?q=a%23b"},
      {"/p/..%2F;x=1?a=1&a=2", "/p/..%2F;x=1?a=1&a=2"},
      {"", "/"},
      {"?only=query", "/?only=query"},
  };
  for (const auto& [suffix, target] : cases) {
    // Keeps the count at one per case, so index 0 is the request just made.
    fake.clear_requests();
    HttpRequest request;
    request.url = fake.base_url() + suffix;
    try {
      http_send(request);  // 404 from the fake: only the request matters here
    } catch (const HttpStatusError&) {
    }
    ASSERT_EQ(fake.request_count(), 1u) << suffix;
    EXPECT_EQ(fake.requests()[0].target, target) << suffix;
  }
}

TEST(HttpSend, SendsBodyBytesUnchangedForEveryMethodWithABody) {
  FakeHttpServer fake;
  // The explicit length is needed because the text holds a NUL, at which a plain literal would
  // end. It counts a, NUL, b, two bytes that are not UTF-8, a space, three bytes of one character,
  // CR and LF: 11.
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
  // Requests are recorded in sending order, so the indexes below follow the method list: 1 is PUT
  // and 3 is DELETE.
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

TEST(HttpSend, MethodsWithoutBodySendZeroLengthWhereABodyIsExpected) {
  FakeHttpServer fake;
  // The second member is the expected Content-Length, where an empty string means that the header
  // must not be sent at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"POST", "0"}, {"PUT", "0"}, {"PATCH", "0"}, {"GET", ""}, {"DELETE", ""}, {"HEAD", ""}};
  for (const auto& [method, length] : cases) {
    fake.on(method, "/empty", CannedReply{200, ""});
    fake.clear_requests();
    HttpRequest request;
    request.method = method;
    request.url = fake.base_url() + "/empty";
    EXPECT_EQ(http_send(request).status, 200) << method;
    ASSERT_EQ(fake.request_count(), 1u) << method;
    EXPECT_EQ(fake.requests()[0].method, method);
    EXPECT_EQ(fake.requests()[0].header("Content-Length"), length) << method;
    const auto names = lower_names(fake.requests()[0].headers);
    // header() returns an empty string for a missing header and for an empty one, so the names are
    // counted to tell the two apart.
    EXPECT_EQ(std::count(names.begin(), names.end(), "content-length"), length.empty() ? 0 : 1)
        << method;
  }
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
      // Records the failure without leaving the test, so the remaining statuses are still tried.
      ADD_FAILURE() << "no error for " << c.status;
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(e.body(), c.body);
      bool trace = false;
      // Walks the raw pairs and compares the name exactly, so the error must keep the header in
      // the server's spelling.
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
  // A 3xx status comes back as an ordinary response and does not raise, unlike the 4xx and 5xx
  // statuses above.
  const HttpResponse response = http_send(request);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.reason, "Found");
  EXPECT_EQ(response.header("Location"), "/to");
  // A followed redirect would have made a second request, to /to.
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(HttpSend, RefusedConnectionIsAConnectError) {
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(zt_test::unused_local_port()) + "/";
  try {
    http_send(request);
    FAIL() << "no error";
  } catch (const HttpConnectError& e) {
#ifdef _WIN32
    // WinHTTP does not tell a refused connection from other failures to connect.
    EXPECT_STRNE(e.what(), "");
#else
    EXPECT_STREQ(e.what(), "Connection refused");
#endif
  }
}

#ifndef _WIN32
// The TLS server of this test is Linux-only (cpp-httplib over OpenSSL).
TEST(HttpSend, UntrustedCertificateIsAConnectError) {
  // A TLS server with a self-signed certificate: verification must refuse it.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // The version field counts from zero, so 2 stands for X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from now for 3600 seconds, so the dates give no ground for refusing it.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name and the signature is made with the certificate's own key,
  // which makes it self-signed with no authority behind it.
  X509_set_issuer_name(cert, name);
  // Signing comes after all fields are set, because the signature covers them. X509_sign returns
  // the signature's size, or 0 on failure.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  {
    // The block ends the server's life before the certificate and key are freed below.
    httplib::SSLServer server(cert, key);
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secret", "text/plain");
    });
    // Binding here, before the thread starts, makes the port known to this thread;
    // listen_after_bind then blocks on its own thread.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    HttpRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    // An EXPECT, not an ASSERT: leaving the test here would destroy a thread that is still
    // joinable, which ends the program.
    EXPECT_THROW(http_send(request), HttpConnectError);
    // Must precede the join, since listen_after_bind returns only once the server is stopped.
    server.stop();
    thread.join();
  }
  X509_free(cert);
  EVP_PKEY_free(key);
}
#endif

TEST(HttpSend, UnresolvableHostIsAConnectError) {
  HttpRequest request;
  // The .invalid top-level domain is reserved and never resolves.
  request.url = "http://no-such-host.invalid/";
  request.timeout_seconds = 5;
  EXPECT_THROW(http_send(request), HttpConnectError);
}

TEST(HttpSend, SlowAnswerTimesOut) {
  FakeHttpServer fake;
  CannedReply slow{200, "late"};
  // The answer comes after 1.0 s against a limit of 0.3 s, so the connection and the request
  // succeed and only the wait for the answer runs out.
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
    // The answer does arrive, after 400 ms. A client that took such a value for "no limit" or for
    // a longer default would get the 200 and raise nothing, which fails the check.
    RawServer server([](int fd) {
      pause_ms(400);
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
  RawServer server([](int fd) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
    for (int i = 0; i < 8; ++i) {
      pause_ms(150);
      send_text(fd, "x");
    }
  });
  HttpRequest request;
  request.url = server.url();
  request.timeout_seconds = 0.5;
  // The full body arrives although the exchange takes more than twice the limit; a limit on the
  // total would have ended it at about the third piece.
  EXPECT_EQ(http_send(request).body, "xxxxxxxx");
}

TEST(HttpSend, TimeOutBoundsEachWaitInTheAnswerHeadToo) {
  // Status line and headers one byte every 100 ms: 2.4 s for the head, never 0.5 s without data,
  // and no whole line within the time-out.
  RawServer server([](int fd) {
    for (char c : std::string("HTTP/1.1 200 OK\r\nA: b\r\n\r\n")) {
      send_text(fd, std::string(1, c));
      pause_ms(100);
    }
    // The head declares no length, so the body ends where RawServer shuts down its sending side
    // after the script.
    send_text(fd, "ok");
  });
  HttpRequest request;
  request.url = server.url();
  request.timeout_seconds = 0.5;
  const HttpResponse response = http_send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("A"), "b");
  EXPECT_EQ(response.body, "ok");
}

TEST(HttpSend, StallInTheMiddleOfTheHeadOrBodyTimesOut) {
  const std::string head_cut = "HTTP/1.1 200 OK\r\nContent-Le";
  for (const std::string& sent :
       {head_cut, std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")}) {
    // Wine's WinHTTP waits for the rest of a head cut short until the peer closes.
    if (sent == head_cut && zt_test::running_under_wine()) continue;
    RawServer server([sent](int fd) {
      send_text(fd, sent);
      // Holds the connection open well past the 0.3 s limit. Without the pause the server would
      // end the stream at once, and the client would report a broken transfer, not a time-out.
      pause_ms(1000);
    });
    HttpRequest request;
    request.url = server.url();
    request.timeout_seconds = 0.3;
    EXPECT_THROW(http_send(request), HttpTimeoutError) << sent;
  }
}

TEST(HttpSend, InfiniteTimeOutMeansNoLimit) {
  RawServer server([](int fd) {
    pause_ms(300);
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  HttpRequest request;
  request.url = server.url();
  // Positive infinity lifts the limit, while the negative one counts as the floor. With the 1 ms
  // floor the 300 ms pause would already raise.
  request.timeout_seconds = std::numeric_limits<double>::infinity();
  EXPECT_EQ(http_send(request).body, "ok");
}

TEST(HttpSend, StallWhileSendingTheBodyIsAConnectPhaseTimeOut) {
  // The peer accepts the connection (listen queue) but never reads: the body cannot be sent.
  int port = 0;
  const int listener = zt_test::listen_without_accepting(&port);
  ASSERT_GE(listener, 0);
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // 64 MiB is meant to be far more than the socket buffers take, so sending blocks once they are
  // full.
  request.body.assign(64u * 1024u * 1024u, 'b');
  request.timeout_seconds = 0.5;
  // Until the request has gone out completely, a time-out is of the connect kind;
  // SlowAnswerTimesOut covers the wait after that.
  EXPECT_THROW(http_send(request), HttpConnectTimeoutError);
  zt_test::close_socket(listener);
}

TEST(HttpSend, BrokenAnswersAreTransferErrors) {
  // The truncated 500 shows the precedence: an error status whose body is incomplete is a transfer
  // error, not an HttpStatusError.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nothing, then close", ""},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"},
      {"truncated error body", "HTTP/1.1 500 Oops\r\nContent-Length: 50\r\n\r\nshort"},
      {"no status line", "garbage\r\n\r\n"},
  };
  for (const auto& [label, reply] : cases) {
    // The init-capture makes a copy, because C++17 does not let a lambda capture a structured
    // binding by its name.
    RawServer server([reply = reply](int fd) {
      // With an empty reply the script returns at once, and the client sees the connection end
      // without a single byte.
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

TEST(HttpSend, ChunkedAnswerCutShortIsATransferError) {
  if (zt_test::running_under_wine()) {
    GTEST_SKIP() << "Wine's WinHTTP ends a chunked body cut short at the close as if complete";
  }
  RawServer server([](int fd) {
    // The chunk size is hexadecimal: "10" announces 16 bytes, but only the 5 of "short" follow,
    // and no closing chunk.
    send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort");
  });
  HttpRequest request;
  request.url = server.url();
  EXPECT_THROW(http_send(request), HttpTransferError);
}

TEST(HttpSend, AnswerAboveTheCapFails) {
  FakeHttpServer fake;
  fake.on("GET", "/big", CannedReply{200, std::string(1000, 'z'), "text/plain"});
  HttpRequest request;
  request.url = fake.base_url() + "/big";
  // The cap is inclusive: 1000 bytes pass under a cap of 1000 and fail under 999.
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

// A large answer with its length declared is received into one buffer of that length: grown as
// it arrives, it would be copied into a fresh block at every growth (and left with room to spare).
// Without a declared length the bytes arrive all the same.
TEST(HttpSend, LargeAnswerIsReceivedIntoOneBufferOfItsDeclaredLength) {
  const std::string big(3 * 1024 * 1024 + 17, 'q');
  FakeHttpServer fake;
  fake.on("GET", "/big", CannedReply{200, big, "text/plain"});
  HttpRequest request;
  request.url = fake.base_url() + "/big";
  const HttpResponse response = http_send(request);
  EXPECT_EQ(response.body, big);
  // Equal capacity and size show that the block was reserved once at the declared length of
  // 3145745 bytes; growth in steps would normally leave room to spare.
  EXPECT_EQ(response.body.capacity(), big.size());

  RawServer chunked([](int fd) {
    send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // 0x10000 is 65536 bytes, matching the "10000" in each chunk header. Twenty such chunks make
    // 1310720 bytes, and the zero-sized chunk ends the body.
    const std::string piece(0x10000, 'c');
    for (int i = 0; i < 20; ++i) send_text(fd, "10000\r\n" + piece + "\r\n");
    send_text(fd, "0\r\n\r\n");
  });
  request.url = chunked.url();
  EXPECT_EQ(http_send(request).body, std::string(20 * 0x10000, 'c'));
}

TEST(HttpSend, InvalidRequestsAreRefusedBeforeSending) {
  FakeHttpServer fake;
  // A working route, so that a request which did get out would be answered and counted, not lost.
  fake.on("GET", "/x", CannedReply{200, "ok"});
  const std::string base = fake.base_url() + "/x";
  auto make = [&](std::string method, std::string url, HttpHeaders headers) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
  };
  // Each pair holds a label and a request with one fault. The NUL case passes the length 3,
  // because the literal alone would end after "a".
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
  // The first five cases point at the fake, so zero here means that they were refused before
  // sending. The last two URLs do not lead to it, so for them only the exception counts.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(HttpSend, RequestsFromSeveralThreadsAtOnce) {
  FakeHttpServer fake;
  // Echoes the id from the query, so an answer handed to the wrong thread shows as a body that
  // differs.
  fake.on("GET", "/n", [](const zt_test::RecordedRequest& r) {
    return CannedReply{200, r.param("i")};
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the threads run; the fake and the counter are
    // shared by reference.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        // Ids are distinct across threads, since k stays below 100: thread 7 uses 700 to 704.
        const std::string id = std::to_string(t * 100 + k);
        HttpRequest request;
        request.url = fake.base_url() + "/n?i=" + id;
        // An exception leaving a thread function would end the program, so failures are swallowed
        // here and show as a count below 8 × 5 = 40.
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

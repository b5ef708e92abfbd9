#pragma once
// A recording HTTP fake on 127.0.0.1 (ephemeral port) over the platform's loopback server. Every
// request is recorded (method, path, query, headers, body bytes) and answered by the reply
// registered for its method and path, or 404; each connection carries one request.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ztr_vellum::platform { class LoopbackServer; }

namespace zt_test {

struct RecordedRequest {
  std::string method;
  std::string path;    // percent-decoded, without the query
  std::string query;   // raw text after "?", "" when none
  std::string target;  // the request target as sent (path and query, not decoded)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First header of that name (case-insensitive), "" when missing.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // Decoded query parameter (first occurrence), "" when missing.
  std::string param(const std::string& name) const;
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  double delay_seconds = 0.0;  // sleep before answering (time-out tests)
};

class FakeHttpServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  void on(const std::string& method, const std::string& path, CannedReply reply);
  void on(const std::string& method, const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();

 private:
  // Request threads of the loopback server may outlive the fake: they hold the state.
  struct State {
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<RecordedRequest> requests;
    CannedReply dispatch(const RecordedRequest& request);
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<ztr_vellum::platform::LoopbackServer> server_;
  int port_ = 0;
};


}  // namespace zt_test

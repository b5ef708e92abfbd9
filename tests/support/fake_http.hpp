#pragma once
// A recording HTTP fake on 127.0.0.1 (ephemeral port) over cpp-httplib. Every request is
// recorded (method, path, query, headers, body bytes) and answered by the reply registered for
// its method and path, or 404.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib { class Server; }

namespace zt_test {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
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
  CannedReply dispatch(const RecordedRequest& request);
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
int unused_local_port();

}  // namespace zt_test

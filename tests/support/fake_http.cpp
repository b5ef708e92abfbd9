#include "tests/support/fake_http.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/loopback_server.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "tests/support/raw_socket.hpp"

namespace zt_test {

namespace platform = ztr_vellum::platform;

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (platform::ascii_iequal(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (platform::ascii_iequal(k, name)) return true;
  }
  return false;
}

std::string RecordedRequest::param(const std::string& name) const {
  for (const auto& [k, v] : platform::parse_query(query)) {
    if (k == name) return v;
  }
  return {};
}

CannedReply FakeHttpServer::State::dispatch(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(request);
    auto it = routes.find({request.method, request.path});
    if (it != routes.end()) handler = it->second;
  }
  if (!handler) return CannedReply{404, "{\"detail\": \"Not Found\"}"};
  return handler(request);
}

FakeHttpServer::FakeHttpServer() : state_(std::make_shared<State>()) {
  platform::LoopbackServerOptions options;
  options.host = "127.0.0.1";
  options.io_timeout_seconds = 30.0;
  options.max_body_bytes = 64 * 1024 * 1024;
  options.backlog = 64;
  auto state = state_;
  server_ = std::make_unique<platform::LoopbackServer>(
      options, [state](platform::LoopbackRequest& req) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        rec.path = platform::percent_decode(req.path);  // routes are matched on the decoded path
        rec.query = req.query;
        rec.headers = req.headers;
        rec.body = req.body();
        CannedReply reply = state->dispatch(rec);
        if (reply.delay_seconds > 0) {
          std::this_thread::sleep_for(std::chrono::duration<double>(reply.delay_seconds));
        }
        platform::LoopbackResponse res;
        res.status = reply.status;
        bool has_type = false;
        for (const auto& [k, v] : reply.headers) {
          has_type = has_type || platform::ascii_iequal(k, "Content-Type");
          res.headers.emplace_back(k, v);
        }
        if (!has_type && !reply.content_type.empty()) res.headers.emplace_back("Content-Type", reply.content_type);
        res.headers.emplace_back("Content-Length", std::to_string(reply.body.size()));
        res.headers.emplace_back("Connection", "close");
        res.body = std::move(reply.body);
        return res;
      });
  port_ = server_->port();
}

FakeHttpServer::~FakeHttpServer() { server_->stop(); }

std::string FakeHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::on(const std::string& method, const std::string& path, CannedReply reply) {
  on(method, path, Handler([reply](const RecordedRequest&) { return reply; }));
}

void FakeHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->routes[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests.size();
}

void FakeHttpServer::clear_requests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace zt_test

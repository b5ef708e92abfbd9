// A small local stand-in of the maker's services, for trying the driver without an account.
//
// It answers the translator (translate, models, languages) and the consumption balance on
// 127.0.0.1 with the service envelope. Translations are marked pseudo-translations
// ("[EN] " + source text), so nobody mistakes them for real ones. It checks that translate
// requests are signed with the demo token it was started with.
//
//   demo_service [--port N] [--token TEXT] [--port-file PATH]
//
// It prints "listening on http://127.0.0.1:<port>" and serves until it is terminated.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/loopback_server.hpp"
#include "platform/text.hpp"

namespace zp = ztr_vellum::platform;
using zp::Json;

namespace {

std::atomic<bool> g_stop{false};
extern "C" void on_signal(int) { g_stop = true; }

struct DemoState {
  std::string token;
  std::mutex mutex;
  long long available_chars = 1'000'000;
};

zp::LoopbackResponse json_reply(int status, const Json& body) {
  zp::LoopbackResponse r;
  r.status = status;
  r.body = zp::dump_one_line(body);
  r.headers = {{"Content-Type", "application/json; charset=utf-8"},
               {"Content-Length", std::to_string(r.body.size())},
               {"Connection", "close"}};
  return r;
}

Json envelope(int errcode, const std::string& errmsg, Json data) {
  Json e = Json::object();
  e["errcode"] = errcode;
  e["errmsg"] = errmsg;
  e["data"] = std::move(data);
  return e;
}

std::string target_tag(const std::string& lang) {
  std::string tag = zp::trim(lang);
  for (auto& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return tag.empty() ? "EN" : tag;
}

// The signature is the MD5 of the token text followed by the timestamp's text.
bool signed_by(const Json& body, const std::string& token) {
  if (!body.contains("sign") || !body.contains("timestamp") || !body["sign"].is_string()) {
    return false;
  }
  const Json& ts = body["timestamp"];
  if (!ts.is_number()) return false;
  return zp::md5_hex(token + zp::text_form(ts)) == body["sign"].get<std::string>();
}

zp::LoopbackResponse translate(DemoState& state, zp::LoopbackRequest& req) {
  Json body;
  try {
    body = zp::parse_json(req.body());
  } catch (const std::exception& e) {
    return json_reply(400, Json{{"detail", std::string("invalid JSON body: ") + e.what()}});
  }
  if (!body.is_object() || !signed_by(body, state.token)) {
    return json_reply(200, envelope(200103, "签名无效，请重新登录", Json::object()));
  }
  std::string tag = "[" + target_tag(body.value("target_lang", "en")) + "] ";
  long long chars = 0;
  Json groups = Json::array();
  for (const auto& g : body.value("groups", Json::array())) {
    Json out_paragraphs = Json::array();
    for (const auto& p : g.value("paragraphs", Json::array())) {
      std::string source = p.value("source_text", "");
      chars += static_cast<long long>(zp::code_point_count(source));
      out_paragraphs.push_back(Json{{"para_id", p.value("para_id", "")},
                                    {"translated_text", tag + zp::trim(source)}});
    }
    groups.push_back(Json{{"group_id", g.value("group_id", "")}, {"paragraphs", out_paragraphs}});
  }
  long long left;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.available_chars -= chars;
    left = state.available_chars;
  }
  std::string model = body.contains("model") ? body["model"].get<std::string>() : "demo-standard";
  Json data = Json::object();
  data["task_id"] = "demo-" + body.value("task_id", "");
  data["groups"] = groups;
  data["source_char_count"] = chars;
  data["model"] = model;
  data["quota_multiplier"] = model == "demo-premium" ? 10 : 1;
  data["billable_char_count"] = model == "demo-premium" ? chars * 10 : chars;
  data["available_chars"] = left;
  return json_reply(200, envelope(0, "ok", data));
}

Json models() {
  Json list = Json::array();
  list.push_back(Json{{"model", "demo-standard"}, {"display_name", "Demo standard"},
                      {"description", "Pseudo-translation for trying the driver"},
                      {"quota_multiplier", "1"}, {"is_default", true}});
  list.push_back(Json{{"model", "demo-premium"}, {"display_name", "Demo premium"},
                      {"description", "High-cost model (asks for confirmation)"},
                      {"quota_multiplier", "10"}, {"is_default", false}});
  return Json{{"default_model", "demo-standard"}, {"models", list}};
}

Json languages() {
  Json list = Json::array();
  list.push_back(Json{{"code", "zh"}, {"display_name", "中文"}, {"direction", "ltr"},
                      {"supports_source", true}, {"supports_target", true}});
  list.push_back(Json{{"code", "en"}, {"display_name", "English"}, {"direction", "ltr"},
                      {"supports_source", true}, {"supports_target", true}});
  return Json{{"languages", list}};
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string port_file;
  auto state = std::make_shared<DemoState>();
  state->token = "demo-token";
  const char* usage = "usage: demo_service [--port N] [--token TEXT] [--port-file PATH]\n";
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "-h" || opt == "--help") {
      std::cout << usage;
      return 0;
    }
    if (i + 1 >= argc || (opt != "--port" && opt != "--token" && opt != "--port-file")) {
      std::cerr << usage;
      return 2;
    }
    std::string value = argv[++i];
    if (opt == "--port") port = std::atoi(value.c_str());
    else if (opt == "--token") state->token = value;
    else port_file = value;
  }

  auto handler = [state](zp::LoopbackRequest& req) -> zp::LoopbackResponse {
    const std::string& path = req.path;
    if (req.method == "POST" && path == "/translator/translate_groups") {
      return translate(*state, req);
    }
    if (req.method == "GET" && path == "/translator/models") {
      return json_reply(200, envelope(0, "ok", models()));
    }
    if (req.method == "GET" && path == "/translator/languages") {
      return json_reply(200, envelope(0, "ok", languages()));
    }
    if (req.method == "GET" && path == "/consumption/accounts/translator_chars/balance") {
      std::lock_guard<std::mutex> lock(state->mutex);
      Json data{{"resource_key", "translator_chars"}, {"quota_enabled", true},
                {"available_amount", state->available_chars}, {"reserved_amount", 0},
                {"details", Json{{"uid", "demo-user"}}}};
      return json_reply(200, envelope(0, "ok", data));
    }
    return json_reply(404, Json{{"detail", "Not Found"}});
  };

  zp::LoopbackServerOptions options;
  options.port = port;
  options.thread_name = "demo-service";
  // One request carries every note of a drawing.
  options.max_body_bytes = 512u * 1024u * 1024u;
  std::unique_ptr<zp::LoopbackServer> server;
  try {
    server = std::make_unique<zp::LoopbackServer>(options, handler);
  } catch (const std::exception& e) {
    std::cerr << "demo_service: " << e.what() << "\n";
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::cout << "listening on http://127.0.0.1:" << server->port() << std::endl;
  if (!port_file.empty()) {
    std::ofstream(port_file) << server->port() << "\n";
  }
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server->stop();
  return 0;
}

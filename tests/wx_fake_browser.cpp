// Plays the user's browser and the maker's bridge page for the QR sign-in tests. Started as
// $BROWSER with the sign-in page's address, it loads the page, reads the state the page expects,
// posts a code to the page's callback from the page's own origin (as the page's script does when
// the bridge page hands it the code), and then loads the done page.
//
// Settings (environment):
//   ZT_FAKE_WX_CODE    the code to post (default "fake-wx-code")
//   ZT_FAKE_WX_STATE   post this state instead of the page's
//   ZT_FAKE_WX_SKIP    "post": only load the page; "done": do not load the done page
//   ZT_FAKE_WX_FOREIGN_ORIGIN  first post the code "foreign-code" as a page of this origin would
//   ZT_FAKE_WX_WATCH   "1": after the last step, ask for /health until the server is gone, and
//                      report how long after the page, the code and the done page were asked for
//                      that was (by this process's own clock, in milliseconds)
//   ZT_FAKE_WX_REPORT  file to which one JSON line per step is appended
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"

namespace {

using ztr_vellum::platform::Json;
namespace platform = ztr_vellum::platform;

std::string env(const char* name, const std::string& fallback = "") {
  const char* value = std::getenv(name);
  return value ? std::string(value) : fallback;
}

void report(const Json& line) {
  const std::string path = env("ZT_FAKE_WX_REPORT");
  if (path.empty()) return;
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << platform::dump_json_line(line) << "\n";
}

struct Reply {
  long status = 0;
  std::string body;
  std::string location;
};

Reply send(const platform::HttpRequest& request) {
  Reply reply;
  try {
    const platform::HttpResponse response = platform::http_send(request);
    reply.status = response.status;
    reply.body = response.body;
    reply.location = response.header("Location");
  } catch (const platform::HttpStatusError& e) {
    reply.status = e.status();
    reply.body = e.body();
  }
  return reply;
}

// The JSON string literal after "var <name> = " in the page's script.
std::string script_constant(const std::string& page, const std::string& name) {
  const std::string marker = "var " + name + " = ";
  const std::size_t at = page.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t begin = at + marker.size();
  const std::size_t end = page.find(";\n", begin);
  return platform::parse_json(page.substr(begin, end - begin)).get<std::string>();
}

using Clock = std::chrono::steady_clock;

std::optional<long long> ms_since(const std::optional<Clock::time_point>& start, Clock::time_point end) {
  if (!start) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - *start).count();
}

// Asks for /health until no answer comes: the server has closed its listening socket.
void watch_until_gone(const std::string& url, const std::optional<Clock::time_point>& page,
                      const std::optional<Clock::time_point>& post,
                      const std::optional<Clock::time_point>& done) {
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < give_up) {
    platform::HttpRequest health;
    health.url = url + "health";
    health.timeout_seconds = 10.0;
    try {
      platform::http_send(health);
    } catch (const platform::HttpStatusError&) {
      // an answer all the same
    } catch (const std::exception&) {
      const Clock::time_point gone = Clock::now();
      Json line = {{"step", "gone"}};
      for (const auto& [name, start] : {std::pair{"after_page_ms", page}, std::pair{"after_post_ms", post},
                                        std::pair{"after_done_ms", done}}) {
        if (const auto ms = ms_since(start, gone)) line[name] = *ms;
      }
      report(line);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  report({{"step", "error"}, {"error", "the server was still there after 60 s"}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string url = argv[1];
  if (url.empty() || url.back() != '/') url += '/';
  const bool watch = env("ZT_FAKE_WX_WATCH") == "1";
  std::optional<Clock::time_point> page_asked, post_sent, done_asked;
  const auto finish = [&] {
    if (watch) watch_until_gone(url, page_asked, post_sent, done_asked);
    return 0;
  };
  try {
    platform::HttpRequest get_page;
    get_page.url = url;
    page_asked = Clock::now();
    const Reply page = send(get_page);
    report({{"step", "page"}, {"status", page.status}});
    if (page.status != 200) return 1;
    const std::string skip = env("ZT_FAKE_WX_SKIP");
    if (skip == "post") return finish();

    const std::string state = env("ZT_FAKE_WX_STATE", script_constant(page.body, "EXPECTED_STATE"));
    platform::UrlParts parts;
    platform::parse_url(url, parts);
    const std::string origin = parts.scheme + "://" + parts.host + ":" + std::to_string(parts.port);

    const auto post_code = [&](const std::string& code, const std::string& from) {
      platform::HttpRequest post;
      post.method = "POST";
      post.url = url + "wx-code-callback";
      post.headers = {{"Content-Type", "application/json"}, {"Origin", from}};
      post.body = platform::dump_one_line(Json{{"code", code}, {"state", state}});
      return send(post);
    };
    if (const std::string foreign = env("ZT_FAKE_WX_FOREIGN_ORIGIN"); !foreign.empty()) {
      const Reply refused = post_code("foreign-code", foreign);
      report({{"step", "foreign"}, {"status", refused.status}, {"body", refused.body}});
    }
    post_sent = Clock::now();
    const Reply posted = post_code(env("ZT_FAKE_WX_CODE", "fake-wx-code"), origin);
    report({{"step", "post"}, {"status", posted.status}, {"body", posted.body}});
    if (posted.status < 200 || posted.status > 299 || skip == "done") return finish();

    platform::HttpRequest done;
    done.url = url + "done";
    done_asked = Clock::now();
    const Reply finished = send(done);
    report({{"step", "done"}, {"status", finished.status}, {"location", finished.location}});
    return finish();
  } catch (const std::exception& e) {
    report({{"step", "error"}, {"error", e.what()}});
    return 1;
  }
}

// Plays the user's browser and the maker's bridge page for the QR sign-in tests. Started as
// $BROWSER with the sign-in page's address, it loads the page, reads the state the page expects,
// posts a code to the page's callback from the page's own origin (as the page's script does when
// the bridge page hands it the code), and then loads the done page.
//
// Settings (environment):
//   ZT_FAKE_WX_CODE    the code to post (default "fake-wx-code")
//   ZT_FAKE_WX_STATE   post this state instead of the page's
//   ZT_FAKE_WX_SKIP    "post": only load the page; "done": do not load the done page
//   ZT_FAKE_WX_REPORT  file to which one JSON line per step is appended
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string url = argv[1];
  if (url.empty() || url.back() != '/') url += '/';
  try {
    platform::HttpRequest get_page;
    get_page.url = url;
    const Reply page = send(get_page);
    report({{"step", "page"}, {"status", page.status}});
    if (page.status != 200) return 1;
    const std::string skip = env("ZT_FAKE_WX_SKIP");
    if (skip == "post") return 0;

    const std::string state = env("ZT_FAKE_WX_STATE", script_constant(page.body, "EXPECTED_STATE"));
    platform::UrlParts parts;
    platform::parse_url(url, parts);
    const std::string origin = parts.scheme + "://" + parts.host + ":" + std::to_string(parts.port);

    platform::HttpRequest post;
    post.method = "POST";
    post.url = url + "wx-code-callback";
    post.headers = {{"Content-Type", "application/json"}, {"Origin", origin}};
    post.body = platform::dump_one_line(
        Json{{"code", env("ZT_FAKE_WX_CODE", "fake-wx-code")}, {"state", state}});
    const Reply posted = send(post);
    report({{"step", "post"}, {"status", posted.status}, {"body", posted.body}});
    if (posted.status < 200 || posted.status > 299 || skip == "done") return 0;

    platform::HttpRequest done;
    done.url = url + "done";
    const Reply finished = send(done);
    report({{"step", "done"}, {"status", finished.status}, {"location", finished.location}});
    return 0;
  } catch (const std::exception& e) {
    report({{"step", "error"}, {"error", e.what()}});
    return 1;
  }
}

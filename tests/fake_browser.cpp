// Plays the user's web browser in sign-in tests: started (through BROWSER) with the login page's
// address as its one argument, it fetches the page and follows every redirect, the way a browser
// does once the user has signed in on the page: on to the loopback callback with the code and
// state, and from there to the success page. Exit status 0 when the last page answered 2xx.
//
// Setting (environment): ZT_FAKE_BROWSER_REPORT, a file to which it writes, as JSON, what the
// last page showed: its address, status, Content-Type and body.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"

namespace platform = ztr_vellum::platform;

namespace {

// An absolute address for a Location value (absolute, or a path on the same origin).
std::string resolve(const std::string& base, const std::string& location) {
  if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0) return location;
  platform::UrlParts parts;
  if (!platform::parse_url(base, parts) || location.empty() || location[0] != '/') return "";
  std::string origin = parts.scheme + "://" + parts.host;
  if (parts.port >= 0) origin += ":" + std::to_string(parts.port);
  return origin + location;
}

// The last page, written whole and then renamed, so that a reader never sees half of it.
void report(const std::string& url, const platform::HttpResponse& page) {
  const char* file = std::getenv("ZT_FAKE_BROWSER_REPORT");
  if (file == nullptr || *file == '\0') return;
  const platform::Json seen = {{"url", url},
                               {"status", page.status},
                               {"content_type", page.header("Content-Type")},
                               {"body", page.body}};
  const std::string part = std::string(file) + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << platform::dump_one_line(seen);
  }
  std::rename(part.c_str(), file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_browser URL\n");
    return 2;
  }
  std::string url = argv[1];
  try {
    for (int hop = 0; hop < 10; ++hop) {
      platform::HttpRequest request;
      request.url = url;
      request.headers = {{"Accept", "text/html"}, {"User-Agent", "fake-browser/1"}};
      request.timeout_seconds = 60.0;
      platform::HttpResponse response;
      try {
        response = platform::http_send(request);
      } catch (const platform::HttpStatusError& e) {
        response.status = e.status();
        response.headers = e.headers();
        response.body = e.body();
      }
      if (response.status >= 300 && response.status < 400) {
        url = resolve(url, response.header("Location"));
        if (url.empty()) {
          std::fprintf(stderr, "fake_browser: redirect without a usable Location\n");
          return 1;
        }
        continue;
      }
      report(url, response);
      if (response.status >= 200 && response.status < 300) return 0;
      std::fprintf(stderr, "fake_browser: HTTP %ld\n", response.status);
      return 1;
    }
    std::fprintf(stderr, "fake_browser: too many redirects\n");
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_browser: %s\n", e.what());
    return 1;
  }
}

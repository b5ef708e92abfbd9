// The sign-in page, the done page and the QR-connect address.
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/url.hpp"
#include "ztr_vellum/wx_qr_login.hpp"

namespace ztr_vellum::wx_qr_login {

namespace {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JSON string literal for a script. "<" is written as an escape so that a value holding
// "</script>" cannot end the script early; the literal keeps its value.
std::string script_literal(const std::string& value) {
  const std::string json = platform::dump_one_line(Json(value));
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

void replace_marker(std::string& text, std::string_view marker, const std::string& value) {
  const std::size_t at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), value);
}

constexpr std::string_view kPageTemplate = R"PAGE(<!doctype html>
<html lang="zh-CN">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>@@TITLE@@</title>
  <style>
    html, body { margin: 0; padding: 0; height: 100%; background: #f6f7f9; }
    body { font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", "Microsoft YaHei", sans-serif; }
    .wrap { min-height: 100%; display: flex; align-items: center; justify-content: center; }
    .panel { width: 360px; min-height: 470px; background: #fff; border-radius: 12px; box-shadow: 0 10px 30px rgba(0,0,0,.10); overflow: hidden; }
    .title { padding: 18px 20px 8px; font-size: 18px; font-weight: 600; text-align: center; }
    .hint { padding: 0 20px 12px; color: #666; font-size: 13px; text-align: center; }
    iframe { display: block; margin: 0 auto; border: 0; width: 300px; height: 400px; }
    .status { padding: 8px 20px 18px; color: #666; font-size: 13px; text-align: center; }
    .ok { color: #15803d; }
    .err { color: #b91c1c; }
  </style>
</head>
<body>
  <div class="wrap">
    <div class="panel">
      <div class="title">微信扫码登录</div>
      <div class="hint">请使用微信扫描二维码并确认登录</div>
      <iframe id="wx-login" allowtransparency="true" sandbox="allow-scripts allow-top-navigation allow-same-origin" scrolling="no"></iframe>
      <div id="status" class="status">等待扫码...</div>
    </div>
  </div>
  <script>
  (function () {
    "use strict";
    var EXPECTED_STATE = @@EXPECTED_STATE@@;
    var WX_LOGIN_URL = @@WX_LOGIN_URL@@;
    var EXPECTED_ORIGIN = @@EXPECTED_ORIGIN@@;
    var statusEl = document.getElementById("status");
    var iframe = document.getElementById("wx-login");

    function setStatus(text, cls) {
      statusEl.className = cls ? "status " + cls : "status";
      statusEl.textContent = text;
    }

    async function sendCode(code, state) {
      setStatus("已完成微信登录，正在通知本地程序...", "ok");
      var resp = await fetch("/wx-code-callback", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ code: code, state: state })
      });
      if (resp.status < 200 || resp.status > 299) {
        var text = await resp.text();
        throw new Error(text || ("HTTP " + resp.status));
      }
      setStatus("登录信息已提交，可以关闭此页面。", "ok");
      window.location.replace("/done");
    }

    window.addEventListener("message", function (event) {
      if (!event || event.data === null || event.data === undefined) return;
      if (event.origin !== EXPECTED_ORIGIN) return;
      var data = event.data;
      if (typeof data === "string") {
        try {
          data = JSON.parse(data);
        } catch (e) {
          return;
        }
      }
      if (!data || data.state !== EXPECTED_STATE || !data.code) return;
      sendCode(String(data.code), String(data.state)).catch(function (err) {
        console.error(err);
        setStatus("本地程序接收授权码失败：" + (err && err.message !== undefined ? err.message : String(err)), "err");
      });
    });

    iframe.src = WX_LOGIN_URL;
  })();
  </script>
</body>
</html>
)PAGE";

}  // namespace

std::string WxLocalHttpLogin::_build_wx_login_url() const {
  const WxLoginConfig& cfg = *config_;
  const platform::QueryItems query = {{"appid", cfg.appid},
                                      {"scope", "snsapi_login"},
                                      {"redirect_uri", cfg.redirect_uri},
                                      {"state", cfg.state},
                                      {"login_type", "jssdk"},
                                      {"self_redirect", "true"}};
  return std::string("https://") + WX_OPEN_HOST + "/connect/qrconnect?" +
         platform::encode_query(query);
}

std::string WxLocalHttpLogin::_build_login_page_html() const {
  const WxLoginConfig& cfg = *config_;
  std::string page(kPageTemplate);
  replace_marker(page, "@@TITLE@@", html_escape("微信扫码登录"));
  replace_marker(page, "@@EXPECTED_STATE@@", script_literal(cfg.state));
  replace_marker(page, "@@WX_LOGIN_URL@@", script_literal(_build_wx_login_url()));
  replace_marker(page, "@@EXPECTED_ORIGIN@@", script_literal(detail::origin_of(cfg.redirect_uri)));
  return page;
}

namespace detail {

// As the browser writes the sender's origin of a message, so that the bridge page's own compares
// equal whatever spelling of its host the redirect address uses.
std::string origin_of(const std::string& url) { return platform::web_origin(url); }

const std::string& LoginHTTPRequestHandler::_done_html() {
  static const std::string* page = new std::string(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>登录完成</title></head>"
      "<body style=\"font-family:system-ui,Microsoft YaHei,sans-serif;padding:32px;\">"
      "<h3>已完成微信登录</h3><p>可以关闭此页面，返回应用继续。</p></body></html>");
  return *page;
}

}  // namespace detail

}  // namespace ztr_vellum::wx_qr_login

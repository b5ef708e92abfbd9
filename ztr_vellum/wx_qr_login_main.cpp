// The wx_qr_login program: one QR-code sign-in with settings from the command line; prints the
// outcome as a JSON record and ends with 0 when it succeeded, 1 when not, 2 for a bad command
// line.
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "ztr_vellum/wx_qr_login.hpp"

namespace {

namespace cli = ztr_vellum::platform::cli;
namespace console = ztr_vellum::platform::console;
namespace wx = ztr_vellum::wx_qr_login;

constexpr const char* kProg = "wx_qr_login";

cli::OptionSpec value_option(const char* name, const char* dest, std::optional<std::string> def,
                             const char* help) {
  cli::OptionSpec o;
  o.long_name = name;
  o.dest = dest;
  o.kind = cli::OptionKind::value;
  o.default_value = std::move(def);
  o.help = help;
  return o;
}

cli::OptionSpec flag_option(const char* name, const char* dest, const char* help) {
  cli::OptionSpec o;
  o.long_name = name;
  o.dest = dest;
  o.kind = cli::OptionKind::flag;
  o.help = help;
  return o;
}

cli::ParserSpec parser_spec() {
  cli::ParserSpec table;
  table.prog = kProg;
  table.description = "独立版 Zantaro 微信扫码登录：本地 HTTP 服务 + 默认浏览器";
  cli::OptionSpec mode = value_option("--mode", "mode", "uid", "uid=直接登录 Zantaro；code=只获取微信 code");
  mode.metavar = "{uid,code}";
  table.options = {
      mode,
      value_option("--timeout", "timeout", "180", "等待扫码授权的秒数"),
      value_option("--appid", "appid", wx::DEFAULT_WX_APPID, "微信开放平台 appid"),
      value_option("--redirect-uri", "redirect_uri", wx::DEFAULT_REDIRECT_URI,
                   "微信 OAuth redirect_uri"),
      value_option("--state", "state", wx::DEFAULT_WX_STATE,
                   "微信 OAuth state，需与 bridge 页面回传一致"),
      value_option("--name", "name", wx::DEFAULT_WX_NAME, "提交给 wx_code_login 的 name 参数"),
      value_option("--server-root", "server_root", wx::ZANTARO_SERVER_ROOT,
                   "Zantaro open API 根地址"),
      value_option("--api", "api", wx::DEFAULT_WX_CODE_LOGIN_API, "Zantaro wx_code_login API"),
      value_option("--host", "host", "127.0.0.1", "本地 HTTP 监听地址"),
      value_option("--port", "port", "0", "本地 HTTP 监听端口，0 表示自动"),
      value_option("--appname", "appname", "Zantaro-test", "本地 token 存储目录名"),
      value_option("--token-dir", "token_dir", std::nullopt, "指定 token 存储目录"),
      value_option("--token-file", "token_file", wx::DEFAULT_TOKEN_FILENAME, "token 文件名"),
      value_option("--token-key", "token_key", wx::DEFAULT_TOKEN_KEY, "token JSON key"),
      flag_option("--no-save", "no_save", "登录成功后不保存 token"),
      flag_option("--verify-tls", "verify_tls", "校验 Zantaro HTTPS 证书"),
      flag_option("--no-browser", "no_browser", "不自动打开浏览器，只启动本地服务；一般调试用"),
      flag_option("--show-token", "show_token", "输出完整 token；默认会遮蔽 token"),
  };
  return table;
}

[[noreturn]] void usage_error(const cli::ParserSpec& table, const std::string& message) {
  std::string text = cli::format_usage(table);
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += std::string(kProg) + ": error: " + message + "\n";
  console::write(console::Stream::err, text);
  throw cli::ParserExit(2);
}

// An integer option: blanks around, an optional sign, decimal digits (single underscores between
// them allowed); values beyond 64 bits are held at the nearest bound.
std::int64_t integer_option(const cli::ParserSpec& table, const char* option,
                            const std::string& raw) {
  const std::string text = ztr_vellum::platform::trim(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool ok = i < text.size();
  std::int64_t value = 0;
  bool last_digit = false;
  for (; ok && i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_' && last_digit && i + 1 < text.size()) {
      last_digit = false;
      continue;
    }
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    last_digit = true;
    const int d = c - '0';
    value = value > (std::numeric_limits<std::int64_t>::max() - d) / 10
                ? std::numeric_limits<std::int64_t>::max()
                : value * 10 + d;
  }
  if (!ok) {
    usage_error(table, std::string("argument ") + option + ": invalid int value: '" + raw + "'");
  }
  return negative ? -value : value;
}

// The record as printed. Masked (unless the user asks for every token in full), no token or code
// stands in it in full, save the record's own "code" field: to_dict masks the "token" field;
// here every "token" member of "data" and "raw_response" is masked whole, and the token and code
// wherever else the open API's texts quote them: a value or member name equal to one, and, in a
// longer text, one of 8 characters and more (a shorter one would rewrite ordinary words). The
// program's own failure texts stay as they are.
ztr_vellum::platform::Json printed_record(const wx::WxLoginResult& result, bool show_token) {
  if (show_token) return result.to_dict(false);
  ztr_vellum::platform::Json record = result.to_dict(true);
  const std::vector<std::string> secrets = wx::detail::record_secrets(result);
  record["error"] = wx::detail::mask_error_text(result.error, secrets);
  record["data"] = wx::detail::mask_nested_tokens(result.data, secrets);
  record["raw_response"] = wx::detail::mask_nested_tokens(result.raw_response, secrets);
  return record;
}

int run(const std::vector<std::string>& args) {
  const cli::ParserSpec table = parser_spec();
  const cli::ParsedArgs parsed = cli::parse_or_exit(table, args);

  const std::string mode = parsed.text("mode");
  if (mode != "uid" && mode != "code") {
    usage_error(table, "argument --mode: invalid choice: '" + mode + "' (choose from 'uid', 'code')");
  }
  const std::int64_t timeout = integer_option(table, "--timeout", parsed.text("timeout"));
  const std::int64_t port = integer_option(table, "--port", parsed.text("port"));

  auto config = std::make_shared<wx::WxLoginConfig>();
  config->appid = parsed.text("appid");
  config->redirect_uri = parsed.text("redirect_uri");
  config->state = parsed.text("state");
  config->wx_name = parsed.text("name");
  config->server_root = parsed.text("server_root");
  config->wx_code_login_api = parsed.text("api");
  config->host = parsed.text("host");
  config->port = port;
  config->open_browser = !parsed.flag("no_browser");
  if (parsed.flag("verify_tls")) config->verify_tls = true;
  config->appname = parsed.text("appname");
  config->token_dir = parsed.value("token_dir");
  config->token_filename = parsed.text("token_file");
  config->token_key = parsed.text("token_key");
  config->save_token = !parsed.flag("no_save");

  wx::WxLocalHttpLogin session(config);
  const wx::WxLoginResult result = session.login(mode, timeout);

  const std::string text =
      ztr_vellum::platform::dump_indented(printed_record(result, parsed.flag("show_token"))) + "\n";
  console::write(console::Stream::out, text);
  return result.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const cli::Utf8Console utf8_console;
  const console::ProgramStreams streams;
  // The sign-in saves the shared token file in place.
  ztr_vellum::platform::let_file_size_limits_fail_writes();
  try {
    return run(cli::process_arguments(argc, argv));
  } catch (const cli::ParserExit& e) {
    return e.status();
  } catch (const std::exception& e) {
    console::write(console::Stream::err, std::string("[ERROR] ") + e.what() + "\n");
    return 1;
  } catch (...) {
    console::write(console::Stream::err, "[ERROR] unknown error\n");
    return 1;
  }
}

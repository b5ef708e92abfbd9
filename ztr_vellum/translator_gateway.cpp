#include "ztr_vellum/translator_gateway.hpp"


#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <algorithm>

#include "host/env_settings.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"
#include "ztr_vellum/account_api.hpp"
#include "ztr_vellum/service_config.hpp"

namespace ztr_vellum::translator_gateway {

namespace {

using host::layout::Paragraph;
using host::layout::TextGroup;

constexpr long long kTokenErrcode = 200101;

// Member `key` of an object, or nullptr when the value is no object or lacks the member.
const Json* member(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The text rule of a member; an absent member is empty.
std::string member_text(const Json& obj, const std::string& key) {
  const Json* v = member(obj, key);
  return v ? platform::text_rule(*v) : std::string();
}

// Truth of a member, with the given result when it is absent.
bool member_truth(const Json& obj, const std::string& key, bool absent) {
  const Json* v = member(obj, key);
  return v ? !platform::is_empty(*v) : absent;
}

Json string_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// Texts of the service's answers: the service issued the token it is signed with and may quote
// it, and the driver shows and stores every message.
using account_api::mask_signing_token;
using account_api::masked_text_form;

// Removes ASCII colons and blanks at both ends.
std::string strip_colons_and_blanks(const std::string& text) {
  const auto first = text.find_first_not_of(": ");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(": ");
  return text.substr(first, last - first + 1);
}

long long saturate(double value) {
  constexpr double kMax = 9223372036854775808.0;  // 2^63
  if (value >= kMax) return std::numeric_limits<long long>::max();
  if (value <= -kMax) return std::numeric_limits<long long>::min();
  return static_cast<long long>(value);  // truncates toward zero
}

// A decimal integer text: white space around it, a sign, decimal digits of any script with
// single underscores between digits. Magnitudes beyond 64 bits saturate.
std::optional<long long> parse_int_text(const std::string& raw) {
  const std::u32string text = platform::utf8_to_u32(platform::trim(raw));
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == U'+' || text[i] == U'-')) {
    negative = text[i] == U'-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  bool after_digit = false;
  for (; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == U'_') {
      if (!after_digit || i + 1 == text.size()) return std::nullopt;
      after_digit = false;
      continue;
    }
    const int digit = platform::unicode::decimal_digit_value(c);
    if (digit < 0) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(digit);
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + d;
    }
    after_digit = true;
  }
  if (!after_digit) return std::nullopt;
  constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
  if (negative) {
    if (overflow || magnitude > kMaxPositive) return std::numeric_limits<long long>::min();
    return -static_cast<long long>(magnitude);
  }
  if (overflow || magnitude > kMaxPositive) return std::numeric_limits<long long>::max();
  return static_cast<long long>(magnitude);
}

[[noreturn]] void raise_http_status(long long status, const std::string& body,
                                    std::exception_ptr cause) {
  const std::string message = detail::_format_http_error(status, platform::utf8_replacing_invalid(body));
  if (status == 401 || status == 403) {
    throw TranslatorApiAuthError(message, status, std::nullopt, cause);
  }
  if (status >= 400 && status <= 499) throw TranslatorApiError(message, status, std::nullopt, cause);
  throw TranslatorApiServerError(message, status, std::nullopt, cause);
}

// Sends one request and returns the root object of its answer. The request's body goes once it
// is sent: a request of every note of a drawing need not wait beside the answer.
Json exchange(platform::HttpRequest&& request) {
  platform::HttpResponse response;
  try {
    response = platform::http_send(request);
    std::string().swap(request.body);
  } catch (const platform::HttpStatusError& e) {
    raise_http_status(e.status(), e.body(), std::current_exception());
  } catch (const platform::HttpTimeoutError&) {
    throw TranslatorApiServerError("翻译服务器请求超时。", std::nullopt, std::nullopt,
                                   std::current_exception());
  } catch (const platform::HttpConnectError& e) {
    throw TranslatorApiServerError(std::string("翻译服务器连接失败: ") + e.what(), std::nullopt,
                                   std::nullopt, std::current_exception());
  }
  // Any other transfer failure (reset while reading, oversized answer, ...) passes through.

  if (response.status < 200 || response.status > 299) {
    // A status below 400 that was not followed (redirects are never followed).
    auto cause = std::make_exception_ptr(platform::HttpStatusError(
        response.status, "", response.body, response.headers));
    raise_http_status(response.status, response.body, cause);
  }

  platform::require_utf8(response.body);  // DecodeError passes through, outside the family

  Json root;
  try {
    root = platform::parse_json(response.body);
  } catch (const platform::InvalidValueError&) {
    throw TranslatorApiServerError("翻译服务器返回的 JSON 格式无效。", std::nullopt, std::nullopt,
                                   std::current_exception());
  }
  if (!root.is_object()) throw TranslatorApiServerError("翻译服务器返回根节点不是对象。");
  return root;
}

std::string translator_url(const std::string& path) {
  return service_config::translator_base_url() + path;
}

// Paragraph entries {"para_id": text, "translated_text": text} of an answer, trimmed; a later
// entry for an id replaces the earlier text in place.
ParagraphTranslations collect_translations(const Json& entries) {
  ParagraphTranslations out;
  for (const auto& entry : entries) {
    const Json* id = member(entry, "para_id");
    const Json* text = member(entry, "translated_text");
    if (!id || !text || !id->is_string() || !text->is_string()) continue;
    out[id->get<std::string>()] = platform::trim(text->get_ref<const std::string&>());
  }
  return out;
}

Json paragraph_entries(const std::vector<Paragraph>& paragraphs) {
  Json list = Json::array();
  for (const auto& p : paragraphs) {
    if (platform::is_blank(p.source_text)) continue;
    Json entry = Json::object();
    entry["para_id"] = p.para_id;
    entry["source_text"] = p.source_text;
    list.push_back(std::move(entry));
  }
  return list;
}

std::vector<std::string> non_blank_ids(const std::vector<Paragraph>& paragraphs) {
  std::vector<std::string> ids;
  for (const auto& p : paragraphs) {
    if (!platform::is_blank(p.source_text)) ids.push_back(p.para_id);
  }
  return ids;
}

Json body_head(const std::string& task_id, const TranslateOptions& options) {
  Json body = Json::object();
  // Room for every member the body will have, the signing fields included: a member list that
  // grows copies the members it holds (the keys are constant), and one of them is the whole list
  // of groups.
  body.get_ref<Json::object_t&>().reserve(10);
  body["task_id"] = task_id;
  body["source_lang"] = options.source_lang;
  body["target_lang"] = options.target_lang;
  body["client_app"] = std::string(service_config::DEFAULT_CLIENT_APP);
  body["client_version"] = detail::_client_version();
  return body;
}

void add_model(Json& body, const TranslateOptions& options) {
  const std::string model = platform::trim(options.model);
  if (!model.empty()) body["model"] = model;
}

Json _build_payload(const std::vector<Paragraph>& paragraphs, const std::string& task_id,
                    const TranslateOptions& options) {
  Json body = body_head(task_id, options);
  body["paragraphs"] = paragraph_entries(paragraphs);
  add_model(body, options);
  return body;
}

bool has_text(const TextGroup& group) {
  return std::any_of(group.paragraphs.begin(), group.paragraphs.end(),
                     [](const Paragraph& p) { return !platform::is_blank(p.source_text); });
}

// The members of a groups request without the groups themselves, which have their place (an
// empty list) where the body's text will hold them.
Json groups_body_head(const std::string& task_id, const TranslateOptions& options) {
  Json body = body_head(task_id, options);
  body["groups"] = Json::array();
  add_model(body, options);
  return body;
}

// The text of a groups request as dump_one_line writes the whole body, its "groups" written
// from the groups themselves: every group with text, each with its paragraphs that are not
// blank. A request carries every note of a drawing, and a tree of them beside its text would
// double what the request holds.
std::string groups_body_text(const Json& head, const std::vector<TextGroup>& groups) {
  std::size_t size = 256;
  for (const auto& group : groups) {
    size += group.group_id.size() + 40;
    for (const auto& p : group.paragraphs) size += p.para_id.size() + p.source_text.size() + 40;
  }
  std::string out;
  out.reserve(size);
  out += '{';
  bool first_member = true;
  for (const auto& [key, value] : head.get_ref<const Json::object_t&>()) {
    if (!first_member) out += ", ";
    first_member = false;
    platform::append_json_string(out, key, false);
    out += ": ";
    if (key != "groups") {
      out += platform::dump_one_line(value);
      continue;
    }
    out += '[';
    bool first_group = true;
    for (const auto& group : groups) {
      if (!has_text(group)) continue;
      if (!first_group) out += ", ";
      first_group = false;
      out += "{\"group_id\": ";
      platform::append_json_string(out, group.group_id, false);
      out += ", \"paragraphs\": [";
      bool first_paragraph = true;
      for (const auto& p : group.paragraphs) {
        if (platform::is_blank(p.source_text)) continue;
        if (!first_paragraph) out += ", ";
        first_paragraph = false;
        out += "{\"para_id\": ";
        platform::append_json_string(out, p.para_id, false);
        out += ", \"source_text\": ";
        platform::append_json_string(out, p.source_text, false);
        out += '}';
      }
      out += "]}";
    }
    out += ']';
  }
  out += '}';
  return out;
}

void fill_answer_values(TranslatorApiResult& result, const Json& data) {
  auto integer = [&data](const std::string& key) -> std::optional<long long> {
    const Json* v = member(data, key);
    return v ? detail::_optional_int(*v) : std::nullopt;
  };
  result.task_id = member_text(data, "task_id");
  result.source_char_count = integer("source_char_count").value_or(0);
  result.model = member_text(data, "model");
  result.quota_multiplier = member_text(data, "quota_multiplier");
  result.billable_char_count = integer("billable_char_count").value_or(0);
  result.available_chars = integer("available_chars");
}

TranslatorApiResult _parse_result(const Json& data, const std::vector<Paragraph>& paragraphs) {
  const Json* entries = member(data, "paragraphs");
  if (!entries || !entries->is_array()) {
    throw TranslatorApiServerError("翻译服务器返回结果缺少 paragraphs 数组。");
  }
  TranslatorApiResult result;
  result.translations = collect_translations(*entries);
  std::vector<std::string> missing;
  for (const auto& id : non_blank_ids(paragraphs)) {
    if (!result.translations.contains(id)) missing.push_back(id);
  }
  if (!missing.empty()) {
    throw TranslatorApiServerError("翻译服务器结果缺少段落翻译: " +
                                   platform::display_form(string_list(missing)));
  }
  fill_answer_values(result, data);
  return result;
}

// Each group entry of the answer goes once its translations are collected: the answer and the
// translations of a large drawing are never held whole side by side.
TranslatorApiResult _parse_groups_result(Json& data, const std::vector<TextGroup>& groups) {
  const auto found = data.find("groups");
  Json* entries = found != data.end() ? &*found : nullptr;
  if (!entries || !entries->is_array()) {
    throw TranslatorApiServerError("翻译服务端返回结果缺少 groups 数组。");
  }

  OrderedMap<std::vector<std::string>> expected;
  for (const auto& group : groups) {
    auto ids = non_blank_ids(group.paragraphs);
    if (!ids.empty()) expected[group.group_id] = std::move(ids);
  }

  GroupTranslations answered;
  for (Json& entry : *entries) {
    const Json* id = member(entry, "group_id");
    const Json* paragraphs = member(entry, "paragraphs");
    if (!id || !paragraphs || !id->is_string() || !paragraphs->is_array()) continue;
    const std::string gid = id->get<std::string>();
    if (answered.contains(gid)) throw TranslatorApiServerError("翻译服务端结果包含重复分组: " + mask_signing_token(gid));
    answered[gid] = collect_translations(*paragraphs);
    entry = Json();
  }

  std::vector<std::string> missing_groups;
  for (const auto& [gid, ids] : expected) {
    if (!answered.contains(gid)) missing_groups.push_back(gid);
  }
  if (!missing_groups.empty()) {
    throw TranslatorApiServerError("翻译服务端结果缺少分组翻译: " +
                                   platform::display_form(string_list(missing_groups)));
  }

  std::vector<std::string> unknown_groups;
  for (const auto& [gid, translations] : answered) {
    if (!expected.contains(gid)) unknown_groups.push_back(gid);
  }
  if (!unknown_groups.empty()) {
    throw TranslatorApiServerError("翻译服务端结果包含未知分组: " +
                                   platform::display_form(account_api::mask_signing_token_in(string_list(unknown_groups))));
  }

  for (const auto& [gid, ids] : expected) {
    const ParagraphTranslations& got = answered.at(gid);
    std::vector<std::string> missing;
    for (const auto& id : ids) {
      if (!got.contains(id)) missing.push_back(id);
    }
    if (!missing.empty()) {
      throw TranslatorApiServerError("翻译服务端结果缺少段落翻译: " + gid + ": " +
                                     platform::display_form(string_list(missing)));
    }
  }

  TranslatorApiResult result;
  result.group_translations = std::move(answered);
  fill_answer_values(result, data);
  return result;
}

}  // namespace

TranslatorApiError::TranslatorApiError(const std::string& message,
                                       std::optional<long long> errcode, std::optional<Json> data,
                                       std::exception_ptr cause)
    : platform::RuntimeError(message, std::move(cause)), errcode_(errcode) {
  if (data && data->is_object() && !data->empty()) {
    data_ = std::move(*data);
  } else {
    data_ = Json::object();
  }
}

namespace detail {

double _timeout_seconds() {
  const std::string text = host::env_settings::get_env(
      "ZT_TRANSLATOR_API_TIMEOUT", platform::float_text(DEFAULT_TIMEOUT_SECONDS));
  const std::optional<double> value = platform::parse_number(text);
  if (!value) return DEFAULT_TIMEOUT_SECONDS;
  return *value > 1.0 ? *value : 1.0;  // NaN compares false and gives 1.0
}

std::string _client_version() { return service_config::client_version(); }

Json _auth_payload(const Json& data) { return _auth_payload(Json(data)); }

Json _auth_payload(Json&& data) {
  const std::string appname = host::env_settings::get_app_name();
  Json token_info;
  try {
    token_info = account_api::get_zantaro_token(appname);
  } catch (const account_api::ZantaroTokenError& e) {
    throw TranslatorApiAuthError(e.what(), kTokenErrcode, std::nullopt, std::current_exception());
  }
  return account_api::sign_data(std::move(data), token_info);
}

Json _get_json(const std::string& path) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = translator_url(path);
  request.timeout_seconds = _timeout_seconds();
  return exchange(std::move(request));
}

}  // namespace detail

namespace {

platform::HttpRequest json_post(const std::string& path, std::string body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = translator_url(path);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.timeout_seconds = detail::_timeout_seconds();
  return request;
}

}  // namespace

namespace detail {

Json _post_json(const std::string& path, const Json& payload) {
  return exchange(json_post(path, platform::dump_one_line(payload)));
}

Json _post_json(const std::string& path, Json&& payload) {
  platform::HttpRequest request = json_post(path, platform::dump_one_line(payload));
  payload = Json();  // its text is all that is sent; the tree need not wait for the answer
  return exchange(std::move(request));
}

std::string _format_http_error(long long status_code, const std::string& raw) {
  const std::string plain =
      "翻译服务器 HTTP 错误: " + std::to_string(status_code) + "; " +
      std::string(platform::utf8_prefix(mask_signing_token(raw), 300));
  Json root;
  try {
    root = platform::parse_json(raw);
  } catch (const platform::RuntimeError&) {
    return plain;
  }
  const Json* detail = member(root, "detail");
  if (!detail) return plain;

  if (detail->is_array()) {
    std::vector<std::string> parts;
    const std::size_t looked_at = std::min<std::size_t>(detail->size(), 5);
    for (std::size_t i = 0; i < looked_at; ++i) {
      const Json& entry = (*detail)[i];
      if (!entry.is_object()) continue;
      std::string loc;
      if (const Json* l = member(entry, "loc")) {
        if (l->is_array()) {
          for (std::size_t k = 0; k < l->size(); ++k) {
            if (k) loc += ".";
            loc += mask_signing_token(platform::text_form((*l)[k]));
          }
        } else {
          loc = mask_signing_token(platform::text_rule(*l));
        }
      }
      const std::string msg = mask_signing_token(member_text(entry, "msg"));
      if (loc.empty() && msg.empty()) continue;
      parts.push_back(strip_colons_and_blanks(loc + ": " + msg));
    }
    if (!parts.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += "; ";
        joined += parts[i];
      }
      return "翻译 API 请求校验失败: " + joined;
    }
    return plain;
  }
  if (detail->is_string() && !detail->get<std::string>().empty()) {
    return "翻译 API 请求失败: " + mask_signing_token(detail->get<std::string>());
  }
  return plain;
}

Json _handle_response(const Json& obj) { return _handle_response(Json(obj)); }

Json _handle_response(Json&& obj) {
  const Json* errcode = member(obj, "errcode");

  std::string message = "翻译 API 返回未知错误";
  for (const char* key : {"errmsg", "message"}) {
    const Json* v = member(obj, key);
    if (v && !platform::is_empty(*v)) {
      message = masked_text_form(*v);
      break;
    }
  }

  Json data = Json::object();
  if (auto found = obj.find("data"); found != obj.end() && found->is_object()) data = std::move(*found);

  if (errcode && platform::equals_zero(*errcode)) return data;

  const std::optional<long long> code = errcode ? _optional_int(*errcode) : std::nullopt;
  if (!code) throw TranslatorApiError(message, std::nullopt, data);
  const long long c = *code;
  if (c == 200201) throw TranslatorApiNotEnoughError(message, c, data);
  if (c == 201401) throw TranslatorApiModelError(message, c, data);
  if (c >= 200101 && c <= 200106) throw TranslatorApiAuthError(message, c, data);
  if (c == 201501) throw TranslatorApiLLMError(message, c, data);
  if (c >= 200500) throw TranslatorApiServerError(message, c, data);
  throw TranslatorApiError(message, c, data);
}

std::optional<long long> _optional_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Integers of any size saturate: every code of the envelope lies well inside 64 bits, so the
  // class chosen from the saturated value is the one of the exact value.
  if (platform::is_integer(value)) return platform::saturated_integer(value);
  if (platform::is_float(value)) {
    const double d = platform::number_as_double(value);
    if (std::isnan(d)) return std::nullopt;
    if (std::isinf(d)) throw std::overflow_error("cannot convert float infinity to integer");
    return saturate(d);
  }
  if (value.is_string()) return parse_int_text(value.get<std::string>());
  return std::nullopt;
}


}  // namespace detail

TranslatorApiResult translate_groups_via_api(const std::vector<TextGroup>& groups,
                                             const std::string& task_id,
                                             const TranslateOptions& options) {
  TranslatorApiResult empty;
  empty.group_translations = GroupTranslations{};
  if (groups.empty()) return empty;
  if (task_id.empty()) throw TranslatorApiError("task_id 不能为空。");
  if (std::none_of(groups.begin(), groups.end(), has_text)) return empty;
  // The body's few members are signed, its text is written from the groups, and the answer's
  // data is taken out of it, its groups going as their translations are collected: a request
  // carries every note of a drawing.
  std::string text =
      groups_body_text(detail::_auth_payload(groups_body_head(task_id, options)), groups);
  Json data = detail::_handle_response(exchange(json_post("/translate_groups", std::move(text))));
  return _parse_groups_result(data, groups);
}

TranslatorApiResult translate_paragraphs_via_api(const std::vector<Paragraph>& paragraphs,
                                                 const std::string& task_id,
                                                 const TranslateOptions& options) {
  if (paragraphs.empty()) return TranslatorApiResult{};
  if (task_id.empty()) throw TranslatorApiError("task_id 不能为空。");
  Json body = _build_payload(paragraphs, task_id, options);
  if (body.at("paragraphs").empty()) return TranslatorApiResult{};
  const Json data = detail::_handle_response(
      detail::_post_json("/translate_paragraphs", detail::_auth_payload(std::move(body))));
  return _parse_result(data, paragraphs);
}

TranslatorModelsResult get_translator_models() {
  const Json data = detail::_handle_response(detail::_get_json("/models"));
  const Json* entries = member(data, "models");
  if (!entries || !entries->is_array()) {
    throw TranslatorApiServerError("翻译服务器返回结果缺少 models 数组。");
  }
  TranslatorModelsResult result;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    TranslatorModelInfo info;
    info.model = member_text(entry, "model");
    if (info.model.empty()) continue;
    info.display_name = member_text(entry, "display_name");
    info.description = member_text(entry, "description");
    info.quota_multiplier = member_text(entry, "quota_multiplier");
    info.is_default = member_truth(entry, "is_default", false);
    result.models.push_back(std::move(info));
  }
  result.default_model = member_text(data, "default_model");
  return result;
}

TranslatorLanguagesResult get_translator_languages() {
  const Json data = detail::_handle_response(detail::_get_json("/languages"));
  const Json* entries = member(data, "languages");
  if (!entries || !entries->is_array()) {
    throw TranslatorApiServerError("翻译服务器返回结果缺少 languages 数组。");
  }
  TranslatorLanguagesResult result;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    TranslatorLanguageInfo info;
    info.code = platform::trim(member_text(entry, "code"));
    if (info.code.empty()) continue;
    info.display_name = member_text(entry, "display_name");
    const std::string direction = member_text(entry, "direction");
    if (!direction.empty()) info.direction = direction;
    info.supports_source = member_truth(entry, "supports_source", true);
    info.supports_target = member_truth(entry, "supports_target", true);
    result.languages.push_back(std::move(info));
  }
  if (result.languages.empty()) throw TranslatorApiServerError("翻译服务器返回的语言列表为空。");
  return result;
}

}  // namespace ztr_vellum::translator_gateway

#pragma once
// Client of the translator service: one error family for every failure of the service and of
// the transport, the signed translation calls (groups, paragraphs) with the validation of their
// answers, and the unsigned model and language catalogue calls. Every call sends exactly one
// request and reads its settings anew; nothing is cached or retried.
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/layout.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"

namespace ztr_vellum::translator_gateway {

using platform::Json;

inline constexpr double DEFAULT_TIMEOUT_SECONDS = 30.0;

// ---------------------------------------------------------------------------------------------
// Error family. message() is what() (the only text of the error); errcode() is the service's
// code, the HTTP status, 200101 for a token failure, or none; data() is always an object (the
// envelope's "data" for envelope errors, else {}). A replaced failure is kept as cause().

class TranslatorApiError : public platform::RuntimeError {
 public:
  explicit TranslatorApiError(const std::string& message,
                              std::optional<long long> errcode = std::nullopt,
                              std::optional<Json> data = std::nullopt,
                              std::exception_ptr cause = nullptr);

  std::string message() const { return what(); }
  const std::optional<long long>& errcode() const noexcept { return errcode_; }
  const Json& data() const noexcept { return data_; }

  static std::string_view doc() { return "服务端翻译 API 返回的业务错误。"; }

 private:
  std::optional<long long> errcode_;
  Json data_;
};

class TranslatorApiAuthError : public TranslatorApiError {
 public:
  using TranslatorApiError::TranslatorApiError;
  static std::string_view doc() { return "Zantaro 登录信息缺失、过期或签名无效。"; }
};

class TranslatorApiNotEnoughError : public TranslatorApiError {
 public:
  using TranslatorApiError::TranslatorApiError;
  static std::string_view doc() { return "用户翻译额度不足。"; }
};

class TranslatorApiModelError : public TranslatorApiError {
 public:
  using TranslatorApiError::TranslatorApiError;
  static std::string_view doc() { return "翻译模型不存在、不可用或参数无效。"; }
};

class TranslatorApiServerError : public TranslatorApiError {
 public:
  using TranslatorApiError::TranslatorApiError;
  static std::string_view doc() { return "翻译 API 服务不可用或返回格式异常。"; }
};

class TranslatorApiLLMError : public TranslatorApiError {
 public:
  using TranslatorApiError::TranslatorApiError;
  static std::string_view doc() { return "服务端 LLM 调用失败或返回格式异常。"; }
};

// ---------------------------------------------------------------------------------------------
// Records

// Map from text keys in order of first insertion; assigning to an existing key replaces its value
// in place. Lookups are hashed once a map holds more than a few entries, so answers with
// thousands of groups stay cheap; the few paragraphs of a group are searched in order, where an
// index would take more room than they do.
template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  V& operator[](const std::string& key) {
    if (const std::size_t at = position(key); at != npos) return entries_[at].second;
    entries_.emplace_back(key, V{});
    if (!index_.empty()) {
      index_.emplace(key, entries_.size() - 1);
    } else if (entries_.size() > kSearchedInOrder) {
      index_.reserve(entries_.size());
      for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    }
    return entries_.back().second;
  }
  void insert_or_assign(const std::string& key, V value) { (*this)[key] = std::move(value); }
  const V* find(const std::string& key) const {
    const std::size_t at = position(key);
    return at == npos ? nullptr : &entries_[at].second;
  }
  bool contains(const std::string& key) const { return position(key) != npos; }
  const V& at(const std::string& key) const {
    if (const V* v = find(key)) return *v;
    throw std::out_of_range("OrderedMap::at: no such key");
  }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  static constexpr std::size_t kSearchedInOrder = 8;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::size_t position(const std::string& key) const {
    if (!index_.empty()) {
      auto it = index_.find(key);
      return it == index_.end() ? npos : it->second;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return i;
    }
    return npos;
  }

  std::vector<value_type> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // empty while the map is small
};

// Paragraph id -> translated text.
using ParagraphTranslations = OrderedMap<std::string>;
// Group id -> (paragraph id -> translated text).
using GroupTranslations = OrderedMap<ParagraphTranslations>;

// The result of one translate call. Group mode: `translations` empty and `group_translations`
// set; paragraph mode: `translations` set and `group_translations` none.
struct TranslatorApiResult {
  ParagraphTranslations translations;
  std::optional<GroupTranslations> group_translations;
  std::string task_id;  // the answer's own task id
  long long source_char_count = 0;
  std::string model;
  std::string quota_multiplier;  // held as text ("10", "1.5")
  long long billable_char_count = 0;
  std::optional<long long> available_chars;
};

struct TranslatorModelInfo {
  std::string model;
  std::string display_name;
  std::string description;
  std::string quota_multiplier;
  bool is_default = false;
};

struct TranslatorModelsResult {
  std::string default_model;
  std::vector<TranslatorModelInfo> models;
};

struct TranslatorLanguageInfo {
  std::string code;
  std::string display_name;
  std::string direction = "ltr";
  bool supports_source = true;
  bool supports_target = true;
};

struct TranslatorLanguagesResult {
  std::vector<TranslatorLanguageInfo> languages;
};

// Language and model options of a translate call.
struct TranslateOptions {
  std::string source_lang = "zh";
  std::string target_lang = "en";
  std::string model;
};

// ---------------------------------------------------------------------------------------------
// Calls

// POST "/translate_groups" with every group that has a non-blank paragraph. An empty list (or one
// whose paragraphs are all blank) gives the empty result without reading a token or sending
// anything; an empty task id (for a non-empty list) is a TranslatorApiError.
TranslatorApiResult translate_groups_via_api(const std::vector<host::layout::TextGroup>& groups,
                                             const std::string& task_id,
                                             const TranslateOptions& options = {});

// POST "/translate_paragraphs", the same over a flat list of paragraphs.
TranslatorApiResult translate_paragraphs_via_api(
    const std::vector<host::layout::Paragraph>& paragraphs, const std::string& task_id,
    const TranslateOptions& options = {});

// GET "/models" (unsigned). An empty list is a valid catalogue.
TranslatorModelsResult get_translator_models();

// GET "/languages" (unsigned). Never returns an empty list.
TranslatorLanguagesResult get_translator_languages();

// ---------------------------------------------------------------------------------------------
// Transport steps, shared by the calls above and open to tests.
namespace detail {

// "ZT_TRANSLATOR_API_TIMEOUT" as seconds, at least 1.0 (NaN too; +inf stays); not a number: 30.0.
double _timeout_seconds();

// The client version setting, read anew on every call.
std::string _client_version();

// A copy of `data` with "tokenid", "timestamp" and "sign" appended. A missing token becomes a
// TranslatorApiAuthError with errcode 200101.
Json _auth_payload(const Json& data);
// The same, signing `data` itself instead of a copy.
Json _auth_payload(Json&& data);

// Unsigned GET / JSON POST under the translator base URL; the root object of the answer.
Json _get_json(const std::string& path);
Json _post_json(const std::string& path, const Json& payload);
// The same, letting the payload's tree go as soon as its text is made.
Json _post_json(const std::string& path, Json&& payload);

// Message of an HTTP error answer from its status and decoded body.
std::string _format_http_error(long long status_code, const std::string& raw);

// The envelope's "data" object on success; otherwise throws the member of the family that the
// errcode selects.
Json _handle_response(const Json& obj);
// The same, taking the "data" object out of the envelope instead of copying it.
Json _handle_response(Json&& obj);

// Integer rule of answer values: int, bool, float truncated toward zero (NaN: none; +-inf throws
// std::overflow_error), decimal text (any Unicode decimal digit, single underscores, sign,
// white space around); anything else none. Values beyond 64 bits saturate.
std::optional<long long> _optional_int(const Json& value);

}  // namespace detail

}  // namespace ztr_vellum::translator_gateway

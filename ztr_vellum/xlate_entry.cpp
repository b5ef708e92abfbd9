#include "ztr_vellum/xlate_entry.hpp"

#include <mutex>


namespace ztr_vellum::xlate_entry {

namespace {

// The last result. The driver makes one call per process from one thread; the lock only keeps
// a reader on another thread from seeing a half-written value.
std::mutex g_last_mutex;
std::optional<TranslatorApiResult> g_last_api_result;

void store_last(TranslatorApiResult result) {
  std::lock_guard<std::mutex> lock(g_last_mutex);
  g_last_api_result = std::move(result);
}

}  // namespace

namespace detail {

std::string _make_fallback_task_id() { return task_naming::make_local_task_id(); }

}  // namespace detail

GroupTranslations translate_groups(const std::vector<host::layout::TextGroup>& groups,
                                   const std::string& task_id, const TranslateOptions& options) {
  if (groups.empty()) {
    TranslatorApiResult empty;
    empty.group_translations = GroupTranslations{};
    store_last(std::move(empty));
    return {};
  }
  const std::string id = task_id.empty() ? detail::_make_fallback_task_id() : task_id;
  TranslatorApiResult result = translator_gateway::translate_groups_via_api(groups, id, options);
  GroupTranslations translations;
  if (result.group_translations && !result.group_translations->empty()) {
    translations = *result.group_translations;
  }
  store_last(std::move(result));
  return translations;
}

ParagraphTranslations translate_paragraphs(const std::vector<host::layout::Paragraph>& paragraphs,
                                           const std::string& task_id,
                                           const TranslateOptions& options) {
  if (paragraphs.empty()) {
    store_last(TranslatorApiResult{});
    return {};
  }
  const std::string id = task_id.empty() ? detail::_make_fallback_task_id() : task_id;
  TranslatorApiResult result =
      translator_gateway::translate_paragraphs_via_api(paragraphs, id, options);
  ParagraphTranslations translations = result.translations;
  store_last(std::move(result));
  return translations;
}

std::optional<TranslatorApiResult> get_last_api_result() {
  std::lock_guard<std::mutex> lock(g_last_mutex);
  return g_last_api_result;
}

}  // namespace ztr_vellum::xlate_entry

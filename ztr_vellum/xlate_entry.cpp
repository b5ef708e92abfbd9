#include "ztr_vellum/xlate_entry.hpp"

#include <utility>

namespace ztr_vellum::xlate_entry {

namespace {

// The last result. Module state of the driver's one thread: the driver makes one translate call
// per process and reads the slot right after it.
std::optional<TranslatorApiResult> g_last_api_result;

const TranslatorApiResult& store_last(TranslatorApiResult result) {
  g_last_api_result = std::move(result);
  return *g_last_api_result;
}

}  // namespace

namespace detail {

std::string _make_fallback_task_id() { return task_naming::make_local_task_id(); }

}  // namespace detail

const GroupTranslations& translate_groups(const std::vector<host::layout::TextGroup>& groups,
                                          const std::string& task_id,
                                          const TranslateOptions& options) {
  static const GroupTranslations kNone;
  if (groups.empty()) {
    TranslatorApiResult empty;
    empty.group_translations = GroupTranslations{};
    return *store_last(std::move(empty)).group_translations;
  }
  const std::string id = task_id.empty() ? detail::_make_fallback_task_id() : task_id;
  const TranslatorApiResult& stored =
      store_last(translator_gateway::translate_groups_via_api(groups, id, options));
  return stored.group_translations ? *stored.group_translations : kNone;
}

const ParagraphTranslations& translate_paragraphs(
    const std::vector<host::layout::Paragraph>& paragraphs, const std::string& task_id,
    const TranslateOptions& options) {
  if (paragraphs.empty()) return store_last(TranslatorApiResult{}).translations;
  const std::string id = task_id.empty() ? detail::_make_fallback_task_id() : task_id;
  return store_last(translator_gateway::translate_paragraphs_via_api(paragraphs, id, options))
      .translations;
}

const std::optional<TranslatorApiResult>& get_last_api_result() { return g_last_api_result; }

}  // namespace ztr_vellum::xlate_entry

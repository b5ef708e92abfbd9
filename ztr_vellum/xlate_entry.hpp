#pragma once
// The translation entry of a run: hands all text groups to the translator client in one call
// and keeps the whole result of the last successful call, from which the driver takes the
// service's counts.
#include <optional>
#include <string>
#include <vector>

#include "host/layout.hpp"
#include "platform/json.hpp"
#include "ztr_vellum/task_naming.hpp"
#include "ztr_vellum/translator_gateway.hpp"

namespace ztr_vellum::xlate_entry {

using platform::Json;
using translator_gateway::GroupTranslations;
using translator_gateway::ParagraphTranslations;
using translator_gateway::TranslateOptions;
using translator_gateway::TranslatorApiResult;

// The translations are kept once, in the last-result slot: the translate calls return them
// from there, and get_last_api_result returns the slot itself. What they return stays valid
// until the next translate call of the process replaces the slot (the driver makes one).

// Translates all groups in one request. An empty task id gets a new local id (an id of blanks
// is passed on as it is). An empty list sends nothing and records an empty result. Returns the
// group translations ({} when the result has none). Failures pass through and leave the last
// result as it was.
const GroupTranslations& translate_groups(const std::vector<host::layout::TextGroup>& groups,
                                          const std::string& task_id = "",
                                          const TranslateOptions& options = {});

// The same over a flat list of paragraphs; returns the paragraph translations.
const ParagraphTranslations& translate_paragraphs(
    const std::vector<host::layout::Paragraph>& paragraphs, const std::string& task_id = "",
    const TranslateOptions& options = {});

// The result of the last translate call of this process that did not fail, or none.
const std::optional<TranslatorApiResult>& get_last_api_result();

// The run's task ids live in task_naming; kept here too for the driver's road.
using task_naming::group_task_id;
using task_naming::resolve_task_id;

namespace detail {
// "local-" and the first 24 hexadecimal digits of a random version-4 UUID.
std::string _make_fallback_task_id();
}  // namespace detail

}  // namespace ztr_vellum::xlate_entry

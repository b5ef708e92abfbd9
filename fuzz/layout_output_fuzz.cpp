// The layout analyser and the output built from its groups, as a run builds it (every
// paragraph translated): the output JSON reads back, and its size stays in proportion to the
// input's (a value copied from the input, or a copy made per paragraph, could blow it up).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "host/layout.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "ztr_vellum/notes_cli.hpp"

namespace zp = ztr_vellum::platform;
namespace layout = ztr_vellum::host::layout;
namespace cli = ztr_vellum::notes_cli;

namespace {

// A scale as the run reads it; one that no double holds (a run fails on it) as the fallback.
double number_or(const zp::Json& input, const char* key, double fallback) {
  auto it = input.find(key);
  if (it == input.end() || !zp::is_number(*it)) return fallback;
  try {
    return zp::number_as_double(*it);
  } catch (const std::overflow_error&) {
    return fallback;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zp::Json input;
  std::vector<layout::TextGroup> groups;
  try {
    input = zp::parse_json(zt_fuzz::bytes_of(data, size));
    groups = layout::analyze_layout(input);
  } catch (const zp::RuntimeError&) {
    return 0;  // invalid JSON, text or layout: the run's documented failures
  }
  cli::GroupTranslations translations;
  for (const auto& group : groups) {
    for (const auto& p : group.paragraphs) translations[group.group_id][p.para_id] = p.source_text;
  }
  cli::OutputOptions options;
  options.original_text_height_scale = number_or(input, "original_text_height_scale", 0.72);
  options.translation_text_height_scale = number_or(input, "translation_text_height_scale", 0.36);
  const zp::Json output_groups = cli::groups_to_output_dicts(groups, translations, options);
  const zp::Json output = cli::build_success_output({.input_data = input,
                                                     .task_id = "t",
                                                     .output_groups = output_groups,
                                                     .source_char_count = cli::count_source_chars(groups)});
  const std::string text = zp::dump_ascii_indented(output);
  zt_fuzz::require(text.size() <= 512 * size + 65536, "the output is out of proportion to the input");
  zt_fuzz::require(zp::parse_json(text).is_object(), "the output JSON does not read back");
  return 0;
}

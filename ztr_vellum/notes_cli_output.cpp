// Output JSON and the bilingual MTEXT text of a group.
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"
#include "ztr_vellum/notes_cli.hpp"

namespace ztr_vellum::notes_cli {

namespace detail {

std::string _general_number(double value) {
  if (std::isnan(value)) return "nan";  // never "-nan"
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  return std::string(buffer, r.ptr);
}

bool _is_translated_only(const std::string& output_mode) {
  const std::string mode = output_mode.empty() ? std::string("bilingual") : output_mode;
  return platform::lower(platform::trim(mode)) == "translated_only";
}

}  // namespace detail

namespace {

double effective_scale(double scale) { return scale > 0 ? scale : DEFAULT_TEXT_HEIGHT_SCALE; }

// MTEXT codes whose value runs to a semicolon. Without one, the value would run on past the
// translation into the brace that closes its group.
bool takes_value(char code) {
  switch (code) {
    case 'A': case 'C': case 'c': case 'F': case 'f': case 'H': case 'p': case 'Q': case 'S':
    case 'T': case 'W':
      return true;
    default:
      return false;
  }
}

// Where the value of the code at `at` ends (its semicolon), or npos. The font and paragraph
// values are read verbatim to the semicolon; a stacking value may hold "\;". A caret and the
// character after it are one character (caret notation, decoded before the codes are read), so
// "^;" ends no value.
std::size_t value_end(const std::string& text, std::size_t at) {
  const bool stacking = text[at + 1] == 'S';
  for (std::size_t i = at + 2; i < text.size(); ++i) {
    if (text[i] == '^' || (stacking && text[i] == '\\')) {
      ++i;
    } else if (text[i] == ';') {
      return i;
    }
  }
  return std::string::npos;
}

// A translation as the content of its height group: well-formed MTEXT stays as it is (a
// translator keeps the source's codes), and only what would end the group early or keep it open
// past its closing brace is written as text: a "}" with no "{" of its own before it, a "{" never
// closed, a backslash at the very end (it would escape the closing brace), a code whose value
// has no semicolon, and a caret at the very end (caret notation would join it to the closing
// brace; "^ " is the caret itself). A caret and the character after it stay one character, so
// neither of them counts as a brace or a backslash.
std::string group_content(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 4);
  std::vector<std::size_t> open;  // where the still unclosed "{" stand in `out`
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '^') {
      if (i + 1 == text.size()) {
        out += "^ ";
      } else {
        out.append(text, i, 2);
        ++i;
      }
    } else if (c == '\\') {
      if (i + 1 == text.size()) {
        out += "\\\\";
      } else if (text[i + 1] == '^') {
        out += c;  // it escapes the character that the caret pair stands for
      } else if (!takes_value(text[i + 1])) {
        out.append(text, i, 2);  // an escaped character or a code without a value
        ++i;
      } else if (const std::size_t end = value_end(text, i); end == std::string::npos) {
        out += "\\\\";  // the code's letter and the rest follow as text
      } else {
        // A font, paragraph or stacking value is read verbatim to its semicolon (a brace in it
        // belongs to it); a numeric value is read as the text after its code.
        const bool verbatim = std::string_view("fFpS").find(text[i + 1]) != std::string_view::npos;
        const std::size_t last = verbatim ? end : i + 1;
        out.append(text, i, last + 1 - i);
        i = last;
      }
    } else if (c == '{') {
      open.push_back(out.size());
      out += c;
    } else if (c == '}' && !open.empty()) {
      open.pop_back();
      out += c;
    } else if (c == '}') {
      out += "\\}";
    } else {
      out += c;
    }
  }
  for (auto at = open.rbegin(); at != open.rend(); ++at) out.insert(*at, 1, '\\');
  return out;
}

const Json& member_or(const Json& object, const char* key, const Json& fallback) {
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end()) return *it;
  }
  return fallback;
}

}  // namespace

std::string make_bilingual_text(const TextGroup& group, const ParagraphTranslations& translations,
                                double original_text_height_scale,
                                double translation_text_height_scale,
                                const std::string& output_mode) {
  const double base = effective_scale(original_text_height_scale);
  const double target = effective_scale(translation_text_height_scale);
  const std::string scale_text = detail::_general_number(target / base);
  const bool translated_only = detail::_is_translated_only(output_mode);

  auto format_translation = [&scale_text](const std::string& text) {
    return "{\\H" + scale_text + "x;" + group_content(text) + "}";
  };

  std::string out;
  bool first = true;
  auto add = [&](const std::string& block) {
    if (!first) out += '\n';
    out += block;
    first = false;
  };
  for (const auto& paragraph : group.paragraphs) {
    const std::string source = platform::trim(paragraph.source_text);
    const std::string* found = translations.find(paragraph.para_id);
    const std::string translation = found ? platform::trim(*found) : std::string();
    if (translated_only) {
      if (!translation.empty()) add(format_translation(translation));
    } else if (!source.empty() && !translation.empty()) {
      add(source + "\n" + format_translation(translation));
    } else if (!source.empty()) {
      add(source);
    } else if (!translation.empty()) {
      add(translation);
    }
  }
  return out;
}

std::string representative_group_style(const TextGroup& group) {
  for (const auto& item : group.items) {
    if (!item.style) continue;
    const std::string style = platform::trim(*item.style);
    if (!style.empty()) return style;
  }
  return "";
}

namespace {

// The output group record, through the calls of a JSON writer: a JsonValueBuilder makes the
// value, a JsonAsciiStream writes its text. Keys in the record's order.
template <class Writer>
void write_output_group(Writer& out, const TextGroup& group,
                        const GroupTranslations& translations_by_group, const OutputOptions& options) {
  static const ParagraphTranslations kNone;
  const ParagraphTranslations* found = translations_by_group.find(group.group_id);
  const ParagraphTranslations& translations = found ? *found : kNone;

  out.begin_object();
  out.key("group_id");
  out.text(group.group_id);
  out.key("source_handles");
  out.begin_array();
  for (const auto& p : group.paragraphs) {
    for (const auto& h : p.source_handles) out.text(h);
  }
  out.end_array();
  out.key("rotation");
  out.value(group.rotation);
  out.key("suggested_width");
  out.value(group.suggested_width);
  out.key("suggested_text_height");
  out.value(group.suggested_text_height);
  out.key("suggested_insert_point");
  out.value(group.suggested_insert_point);
  out.key("style");
  out.text(representative_group_style(group));
  out.key("paragraphs");
  out.begin_array();
  for (const auto& p : group.paragraphs) {
    const std::string* t = translations.find(p.para_id);
    out.begin_object();
    out.key("para_id");
    out.text(p.para_id);
    out.key("source_handles");
    out.begin_array();
    for (const auto& h : p.source_handles) out.text(h);
    out.end_array();
    out.key("source_text");
    out.text(p.source_text);
    out.key("translated_text");
    out.text(t ? std::string_view(*t) : std::string_view());
    out.end_object();
  }
  out.end_array();
  out.key("bilingual_text");
  out.text(make_bilingual_text(group, translations, options.original_text_height_scale,
                               options.translation_text_height_scale, options.output_mode));
  out.end_object();
}

}  // namespace

Json output_group_record(const TextGroup& group, const GroupTranslations& translations_by_group,
                         const OutputOptions& options) {
  platform::JsonValueBuilder builder;
  write_output_group(builder, group, translations_by_group, options);
  return builder.take();
}

void stream_output_group(platform::JsonAsciiStream& stream, const TextGroup& group,
                         const GroupTranslations& translations_by_group,
                         const OutputOptions& options) {
  write_output_group(stream, group, translations_by_group, options);
}

Json groups_to_output_dicts(const std::vector<TextGroup>& groups,
                            const GroupTranslations& translations_by_group,
                            const OutputOptions& options) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(groups.size());
  for (const auto& group : groups) {
    out.get_ref<Json::array_t&>().push_back(output_group_record(group, translations_by_group, options));
  }
  return out;
}

std::int64_t count_source_chars(const std::vector<TextGroup>& groups) {
  std::int64_t total = 0;
  for (const auto& group : groups) {
    for (const auto& p : group.paragraphs) {
      total += static_cast<std::int64_t>(platform::code_point_count(platform::trim(p.source_text)));
    }
  }
  return total;
}

namespace {

Json success_form(const SuccessOutputArgs& args, Json groups) {
  const Json& input = args.input_data;
  const Json empty_text = "";
  const Json mode = member_or(input, "output_mode", Json(nullptr));
  const std::string mode_text = platform::is_empty(mode) ? "bilingual" : platform::text_form(mode);

  Json out = Json::object();
  out["task_type"] = OUTPUT_TASK_TYPE;
  out["ok"] = true;
  out["task_id"] = args.task_id;
  out["dwg_name"] = member_or(input, "dwg_name", empty_text);
  out["dwg_dir"] = member_or(input, "dwg_dir", empty_text);
  out["line_spacing_factor"] = member_or(input, "line_spacing_factor", Json(DEFAULT_LINE_SPACING_FACTOR));
  out["original_text_height_scale"] =
      member_or(input, "original_text_height_scale", Json(DEFAULT_TEXT_HEIGHT_SCALE));
  out["translation_text_height_scale"] =
      member_or(input, "translation_text_height_scale", Json(DEFAULT_TEXT_HEIGHT_SCALE));
  out["output_mode"] = detail::_is_translated_only(mode_text) ? "translated_only" : "bilingual";
  out["source_lang"] = member_or(input, "source_lang", Json("zh"));
  out["target_lang"] = member_or(input, "target_lang", Json("en"));
  out["mode"] = OUTPUT_MODE_NAME;
  out["model"] = args.model;
  out["quota_multiplier"] = args.quota_multiplier;
  out["source_char_count"] = args.source_char_count;
  out["billable_char_count"] = args.billable_char_count;
  out["available_chars"] = args.available_chars ? Json(*args.available_chars) : Json(nullptr);
  out["groups"] = std::move(groups);
  return out;
}

}  // namespace

Json build_success_output(const SuccessOutputArgs& args) { return success_form(args, args.output_groups); }

Json build_success_output(SuccessOutputArgs&& args) {
  Json groups = std::move(args.output_groups);
  return success_form(args, std::move(groups));
}

Json build_error_output(const Json* input_data, const std::string& task_id,
                        const std::string& error) {
  const Json none = Json::object();
  const Json& input = (input_data != nullptr && input_data->is_object()) ? *input_data : none;
  const Json empty_text = "";
  Json out = Json::object();
  out["task_type"] = OUTPUT_TASK_TYPE;
  out["ok"] = false;
  out["task_id"] = task_id;
  out["dwg_name"] = member_or(input, "dwg_name", empty_text);
  out["dwg_dir"] = member_or(input, "dwg_dir", empty_text);
  out["error"] = error;
  out["groups"] = Json::array();
  return out;
}

}  // namespace ztr_vellum::notes_cli

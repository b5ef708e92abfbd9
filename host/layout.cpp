#include "host/layout.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::host::layout {

namespace {

constexpr const char* kNoEntities = "No valid TEXT/MTEXT entities in input JSON.";
constexpr std::size_t kMaxHandleBytes = 64;

enum class Kind { text, mtext, other };

struct Entity {
  Kind kind = Kind::other;
  TextItem item;
  std::string text;  // its paragraphs' text
  double height = 0.0;
  double rotation = 0.0;
  double x = 0.0;
  double y = 0.0;
};

// A usable coordinate or size: a JSON number of any kind (wide integers and literals beyond a
// double's range included) whose double is finite. NaN and the infinities would place nothing
// and would make the output JSON unreadable for the CAD side; an integer no double holds is as
// unusable.
std::optional<double> finite_number(const Json& v) {
  if (!platform::is_number(v)) return std::nullopt;
  double d = 0.0;
  try {
    d = platform::number_as_double(v);
  } catch (const std::overflow_error&) {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::string upper_ascii(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A member's text: a string as it is, null or missing as "", anything else its text form.
std::string member_text(const Json& entity, const char* key) {
  auto it = entity.find(key);
  if (it == entity.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return platform::text_form(*it);
}

Entity read_entity(const Json& raw) {
  Entity e;
  if (!raw.is_object()) return e;
  const std::string type = upper_ascii(member_text(raw, "type"));
  if (type == "TEXT") {
    e.kind = Kind::text;
  } else if (type == "MTEXT") {
    e.kind = Kind::mtext;
  } else {
    return e;
  }

  TextItem& item = e.item;
  item.handle = member_text(raw, "handle");
  // Every paragraph of an MTEXT carries its entity's handle into the output: a long handle on
  // a text of many paragraphs would blow the output up. CAD handles are short hexadecimal texts.
  if (item.handle.size() > kMaxHandleBytes) {
    throw platform::InvalidValueError("Invalid layout input: an entity handle is longer than " +
                                      std::to_string(kMaxHandleBytes) + " bytes");
  }
  item.type = type;
  e.text = member_text(raw, "text");
  if (auto it = raw.find("style"); it != raw.end() && !it->is_null()) {
    item.style = it->is_string() ? it->get<std::string>() : platform::text_form(*it);
  }
  const std::string who = "entity " + (item.handle.empty() ? std::string("without handle") : item.handle);

  item.rotation = 0.0;
  if (auto it = raw.find("rotation"); it != raw.end()) {
    const auto rotation = finite_number(*it);
    if (!rotation) {
      throw platform::InvalidValueError("Invalid rotation of " + who + ": not a number");
    }
    item.rotation = *it;
    e.rotation = *rotation;
  }

  auto h = raw.find("height");
  const auto height = h == raw.end() ? std::nullopt : finite_number(*h);
  if (!height) {
    throw platform::InvalidValueError("Cannot compute the bbox of " + who +
                                      ": the height is not a number");
  }
  item.height = *h;
  e.height = *height;

  auto p = raw.find("insert_point");
  const bool point_ok = p != raw.end() && p->is_array() && (p->size() == 2 || p->size() == 3) &&
                        std::all_of(p->begin(), p->end(),
                                    [](const Json& v) { return finite_number(v).has_value(); });
  if (!point_ok) {
    throw platform::InvalidValueError("Cannot compute the bbox of " + who +
                                      ": the insert point is not [x, y] or [x, y, z]");
  }
  item.insert_point = *p;
  e.x = *finite_number((*p)[0]);
  e.y = *finite_number((*p)[1]);

  if (e.kind == Kind::mtext) {
    // The width is copied into the output: only a number (or nothing) may reach it, never a
    // text, a list or an object of any size or depth. A non-finite number means no width.
    auto w = raw.find("width");
    if (w == raw.end() || w->is_null() || (platform::is_number(*w) && !finite_number(*w))) {
      item.width = nullptr;
    } else if (platform::is_number(*w)) {
      item.width = *w;
    } else {
      throw platform::InvalidValueError("Cannot compute the bbox of " + who +
                                        ": the width is not a number");
    }
  }
  return e;
}

// `next` stands one line below `previous` in the same text block.
bool next_line(const Entity& previous, const Entity& next) {
  if (previous.item.style != next.item.style) return false;
  if (previous.rotation != next.rotation || previous.height != next.height) return false;
  const double h = previous.height;
  if (!(h > 0.0)) return false;
  const double angle = previous.rotation * std::numbers::pi / 180.0;
  const double dx = next.x - previous.x;
  const double dy = next.y - previous.y;
  // In the text's own frame: along the baseline, and perpendicular to it (up positive).
  const double along = dx * std::cos(angle) + dy * std::sin(angle);
  const double up = -dx * std::sin(angle) + dy * std::cos(angle);
  const double lower = -up;
  return lower >= 0.5 * h && lower <= 2.5 * h && std::fabs(along) <= h;
}

TextGroup start_group(std::size_t number, const Entity& first) {
  TextGroup g;
  g.group_id = "G" + std::to_string(number);
  g.rotation = first.item.rotation;
  g.suggested_width = first.kind == Kind::mtext ? first.item.width : Json(nullptr);
  g.suggested_text_height = first.item.height;
  g.suggested_insert_point = first.item.insert_point;
  return g;
}

void add_paragraph(TextGroup& g, std::string text, const std::string& handle) {
  Paragraph p;
  p.para_id = g.group_id + "-P" + std::to_string(g.paragraphs.size() + 1);
  p.source_text = std::move(text);
  p.source_handles = {handle};
  g.paragraphs.push_back(std::move(p));
}

// analyze_layout over the input (const Json), or over an input whose notes it takes (Json).
template <class Input>
std::vector<TextGroup> group_notes(Input& input) {
  if (!input.is_object()) throw platform::InvalidValueError(kNoEntities);
  auto list = input.find("entities");
  if (list == input.end() || !list->is_array()) throw platform::InvalidValueError(kNoEntities);

  std::vector<TextGroup> groups;
  if (list->empty()) return groups;
  // As many groups as notes at most, and as many in a drawing of separate notes: room for them
  // at once rather than by doubling, which would leave up to half the room unused.
  groups.reserve(list->size());

  bool any_valid = false;
  bool in_text_run = false;  // the last group is a TEXT block that may go on
  Entity previous;
  for (auto& raw : *list) {
    Entity e = read_entity(raw);
    if constexpr (!std::is_const_v<Input>) raw = nullptr;  // read: the entity goes
    if (e.kind == Kind::other) {
      in_text_run = false;
      continue;
    }
    any_valid = true;
    if (e.kind == Kind::mtext) {
      TextGroup g = start_group(groups.size() + 1, e);
      const std::string& text = e.text;
      std::size_t start = 0;
      for (;;) {
        const std::size_t at = text.find("\\P", start);
        add_paragraph(g, text.substr(start, at == std::string::npos ? std::string::npos : at - start),
                      e.item.handle);
        if (at == std::string::npos) break;
        start = at + 2;
      }
      g.items.push_back(std::move(e.item));
      groups.push_back(std::move(g));
      in_text_run = false;
      continue;
    }
    if (in_text_run && next_line(previous, e)) {
      TextGroup& g = groups.back();
      add_paragraph(g, e.text, e.item.handle);
      g.items.push_back(e.item);
    } else {
      TextGroup g = start_group(groups.size() + 1, e);
      add_paragraph(g, e.text, e.item.handle);
      g.items.push_back(e.item);
      groups.push_back(std::move(g));
    }
    in_text_run = true;
    previous = std::move(e);
  }
  if (!any_valid) throw platform::InvalidValueError(kNoEntities);
  if (groups.size() < groups.capacity() / 2) groups.shrink_to_fit();  // lines joined in groups
  return groups;
}

}  // namespace

std::vector<TextGroup> analyze_layout(const Json& input) { return group_notes(input); }

std::vector<TextGroup> analyze_layout_taking_notes(Json& input) { return group_notes(input); }

}  // namespace ztr_vellum::host::layout

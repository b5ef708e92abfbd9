#pragma once
// Stand-in for the surrounding application's layout analyser: the records it produces. A text
// group is one block of notes that is translated and written back as one bilingual MTEXT; its
// paragraphs are the units of translation.
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace ztr_vellum::host::layout {

using platform::Json;

// One CAD text entity that belongs to a group. Its text is held once, in the group's paragraphs.
struct TextItem {
  std::string handle;
  std::string type;                  // "TEXT" or "MTEXT"
  std::optional<std::string> style;  // the entity's text style, when it names one
  Json height = nullptr;
  Json rotation = nullptr;
  Json insert_point = nullptr;
  Json width = nullptr;
};

struct Paragraph {
  std::string para_id;
  std::string source_text;                  // possibly blank; sent untrimmed
  std::vector<std::string> source_handles;  // CAD handles the paragraph came from
};

struct TextGroup {
  std::string group_id;
  std::vector<Paragraph> paragraphs;
  std::vector<TextItem> items;
  // Suggested placement of the translated note; any JSON value, copied to the output unchanged.
  Json rotation = nullptr;
  Json suggested_width = nullptr;
  Json suggested_text_height = nullptr;
  Json suggested_insert_point = nullptr;
};

// Groups the TEXT/MTEXT entities of `input["entities"]` into text groups, in order:
//  - every MTEXT is one group whose paragraphs are its text split at "\P";
//  - consecutive TEXT entities of the same style, rotation and height join one group when each
//    stands one line below the previous one: 0.5 to 2.5 heights lower and at most one height
//    to the side, measured along the text's own direction (for unrotated text: vertically);
//    one paragraph per line.
// Group ids "G1", "G2", ...; paragraph ids "G1-P1", ...; the suggested values come from the
// group's first entity (width: the MTEXT width, else null). Entities of other types are passed
// over. An empty list gives no groups. Failures (platform::InvalidValueError):
//  - "entities" missing or not a list, or a non-empty list without one TEXT/MTEXT entity:
//    "No valid TEXT/MTEXT entities in input JSON.";
//  - a rotation that is not a number: a message naming the "rotation";
//  - a height that is not a number, an insert point that is not [x, y] or [x, y, z] of
//    numbers, or an MTEXT width that is neither a number nor null: a message naming the
//    entity's "bbox" (a non-finite width counts as no width);
//  - a handle longer than 64 bytes (UTF-8): a message naming the "layout" input.
std::vector<TextGroup> analyze_layout(const Json& input);
// The same, taking the notes out of `input["entities"]` as they are read: each entity's text
// is copied into its group and the entity itself goes at once (null stands in its place), so
// that the notes of a large drawing are not held twice, in the input and in the groups. The
// input's other members stay as they were.
std::vector<TextGroup> analyze_layout_taking_notes(Json& input);

}  // namespace ztr_vellum::host::layout

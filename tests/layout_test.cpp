/*
 * Feeds entity lists to the layout analysis and checks the groups, paragraphs and suggested values
 * that come out. An MTEXT forms a group of its own, split at its paragraph codes, while
 * consecutive TEXT entities share a group as long as each follows the one before it as a next
 * line. Inputs come from text() or from parsed JSON where the literal itself matters. For refused
 * input, what_of() turns the exception into its message, in which the tests look for the words
 * that name the fault.
 */
#include "host/layout.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "platform/errors.hpp"

namespace layout = ztr_vellum::host::layout;
using ztr_vellum::platform::Json;
using ztr_vellum::platform::parse_json;

namespace {

// The coordinates are doubles, so an insertion point comes back as [10.0, 100.0]. The defaults let
// two calls differ only in what a test is about.
Json text(const std::string& handle, const std::string& body, double x, double y,
          double height = 2.5, double rotation = 0.0, const std::string& style = "Standard") {
  return Json{{"handle", handle}, {"type", "TEXT"},        {"text", body},
              {"style", style},   {"height", height},      {"rotation", rotation},
              {"insert_point", Json::array({x, y})}};
}

// Returns a marker when nothing is thrown, so a missing error shows up as a failed comparison. An
// exception of an unrelated type is not caught and fails the test.
std::string what_of(const Json& input) {
  try {
    layout::analyze_layout(input);
  } catch (const ztr_vellum::platform::InvalidValueError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(Layout, MtextIsOneGroupSplitAtParagraphCodes) {
  // In the raw string `\\P` is the JSON escape for the paragraph code `\P`. Two codes split the
  // text into three paragraphs, the last one empty because the text ends with a code.
  const Json input = parse_json(R"({"entities": [
    {"handle": "A1", "type": "MTEXT", "text": "说明：\\P1. 尺寸\\P", "style": "HZ", "height": 3.5,
     "rotation": 0.0, "insert_point": [1, 2, 0], "width": 120.0}]})");
  const auto groups = layout::analyze_layout(input);
  ASSERT_EQ(groups.size(), 1u);
  const auto& g = groups[0];
  EXPECT_EQ(g.group_id, "G1");
  ASSERT_EQ(g.paragraphs.size(), 3u);
  EXPECT_EQ(g.paragraphs[0].para_id, "G1-P1");
  EXPECT_EQ(g.paragraphs[0].source_text, "说明：");
  EXPECT_EQ(g.paragraphs[1].source_text, "1. 尺寸");
  EXPECT_EQ(g.paragraphs[2].source_text, "");
  // The empty paragraph is kept and still carries the handle of its entity.
  EXPECT_EQ(g.paragraphs[2].source_handles, std::vector<std::string>{"A1"});
  EXPECT_EQ(g.suggested_width, Json(120.0));
  EXPECT_EQ(g.suggested_text_height, Json(3.5));
  // The point is passed on as given, with its third coordinate.
  EXPECT_EQ(g.suggested_insert_point, parse_json("[1, 2, 0]"));
  ASSERT_EQ(g.items.size(), 1u);
  EXPECT_EQ(g.items[0].style, std::optional<std::string>("HZ"));
}

TEST(Layout, TextLinesJoinOnlyWhenTheyFollowAsLines) {
  // Each line is measured from the one before it, not from the first of its group: "third" lies 3
  // heights below "first" but (96 - 92.5) / 2.5 = 1.4 below "second". The style and height cases
  // lie only 3 units lower than their predecessors, so distance is not what separates them. At
  // rotation 90 "down" points along +x, so going from x 10 to 14 is 4 / 2.5 = 1.6 heights lower.
  Json entities = Json::array({
      text("1", "first", 10, 100),
      text("2", "second", 10.5, 96),      // 1.6 heights lower: joins
      text("3", "third", 10, 92.5),       // 1.4 heights below the previous: joins
      text("4", "far", 10, 80),           // 5 heights lower: new group
      text("5", "other style", 10, 77, 2.5, 0.0, "HZ"),  // style differs: new group
      text("6", "bigger", 10, 74, 3.0, 0.0, "HZ"),       // height differs: new group
      text("7", "aside", 20, 71, 3.0, 0.0, "HZ"),        // 10 units to the side: new group
      text("8", "up", 10, 80, 2.5, 90.0),                // rotated: new group (rotation differs)
      text("9", "next rotated line", 14, 80, 2.5, 90.0), // one line "below" in its own frame
  });
  const auto groups = layout::analyze_layout(Json{{"entities", entities}});
  std::vector<std::vector<std::string>> texts;
  for (const auto& g : groups) {
    texts.emplace_back();
    for (const auto& p : g.paragraphs) texts.back().push_back(p.source_text);
  }
  const std::vector<std::vector<std::string>> expected = {
      {"first", "second", "third"}, {"far"}, {"other style"}, {"bigger"}, {"aside"},
      {"up", "next rotated line"}};
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(groups[0].group_id, "G1");
  EXPECT_EQ(groups[0].paragraphs[2].para_id, "G1-P3");
  // The group takes its insertion point from its first line.
  EXPECT_EQ(groups[0].suggested_insert_point, parse_json("[10.0, 100.0]"));
  // TEXT has no width, so none is suggested.
  EXPECT_EQ(groups[0].suggested_width, Json(nullptr));
  // A run of TEXT has one item for each entity, whereas an MTEXT has one item however many
  // paragraphs it holds.
  EXPECT_EQ(groups[0].items.size(), 3u);
  EXPECT_EQ(groups[5].group_id, "G6");
  EXPECT_EQ(groups[5].rotation, Json(90.0));
}

TEST(Layout, AnMtextOrOtherEntityBreaksATextRun) {
  // The two texts are 4 / 2.5 = 1.6 heights apart and would join if adjacent. The LINE between
  // them ends the run without giving a group itself.
  Json entities = Json::array({text("1", "a", 0, 10), Json{{"type", "LINE"}}, text("2", "b", 0, 6)});
  EXPECT_EQ(layout::analyze_layout(Json{{"entities", entities}}).size(), 2u);
}

TEST(Layout, TakingTheNotesGivesTheSameGroupsAndKeepsTheOtherMembers) {
  // The MTEXT has no rotation, which is accepted. With the two TEXT lines added below, 1.6 heights
  // apart, the four entities make two groups.
  Json input = parse_json(R"({"dwg_name": "A1.dwg", "entities": [
    {"handle": "M1", "type": "MTEXT", "text": "甲\\P乙", "style": "HZ", "height": 3.5,
     "insert_point": [1, 2], "width": 80}, {"type": "LINE"}]})");
  input["entities"].push_back(text("T1", "first", 10, 100));
  input["entities"].push_back(text("T2", "second", 10, 96));
  // What the run reads of a group, as one value to compare.
  auto shown = [](const std::vector<layout::TextGroup>& groups) {
    Json all = Json::array();
    for (const auto& g : groups) {
      Json paragraphs = Json::array();
      for (const auto& p : g.paragraphs) {
        paragraphs.push_back({p.para_id, p.source_text, p.source_handles});
      }
      Json styles = Json::array();
      // A missing style is shown as null, which keeps it distinct from an empty one.
      for (const auto& item : g.items) styles.push_back(item.style ? Json(*item.style) : Json());
      all.push_back({g.group_id, paragraphs, styles, g.rotation, g.suggested_width,
                     g.suggested_text_height, g.suggested_insert_point});
    }
    return all;
  };
  // This has to run before the taking variant, which empties the entities of the same input.
  const Json read = shown(layout::analyze_layout(input));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(shown(layout::analyze_layout_taking_notes(input)), read);
  EXPECT_EQ(input["dwg_name"], "A1.dwg");
  // Taken entities become null in place, the LINE included, so the list keeps its length.
  EXPECT_EQ(input["entities"], parse_json("[null, null, null, null]"));
}

TEST(Layout, EmptyListGivesNoGroups) {
  // An empty list is a valid input with no groups, while a missing list is an error.
  EXPECT_TRUE(layout::analyze_layout(parse_json(R"({"entities": []})")).empty());
}

TEST(Layout, NumbersOfAnySizeAreNumbers) {
  // Integers beyond 64 bits, and a literal below a double's range, are read as the doubles they
  // are (two lines one height apart join) and reach the suggestions as they were written.
  const Json input = parse_json(R"({"entities": [
    {"handle": "T1", "type": "TEXT", "text": "a", "style": "S", "height": 100000000000000000000,
     "rotation": 0, "insert_point": [0, 300000000000000000000]},
    {"handle": "T2", "type": "TEXT", "text": "b", "style": "S", "height": 100000000000000000000,
     "rotation": 0, "insert_point": [100000000000000000000, 200000000000000000000]},
    {"handle": "M1", "type": "MTEXT", "text": "c", "style": "S", "height": 1e-400,
     "rotation": -100000000000000000000, "width": 18446744073709551616,
     "insert_point": [18446744073709551616, -18446744073709551617, 1e-400]}]})");
  const auto groups = layout::analyze_layout(input);
  ASSERT_EQ(groups.size(), 2u);
  // T2 lies 1e20 lower and 1e20 to the side, one height each way, and still joins.
  ASSERT_EQ(groups[0].paragraphs.size(), 2u);
  EXPECT_EQ(groups[0].paragraphs[1].source_text, "b");
  EXPECT_EQ(groups[0].suggested_text_height, parse_json("100000000000000000000"));
  EXPECT_EQ(groups[0].suggested_insert_point, parse_json("[0, 300000000000000000000]"));
  EXPECT_EQ(groups[1].rotation, parse_json("-100000000000000000000"));
  EXPECT_EQ(groups[1].suggested_width, parse_json("18446744073709551616"));
  // As a double 1e-400 underflows to zero, so this also shows that such a height is accepted for
  // an MTEXT.
  EXPECT_EQ(groups[1].suggested_text_height, parse_json("1e-400"));
  EXPECT_EQ(groups[1].suggested_insert_point,
            parse_json("[18446744073709551616, -18446744073709551617, 1e-400]"));
}

TEST(Layout, FailuresNameWhatIsWrong) {
  // One message serves for a missing list, a list of the wrong type and a list without text
  // entities. The element 3, which is no object, is passed over and gets no error of its own.
  const std::string none = "No valid TEXT/MTEXT entities in input JSON.";
  EXPECT_EQ(what_of(parse_json("{}")), none);
  EXPECT_EQ(what_of(parse_json(R"({"entities": {}})")), none);
  EXPECT_EQ(what_of(parse_json(R"({"entities": [{"type": "LINE"}, 3]})")), none);

  Json bad_rotation = text("7F", "x", 0, 0);
  bad_rotation["rotation"] = "abc";
  EXPECT_NE(what_of(Json{{"entities", {bad_rotation}}}).find("rotation"), std::string::npos);

  Json bad_height = text("7F", "x", 0, 0);
  // A string is not converted, even when it reads as a number.
  bad_height["height"] = "2.5";
  EXPECT_NE(what_of(Json{{"entities", {bad_height}}}).find("bbox"), std::string::npos);
  // NaN and infinities read from the input are not usable numbers either, nor an integer no
  // double holds.
  for (const std::string& value : {std::string("NaN"), std::string("Infinity"), std::string("1e400"),
                                   "-1" + std::string(400, '0')}) {
    // The value is pasted into the JSON text so that it goes through the reader as a literal.
    // 1e400 and the integer of 401 digits both exceed the largest double, about 1.8e308.
    Json entities = parse_json(std::string(R"({"entities": [{"handle": "7F", "type": "TEXT",
        "text": "x", "style": "S", "height": )") + value +
                               R"(, "rotation": 0, "insert_point": [0, 0]}]})");
    EXPECT_NE(what_of(entities).find("bbox"), std::string::npos) << value;
    // The height is repaired first; otherwise its error could hide the one for the rotation.
    entities["entities"][0]["height"] = 2.5;
    entities["entities"][0]["rotation"] = parse_json(value);
    EXPECT_NE(what_of(entities).find("rotation"), std::string::npos) << value;
  }

  Json bad_point = text("7F", "x", 0, 0);
  // One coordinate is too few for a point. The message also names the handle, so the entity can be
  // found in the drawing.
  bad_point["insert_point"] = Json::array({1});
  const std::string message = what_of(Json{{"entities", {bad_point}}});
  EXPECT_NE(message.find("bbox"), std::string::npos);
  EXPECT_NE(message.find("7F"), std::string::npos);
}

TEST(Layout, MtextWidthIsANumberOrNull) {
  // Without a value the key is left out altogether, which is a different input from a width of
  // null.
  auto mtext = [](const std::optional<Json>& width) {
    Json e = parse_json(R"({"handle": "W1", "type": "MTEXT", "text": "a", "style": "S",
                            "height": 2.5, "rotation": 0, "insert_point": [0, 0]})");
    if (width) e["width"] = *width;
    return Json{{"entities", {e}}};
  };
  // Taken: a number, null, a missing width; a non-finite number gives no width at all.
  const std::pair<std::optional<Json>, Json> taken[] = {{Json(80.5), Json(80.5)},
                                                        {Json(12), Json(12)},
                                                        {Json(nullptr), Json(nullptr)},
                                                        {std::nullopt, Json(nullptr)},
                                                        {parse_json("NaN"), Json(nullptr)},
                                                        {parse_json("-Infinity"), Json(nullptr)},
                                                        {parse_json("1e400"), Json(nullptr)},
                                                        {parse_json("1" + std::string(400, '0')), Json(nullptr)}};
  // A width that is not finite is dropped and the entity kept, whereas such a height or rotation
  // fails the analysis. The suggestion and the item must agree on the result.
  for (const auto& [width, suggested] : taken) {
    const std::string shown = width ? width->dump() : "(missing)";
    const auto groups = layout::analyze_layout(mtext(width));
    ASSERT_EQ(groups.size(), 1u) << shown;
    EXPECT_EQ(groups[0].suggested_width, suggested) << shown;
    EXPECT_EQ(groups[0].items[0].width, suggested) << shown;
  }
  // Anything else is a layout error (error code 20 of a run), so nothing nested or large
  // reaches the output: a width nested as deep as the reader takes is refused as a whole.
  std::string deep = "1";
  // Each pass adds one level, so the array ends up exactly kMaxJsonNesting deep. Placed inside the
  // entity it lies deeper than that limit, which is possible because the input is assembled in
  // memory and not parsed as a whole.
  for (std::size_t i = 0; i < ztr_vellum::platform::kMaxJsonNesting; ++i) deep = "[" + deep + "]";
  for (const Json& width : {Json("80"), Json(true), parse_json("[80]"), parse_json(R"({"w": 80})"),
                            parse_json(deep)}) {
    const std::string message = what_of(mtext(width));
    EXPECT_NE(message.find("bbox"), std::string::npos) << message;
    EXPECT_NE(message.find("W1"), std::string::npos) << message;
    EXPECT_NE(message.find("width"), std::string::npos) << message;
  }
}

TEST(Layout, HandlesAreShort) {
  // Every paragraph carries its entity's handle: a long handle on a text of many paragraphs
  // would make an output of the handle's size times the paragraphs.
  std::string many;
  // 1200 codes with no text between them give 1201 empty paragraphs.
  for (int i = 0; i < 1200; ++i) many += "\\P";
  auto mtext = [&](const std::string& handle) {
    return Json{{"entities", {{{"handle", handle}, {"type", "MTEXT"}, {"text", many}, {"height", 1},
                               {"insert_point", {0, 0}}}}}};
  };
  // 64 is the longest handle accepted. The entity has neither style nor rotation, and both may be
  // missing.
  EXPECT_EQ(layout::analyze_layout(mtext(std::string(64, 'F')))[0].paragraphs.size(), 1201u);
  // The limit counts bytes, not characters: 58 letters and two characters of 3 bytes each make 64.
  EXPECT_EQ(layout::analyze_layout(mtext(std::string(58, 'A') + "句柄"))[0].paragraphs[0].source_handles,
            std::vector<std::string>{std::string(58, 'A') + "句柄"});  // 64 bytes
  // Both handles are 65 bytes long, one over the limit, though the second has only 61 characters.
  for (const std::string& handle : {std::string(65, 'F'), std::string(59, 'F') + "句柄"}) {
    const std::string message = what_of(mtext(handle));
    EXPECT_NE(message.find("layout"), std::string::npos) << message;
    // Both handles start with at least 59 F's, so the search also catches a message that quotes a
    // shortened handle of eight letters or more.
    EXPECT_EQ(message.find("FFFFFFFF"), std::string::npos) << message;  // the handle is not echoed
  }
}

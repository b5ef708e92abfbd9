/*
 * Writes JSON as indented ASCII text into a buffer that goes to a sink in pieces, and builds the
 * same document in memory from the same kind of calls. In the stream, a stack of open containers
 * with entry counts decides commas, indentation and which calls are legal, and a flag marks a key
 * still waiting for its value. Calls out of order throw TypeError there. The builder keeps its own
 * stack of unfinished containers and puts each into its parent when it closes.
 */
#include "platform/json_stream.hpp"

#include <utility>

#include "platform/errors.hpp"

namespace ztr_vellum::platform {

JsonAsciiStream::JsonAsciiStream(JsonTextSink sink, std::string_view line_break)
    : sink_(std::move(sink)), line_break_(line_break) {
  buffer_.reserve(kPieceBytes + kPieceBytes / 4);
}

void JsonAsciiStream::line_break() {
  buffer_ += line_break_;
  // Depth comes from the open levels, so a closing bracket must pop its level first to line up
  // with the line that opened it.
  buffer_.append(levels_.size() * 2, ' ');
}

// Separator and line break in front of an array element; nothing in front of a member's value
// (its key wrote them) or of the document itself.
void JsonAsciiStream::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.object) throw TypeError("a value inside an object needs its key first");
  if (level.count++ > 0) buffer_ += ',';
  line_break();
}

void JsonAsciiStream::maybe_hand_on() {
  if (buffer_.size() >= kPieceBytes) {
    // The sink gets a view of the buffer, which is cleared next, so it must use or copy the bytes
    // before it returns.
    sink_(buffer_);
    buffer_.clear();
  }
}

void JsonAsciiStream::open(bool object) {
  before_value();
  buffer_ += object ? '{' : '[';
  levels_.push_back({object, 0});
}

void JsonAsciiStream::close(bool object) {
  if (levels_.empty() || levels_.back().object != object || after_key_) {
    throw TypeError("closing a JSON container that is not the open one");
  }
  // Read before the level is popped; an empty container skips the line break and stays "[]" or
  // "{}".
  const bool had_entries = levels_.back().count > 0;
  levels_.pop_back();
  if (had_entries) line_break();
  buffer_ += object ? '}' : ']';
  maybe_hand_on();
}

void JsonAsciiStream::begin_object() { open(true); }
void JsonAsciiStream::end_object() { close(true); }
void JsonAsciiStream::begin_array() { open(false); }
void JsonAsciiStream::end_array() { close(false); }

void JsonAsciiStream::key(std::string_view name) {
  if (levels_.empty() || !levels_.back().object || after_key_) {
    throw TypeError("a key outside an object");
  }
  // The key counts the entry and writes its comma, so before_value only clears the flag for the
  // value that follows.
  if (levels_.back().count++ > 0) buffer_ += ',';
  line_break();
  append_json_string(buffer_, name, true);
  buffer_ += ": ";
  after_key_ = true;
}

void JsonAsciiStream::text(std::string_view s) {
  before_value();
  append_json_string(buffer_, s, true);
  maybe_hand_on();
}

void JsonAsciiStream::value(const Json& root) {
  // The containers of `root` being written, with the position of the next entry.
  struct Frame {
    // Points into `root`, which must stay unchanged until the call returns.
    const Json* container;
    std::size_t next;
  };
  std::vector<Frame> open_containers;
  auto start = [&](const Json& v) {
    const bool object = v.is_object();
    // Empty containers need no frame: append_json_scalar writes them whole.
    if ((object || v.is_array()) && !v.empty()) {
      open(object);
      open_containers.push_back({&v, 0});
      return;
    }
    before_value();
    append_json_scalar(buffer_, v, true, NonJsonNumber::null);
    maybe_hand_on();
  };
  start(root);
  while (!open_containers.empty()) {
    Frame& frame = open_containers.back();
    const Json& container = *frame.container;
    if (frame.next == container.size()) {
      close(container.is_object());
      open_containers.pop_back();
      continue;
    }
    const std::size_t i = frame.next++;
    if (container.is_object()) {
      const auto& member = *(container.get_ref<const Json::object_t&>().begin() +
                             static_cast<std::ptrdiff_t>(i));
      key(member.first);
      start(member.second);  // may grow the stack: `frame` is not used after this
    } else {
      start(container.get_ref<const Json::array_t&>()[i]);
    }
  }
}

void JsonAsciiStream::flush() {
  if (!levels_.empty() || after_key_) throw TypeError("the JSON document is not complete");
  if (!buffer_.empty()) {
    sink_(buffer_);
    buffer_.clear();
  }
}

void JsonValueBuilder::value(Json v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return;
  }
  Json& container = open_.back().container;
  if (container.is_array()) {
    container.get_ref<Json::array_t&>().push_back(std::move(v));
    return;
  }
  append_member(container.get_ref<Json::object_t&>(), std::move(key_), std::move(v));
  key_.clear();
}

void JsonValueBuilder::open(Json container) {
  // Sets the pending key aside, since keys inside the new container overwrite key_.
  open_.push_back({std::move(container), std::move(key_)});
  key_.clear();
}

void JsonValueBuilder::close() {
  if (open_.empty()) throw TypeError("closing a JSON container that is not open");
  Open done = std::move(open_.back());
  open_.pop_back();
  // Restores the key the container was opened under. For {"a":[1]}, closing the array brings back
  // "a", and value() then adds [1] to the object under it.
  key_ = std::move(done.key);
  value(std::move(done.container));
}

void stream_ascii_indented(const Json& value, const JsonTextSink& sink, std::string_view line_break) {
  JsonAsciiStream stream(sink, line_break);
  stream.value(value);
  stream.flush();
}

}  // namespace ztr_vellum::platform

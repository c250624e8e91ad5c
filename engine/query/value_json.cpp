/*
 * Turns a Value tree into JSON text in one recursive walk. The kind of each value picks its form,
 * lists and maps call back into the same switch for their members, and all text passes through one
 * escaping routine that expects UTF-8. The writer keeps no state but a reference to the caller's
 * string, to which it appends. Exceptions become error results only in the functions that write a
 * whole Value; the helpers for strings, member names and keys let them through. A map key that is
 * itself a container is first written as JSON into a separate string, which then serves as the
 * member name.
 */
#include "engine/query/value_json.h"

#include <new>
#include <stdexcept>

#include "engine/query/number_text.h"
#include "engine/query/value_text.h"
#include "engine/base/utf8.h"

namespace ostrel {
namespace {

// Hot path: every query result of the C interface is written here.
template <class String>
class JsonWriter {
 public:
  explicit JsonWriter(String& out) noexcept : out_(out) {}

  // The switch has no default case, so a compiler can warn when a kind is added without a JSON
  // form. A kind without a case would append nothing and leave a gap after a comma or colon.
  void value(const Value& value) {
    switch (value.kind()) {
      case ValueKind::int_:
      case ValueKind::long_:
        detail::appendInteger(out_, value.asInteger());
        return;
      case ValueKind::double_:
        number(value.asDouble());
        return;
      case ValueKind::boolean:
        out_.append(value.asBoolean() ? "true" : "false");
        return;
      case ValueKind::null_val:
        out_.append("null");
        return;
      case ValueKind::string:
        string(value.asString());
        return;
      case ValueKind::list:
      case ValueKind::set:
        array(value.items());
        return;
      case ValueKind::map:
        object(value.map());
        return;
      case ValueKind::vertex: {
        const VertexValue& vertex = value.vertex();
        out_.append("{\"id\":");
        // Ids are unsigned in memory but written as signed numbers: an id of 2^64 - 1 comes out as
        // -1.
        detail::appendInteger(out_, static_cast<std::int64_t>(vertex.id));
        out_.append(",\"label\":");
        string(vertex.label);
        out_.append(",\"properties\":");
        object(vertex.properties);
        out_.push_back('}');
        return;
      }
      case ValueKind::edge: {
        const EdgeValue& edge = value.edge();
        out_.append("{\"id\":");
        detail::appendInteger(out_, static_cast<std::int64_t>(edge.id));
        out_.append(",\"label\":");
        string(edge.label);
        out_.append(",\"inV\":");
        detail::appendInteger(out_, static_cast<std::int64_t>(edge.inV));
        out_.append(",\"outV\":");
        detail::appendInteger(out_, static_cast<std::int64_t>(edge.outV));
        out_.push_back('}');
        return;
      }
      case ValueKind::vertex_property: {
        const VertexPropertyValue& property = value.vertexProperty();
        out_.append("{\"key\":");
        string(property.key);
        out_.append(",\"value\":");
        // The parameter hides the member function of the same name, so the recursive call needs
        // this->.
        this->value(property.value);
        out_.push_back('}');
        return;
      }
      case ValueKind::symbolic:
        out_.append("\"(SymbolicExpr)\"");
        return;
      case ValueKind::path:
        // A path reads as the list of its objects, oldest first.
        array(value.path().objects);
        return;
      case ValueKind::bytecode:
      case ValueKind::uuid:
      case ValueKind::predicate:
      case ValueKind::bulk_set:
      case ValueKind::traverser:
        out_.append("\"(unsupported type)\"");
        return;
    }
  }

  void number(double number) {
    // JSON has no literal for NaN or the infinities; without the quotation marks the whole text
    // would be invalid.
    if (std::isfinite(number)) {
      detail::appendFixedDouble(out_, number);
      return;
    }
    out_.push_back('"');
    out_.append(detail::nonFiniteText(number));
    out_.push_back('"');
  }

  // A string value: a JSON string when the bytes are UTF-8, else an array of
  // the byte values.
  void string(std::string_view bytes) {
    if (isValidUtf8(bytes)) {
      quoted(bytes);
      return;
    }
    out_.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i != 0) out_.push_back(',');
      // The cast matters where char is signed: the bytes FF 41 must give [255,65], not [-1,65].
      detail::appendInteger(out_, static_cast<unsigned char>(bytes[i]));
    }
    out_.push_back(']');
  }

  // A member name is always a JSON string: bytes that are not UTF-8 become
  // U+FFFD, one per byte.
  void memberName(std::string_view key) {
    if (isValidUtf8(key)) {
      quoted(key);
      return;
    }
    // Uses the allocator of the output, so with a pmr string the repaired copy comes from the same
    // memory resource.
    String repaired(out_.get_allocator());
    const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
    // Moves by whole sequences. Length 0 means that no valid sequence starts here, so one byte is
    // replaced and the scan resumes at the next: 61 FF 62 becomes a, U+FFFD, b.
    for (std::size_t i = 0; i < key.size();) {
      std::size_t length = utf8SequenceLength(bytes + i, key.size() - i);
      if (length == 0) {
        repaired.append("\xEF\xBF\xBD");
        ++i;
      } else {
        repaired.append(key.data() + i, length);
        i += length;
      }
    }
    quoted(repaired);
  }

 private:
  // The member name of a map key (see value_json.h).
  void key(const Value& key) {
    if (key.is(ValueKind::string)) {
      memberName(key.asString());
      return;
    }
    // The text of a container key can hold quotation marks of its own, so it is escaped like any
    // other name: the list ["a"] becomes the name "[\"a\"]".
    memberName(mapKeyText(key));
  }

  // UTF-8 text between quotation marks with the JSON escapes.
  void quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    // Start of the bytes not yet copied. Ordinary bytes are only passed over and then appended as
    // one run when an escape or the end is reached: for ab"c the run ab goes out, then the escape,
    // then c after the loop.
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Bytes from 0x80 up pass unchanged, which relies on the callers having checked or repaired
      // the text. As signed chars they would be negative and wrongly count as below 0x20.
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(text.data() + runStart, i - runStart);
      runStart = i + 1;
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default: {
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(escape, sizeof escape);
        }
      }
    }
    out_.append(text.data() + runStart, text.size() - runStart);
    out_.push_back('"');
  }

  void array(const ValueList& items) {
    out_.push_back('[');
    bool first = true;
    for (const Value& item : items) {
      if (!first) out_.push_back(',');
      first = false;
      value(item);
    }
    out_.push_back(']');
  }

  void object(const ValueMap& map) {
    out_.push_back('{');
    bool first = true;
    for (const auto& entry : map) {
      if (!first) out_.push_back(',');
      first = false;
      key(entry.key());
      out_.push_back(':');
      value(entry.value());
    }
    out_.push_back('}');
  }

  // Borrowed from the caller, so a writer must not outlive the string it was made with.
  String& out_;
};

template <class String>
Result<void> write(const Value& value, String& out) {
  // A string throws length_error when it would grow past its maximum size; that is reported like
  // exhausted memory, so callers have one error to handle.
  try {
    JsonWriter<String>(out).value(value);
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace

Result<void> writeValueJson(const Value& value, std::string& out) { return write(value, out); }

void appendJsonStringValue(std::string& out, std::string_view bytes) { JsonWriter<std::string>(out).string(bytes); }

void appendJsonMemberName(std::string& out, std::string_view key) { JsonWriter<std::string>(out).memberName(key); }
Result<void> writeValueJson(const Value& value, std::pmr::string& out) { return write(value, out); }

// Doubles that are not finite come out as bare words here, such as nan; the quotation marks are
// added by whoever writes the name. Keys of maps inside a container key come back through this
// function.
std::string mapKeyText(const Value& key) {
  std::string text;
  if (key.isListLike() || key.is(ValueKind::map) || key.is(ValueKind::path)) {
    JsonWriter<std::string>(text).value(key);
    return text;
  }
  // Numbers, booleans, elements: the text they had when keys were texts.
  std::pmr::string scalar;
  // appendValueText takes only a pmr string, so the text is built in one and then copied into the
  // std::string to return.
  appendValueText(scalar, key);
  text.assign(scalar);
  return text;
}

}  // namespace ostrel

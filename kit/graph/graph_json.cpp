/*
 * Parses JSON text into nlohmann values, reads element ids from them and writes values back as
 * text. The nesting check runs over the raw text before the parser, which bounds the depth of the
 * recursive writer and id reader for any value read here. The compact and indented forms share one
 * recursive writer and differ only in the indent passed to it. Writers append to a string and keep
 * no state between calls.
 */
#include "kit/graph/graph_json.h"

#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace ostrel::kit {
namespace {

// True when no array or object of the text nests deeper than the limit.
// Brackets inside strings do not count.
bool nestingWithinLimit(std::string_view text) {
  // Only depth is judged here. Unbalanced or mismatched brackets, which may even take the depth
  // below zero, are left for the parser to refuse.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so \" does not end the string. After a backslash at
        // the very end of the text the index passes the size and the loop stops.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With the limit at 512, the 512th open container passes and the 513th ends the scan.
      if (++depth > kMaxJsonNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const uint8_t byte = data[i];
    // ASCII bytes are handled one at a time because some need escapes. Longer sequences go to
    // U8_NEXT below, which moves i itself.
    if (byte < 0x80) {
      ++i;
      switch (byte) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (byte < 0x20) {
            const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
            out.append(escape, sizeof escape);
          } else {
            out.push_back(static_cast<char>(byte));
          }
      }
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    // Advances i past an ill-formed sequence too and then sets c negative, so the loop always
    // makes progress.
    U8_NEXT(data, i, length, c);
    if (c < 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD for each ill-formed subsequence
    } else {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  out.push_back('"');
}

void appendNewline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  // Callers pass a non-negative indent only. Indent 2 at depth 3 gives 6 spaces.
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// indent < 0 writes compact text.
void appendJson(std::string& out, const Json& value, int indent, int depth) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      appendJsonNumber(out, value);
      return;
    case Json::value_t::string:
      appendQuoted(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      // Parsing JSON text yields no binary value; one built in code is written as an empty array.
      out.append("[]");
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) appendNewline(out, indent, depth + 1);
        appendJson(out, element, indent, depth + 1);
      }
      // The closing bracket returns to the container's own depth. An empty array skips this and
      // stays "[]" in the indented form too.
      if (indent >= 0 && !value.empty()) appendNewline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      // The object's map keeps its keys in byte order, which is ascending
      // code point order for UTF-8.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) appendNewline(out, indent, depth + 1);
        appendQuoted(out, key);
        out.append(indent >= 0 ? ": " : ":");
        appendJson(out, member, indent, depth + 1);
      }
      if (indent >= 0 && !value.empty()) appendNewline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

std::optional<std::int64_t> readDecimalId(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // At most one sign is taken off. In "+-5" the second sign fails the digit check below. The "+"
  // has to go because from_chars does not accept it.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars reads a leading "-" itself, so a negative text keeps it.
  const char* begin = negative ? digits.data() - 1 : digits.data();
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(begin, digits.data() + digits.size(), id);
  // Digits beyond the range end here: "9223372036854775808" gives nothing, while the same digits
  // after "-" are the smallest 64-bit value and are read.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

}  // namespace

std::optional<Json> readJsonText(std::string_view text, JsonFragments fragments) {
  // Has to precede the parse, so that no value deeper than the limit is ever built.
  if (!nestingWithinLimit(text)) return std::nullopt;
  // With exceptions off, malformed text comes back as a discarded value, which the next line turns
  // into nothing.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  if (fragments == JsonFragments::refused && !value.is_array() && !value.is_object()) return std::nullopt;
  return value;
}

std::vector<const Json*> elementMaps(const Json& answer) {
  std::vector<const Json*> maps;
  if (answer.is_array()) {
    maps.reserve(answer.size());
    for (const Json& element : answer) {
      if (element.is_object()) maps.push_back(&element);
    }
  } else if (answer.is_object()) {
    maps.push_back(&answer);
  }
  return maps;
}

std::optional<std::int64_t> readJsonId(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // The parser stores non-negative integers as unsigned, so ordinary ids take this branch. The
      // range is tested before the cast, which would otherwise turn large values negative.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(number);
    }
    case Json::value_t::number_float: {
      // Cuts toward zero before the range test, so 2.9 gives 2 and -2.9 gives -2.
      const double truncated = std::trunc(value.get<double>());
      // [-2^63, 2^63): the doubles whose integral part fits; NaN fails both.
      if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) return std::nullopt;
      return static_cast<std::int64_t>(truncated);
    }
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::string:
      // No trimming takes place: " 5" and "5.0" give nothing.
      return readDecimalId(value.get_ref<const std::string&>());
    case Json::value_t::object: {
      const auto entry = value.find("id");
      if (entry == value.end()) return std::nullopt;
      // The entry is read by the same rules, so {"id": {"id": "7"}} gives 7.
      return readJsonId(*entry);
    }
    default:
      return std::nullopt;
  }
}

void appendJsonNumber(std::string& out, const Json& number) {
  char buffer[400];  // the longest fixed text of a finite double has 309 digits
  std::to_chars_result written{};
  switch (number.type()) {
    case Json::value_t::number_integer:
      written = std::to_chars(buffer, buffer + sizeof buffer, number.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      written = std::to_chars(buffer, buffer + sizeof buffer, number.get<std::uint64_t>());
      break;
    case Json::value_t::number_float: {
      const double value = number.get<double>();
      // JSON has no notation for NaN or infinity, so both become null.
      if (!std::isfinite(value)) {
        out.append("null");
        return;
      }
      // Integral doubles use fixed notation, so 3.0 is written 3 and 1e21 as a 1 with 21 zeros,
      // not with an exponent. Others, such as 0.1, take the shortest form that reads back.
      written = value == std::trunc(value)
                    ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                    : std::to_chars(buffer, buffer + sizeof buffer, value);
      break;
    }
    default:
      // A value that is not a number appends nothing.
      return;
  }
  out.append(buffer, written.ptr);
}

// The negative indent is what selects compact output.
void appendCompactJson(std::string& out, const Json& value) { appendJson(out, value, -1, 0); }

std::string compactJsonText(const Json& value) {
  std::string out;
  appendCompactJson(out, value);
  return out;
}

std::string indentedJsonText(const Json& value) {
  std::string out;
  appendJson(out, value, 2, 0);
  return out;
}

}  // namespace ostrel::kit

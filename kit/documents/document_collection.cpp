/*
 * Parses engine answers in JSON into sorted lists of collections and document summaries, and
 * prepares a single document's text for display. Parsing runs without exceptions, so malformed
 * text or the wrong top-level type gives an empty list. Both list builders read numbers through
 * integerOf and drop entries it can't convert, while field values become short strings through
 * displayText. No state is kept between calls.
 */
#include "kit/documents/document_collection.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/text/unicode.h"

namespace ostrel::kit {
namespace {

using nlohmann::json;

// "t.id" is hidden because summaries() already stores it as the summary's id.
bool isHiddenKey(std::string_view key) {
  static constexpr std::array<std::string_view, 6> kHidden{"t.id", "t.label", "_class", "_id", "_key", "updatedOn"};
  return std::ranges::find(kHidden, key) != kHidden.end();
}

// A JSON number (booleans count as 1 and 0) as an integer, fraction dropped.
std::optional<std::int64_t> integerOf(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Range-checked before the cast, since casting an out-of-range double is undefined. 2^63
    // itself is excluded because the largest int64 is 2^63 - 1; -2.7 has already become -2 here.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::string numberText(const json& value) {
  if (value.is_number_unsigned()) return fmt::format("{}", value.get<std::uint64_t>());
  if (value.is_number_integer()) return fmt::format("{}", value.get<std::int64_t>());
  const double d = value.get<double>();
  // Whole values below 1e15 print without exponent or fraction, so 3.0 gives "3". Others take the
  // shortest form that reads back to the same double, such as "2.5".
  if (std::trunc(d) == d && std::fabs(d) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(d));
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d);
  return std::string(buffer.data(), end);
}

std::string displayText(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return numberText(value);
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Strings are classified by prefix alone: the first two kinds collapse to a bracketed
    // ellipsis, and the third loses its 16-character prefix, so "primitive-array:[1,2]" shows as
    // "[1,2]".
    if (text.starts_with("object:")) return "{\u2026}";
    if (text.starts_with("array:")) return "[\u2026]";
    if (text.starts_with("primitive-array:")) return text.substr(16);
    return text;
  }
  return "\u2026";
}

}  // namespace

std::vector<DocumentCollection> DocumentCollection::collections(std::string_view text) {
  std::vector<DocumentCollection> out;
  const auto answer = json::parse(text, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return out;
  for (const auto& [key, value] : answer.items()) {
    if (key.find(':') != std::string::npos) continue;
    auto count = integerOf(value);
    if (!count) continue;
    out.push_back({key, *count});
  }
  // Byte order of UTF-8 is code point order: upper-case before lower-case.
  std::ranges::stable_sort(out, [](const DocumentCollection& a, const DocumentCollection& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
  return out;
}

// Keys that summaries() hides were never stored in fields, so asking for one gives nullopt.
std::optional<std::string> DocumentSummary::text(std::string_view key) const {
  auto field = std::ranges::find(fields, key, &Field::key);
  if (field == fields.end()) return std::nullopt;
  return field->text;
}

std::vector<DocumentSummary> DocumentSummary::summaries(std::string_view text) {
  std::vector<DocumentSummary> out;
  const auto answer = json::parse(text, nullptr, false);
  if (answer.is_discarded() || !answer.is_array()) return out;
  // A single row that isn't an object rejects the whole answer, whereas an object row without a
  // usable id is merely skipped below.
  if (!std::ranges::all_of(answer, [](const json& row) { return row.is_object(); })) return out;
  for (const auto& row : answer) {
    if (row.empty()) continue;
    auto id = row.find("t.id");
    // This test also keeps out booleans, which integerOf would turn into ids 1 and 0.
    if (id == row.end() || !id->is_number()) continue;
    auto value = integerOf(*id);
    if (!value) continue;
    DocumentSummary summary{*value, {}};
    // nlohmann::json keeps object keys in ascending byte order.
    for (const auto& [key, member] : row.items())
      if (!isHiddenKey(key)) summary.fields.push_back({key, displayText(member)});
    out.push_back(std::move(summary));
  }
  std::ranges::stable_sort(out, {}, &DocumentSummary::id);
  return out;
}

namespace DocumentText {

std::string pretty(std::string_view text) {
  const auto value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::string(text);
  // The output is a re-serialization, so numbers may change form: 1.0e2 comes out as 100.0. The
  // replace handler substitutes ill-formed UTF-8 where the default one would throw.
  return value.dump(4, ' ', false, json::error_handler_t::replace);
}

bool isMissing(std::string_view answer) {
  const std::string_view trimmed = trimWhiteSpace(answer);
  return trimmed.empty() || trimmed == "{}" || trimmed == "null";
}

}  // namespace DocumentText
}  // namespace ostrel::kit

#pragma once
// One JSON text parsed for the element loaders, keeping what they need and
// a general-purpose JSON document does not: members in the order of the
// text, duplicate member names refused, and for each number whether its text
// was an integer (no fraction, no exponent) apart from its value.
//
// A parsed line lives only while its line is handled.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.h"

namespace ostrel {

class ImportJson {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  // Nesting deeper than this is refused, so a hostile line cannot make the
  // tree deep enough to exhaust the stack when it is released.
  static constexpr std::size_t kMaxDepth = 128;

  // SyntaxError for text that is not one JSON value (invalid UTF-8 in
  // strings included), DuplicateField when an object names a member twice,
  // NestingTooDeep past kMaxDepth, OutOfMemory.
  static Result<ImportJson> parse(std::string_view text);

  Kind kind() const noexcept { return kind_; }
  bool isObject() const noexcept { return kind_ == Kind::object; }

  bool asBoolean() const noexcept { return boolean_; }
  // Numbers: written as an integer (no fraction or exponent)?
  bool isIntegerText() const noexcept { return integerText_; }
  // An integer text whose value fits a signed 64-bit integer.
  std::optional<std::int64_t> asInt64() const noexcept {
    if (kind_ == Kind::number && integerText_ && fitsInt64_) return int64_;
    return std::nullopt;
  }
  // Every number as the nearest double.
  double asDouble() const noexcept { return double_; }
  // An integer text's decimal form; the string's bytes for a string.
  std::string_view text() const noexcept { return text_; }

  const std::vector<ImportJson>& items() const noexcept { return items_; }
  const std::vector<std::pair<std::string, ImportJson>>& members() const noexcept { return members_; }
  // The member of that name, or null.
  const ImportJson* find(std::string_view name) const noexcept;

 private:
  friend class ImportJsonBuilder;

  Kind kind_ = Kind::null;
  bool boolean_ = false;
  bool integerText_ = false;
  bool fitsInt64_ = false;
  std::int64_t int64_ = 0;
  double double_ = 0;
  std::string text_;
  std::vector<ImportJson> items_;
  std::vector<std::pair<std::string, ImportJson>> members_;
};

}  // namespace ostrel

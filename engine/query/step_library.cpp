/*
 * Answers the small questions a traversal step asks about its values: how two sort keys order,
 * what a list reduces to, where text matches and where white space ends. Sorting enters through
 * compareOrderKeys, which hands each pair of keys to compareOrderKey; that one recurses into
 * collections and sends numbers to a comparison that avoids rounding longs. Trimming decodes one
 * UTF-8 character at a time from either end, and the case-insensitive tests share one byte
 * comparison. Replacement measures first and writes second, so its two passes must scan in the
 * same way.
 */
#include "engine/query/step_library.h"

#include <cmath>
#include <new>

#include "engine/base/exact_sum.h"
#include "engine/base/log.h"

namespace ostrel {
namespace {

constexpr std::string_view kScope = "interpreter";


// Both flags false gives 0, which is how equal values and two NaNs come out as a tie.
int sign(bool less, bool greater) noexcept { return less ? -1 : (greater ? 1 : 0); }

// An integer against a double, exactly: no rounding of either side.
int compareIntegerDouble(std::int64_t integer, double number) noexcept {
  if (std::isnan(number)) return -1;  // NaN after every other number
  // Both bounds are exact doubles, 2^63 and -2^63. Testing them first keeps the cast to int64_t
  // below in range, since converting a double outside it is undefined.
  if (number >= 9223372036854775808.0) return -1;
  if (number < -9223372036854775808.0) return 1;
  double whole = std::trunc(number);
  auto truncated = static_cast<std::int64_t>(whole);
  // Comparing as integers keeps every bit: 9007199254740993 against 9007199254740992.0 gives 1,
  // where converting the integer to double would round it and report a tie.
  if (integer != truncated) return sign(integer < truncated, integer > truncated);
  // Equal integer parts: the fraction decides.
  return sign(number > whole, number < whole);
}

int compareNumbers(const Value& a, const Value& b) noexcept {
  bool aDouble = a.is(ValueKind::double_);
  bool bDouble = b.is(ValueKind::double_);
  if (!aDouble && !bDouble) {
    std::int64_t x = a.asInteger();
    std::int64_t y = b.asInteger();
    return sign(x < y, x > y);
  }
  if (aDouble && bDouble) {
    double x = a.asDouble();
    double y = b.asDouble();
    // A lone NaN makes exactly one flag true, so the other number sorts first; without this line,
    // NaN would tie with everything and the order would not be consistent.
    if (std::isnan(x) || std::isnan(y)) return sign(!std::isnan(x), !std::isnan(y));
    return sign(x < y, x > y);
  }
  // The helper takes the integer first, so the swapped call is negated. That also keeps NaN last:
  // the helper's -1 for NaN becomes 1 here.
  if (aDouble) return -compareIntegerDouble(b.asInteger(), a.asDouble());
  return compareIntegerDouble(a.asInteger(), b.asDouble());
}

int kindRank(const Value& value) noexcept {
  // All numeric kinds share rank 0, and the + 1 keeps any other kind from landing on it.
  return value.isNumber() ? 0 : static_cast<int>(value.kind()) + 1;
}

// Bytes outside A-Z pass through unchanged, so the bytes of multi-byte UTF-8 characters have to
// match exactly.
char foldAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the length of `a` bounds the loop, so `b` must be at least as long; callers first cut the
// text to the needle's length.
bool equalIgnoreCase(std::string_view a, std::string_view b) noexcept {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

// White space as trim() takes it off: the controls \t to \r and \x1c to
// \x1f, the space, and the Unicode spaces that do not hold words together
// (U+1680, U+2000 to U+2006, U+2008 to U+200A, U+2028, U+2029, U+205F and
// the ideographic space U+3000; not U+00A0, U+2007, U+202F).
bool isWhiteCodePoint(char32_t c) noexcept {
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return true;
  if (c == 0x1680 || c == 0x2028 || c == 0x2029 || c == 0x205f || c == 0x3000) return true;
  return (c >= 0x2000 && c <= 0x2006) || (c >= 0x2008 && c <= 0x200a);
}

// The code point of the UTF-8 sequence `bytes` (one whole sequence of at
// most three bytes); none for anything else.
std::optional<char32_t> codePointOf(std::string_view bytes) noexcept {
  // Going through unsigned char matters where char is signed: a byte such as 0xe3 would otherwise
  // be negative and fail the range test.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() == 1 && byte(0) < 0x80) return byte(0);
  if (bytes.size() == 2 && (byte(0) & 0xe0) == 0xc0 && (byte(1) & 0xc0) == 0x80) {
    return static_cast<char32_t>(((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f));
  }
  if (bytes.size() == 3 && (byte(0) & 0xf0) == 0xe0 && (byte(1) & 0xc0) == 0x80 && (byte(2) & 0xc0) == 0x80) {
    // The bytes e3 80 80 give (3 << 12) | 0 | 0, which is U+3000, the ideographic space.
    return static_cast<char32_t>(((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f));
  }
  // Four-byte sequences end up here too. That loses nothing for trimming, as every white space
  // character tested lies below U+10000.
  return std::nullopt;
}

// The length in bytes of a sequence that starts with `lead`.
std::size_t sequenceLength(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  // A stray continuation byte also gets 4, and codePointOf then rejects it, so it counts as text.
  return 4;
}

// The length of the white space character `text` starts with; 0 for none.
std::size_t leadingWhite(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const std::size_t length = sequenceLength(static_cast<unsigned char>(text.front()));
  if (length > text.size()) return 0;
  auto code = codePointOf(text.substr(0, length));
  return code && isWhiteCodePoint(*code) ? length : 0;
}

// The length of the white space character `text` ends with; 0 for none.
std::size_t trailingWhite(std::string_view text) noexcept {
  std::size_t start = text.size();
  // Steps back over continuation bytes to the lead byte, three bytes at most. For "a" followed by
  // e2 80 83 it passes 83 and 80 and stops at e2, leaving one three-byte character, U+2003. If no
  // lead byte turns up in that span, codePointOf rejects the piece.
  while (start > 0 && text.size() - start < 3) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xc0) != 0x80) break;
  }
  if (start == text.size()) return 0;
  auto code = codePointOf(text.substr(start));
  return code && isWhiteCodePoint(*code) ? text.size() - start : 0;
}

}  // namespace

std::optional<double> numberOf(const Value& value) noexcept {
  switch (value.kind()) {
    case ValueKind::int_:
    case ValueKind::long_:
      // Longs beyond 2^53 may round here, so reductions work at double precision, unlike the order
      // comparison.
      return static_cast<double>(value.asInteger());
    case ValueKind::double_:
      return value.asDouble();
    default:
      return std::nullopt;
  }
}

// Non-numbers are skipped by the numeric reductions but still counted by "count": for 1, "x" and
// 4.0 the count is 3, the sum 5.0 and the mean 2.5.
std::optional<Value> reduceValues(std::string_view name, ValueList values) {
  if (name == "count") return Value::makeLong(static_cast<std::int64_t>(values.size()));
  if (name == "sum" || name == "mean") {
    ExactSum sum;
    std::uint64_t count = 0;
    for (const Value& value : values) {
      if (auto number = numberOf(value)) {
        sum.add(*number);
        ++count;
      }
    }
    if (name == "sum") return Value::makeDouble(sum.value());
    // Avoids 0/0: an empty or number-free list has no mean, while its sum above is still 0.0.
    if (count == 0) return std::nullopt;
    return Value::makeDouble(sum.value() / static_cast<double>(count));
  }
  if (name == "max" || name == "min") {
    bool max = name == "max";
    std::optional<double> best;
    for (const Value& value : values) {
      auto number = numberOf(value);
      if (!number) continue;
      if (!best || (max ? *number > *best : *number < *best)) best = *number;
    }
    if (!best) return std::nullopt;
    return Value::makeDouble(*best);
  }
  return Value::makeList(std::move(values));
}

int compareOrderKey(const Value& a, const Value& b) noexcept {
  // Tested before the kinds are compared, so that an int and a long, or a long and a double, order
  // by value and not by kind.
  if (a.isNumber() && b.isNumber()) return compareNumbers(a, b);
  if (a.kind() != b.kind()) {
    int x = kindRank(a);
    int y = kindRank(b);
    return sign(x < y, x > y);
  }
  switch (a.kind()) {
    case ValueKind::string: {
      int order = a.asString().compare(b.asString());
      // compare() may return any magnitude; sign() brings it back to -1, 0 or 1.
      return sign(order < 0, order > 0);
    }
    case ValueKind::vertex: {
      // The signed cast is part of the order: an id with its top bit set becomes negative and
      // sorts before id 0.
      auto x = static_cast<std::int64_t>(a.vertex().id);
      auto y = static_cast<std::int64_t>(b.vertex().id);
      return sign(x < y, x > y);
    }
    case ValueKind::edge: {
      auto x = static_cast<std::int64_t>(a.edge().id);
      auto y = static_cast<std::int64_t>(b.edge().id);
      return sign(x < y, x > y);
    }
    case ValueKind::boolean:
      return sign(!a.asBoolean() && b.asBoolean(), a.asBoolean() && !b.asBoolean());
    case ValueKind::vertex_property: {
      // An edge's properties by key, then value; a vertex's by their
      // vertex, then in the order the vertex lists them; a vertex's first.
      const VertexPropertyValue& x = a.vertexProperty();
      const VertexPropertyValue& y = b.vertexProperty();
      const bool edgeX = isEdgeProperty(x);
      const bool edgeY = isEdgeProperty(y);
      // The flags differ here, so exactly one side is a vertex's property, and it gets the smaller
      // place.
      if (edgeX != edgeY) return sign(!edgeX, !edgeY);
      if (edgeX) {
        int keys = x.key.view().compare(y.key.view());
        if (keys != 0) return sign(keys < 0, keys > 0);
        return compareOrderKey(x.value, y.value);
      }
      if (x.elementId != y.elementId) return sign(x.elementId < y.elementId, x.elementId > y.elementId);
      return sign(x.position < y.position, x.position > y.position);
    }
    case ValueKind::list:
    case ValueKind::set:
    case ValueKind::path: {
      // Member by member; a prefix before the longer collection.
      const ValueList& x = a.is(ValueKind::path) ? a.path().objects : a.items();
      const ValueList& y = b.is(ValueKind::path) ? b.path().objects : b.items();
      // The loop ends at the shorter collection. If everything up to there ties, the sizes decide,
      // so [1, 2] comes before [1, 2, 0].
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int order = compareOrderKey(x[i], y[i]); order != 0) return order;
      }
      return sign(x.size() < y.size(), x.size() > y.size());
    }
    case ValueKind::map: {
      // Entry by entry in map order: the key, then its value.
      auto x = a.map().begin();
      auto y = b.map().begin();
      // Entries are paired by position, not looked up by key, so two maps with the same entries in
      // a different order can compare unequal.
      for (; x != a.map().end() && y != b.map().end(); ++x, ++y) {
        if (int keys = compareOrderKey(x->key(), y->key()); keys != 0) return keys;
        if (int order = compareOrderKey(x->value(), y->value()); order != 0) return order;
      }
      return sign(a.map().size() < b.map().size(), a.map().size() > b.map().size());
    }
    default:
      return 0;
  }
}

bool compareOrderKeys(std::span<const std::uint8_t> descending, std::span<const Value> a,
                      std::span<const Value> b) noexcept {
  for (std::size_t key = 0; key < descending.size() && key < a.size() && key < b.size(); ++key) {
    int order = compareOrderKey(a[key], b[key]);
    // A descending flag flips the answer: order -1 gives true when ascending and false when
    // descending, and order 1 the reverse.
    if (order != 0) return (order < 0) != (descending[key] != 0);
  }
  // Equal rows must give false in both directions, because standard sorts require a strict
  // ordering.
  return false;
}

bool isOrderToken(const Value& value) noexcept {
  if (!value.is(ValueKind::string)) return false;
  std::string_view text = value.asString();
  return text == "asc" || text == "desc" || text == "incr" || text == "decr" || text == "shuffle";
}

bool isDescendingToken(const Value& value) noexcept {
  return value.is(ValueKind::string) && (value.asString() == "desc" || value.asString() == "decr");
}

void warnUnrecognizedStep(std::string_view name) { logWarning(kScope, "Unrecognized Gremlin step '{}'", name); }

void warnFailStep(std::string_view message) {
  logWarning(kScope, "fail() step deliberately aborted the traversal: {}", message);
}

void warnOtherVNoPath() { logWarning(kScope, "otherV(): path history does not contain a previous vertex"); }

std::optional<std::uint64_t> timeUnitMillis(std::string_view unit) noexcept {
  if (unit == "second") return 1000;
  if (unit == "minute") return 60000;
  if (unit == "hour") return 3600000;
  if (unit == "day") return 86400000;
  return std::nullopt;
}

// The result is a view into the value's own text, so `value` has to outlive it.
std::string_view argName(const Value& value) noexcept {
  switch (value.kind()) {
    case ValueKind::string:
      return value.asString();
    case ValueKind::bytecode: {
      const InstructionList& steps = value.bytecode().steps;
      return steps.empty() ? std::string_view() : steps.back().name.view();
    }
    case ValueKind::predicate:
      return value.predicate().arguments.empty() ? value.predicate().name.view() : std::string_view();
    default:
      return {};
  }
}

bool hasLabeledPattern(std::span<const Instruction> steps) noexcept {
  for (const Instruction& step : steps) {
    std::string_view name = step.name.view();
    // Other steps are skipped along with everything nested in them, so a pattern inside a
    // traversal given to another step goes unseen, even at depth.
    if (name != "where" && name != "not" && name != "and" && name != "or" && name != "match") continue;
    for (const Value& argument : step.arguments) {
      if (argument.is(ValueKind::predicate) && argument.predicate().name.view() == "as") return true;
      if (!argument.is(ValueKind::bytecode)) continue;
      std::span<const Instruction> nested = argument.bytecode().steps;
      // For a nested __.as("a").out() this moves past "__" to index 1, where as() with one string
      // matches. It can also reach the end, so the bound is tested again before indexing.
      std::size_t first = 0;
      while (first < nested.size() && nested[first].name.view() == "__" && nested[first].arguments.empty()) ++first;
      if (first < nested.size() && nested[first].name.view() == "as" && nested[first].arguments.size() == 1 &&
          nested[first].arguments[0].is(ValueKind::string)) {
        return true;
      }
      // The nested steps go through the same name filter, so this finds not(...) inside and(...),
      // for example.
      if (hasLabeledPattern(nested)) return true;
    }
  }
  return false;
}

bool nextStepIs(std::span<const Instruction> steps, std::size_t index, std::string_view name) noexcept {
  return index + 1 < steps.size() && steps[index + 1].name == name;
}

// Counts years from March, so the leap day is the last day of a year and needs no special case.
// For 1970-01-01, y is 1969, era 4, yearOfEra 369 and dayOfYear 306; dayOfEra is 135080, and 4 *
// 146097 + 135080 - 719468 is 0.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept {
  std::int64_t y = month <= 2 ? year - 1 : year;
  // Rounds down for negative years, where plain division would round toward zero: y = -1 gives era
  // -1, which keeps yearOfEra in 0 to 399 (here 399).
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yearOfEra = y - era * 400;
  std::int64_t shiftedMonth = month > 2 ? month - 3 : month + 9;
  // Five months from March hold 153 days, and the integer division spreads the 31s and 30s: April
  // has shiftedMonth 1, and 155 / 5 is 31, the days in March.
  std::int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
  std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// A match moves past the whole needle, so "aaa" with needle "aa" and a one-byte replacement gives
// 2: one replacement and the last "a". An empty needle matches nothing, so the length is that of
// the text.
std::size_t replacedLength(std::string_view text, std::string_view needle, std::size_t replacementLength) noexcept {
  std::size_t length = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (!needle.empty() && text.substr(at).starts_with(needle)) {
      length += replacementLength;
      at += needle.size();
    } else {
      ++length;
      ++at;
    }
  }
  return length;
}

// Follows the same scan as replacedLength. A shorter buffer cuts the result off; a longer one
// keeps its old bytes at the end.
void replaceAllInto(std::string_view text, std::string_view needle, std::string_view replacement,
                    std::span<char> out) noexcept {
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size() && written < out.size();) {
    if (!needle.empty() && text.substr(at).starts_with(needle)) {
      for (char c : replacement) {
        if (written < out.size()) out[written++] = c;
      }
      at += needle.size();
    } else {
      out[written++] = text[at++];
    }
  }
}

Result<std::pmr::string> replaceAll(std::pmr::memory_resource* resource, std::string_view text,
                                    std::string_view needle, std::string_view replacement) {
  try {
    // Sized once up front, so the fill needs no reallocation. The '\0' bytes are placeholders that
    // replaceAllInto overwrites in full, as long as both scans agree.
    std::pmr::string out(replacedLength(text, needle, replacement.size()), '\0', resource);
    replaceAllInto(text, needle, replacement, out);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

// Drops one whole character per pass, so a multi-byte space is never split. The result is a view
// into the caller's text, and text of white space alone becomes empty.
std::string_view trimTrailingWhitespace(std::string_view text) noexcept {
  while (std::size_t white = trailingWhite(text)) text.remove_suffix(white);
  return text;
}

std::string_view trimLeadingWhitespace(std::string_view text) noexcept {
  while (std::size_t white = leadingWhite(text)) text.remove_prefix(white);
  return text;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view needle) noexcept {
  return needle.size() <= text.size() && equalIgnoreCase(text.substr(0, needle.size()), needle);
}

bool endsWithIgnoreCase(std::string_view text, std::string_view needle) noexcept {
  return needle.size() <= text.size() && equalIgnoreCase(text.substr(text.size() - needle.size()), needle);
}

// The result is a byte offset, not a character count.
std::optional<std::size_t> indexOfIgnoreCase(std::string_view text, std::string_view needle) noexcept {
  if (needle.size() > text.size()) return std::nullopt;
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
    if (equalIgnoreCase(text.substr(at, needle.size()), needle)) return at;
  }
  return std::nullopt;
}

}  // namespace ostrel

// Date and conversion steps: asDate, dateAdd, dateDiff, asBool and
// asNumber. A date is a long of milliseconds since 1970-01-01T00:00:00 UTC;
// UTC is the only zone. Arithmetic that leaves the 64-bit range fails the
// run with Overflow instead of wrapping. asBool and asNumber refuse with
// InvalidType what they cannot convert (asBool(null), asNumber('abc'), a
// list) rather than handing it on unconverted.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/nested_argument.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/interpreter/step_refusal.h"
#include "engine/query/step_library.h"
#include "engine/query/text_numbers.h"

namespace ostrel {
namespace {

Result<void> asDateStep(StepCall& call) {
  const Value& element = call.element();
  std::int64_t millis = 0;
  switch (element.kind()) {
    case ValueKind::int_:
    case ValueKind::long_:
      millis = element.asInteger();
      break;
    case ValueKind::double_: {
      const double number = std::trunc(element.asDouble());
      // Outside the long range (NaN included) there is no date.
      if (!(number >= -0x1p63 && number < 0x1p63)) return fail(Error::AsDateUnsupportedInput);
      millis = static_cast<std::int64_t>(number);
      break;
    }
    case ValueKind::string: {
      auto parsed = parseIsoDate(element.asString());
      if (!parsed) return fail(parsed.error());
      millis = *parsed;
      break;
    }
    default:
      return fail(Error::AsDateUnsupportedInput);
  }
  call.passOn(call.copyWith(Value::makeLong(millis)));
  return {};
}

std::optional<std::int64_t> dateOf(const Value& value) noexcept {
  if (value.is(ValueKind::int_) || value.is(ValueKind::long_)) return value.asInteger();
  return std::nullopt;
}

// A date element and a whole amount of a unit; a null element stays null.
// Another element, or a missing or fractional amount, is refused rather
// than dropped.
Result<void> dateAddStep(StepCall& call) {
  auto arguments = call.arguments();
  if (call.element().isNull()) {
    call.passOn();
    return {};
  }
  auto date = dateOf(call.element());
  if (!date) return refuseKind(call, "a date", call.element());
  std::string_view unit = arguments.empty() ? std::string_view() : argName(arguments[0]);
  if (arguments.size() < 2 || (unit.empty() && !arguments[0].is(ValueKind::string))) {
    return refuseStep(call, Error::InvalidType, "dateAdd() takes a unit and a whole amount: dateAdd(day, 2)");
  }
  auto amount = dateOf(arguments[1]);
  if (!amount) {
    return refuseStep(call, Error::InvalidType,
                      fmt::format("dateAdd() takes a whole amount; it was given {}", describeKind(arguments[1])));
  }
  auto unitMillis = timeUnitMillis(unit);
  if (!unitMillis) return fail(Error::UnsupportedDateUnit);
  std::int64_t shifted = 0;
  if (__builtin_mul_overflow(*amount, static_cast<std::int64_t>(*unitMillis), &shifted) ||
      __builtin_add_overflow(*date, shifted, &shifted)) {
    return fail(Error::Overflow);
  }
  call.passOn(call.copyWith(Value::makeLong(shifted)));
  return {};
}

// The other date may be null (given so, or what a traversal argument
// yields first): null counts as the epoch. No other date at all, or an
// element that is no date, is refused rather than dropped.
Result<void> dateDiffStep(StepCall& call) {
  auto arguments = call.arguments();
  if (arguments.empty()) return refuseStep(call, Error::InvalidType, "dateDiff() needs a date to count from");
  auto dateOrNull = [](const Value& value) -> std::optional<std::int64_t> {
    if (value.isNull()) return 0;
    return dateOf(value);
  };
  std::optional<std::int64_t> other = dateOrNull(arguments[0]);
  if (!other) {
    auto first = firstNestedElement(call, arguments[0], true);
    if (!first) return fail(first.error());
    if (*first) other = dateOrNull(**first);
  }
  if (call.element().isNull()) {
    call.passOn();
    return {};
  }
  auto date = dateOf(call.element());
  if (!date) return refuseKind(call, "a date", call.element());
  if (!other) {
    return refuseStep(call, Error::InvalidType,
                      "dateDiff() takes a date, or a traversal whose first result is one, to count from");
  }
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(*date, *other, &difference)) return fail(Error::Overflow);
  call.passOn(call.copyWith(Value::makeLong(difference)));
  return {};
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char byte = text[i];
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    if (byte != lower[i]) return false;
  }
  return true;
}

Result<void> asBoolStep(StepCall& call) {
  const Value& element = call.element();
  bool truth = false;
  switch (element.kind()) {
    case ValueKind::int_:
    case ValueKind::long_:
      truth = element.asInteger() != 0;
      break;
    case ValueKind::double_:
      truth = element.asDouble() != 0.0 || std::isnan(element.asDouble());
      break;
    case ValueKind::string:
      truth = equalsIgnoringCase(element.asString(), "true");
      break;
    case ValueKind::boolean:
      call.passOn();
      return {};
    default:
      return refuseKind(call, "a number, a string or a boolean", element);
  }
  call.passOn(call.copyWith(Value::makeBoolean(truth)));
  return {};
}

Result<void> asNumberStep(StepCall& call) {
  const Value& element = call.element();
  if (element.is(ValueKind::boolean)) {
    call.passOn(call.copyWith(Value::makeLong(element.asBoolean() ? 1 : 0)));
    return {};
  }
  if (element.is(ValueKind::string)) {
    std::string_view text = element.asString();
    if (auto integer = readDecimalInteger(text)) {
      call.passOn(call.copyWith(Value::makeLong(*integer)));
      return {};
    }
    if (auto number = readFloatingNumber(text)) {
      call.passOn(call.copyWith(Value::makeDouble(*number)));
      return {};
    }
    return refuseStep(call, Error::InvalidType, "asNumber() was given a string that does not read as a number");
  }
  if (!element.isNumber() && !element.isNull()) {
    return refuseKind(call, "a number, a string or a boolean", element);
  }
  call.passOn();
  return {};
}

}  // namespace

void registerDateSteps(StepTable& table) {
  table.add("asDate", asDateStep);
  table.add("dateAdd", dateAddStep);
  table.add("dateDiff", dateDiffStep);
  table.add("asBool", asBoolStep);
  table.add("asNumber", asNumberStep);
}

}  // namespace ostrel

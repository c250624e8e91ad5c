// String steps: asString, substring, trim, lTrim, rTrim, toUpper, toLower,
// replace, split, length, reverse, concat and format. Text is bytes:
// positions, lengths and case mapping never decode UTF-8. A step that does
// not apply to the element (or to its arguments) passes the traverser on
// unchanged; only format drops one, when a placeholder names nothing.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/nested_argument.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/property_conversion.h"
#include "engine/query/step_library.h"
#include "engine/query/value_text.h"

namespace ostrel {
namespace {

// Hands on a copy of the traverser standing on `text`.
void passOnText(StepCall& call, std::string_view text) {
  call.passOn(call.copyWith(Value::makeString(text, call.resource())));
}

std::optional<std::int64_t> integerOf(const Value& value) noexcept {
  if (value.is(ValueKind::int_) || value.is(ValueKind::long_)) return value.asInteger();
  return std::nullopt;
}

Result<void> asStringStep(StepCall& call) {
  const Value& element = call.element();
  if (!element.isNumber() && !element.is(ValueKind::boolean)) {
    call.passOn();
    return {};
  }
  auto text = valueToText(call.resource(), element);
  if (!text) return fail(text.error());
  passOnText(call, *text);
  return {};
}

Result<void> substringStep(StepCall& call) {
  const Value& element = call.element();
  auto arguments = call.arguments();
  if (!element.is(ValueKind::string) || arguments.empty()) {
    call.passOn();
    return {};
  }
  std::string_view text = element.asString();
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t start = integerOf(arguments[0]).value_or(0);
  std::int64_t end = length;
  if (arguments.size() > 1) end = integerOf(arguments[1]).value_or(length);
  start = std::clamp<std::int64_t>(start, 0, length);
  end = std::clamp<std::int64_t>(end, start, length);
  passOnText(call, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  return {};
}

enum class TrimSide { both, leading, trailing };

template <TrimSide kSide>
Result<void> trimStep(StepCall& call) {
  const Value& element = call.element();
  if (!element.is(ValueKind::string)) {
    call.passOn();
    return {};
  }
  std::string_view text = element.asString();
  if (kSide != TrimSide::trailing) text = trimLeadingWhitespace(text);
  if (kSide != TrimSide::leading) text = trimTrailingWhitespace(text);
  passOnText(call, text);
  return {};
}

template <bool kUpper>
Result<void> caseStep(StepCall& call) {
  const Value& element = call.element();
  if (!element.is(ValueKind::string)) {
    call.passOn();
    return {};
  }
  std::pmr::string text(element.asString(), call.resource());
  for (char& byte : text) {
    if (kUpper && byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
    if (!kUpper && byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
  }
  passOnText(call, text);
  return {};
}

Result<void> replaceStep(StepCall& call) {
  const Value& element = call.element();
  auto arguments = call.arguments();
  if (!element.is(ValueKind::string) || arguments.size() < 2 || !arguments[0].is(ValueKind::string) ||
      !arguments[1].is(ValueKind::string) || arguments[0].asString().empty()) {
    call.passOn();
    return {};
  }
  auto replaced = replaceAll(call.resource(), element.asString(), arguments[0].asString(), arguments[1].asString());
  if (!replaced) return fail(replaced.error());
  passOnText(call, *replaced);
  return {};
}

Result<void> splitStep(StepCall& call) {
  const Value& element = call.element();
  auto arguments = call.arguments();
  if (!element.is(ValueKind::string) || arguments.empty() || !arguments[0].is(ValueKind::string)) {
    call.passOn();
    return {};
  }
  std::string_view text = element.asString();
  std::string_view separator = arguments[0].asString();
  ValueList pieces(call.resource());
  if (separator.empty()) {
    pieces.push_back(Value::makeString(text, call.resource()));
  } else {
    std::size_t from = 0;
    for (;;) {
      std::size_t at = text.find(separator, from);
      if (at == std::string_view::npos) break;
      pieces.push_back(Value::makeString(text.substr(from, at - from), call.resource()));
      from = at + separator.size();
    }
    pieces.push_back(Value::makeString(text.substr(from), call.resource()));
  }
  call.passOn(call.copyWith(Value::makeList(std::move(pieces))));
  return {};
}

// A length that does not fit the 32-bit int kind is answered as a long
// rather than wrapped.
Result<void> lengthStep(StepCall& call) {
  const Value& element = call.element();
  if (!element.is(ValueKind::string)) {
    call.passOn();
    return {};
  }
  const std::size_t length = element.asString().size();
  Value answer = length <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                     ? Value::makeInt(static_cast<std::int32_t>(length))
                     : Value::makeLong(static_cast<std::int64_t>(length));
  call.passOn(call.copyWith(std::move(answer)));
  return {};
}

Result<void> reverseStep(StepCall& call) {
  const Value& element = call.element();
  if (!element.is(ValueKind::string)) {
    call.passOn();
    return {};
  }
  std::string_view text = element.asString();
  std::pmr::string reversed(text.rbegin(), text.rend(), call.resource());
  passOnText(call, reversed);
  return {};
}

Result<void> concatStep(StepCall& call) {
  const Value& element = call.element();
  if (!element.is(ValueKind::string)) {
    call.passOn();
    return {};
  }
  std::pmr::string joined(element.asString(), call.resource());
  for (const Value& argument : call.arguments()) {
    if (argument.is(ValueKind::string)) {
      joined += argument.asString();
      continue;
    }
    auto first = firstNestedElement(call, argument, false);
    if (!first) return fail(first.error());
    if (*first && (*first)->is(ValueKind::string)) joined += (*first)->asString();
  }
  passOnText(call, joined);
  return {};
}

// The text a format placeholder names, or none. Properties of a vertex or
// edge element come first, then "_" (the element), then as() labels.
Result<std::optional<std::pmr::string>> placeholderText(StepCall& call, std::string_view name) {
  const Value& element = call.element();
  std::optional<PropertyValue> stored;
  if (element.is(ValueKind::vertex)) {
    auto read = call.run().store().getVertexProperty(call.run().transaction(), element.vertex().id, name,
                                                      call.resource());
    if (!read) return fail(read.error());
    stored = std::move(*read);
  } else if (element.is(ValueKind::edge)) {
    auto read =
        call.run().store().getEdgeProperty(call.run().transaction(), element.edge().id, name, call.resource());
    if (!read) return fail(read.error());
    stored = std::move(*read);
  }
  Result<std::pmr::string> text = std::pmr::string(call.resource());
  if (stored) {
    text = propertyValueToText(call.resource(), *stored);
  } else if (name == "_") {
    text = valueToText(call.resource(), element);
  } else if (const Value* labelled = valueMapGet(call.traverser().labeledValues(), name)) {
    text = valueToText(call.resource(), *labelled);
  } else {
    return std::optional<std::pmr::string>();
  }
  if (!text) return fail(text.error());
  return std::optional<std::pmr::string>(std::move(*text));
}

Result<void> formatStep(StepCall& call) {
  auto arguments = call.arguments();
  if (arguments.empty() || !arguments[0].is(ValueKind::string)) return {};  // dropped
  std::string_view pattern = arguments[0].asString();
  std::pmr::string out(call.resource());
  std::size_t at = 0;
  while (at < pattern.size()) {
    const char byte = pattern[at];
    const bool opens = byte == '%' && at + 1 < pattern.size() && pattern[at + 1] == '{';
    if (!opens) {
      out += byte;
      ++at;
      continue;
    }
    // "%%{" is not a placeholder: the first "%" was copied already.
    if (at > 0 && pattern[at - 1] == '%') {
      out += "%{";
      at += 2;
      continue;
    }
    const std::size_t close = pattern.find('}', at + 2);
    if (close == std::string_view::npos) {
      out += byte;
      ++at;
      continue;
    }
    auto text = placeholderText(call, pattern.substr(at + 2, close - at - 2));
    if (!text) return fail(text.error());
    if (!*text) return {};  // a name that resolves to nothing drops the traverser
    out += **text;
    at = close + 1;
  }
  passOnText(call, out);
  return {};
}

}  // namespace

void registerStringSteps(StepTable& table) {
  table.add("asString", asStringStep);
  table.add("substring", substringStep);
  table.add("trim", trimStep<TrimSide::both>);
  table.add("lTrim", trimStep<TrimSide::leading>);
  table.add("rTrim", trimStep<TrimSide::trailing>);
  table.add("toUpper", caseStep<true>);
  table.add("toLower", caseStep<false>);
  table.add("replace", replaceStep);
  table.add("split", splitStep);
  table.add("length", lengthStep);
  table.add("reverse", reverseStep);
  table.add("concat", concatStep);
  table.add("format", formatStep);
}

}  // namespace ostrel

// String steps: asString, substring, trim, lTrim, rTrim, toUpper, toLower,
// replace, split, length, reverse, concat and format. Text is bytes:
// positions, lengths and case mapping never decode UTF-8, but no step cuts
// a multi-byte character in two (reverse keeps each character's bytes
// together, split('') gives whole characters; substring refuses a position
// inside one). A null element stays null (concat joins its arguments). An element or argument a step cannot work on (toUpper() of
// a list, asString() of a vertex, split(4)) is refused with InvalidType
// and the step's position rather than handed on as if it were the answer;
// reverse also turns a list or a path round. Only format drops a
// traverser, when a placeholder names nothing.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "engine/interpreter/by_key.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/local_scope.h"
#include "engine/interpreter/nested_argument.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/interpreter/step_refusal.h"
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

// One string step's work on one value: the element, or in local scope
// each member of a list element. `answer` holds the new value; left unset,
// the value goes on unchanged.
struct TextCall {
  StepCall& call;
  const Value& element;
  std::span<const Value> arguments;
  std::optional<Value> answer;

  std::pmr::memory_resource* resource() const noexcept { return call.resource(); }
  void text(std::string_view text) { answer = Value::makeString(text, call.resource()); }
  void value(Value value) { answer = std::move(value); }
  // The value is of a kind the step cannot work on.
  Result<void> refuse(std::string_view wants) const { return refuseKind(call, wants, element); }
};
using TextOperation = Result<void> (*)(TextCall&);

// A string step: the operation on the element; with the local token first
// (toUpper(local)), on every member of a list or set element, handing on
// the list of the results (a null member stays null; a member of another
// kind the step cannot work on is refused).
// A step whose own arguments are texts (replace takes two, split one) reads
// a first 'local' as the scope only when it comes on top of them:
// replace('local', 'x') replaces the word.
template <TextOperation kOperation, std::size_t kTextArguments = 0>
Result<void> textStep(StepCall& call) {
  std::span<const Value> arguments = call.arguments();
  const Value& element = call.element();
  if (hasLocalScope(arguments) && (kTextArguments == 0 || arguments.size() > kTextArguments)) {
    arguments = arguments.subspan(1);
    if (element.isListLike()) {
      ValueList results(call.resource());
      results.reserve(element.items().size());
      for (const Value& member : element.items()) {
        TextCall one{call, member, arguments, std::nullopt};
        if (auto done = kOperation(one); !done) return done;
        results.push_back(one.answer ? std::move(*one.answer) : call.copyOf(member));
      }
      call.passOn(call.copyWith(Value::makeList(std::move(results))));
      return {};
    }
  }
  TextCall one{call, element, arguments, std::nullopt};
  if (auto done = kOperation(one); !done) return done;
  if (one.answer) {
    call.passOn(call.copyWith(std::move(*one.answer)));
  } else {
    call.passOn();
  }
  return {};
}

// True when the element is a string to work on, false for null (which
// stays null), and a refusal for every other kind.
Result<bool> takesText(const TextCall& work) {
  if (work.element.isNull()) return false;
  if (!work.element.is(ValueKind::string)) return fail(work.refuse("a string").error());
  return true;
}

// Numbers and booleans become their text and a string stays itself; null
// and the kinds without a text of their own here (lists, maps, elements)
// are refused.
Result<void> asStringStep(TextCall& work) {
  const Value& element = work.element;
  if (element.is(ValueKind::string)) return {};
  if (!element.isNumber() && !element.is(ValueKind::boolean)) return work.refuse("a number, a boolean or a string");
  auto text = valueToText(work.resource(), element);
  if (!text) return fail(text.error());
  work.text(*text);
  return {};
}

// The second, third or fourth byte of a UTF-8 character.
bool isContinuationByte(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

Result<void> substringStep(TextCall& work) {
  const Value& element = work.element;
  auto arguments = work.arguments;
  if (arguments.empty() || !integerOf(arguments[0]) || (arguments.size() > 1 && !integerOf(arguments[1]))) {
    return refuseStep(work.call, Error::InvalidType, "substring() takes a whole start and an optional whole end");
  }
  if (element.isNull()) return {};
  if (!element.is(ValueKind::string)) return work.refuse("a string");
  std::string_view text = element.asString();
  const auto length = static_cast<std::int64_t>(text.size());
  // A negative position counts from the end; an end at or before the
  // start gives the empty text.
  auto position = [length](std::int64_t at) {
    return std::clamp<std::int64_t>(at < 0 ? length + std::max<std::int64_t>(at, -length) : at, 0, length);
  };
  std::int64_t start = position(*integerOf(arguments[0]));
  std::int64_t end = arguments.size() > 1 ? position(*integerOf(arguments[1])) : length;
  end = std::max(end, start);
  // Positions count bytes; one that falls inside a multi-byte character
  // would cut it in two, and the piece would be no text at all.
  for (std::int64_t cut : {start, end}) {
    if (cut < length && isContinuationByte(text[static_cast<std::size_t>(cut)])) {
      return refuseStep(work.call, Error::InvalidType,
                        fmt::format("substring() position {} falls inside a character; positions count bytes", cut));
    }
  }
  work.text(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  return {};
}

enum class TrimSide { both, leading, trailing };

template <TrimSide kSide>
Result<void> trimStep(TextCall& work) {
  const Value& element = work.element;
  if (auto text = takesText(work); !text || !*text) return text ? Result<void>() : fail(text.error());
  std::string_view text = element.asString();
  if (kSide != TrimSide::trailing) text = trimLeadingWhitespace(text);
  if (kSide != TrimSide::leading) text = trimTrailingWhitespace(text);
  work.text(text);
  return {};
}

template <bool kUpper>
Result<void> caseStep(TextCall& work) {
  const Value& element = work.element;
  if (auto text = takesText(work); !text || !*text) return text ? Result<void>() : fail(text.error());
  std::pmr::string text(element.asString(), work.resource());
  for (char& byte : text) {
    if (kUpper && byte >= 'a' && byte <= 'z') byte = static_cast<char>(byte - 'a' + 'A');
    if (!kUpper && byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
  }
  work.text(text);
  return {};
}

Result<void> replaceStep(TextCall& work) {
  const Value& element = work.element;
  auto arguments = work.arguments;
  if (auto text = takesText(work); !text || !*text) return text ? Result<void>() : fail(text.error());
  if (arguments.size() < 2 || !arguments[0].is(ValueKind::string) || !arguments[1].is(ValueKind::string) ||
      arguments[0].asString().empty()) {
    return {};
  }
  auto replaced = replaceAll(work.resource(), element.asString(), arguments[0].asString(), arguments[1].asString());
  if (!replaced) return fail(replaced.error());
  work.text(*replaced);
  return {};
}

Result<void> splitStep(TextCall& work) {
  const Value& element = work.element;
  auto arguments = work.arguments;
  if (auto text = takesText(work); !text || !*text) return text ? Result<void>() : fail(text.error());
  if (arguments.empty()) return refuseStep(work.call, Error::InvalidType, "split() takes a text separator");
  std::string_view text = element.asString();
  ValueList pieces(work.resource());
  if (arguments[0].isNull()) {
    // split(null): the words between runs of white space, none empty.
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    std::size_t from = text.find_first_not_of(kBlank);
    while (from != std::string_view::npos) {
      const std::size_t end = std::min(text.find_first_of(kBlank, from), text.size());
      pieces.push_back(Value::makeString(text.substr(from, end - from), work.resource()));
      from = text.find_first_not_of(kBlank, end);
    }
    work.value(Value::makeList(std::move(pieces)));
    return {};
  }
  if (!arguments[0].is(ValueKind::string)) {
    return refuseStep(work.call, Error::InvalidType,
                      fmt::format("split() takes a text separator; it was given {}", describeKind(arguments[0])));
  }
  std::string_view separator = arguments[0].asString();
  if (separator.empty()) {
    // split(''): one piece per character (a multi-byte one whole); the
    // empty text stays one empty piece.
    if (text.empty()) pieces.push_back(Value::makeString(text, work.resource()));
    for (std::size_t from = 0; from < text.size();) {
      std::size_t end = from + 1;
      while (end < text.size() && isContinuationByte(text[end])) ++end;
      pieces.push_back(Value::makeString(text.substr(from, end - from), work.resource()));
      from = end;
    }
  } else {
    std::size_t from = 0;
    for (;;) {
      std::size_t at = text.find(separator, from);
      if (at == std::string_view::npos) break;
      pieces.push_back(Value::makeString(text.substr(from, at - from), work.resource()));
      from = at + separator.size();
    }
    pieces.push_back(Value::makeString(text.substr(from), work.resource()));
  }
  work.value(Value::makeList(std::move(pieces)));
  return {};
}

// A length that does not fit the 32-bit int kind is answered as a long
// rather than wrapped.
Result<void> lengthStep(TextCall& work) {
  const Value& element = work.element;
  if (auto text = takesText(work); !text || !*text) return text ? Result<void>() : fail(text.error());
  const std::size_t length = element.asString().size();
  Value answer = length <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                     ? Value::makeInt(static_cast<std::int32_t>(length))
                     : Value::makeLong(static_cast<std::int64_t>(length));
  work.value(std::move(answer));
  return {};
}

// A string's bytes, or a list's or a path's members, in reverse order; any
// other element goes on unchanged.
Result<void> reverseStep(TextCall& work) {
  const Value& element = work.element;
  if (const ValueList* members = collectionMembers(element)) {
    ValueList reversed(work.resource());
    reversed.reserve(members->size());
    for (auto member = members->rbegin(); member != members->rend(); ++member) {
      reversed.push_back(work.call.copyOf(*member));
    }
    work.value(Value::makeList(std::move(reversed)));
    return {};
  }
  if (!element.is(ValueKind::string)) return {};
  // Character by character: the bytes of each multi-byte character keep
  // their order, so the result is text again.
  std::string_view text = element.asString();
  std::pmr::string reversed(work.resource());
  reversed.reserve(text.size());
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t begin = end - 1;
    while (begin > 0 && isContinuationByte(text[begin])) --begin;
    reversed.append(text.substr(begin, end - begin));
    end = begin;
  }
  work.text(reversed);
  return {};
}

// concat(): the element's text, then each argument's (a traversal's first
// result); a null adds nothing, and only when the element and every
// argument are null is the answer null.
Result<void> concatStep(StepCall& call) {
  const Value& element = call.element();
  if (!element.is(ValueKind::string) && !element.isNull()) return refuseKind(call, "a string", element);
  std::pmr::string joined(element.isNull() ? std::string_view() : element.asString(), call.resource());
  bool anyText = !element.isNull();
  for (const Value& argument : call.arguments()) {
    if (argument.is(ValueKind::string)) {
      joined += argument.asString();
      anyText = true;
      continue;
    }
    if (argument.isNull()) continue;  // null adds nothing
    if (!argument.is(ValueKind::bytecode)) {
      return refuseStep(call, Error::InvalidType,
                        fmt::format("concat() takes texts or traversals; it was given {}", describeKind(argument)));
    }
    auto first = firstNestedElement(call, argument, false);
    if (!first) return fail(first.error());
    if (*first && (*first)->is(ValueKind::string)) {
      joined += (*first)->asString();
      anyText = true;
    }
  }
  if (!anyText) {
    call.passOn();
    return {};
  }
  passOnText(call, joined);
  return {};
}

// A list, map or path has no text of its own to put into a placeholder
// (it would read "null"): refused.
Result<void> refuseWithoutText(StepCall& call, std::string_view name, const Value& value) {
  if (collectionMembers(value) == nullptr && !value.is(ValueKind::map)) return {};
  return refuseStep(call, Error::InvalidType,
                    fmt::format("format() cannot write {} into '%{{{}}}'", describeKind(value), name));
}

// The text a format placeholder names, or none. Properties of a vertex or
// edge element, or the entries of a map element (project(), elementMap()),
// come first, then "_" (the element), then as() labels.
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
  const Value* entry = element.is(ValueKind::map) ? valueMapGet(element.map(), name) : nullptr;
  Result<std::pmr::string> text = std::pmr::string(call.resource());
  if (entry != nullptr) {
    if (auto refused = refuseWithoutText(call, name, *entry); !refused) return fail(refused.error());
    text = valueToText(call.resource(), *entry);
  } else if (stored) {
    text = propertyValueToText(call.resource(), *stored);
  } else if (name == "_") {
    if (auto refused = refuseWithoutText(call, name, element); !refused) return fail(refused.error());
    text = valueToText(call.resource(), element);
  } else if (const Value* labelled = valueMapGet(call.traverser().labeledValues(), name)) {
    if (auto refused = refuseWithoutText(call, name, *labelled); !refused) return fail(refused.error());
    text = valueToText(call.resource(), *labelled);
  } else {
    return std::optional<std::pmr::string>();
  }
  if (!text) return fail(text.error());
  return std::optional<std::pmr::string>(std::move(*text));
}

Result<void> formatStep(StepCall& call) {
  auto arguments = call.arguments();
  if (arguments.empty() || !arguments[0].is(ValueKind::string)) {
    return refuseStep(call, Error::InvalidType, "format() takes a text pattern: format('%{name}')");
  }
  std::string_view pattern = arguments[0].asString();
  // by modulators fill the "%{_}" placeholders in turn.
  std::span<const Instruction> bys = byModulatorsAfter(call.steps().instructions(), call.index());
  std::size_t positional = 0;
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
    std::string_view name = pattern.substr(at + 2, close - at - 2);
    if (name == "_" && !bys.empty()) {
      // Filled by the next by modulator; one that finds nothing drops the
      // traverser.
      auto value = evaluateByKey(call.run(), call.traverser(), byModulatorFor(bys, positional++));
      if (!value) return fail(value.error());
      if (!*value) return {};
      if (auto refused = refuseWithoutText(call, name, **value); !refused) return refused;
      appendValueText(out, **value);
      at = close + 1;
      continue;
    }
    auto text = placeholderText(call, name);
    if (!text) return fail(text.error());
    if (!*text) return {};  // a name that resolves to nothing drops the traverser
    out += **text;
    at = close + 1;
  }
  call.passOnAt(call.copyWith(Value::makeString(out, call.resource())), call.index() + 1 + bys.size());
  return {};
}

}  // namespace

void registerStringSteps(StepTable& table) {
  table.add("asString", textStep<asStringStep>);
  table.add("substring", textStep<substringStep>);
  table.add("trim", textStep<trimStep<TrimSide::both>>);
  table.add("lTrim", textStep<trimStep<TrimSide::leading>>);
  table.add("rTrim", textStep<trimStep<TrimSide::trailing>>);
  table.add("toUpper", textStep<caseStep<true>>);
  table.add("toLower", textStep<caseStep<false>>);
  table.add("replace", textStep<replaceStep, 2>);
  table.add("split", textStep<splitStep, 1>);
  table.add("length", textStep<lengthStep>);
  table.add("reverse", textStep<reverseStep>);
  table.add("concat", concatStep);
  table.add("format", formatStep);
}

}  // namespace ostrel

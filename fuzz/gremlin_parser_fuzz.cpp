// Fuzz target: the Gremlin lexer and parser on arbitrary bytes, and every
// writer on whatever the parser accepts. It must never crash, leak, overflow
// the stack or answer with an error the parser does not name.
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "engine/query/gremlin_lexer.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/gremlin_printer.h"
#include "engine/query/property_conversion.h"
#include "engine/query/value_clone.h"
#include "engine/query/value_json.h"
#include "engine/query/value_text.h"
#include "engine/query/wire_value.h"

namespace {

using namespace ostrel;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Bindings of every kind the parser copies and some it refuses.
const ValueMap& bindings() {
  static const ValueMap* map = [] {
    auto* heap = std::pmr::new_delete_resource();
    auto* made = new ValueMap(heap);
    made->put("x", Value::makeInt(5));
    made->put("s", Value::makeString("a bound string longer than inline", heap));
    ValueList items(heap);
    items.push_back(Value::makeLong(1ll << 40));
    items.push_back(Value::makeDouble(0.5));
    made->put("l", Value::makeList(std::move(items)));
    made->put("m", Value::makeMap(ValueMap(heap)));
    return made;
  }();
  return *map;
}

void exercise(const Value& value, std::pmr::memory_resource* resource) {
  std::string json;
  check(writeValueJson(value, json).has_value());
  std::string wire;
  auto encoded = encodeWireValue(wire, value);
  check(encoded.has_value() || encoded.error() == Error::ValueTooLong);
  auto printed = formatGremlinValue(resource, value);
  check(printed.has_value() || printed.error() == Error::UnquotableString);
  check(valueToText(resource, value).has_value());
  (void)toPropertyValue(value);
  auto copy = cloneValue(value, resource);
  check(copy.has_value());
  std::string copyJson;
  check(writeValueJson(*copy, copyJson).has_value());
  check(copyJson == json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view script(reinterpret_cast<const char*>(data), size);

  // The lexer always advances and ends at eof.
  GremlinLexer lexer(script);
  for (std::size_t tokens = 0;; ++tokens) {
    std::size_t before = lexer.position();
    Token token = lexer.nextToken();
    if (token.kind == TokenKind::eof) break;
    check(lexer.position() > before && lexer.position() <= size);
    check(tokens <= size);
  }

  // Blocks from new and delete, so that LeakSanitizer sees every one.
  std::pmr::memory_resource* heap = std::pmr::new_delete_resource();
  const ValueMap* bound = size > 0 && (data[0] & 1) ? &bindings() : nullptr;
  GremlinParser parser(script, heap, bound);
  auto bytecode = parser.parseTraversal();
  if (!bytecode) {
    Error error = bytecode.error();
    check(error == Error::UnexpectedToken || error == Error::UnexpectedCharacter || error == Error::Overflow ||
          error == Error::NestingTooDeep || error == Error::UnsupportedBindingType);
    return 0;
  }
  check(bytecode->sources.empty());
  for (const Instruction& step : bytecode->steps) {
    for (const Value& argument : step.arguments) exercise(argument, heap);
  }
  auto steps = formatGremlinSteps(heap, bytecode->steps);
  check(steps.has_value() || steps.error() == Error::UnquotableString);

  // The same script parsed into an arena gives the same steps.
  std::pmr::monotonic_buffer_resource arena;
  auto again = parseTraversal(script, &arena, bound);
  check(again.has_value() && again->steps.size() == bytecode->steps.size());
  return 0;
}

// The loose equality of label bindings and option keys, the Pick tokens
// of option(), and the sack operators.

#include "engine/query/value_equality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory_resource>
#include <optional>
#include <string>

#include "engine/query/gremlin_parser.h"

namespace ostrel {
namespace {

// Every Value a test builds takes its memory from the fixture's arena. Test bodies hold those
// values as locals, so they are destroyed before the fixture and never outlive the arena.
class ValueEqualityTest : public ::testing::Test {
 protected:
  Value text(std::string_view bytes) { return Value::makeString(bytes, &arena_); }
  Value vertex(std::uint64_t id) { return Value::makeVertex(id, "v", &arena_); }
  // Only the id is set, which is enough to compare an edge with a vertex of the same id.
  Value edge(std::uint64_t id) {
    EdgeValue value(&arena_);
    value.id = id;
    return Value::makeEdge(std::move(value));
  }
  // One argument literal, as the parser reads it: any, none(), ...
  Value literal(std::string_view source) {
    // A source that does not parse records a failure naming it and yields a null Value, so the
    // remaining cases still run.
    GremlinParser parser(source, &arena_);
    auto value = parser.parseArgValue();
    EXPECT_TRUE(value.has_value()) << source;
    return value ? std::move(*value) : Value();
  }
  Value emptyList() { return Value::makeList(ValueList(&arena_)); }
  // Each pair is a step name and an argument count, and the arguments are the ints 0, 1 and so on.
  // {"Pick", 1} therefore becomes Pick(0), while {"Pick", 0} takes no arguments.
  Value bytecode(std::initializer_list<std::pair<std::string_view, int>> steps) {
    Bytecode code(&arena_);
    for (auto [name, arguments] : steps) {
      Instruction step(name, ValueList(&arena_));
      for (int i = 0; i < arguments; ++i) step.arguments.push_back(Value::makeInt(i));
      code.steps.push_back(std::move(step));
    }
    return Value::makeBytecode(std::move(code));
  }

  // A monotonic buffer reclaims nothing on deallocation. All blocks go at once when the fixture is
  // destroyed.
  std::pmr::monotonic_buffer_resource arena_;
};

TEST_F(ValueEqualityTest, LooseEqualityOfBindings) {
  struct Case {
    Value a, b;
    bool equal;
    std::string what;
  };
  // The length 4 is needed because the literal holds zero bytes: without it std::string would stop
  // after the first byte. The result is five bytes long, yet it has to equal the one-byte text
  // "x".
  const std::string headerX = std::string("\x01\x00\x00\x00", 4) + "x";
  // A Value cannot be copied, so the table is a plain array whose elements are built in place. In
  // the second row 2^53+1 has no exact double and rounds to 2^53, so the pair is equal only if
  // compared as doubles. The relation is not reflexive: two empty lists differ, and so do two
  // NaNs.
  Case cases[] = {
      {Value::makeInt(1), Value::makeLong(1), true, "int 1, long 1"},
      {Value::makeLong((1LL << 53) + 1), Value::makeDouble(9007199254740992.0), true, "long 2^53+1, double 2^53"},
      {Value::makeBoolean(true), Value::makeInt(1), true, "true, 1"},
      {Value::makeBoolean(true), Value::makeDouble(1.0), true, "true, 1.0"},
      {Value::makeBoolean(true), Value(), false, "true, null"},
      {Value(), Value(), true, "null, null"},
      {Value(), Value::makeInt(0), false, "null, 0"},
      {emptyList(), emptyList(), false, "two empty lists"},
      {text(headerX), text("x"), true, "a stored string and its bytes"},
      {text("1"), Value::makeInt(1), false, "a string and a number"},
      {vertex(5), vertex(5), true, "one vertex"},
      {vertex(5), vertex(6), false, "two vertices"},
      {vertex(5), edge(5), false, "a vertex and an edge of one id"},
      {vertex(5), Value::makeLong(5), false, "a vertex and its id"},
      {Value::makeDouble(std::nan("")), Value::makeDouble(std::nan("")), false, "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(valuesEqual(c.a, c.b), c.equal) << c.what;
}

// The same token can arrive as a string, as a parsed literal or as bytecode, and all three must
// agree. none_token means that the key is no token at all, whereas pickNone is the token none.
TEST_F(ValueEqualityTest, PickTokens) {
  struct Case {
    Value key;
    PickToken token;
    std::string what;
  };
  // In bytecode form the token is exactly two steps, Pick and then the name, with Pick taking no
  // arguments. An extra step or an argument turns it back into an ordinary key.
  Case cases[] = {
      {text("none"), PickToken::pickNone, "the string none"},
      {text("any"), PickToken::pickAny, "the string any"},
      {text(""), PickToken::none_token, "the empty string"},
      {literal("any"), PickToken::pickAny, "the token any"},
      {literal("none()"), PickToken::pickNone, "none()"},
      {literal("none(1)"), PickToken::none_token, "none with an argument"},
      {bytecode({{"Pick", 0}, {"none", 0}}), PickToken::pickNone, "Pick.none"},
      {bytecode({{"Pick", 0}, {"any", 0}}), PickToken::pickAny, "Pick.any"},
      {bytecode({{"Pick", 1}, {"none", 0}}), PickToken::none_token, "Pick with an argument"},
      {bytecode({{"Pick", 0}, {"none", 0}, {"none", 0}}), PickToken::none_token, "three steps"},
      {Value::makeInt(29), PickToken::none_token, "an ordinary key"},
  };
  for (const Case& c : cases) EXPECT_EQ(pickTokenOf(c.key), c.token) << c.what;
}

TEST_F(ValueEqualityTest, SackOperators) {
  struct Case {
    // nullopt stands for having no sack, which differs from a sack that holds a null Value.
    std::optional<Value> current;
    std::string_view name;
    Value operand;
    std::string expected;  // kind:value
  };
  // The kind is part of the text, so int:6 and long:6 do not pass for each other. std::to_string
  // prints doubles with six decimals, hence 3.500000.
  auto show = [](const Value& value) -> std::string {
    switch (value.kind()) {
      case ValueKind::int_: return "int:" + std::to_string(value.asInt());
      case ValueKind::long_: return "long:" + std::to_string(value.asLong());
      case ValueKind::double_: return "double:" + std::to_string(value.asDouble());
      case ValueKind::boolean: return value.asBoolean() ? "boolean:true" : "boolean:false";
      case ValueKind::string: return "string:" + std::string(value.asString());
      default: return "other";
    }
  };
  // Two whole numbers give a long, so 7 div 2 is 3; a double on either side gives a double, so 7
  // div 2.0 is 3.5. Dividing by zero keeps the current 4.0. A boolean operand counts as a number
  // but makes the result a double: 2 plus true is 3.0. sumLong adds first and truncates after, 1.5
  // + 1.0 = 2.5 to 2. Where the pair does not suit the operator, as in "x" sum 1 or true and 1,
  // the operand comes back with its own kind.
  Case cases[] = {
      // No sack yet: the new value itself.
      {std::nullopt, "sum", Value::makeInt(5), "int:5"},
      {Value::makeLong(7), "div", Value::makeInt(2), "long:3"},
      {Value::makeInt(7), "div", Value::makeDouble(2.0), "double:3.500000"},
      {Value::makeDouble(4.0), "div", Value::makeInt(0), "double:4.000000"},
      {Value::makeLong(2), "sum", Value::makeBoolean(true), "double:3.000000"},
      {Value::makeDouble(1.5), "sumLong", Value::makeDouble(1.0), "long:2"},
      {Value::makeInt(2), "mult", Value::makeInt(3), "long:6"},
      {Value::makeInt(2), "minus", Value::makeInt(3), "long:-1"},
      {text("x"), "sum", Value::makeInt(1), "int:1"},
      {Value::makeBoolean(true), "and", Value::makeInt(1), "int:1"},
      {Value::makeBoolean(true), "and", Value::makeBoolean(false), "boolean:false"},
      {Value::makeBoolean(false), "or", Value::makeBoolean(true), "boolean:true"},
      {Value::makeDouble(std::nan("")), "max", Value::makeDouble(3.0), "double:3.000000"},
      {Value::makeDouble(std::nan("")), "min", Value::makeDouble(3.0), "double:3.000000"},
      {Value::makeInt(9), "max", Value::makeInt(3), "long:9"},
      {Value::makeInt(9), "assign", text("y"), "string:y"},
      // An unknown operator takes the new number, in the kind of the pair.
      {Value::makeInt(9), "unknown", Value::makeInt(3), "long:3"},
      {Value::makeDouble(9), "unknown", Value::makeInt(3), "double:3.000000"},
  };
  for (const Case& c : cases) {
    // A missing sack is passed as a null pointer. Otherwise the pointer refers into the table,
    // which outlives the call.
    const Value* current = c.current ? &*c.current : nullptr;
    EXPECT_EQ(show(applySackOperator(c.name, current, c.operand, &arena_)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ostrel

/*
 * Checks that a script becomes the right steps and arguments, or the right error, by writing the
 * parsed result as compact text and comparing it with tables. The text carries the kind of a value
 * as well as its content, so an int and a long with the same digits do not match. Tests that need
 * more than text use the parser object or the bytecode directly: for stop positions, name offsets,
 * the sign of zero and memory. The memory tests hand in a counting resource that can be told to
 * fail, and let results go out of scope before they check that nothing is outstanding.
 */
#include "engine/query/gremlin_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/support/counting_resource.h"

namespace ostrel {
namespace {

// Declared ahead because the two overloads call each other: a value may hold a nested traversal,
// whose steps hold values again.
std::string describe(const Bytecode& bytecode);

// A Value written with its kind: i:29 l:3000000000 d:0.5 s:'x' true null
// [..] {k=v} P:name(args) B:[steps].
std::string describe(const Value& value) {
  switch (value.kind()) {
    case ValueKind::int_: return "i:" + std::to_string(value.asInt());
    case ValueKind::long_: return "l:" + std::to_string(value.asLong());
    case ValueKind::double_: {
      char buffer[64];
      // %g keeps six significant digits, so expected texts in the tables cannot tell apart doubles
      // that differ only beyond that. It also writes nan and inf, which the NaN and Infinity case
      // relies on.
      std::snprintf(buffer, sizeof buffer, "d:%g", value.asDouble());
      return buffer;
    }
    case ValueKind::string: return "s:'" + std::string(value.asString()) + "'";
    case ValueKind::boolean: return value.asBoolean() ? "true" : "false";
    case ValueKind::null_val: return "null";
    case ValueKind::list: {
      std::string out = "[";
      // The opening bracket is already in the text, so a size above 1 means an item came before
      // and a blank is due.
      for (const Value& item : value.items()) out += (out.size() > 1 ? " " : "") + describe(item);
      return out + "]";
    }
    case ValueKind::map: {
      std::string out = "{";
      for (const auto& entry : value.map()) {
        out += (out.size() > 1 ? " " : "") + std::string(entry.keyText()) + "=" + describe(entry.value());
      }
      return out + "}";
    }
    case ValueKind::predicate: {
      std::string out = "P:" + std::string(value.predicate().name.view()) + "(";
      for (const Value& argument : value.predicate().arguments) {
        // The last character is a parenthesis only before the first argument, since no described
        // value ends in an opening one. The size test used for lists would not work here, as the
        // name comes first.
        out += (out.back() == '(' ? "" : " ") + describe(argument);
      }
      return out + ")";
    }
    case ValueKind::bytecode: return "B:[" + describe(value.bytecode()) + "]";
    // Kinds without a form of their own show up as ? and their kind name, so an unexpected kind
    // fails the comparison with a readable text.
    default: return "?" + std::string(valueKindName(value.kind()));
  }
}

std::string describe(const Bytecode& bytecode) {
  std::string out;
  for (const Instruction& step : bytecode.steps) {
    if (!out.empty()) out += ' ';
    out += std::string(step.name.view()) + "(";
    // A flag is needed because the text already holds earlier steps, so neither its size nor its
    // being empty tells whether an argument came before.
    bool first = true;
    for (const Value& argument : step.arguments) {
      out += (first ? "" : " ") + describe(argument);
      first = false;
    }
    out += ")";
  }
  return out;
}

// The steps of `script`, or "error:<name>".
std::string parsed(std::string_view script, const ValueMap* bindings = nullptr) {
  auto bytecode = parseTraversal(script, std::pmr::get_default_resource(), bindings);
  if (!bytecode) return "error:" + std::string(errorName(bytecode.error()));
  // The description leaves out sources, so they are checked here, for every script that parses
  // through this helper.
  EXPECT_TRUE(bytecode->sources.empty());
  return describe(*bytecode);
}

struct Case {
  std::string_view script;
  std::string_view steps;
};

// In the last case 2L is lexed as the number 2 and the identifier L. As commas between step
// arguments are optional, L becomes a third argument, a predicate without arguments.
TEST(GremlinParser, Traversals) {
  constexpr Case kCases[] = {
      {"g.V().has('name','marko').out('knows').values('age')",
       "V() has(s:'name' s:'marko') out(s:'knows') values(s:'age')"},
      {"g.", ""},
      {"g.V() .out ( ) \n.\tcount()", "V() out() count()"},
      {"g.V(1, 2L)", "V(i:1 i:2 P:L())"},
  };
  for (const auto& c : kCases) EXPECT_EQ(parsed(c.script), c.steps) << c.script;
}

// Nothing after the traversal but blanks and one ';', and every dot names a
// step: half a script never runs as if it were the whole.
TEST(GremlinParser, TextAfterTheTraversalIsRefused) {
  // One semicolon may end the script, with blanks around it; a second one is refused even if
  // nothing follows. A stray byte after the end or where a step name belongs gives
  // UnexpectedToken, not the UnexpectedCharacter it gives inside an argument list.
  constexpr Case kCases[] = {
      {"g.V().count();", "V() count()"},
      {"g.V().count() ; \n\t", "V() count()"},
      {"g.V().hasLabel('b').count(); g.V().drop()", "error:UnexpectedToken"},
      {"g.V().count() ; g.E()", "error:UnexpectedToken"},
      {"g.V().count();;", "error:UnexpectedToken"},
      {"g.V()..count()", "error:UnexpectedToken"},
      {"g.V().\xff()", "error:UnexpectedToken"},
      {"g.V().", "error:UnexpectedToken"},
      {"g..V()", "error:UnexpectedToken"},
      {"g.V().4", "error:UnexpectedToken"},
      {"g.V().out('a') extra ) ( tokens", "error:UnexpectedToken"},
      {"g.V() g.E()", "error:UnexpectedToken"},
      {"g.V())", "error:UnexpectedToken"},
      {"g.V()#", "error:UnexpectedToken"},
  };
  for (const auto& c : kCases) EXPECT_EQ(parsed(c.script), c.steps) << c.script;
}

TEST(GremlinParser, Numbers) {
  // An integer takes the smallest kind that holds it: 2147483647 is an int, 2147483648 a long, and
  // 9223372036854775808 fits neither and is an Overflow, not a double. The sign counts in the
  // choice, so -2147483648 is still an int. A dot or an exponent makes a double even when the
  // value is whole, as in 5. and 1e5.
  constexpr Case kCases[] = {
      {"g.has('age', 29)", "has(s:'age' i:29)"},
      {"g.has('big', 3000000000)", "has(s:'big' l:3000000000)"},
      {"g.has('w', 0.5)", "has(s:'w' d:0.5)"},
      {"g.x(2147483647, 2147483648)", "x(i:2147483647 l:2147483648)"},
      {"g.x(9223372036854775807)", "x(l:9223372036854775807)"},
      {"g.x(9223372036854775808)", "error:Overflow"},
      {"g.x(00012)", "x(i:12)"},
      {"g.x(5.)", "x(d:5)"},
      {"g.x(5L)", "x(i:5 P:L())"},
      {"g.has('n', -1)", "has(s:'n' i:-1)"},
      {"g.x(-0.5, -2147483648, -2147483649)", "x(d:-0.5 i:-2147483648 l:-2147483649)"},
      {"g.x(-9223372036854775809)", "error:Overflow"},
      {"g.x(5 - 1)", "error:UnexpectedCharacter"},
      // Exponents make doubles; letters run on from digits are no number.
      {"g.x(1e5)", "x(d:100000)"},
      {"g.x(1.5e-3, 2E+2, -4e1)", "x(d:0.0015 d:200 d:-40)"},
      {"g.x(12abc)", "error:UnexpectedCharacter"},
      {"g.x(1e)", "error:UnexpectedCharacter"},
      {"g.x(1e5L)", "x(d:100000 P:L())"},
  };
  for (const auto& c : kCases) EXPECT_EQ(parsed(c.script), c.steps) << c.script;
}

TEST(GremlinParser, DoublesBeyondTheRangeSaturate) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Saturated {
    std::string number;
    double expected;
  };
  // The digits and the exponent have to be weighed together: 0.00001e320 is 1e315, above the
  // largest double, though it starts with zeros, and 1000e-330 is 1e-327, below the smallest,
  // though its digits are large. The cases with twenty nines have exponents that do not fit a
  // 64-bit integer themselves.
  const Saturated kCases[] = {
      {"1" + std::string(400, '0') + ".5", kInf},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"1.5e999", kInf},
      {"-1.5E+999", -kInf},
      {"2.5e-999", 0.0},
      {"0.00001e320", kInf},
      {"1000e-330", 0.0},
      {"1e99999999999999999999", kInf},
      {"-1e-99999999999999999999", -0.0},
  };
  for (const Saturated& c : kCases) {
    auto parsed = parseTraversal("g.x(" + c.number + ")", std::pmr::get_default_resource());
    ASSERT_TRUE(parsed) << c.number;
    const double got = parsed->steps[0].arguments[0].asDouble();
    EXPECT_EQ(got, c.expected) << c.number;
    // Equality treats 0.0 and -0.0 as the same, so the sign is compared on its own; without this
    // the last case would pass with a lost minus.
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << c.number;
  }
}

TEST(GremlinParser, StringsHaveNoEscapes) {
  // A doubled quote closes one string and opens the next, so 'it''s' gives two arguments. An
  // unclosed string runs to the end of the script, and the parse then fails for want of the
  // closing parenthesis.
  constexpr Case kCases[] = {
      {"g.x('it''s')", "x(s:'it' s:'s')"},
      {"g.x(\"it's\")", "x(s:'it's')"},
      {"g.x('a\\')", "x(s:'a\\')"},
      {"g.x('abc", "error:UnexpectedToken"},
      {"g.x('')", "x(s:'')"},
  };
  for (const auto& c : kCases) EXPECT_EQ(parsed(c.script), c.steps) << c.script;
}

TEST(GremlinParser, ArgumentSeparators) {
  // Step arguments may stand without a comma between them and may end with one, but not begin with
  // one. Lists are stricter: they need the comma between items and refuse a trailing one.
  constexpr Case kCases[] = {
      {"g.has('a' 'b')", "has(s:'a' s:'b')"},
      {"g.has('a',)", "has(s:'a')"},
      {"g.inject(['a',])", "error:UnexpectedToken"},
      {"g.inject(['a' 'b'])", "error:UnexpectedToken"},
      {"g.has(,'a')", "error:UnexpectedToken"},
  };
  for (const auto& c : kCases) EXPECT_EQ(parsed(c.script), c.steps) << c.script;
}

TEST(GremlinParser, PredicatesAndNestedTraversals) {
  // The number of links in a chain decides the kind: one gives a predicate, two or more a nested
  // traversal. Leading P and TextP without arguments are dropped before counting, so P.gt(5) has
  // one link, while P.gt(5).and(P.lt(9)) has two, gt and and. P(1) has an argument and stays as a
  // link, as does __. With P. nothing remains, which gives an empty traversal, but a bare P
  // without a dot is a predicate of that name.
  constexpr Case kCases[] = {
      {"g.where(P.gt(5))", "where(P:gt(i:5))"},
      {"g.where(gt(5))", "where(P:gt(i:5))"},
      {"g.has('n', TextP.startingWith('a'))", "has(s:'n' P:startingWith(s:'a'))"},
      {"g.by(values('name'))", "by(P:values(s:'name'))"},
      {"g.order().by('age', desc)", "order() by(s:'age' P:desc())"},
      {"g.where(__.out('a').in('b'))", "where(B:[__() out(s:'a') in(s:'b')])"},
      {"g.where(out('a').in('b'))", "where(B:[out(s:'a') in(s:'b')])"},
      {"g.has('a', within('x', 'y'))", "has(s:'a' P:within(s:'x' s:'y'))"},
      {"g.x(P.P.gt(1))", "x(P:gt(i:1))"},
      {"g.x(P().gt(1))", "x(P:gt(i:1))"},
      {"g.x(P(1).gt(2))", "x(B:[P(i:1) gt(i:2)])"},
      {"g.x(P.)", "x(B:[])"},
      {"g.x(out.)", "x(P:out())"},
      {"g.x(P)", "x(P:P())"},
      {"g.x(a.b.c)", "x(B:[a() b() c()])"},
      {"g.x(gt(lt(1)))", "x(P:gt(P:lt(i:1)))"},
      {"g.x(P.gt(5).and(P.lt(9)))", "x(B:[gt(i:5) and(P:lt(i:9))])"},
  };
  for (const auto& c : kCases) EXPECT_EQ(parsed(c.script), c.steps) << c.script;
}

TEST(GremlinParser, ListsAndMaps) {
  // A colon after the first entry makes the brackets a map, and entries cannot be mixed with plain
  // items afterwards. Identifiers and strings serve as keys by their text, so true as a key is the
  // text true; a number is refused. A repeated key keeps its first place and takes the last value:
  // b:1, a:2, b:3 gives b=3, then a=2.
  constexpr Case kCases[] = {
      {"g.inject(['a':1, b:2])", "inject({a=i:1 b=i:2})"},
      {"g.inject([1, 2])", "inject([i:1 i:2])"},
      {"g.inject([])", "inject([])"},
      {"g.inject([:])", "inject({})"},
      {"g.inject(['a':1, 'a':2])", "inject({a=i:2})"},
      {"g.inject(['b':1, 'a':2, 'b':3])", "inject({b=i:3 a=i:2})"},
      {"g.inject([a, b])", "inject([P:a() P:b()])"},
      {"g.inject([[1], [x:[]]])", "inject([[i:1] {x=[]}])"},
      {"g.inject([true:false])", "inject({true=false})"},
      {"g.inject(['k':out('a')])", "inject({k=P:out(s:'a')})"},
      {"g.inject([1, 'a':2])", "error:UnexpectedToken"},
      {"g.inject([a:1 b:2])", "error:UnexpectedToken"},
      {"g.inject([a:1,])", "error:UnexpectedToken"},
      {"g.inject([a:1, 2:3])", "error:UnexpectedToken"},
      {"g.inject([a 1])", "error:UnexpectedToken"},
      {"g.inject([:x])", "error:UnexpectedToken"},
      {"g.inject([:#])", "error:UnexpectedCharacter"},
      {"g.inject([1 #])", "error:UnexpectedCharacter"},
      {"g.inject([a:1 #])", "error:UnexpectedCharacter"},
      {"g.inject([1", "error:UnexpectedToken"},
      {"g.inject([a:", "error:UnexpectedToken"},
  };
  for (const auto& c : kCases) EXPECT_EQ(parsed(c.script), c.steps) << c.script;
}

TEST(GremlinParser, Errors) {
  // An invalid byte mostly gives UnexpectedCharacter, but at the very start of a script it gives
  // UnexpectedToken, because there anything other than g is refused in the same way.
  constexpr Case kCases[] = {
      {"", "error:UnexpectedToken"},
      {"V()", "error:UnexpectedToken"},
      {"g.V", "error:UnexpectedToken"},
      {"g.V)", "error:UnexpectedToken"},
      {"g.V#", "error:UnexpectedCharacter"},
      {"g#V()", "error:UnexpectedCharacter"},
      {"#.V()", "error:UnexpectedToken"},
      {"'g'.V()", "error:UnexpectedToken"},
      {"g.V(", "error:UnexpectedToken"},
      {"g.V('a'", "error:UnexpectedToken"},
      {"g.V(#)", "error:UnexpectedCharacter"},
      {"g.V(,)", "error:UnexpectedToken"},
      {"g.V(.)", "error:UnexpectedToken"},
      {"g.V(:)", "error:UnexpectedToken"},
      {"g.V(])", "error:UnexpectedToken"},
      {"g.V(()", "error:UnexpectedToken"},
      {"g.V().out(", "error:UnexpectedToken"},
      {"g.V(out(", "error:UnexpectedToken"},
      {"g.V(out(#", "error:UnexpectedCharacter"},
  };
  for (const auto& c : kCases) EXPECT_EQ(parsed(c.script), c.steps) << c.script;
}

TEST(GremlinParser, TheCurrentTokenShowsWhereParsingStopped) {
  // The parser object is used instead of the free function because its current token can still be
  // read after the failure; it stays on the token that was refused.
  GremlinParser parser("g.V().has('a' #)", std::pmr::get_default_resource());
  auto bytecode = parser.parseTraversal();
  ASSERT_FALSE(bytecode);
  EXPECT_EQ(bytecode.error(), Error::UnexpectedCharacter);
  EXPECT_EQ(parser.currentToken().kind, TokenKind::invalid);
  EXPECT_EQ(parser.currentToken().text, "#");
}

// Where parsing stopped, as a byte offset, and what stood there in words.
TEST(GremlinParser, AFailedParseSaysWhereAndWhat) {
  // Offsets count from 0 over the whole script, line breaks included: in the two-line script g.V()
  // takes 0 to 4 and the line break 5, so the second g stands at 6. When the script ends too soon,
  // the position is its length, as with 10 for g.V().out( here.
  struct Stop {
    std::string_view script;
    std::uint32_t position;
    std::string_view what;
  };
  constexpr Stop kStops[] = {
      {"g.V().has('a' #)", 14, "'#'"},
      {"x.V().drop()", 0, "a traversal starts with g, not 'x'"},
      {"__.V()", 0, "a traversal starts with g, not '__'"},
      {"g.V().count())", 13, "')' after the end of the traversal"},
      {"g.V()\ng.E()", 6,
       "'g' after the end of the traversal: a query runs one statement (the console runs statements separated by "
       "';' or a blank line one at a time)"},
      {"g.V().out(", 10, "the script ends here"},
      {"g.V().has(\xff)", 10, "the byte 0xff"},
      {"g.V().has('a' 'b' 3 :)", 20, "':'"},
      {"g V()", 2, "'V'"},
  };
  for (const Stop& stop : kStops) {
    // A new parser for each script, as position and description belong to the parse that just
    // failed.
    GremlinParser parser(stop.script, std::pmr::get_default_resource());
    ASSERT_FALSE(parser.parseTraversal()) << stop.script;
    EXPECT_EQ(parser.position(), stop.position) << stop.script;
    EXPECT_EQ(parser.describeStop(), stop.what) << stop.script;
  }
}

// Steps, chain links and predicates keep the offset of their names.
TEST(GremlinParser, StepsAndPredicatesKnowTheirPosition) {
  auto bytecode = parseTraversal("g.V().has('n', P.gt(3)).where(__.out('x'))", std::pmr::get_default_resource());
  ASSERT_TRUE(bytecode);
  ASSERT_EQ(bytecode->steps.size(), 3u);
  EXPECT_EQ(bytecode->steps[0].position, 2u);
  EXPECT_EQ(bytecode->steps[1].position, 6u);
  EXPECT_EQ(bytecode->steps[2].position, 24u);
  // A predicate's offset is that of its own name, not of the prefix: P stands at 15 and the dot at
  // 16, so gt is at 17.
  EXPECT_EQ(bytecode->steps[1].arguments[1].predicate().position, 17u);
  const Bytecode& nested = bytecode->steps[2].arguments[0].bytecode();
  ASSERT_EQ(nested.steps.size(), 2u);
  // Offsets in a nested traversal count from the start of the whole script as well, not from the
  // start of the argument: __ stands at 30 and out at 33.
  EXPECT_EQ(nested.steps[0].position, 30u);
  EXPECT_EQ(nested.steps[1].position, 33u);
}

// null is the null value wherever a value stands.
TEST(GremlinParser, NullIsTheNullValue) {
  // null, NaN and Infinity are written without quotes like predicate names, yet give values; an
  // identifier such as desc would give a predicate.
  constexpr Case kCases[] = {
      {"g.inject(null)", "inject(null)"},
      {"g.V(null, 1)", "V(null i:1)"},
      {"g.inject([null, 'a'])", "inject([null s:'a'])"},
      {"g.inject(['k': null])", "inject({k=null})"},
      {"g.V().has('k', eq(null))", "V() has(s:'k' P:eq(null))"},
      {"g.inject(NaN, Infinity)", "inject(d:nan d:inf)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(parsed(c.script), c.steps) << c.script;
}

TEST(GremlinParser, ParseArgValueLeavesTheTokenAfterTheValue) {
  // A value can be parsed alone, without a leading g. The parser then already holds the token
  // after it, so a caller goes on from the current token and must not expect the closing bracket
  // there.
  GremlinParser parser("[1, 2] rest", std::pmr::get_default_resource());
  auto value = parser.parseArgValue();
  ASSERT_TRUE(value);
  EXPECT_EQ(describe(*value), "[i:1 i:2]");
  EXPECT_EQ(parser.currentToken().text, "rest");
}

TEST(GremlinParser, Bindings) {
  std::pmr::memory_resource* heap = std::pmr::get_default_resource();
  ValueMap bindings(heap);
  bindings.put("x", Value::makeInt(5));
  bindings.put("name", Value::makeString("marko", heap));
  // Bound to 1 on purpose: the literal true has to win over a binding of the same name.
  bindings.put("true", Value::makeInt(1));
  ValueList names(heap);
  names.push_back(Value::makeString("a", heap));
  names.push_back(Value::makeLong(7));
  bindings.put("names", Value::makeList(std::move(names)));
  bindings.put("m", Value::makeMap(ValueMap(heap)));
  bindings.put("p", Value::makePredicate(PredicateValue(heap)));
  ValueList nested(heap);
  nested.push_back(Value::makeMap(ValueMap(heap)));
  // The map sits inside a list, so refusing it requires looking into the items and not just at the
  // kind of the bound value.
  bindings.put("bad", Value::makeList(std::move(nested)));

  // A binding is looked up only where a value stands. It does not replace the leading g or a step
  // name, so x.V() fails, and g.x.V() fails because the step x lacks its parentheses. A name
  // without a binding, like y, is still read as a predicate.
  constexpr Case kCases[] = {
      {"g.has('age', x)", "has(s:'age' i:5)"},
      {"g.has('name', name)", "has(s:'name' s:'marko')"},
      {"g.has(true)", "has(true)"},
      {"g.has('n', within(names))", "has(s:'n' P:within([s:'a' l:7]))"},
      {"g.has('n', y)", "has(s:'n' P:y())"},
      {"g.x(m)", "error:UnsupportedBindingType"},
      {"g.x(p)", "error:UnsupportedBindingType"},
      {"g.x(bad)", "error:UnsupportedBindingType"},
      {"g.x(['k':x])", "x({k=i:5})"},
      {"x.V()", "error:UnexpectedToken"},
      {"g.x.V()", "error:UnexpectedToken"},
  };
  for (const auto& c : kCases) EXPECT_EQ(parsed(c.script, &bindings), c.steps) << c.script;
  // Without bindings the same identifiers are predicates.
  EXPECT_EQ(parsed("g.has('age', x)"), "has(s:'age' P:x())");
}

TEST(GremlinParser, CloneBindingValueCopiesOnlyPlainKinds) {
  test::CountingResource resource;
  std::pmr::memory_resource* heap = std::pmr::get_default_resource();
  {
    // The source lives in the default heap and the copy must come from the counting resource,
    // which is checked below. The block ends the copy's life before outstanding memory is counted.
    auto uuid = cloneBindingValue(Value::makeUuid(Uuid{9}, heap), &resource);
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->uuid()[0], 9);
    EXPECT_EQ(uuid->resource(), &resource);
  }
  // These kinds have to be refused as bindings even when empty, and a refusal must leave no memory
  // behind in the resource.
  for (ValueKind kind : {ValueKind::set, ValueKind::map, ValueKind::vertex, ValueKind::edge, ValueKind::predicate,
                         ValueKind::path, ValueKind::bulk_set}) {
    Value value;
    switch (kind) {
      case ValueKind::set: value = Value::makeSet(ValueList(heap)); break;
      case ValueKind::map: value = Value::makeMap(ValueMap(heap)); break;
      case ValueKind::vertex: value = Value::makeVertex(1, "v", heap); break;
      case ValueKind::edge: value = Value::makeEdge(EdgeValue(heap)); break;
      case ValueKind::predicate: value = Value::makePredicate(PredicateValue(heap)); break;
      case ValueKind::path: value = Value::makePath(PathValue(heap)); break;
      default: value = Value::makeBulkSet(BulkSetValue(heap)); break;
    }
    auto copy = cloneBindingValue(value, &resource);
    ASSERT_FALSE(copy) << valueKindName(kind);
    EXPECT_EQ(copy.error(), Error::UnsupportedBindingType);
  }
  EXPECT_EQ(resource.outstanding(), 0u);
}

// Depth: kMaxNestingDepth levels of nested values parse, one more fails,
// and far deeper input fails without exhausting the stack.
TEST(GremlinParser, NestingDepthIsCapped) {
  // The limit is read from the parser, so the tests follow it when it changes.
  const std::size_t cap = GremlinParser::kMaxNestingDepth;
  auto lists = [](std::size_t depth) {
    return "g.inject(" + std::string(depth, '[') + std::string(depth, ']') + ")";
  };
  auto calls = [](std::size_t depth) {
    std::string script = "g.V(";
    for (std::size_t i = 0; i < depth; ++i) script += "out(";
    // One more closing parenthesis than there are nested calls, for the outer V: depth 2 gives
    // g.V(out(out())).
    return script + std::string(depth + 1, ')');
  };
  auto maps = [](std::size_t depth) {  // depth - 1 maps around a number
    std::string script = "g.inject(";
    // The number in the middle is a level too, so depth 3 gives [k:[k:1]], two maps and the 1.
    for (std::size_t i = 1; i < depth; ++i) script += "[k:";
    return script + "1" + std::string(depth - 1, ']') + ")";
  };
  // The plus turns each lambda into a plain function pointer. Lambdas have distinct types, and the
  // braced list needs a single one.
  for (auto make : {+lists, +calls, +maps}) {
    EXPECT_NE(parsed(make(cap)), "error:NestingTooDeep");
    EXPECT_EQ(parsed(make(cap + 1)), "error:NestingTooDeep");
    EXPECT_EQ(parsed(make(100000)), "error:NestingTooDeep");
  }
  // Unclosed openings are cut off at the cap as well.
  EXPECT_EQ(parsed("g.V(" + std::string(1000000, '[')), "error:NestingTooDeep");
  // One opening below the limit, the script simply ends too soon, which shows that the depth error
  // does not hide the ordinary one.
  EXPECT_EQ(parsed("g.V(" + std::string(cap - 1, '[')), "error:UnexpectedToken");

  // A bound list nested too deep.
  std::pmr::memory_resource* heap = std::pmr::get_default_resource();
  Value deep = Value::makeInt(1);
  // Counts up to and including cap, so cap + 1 lists surround the number. Each round moves the
  // value built so far into a new list instead of copying it.
  for (std::size_t i = 0; i <= cap; ++i) {
    ValueList items(heap);
    items.push_back(std::move(deep));
    deep = Value::makeList(std::move(items));
  }
  ValueMap bindings(heap);
  bindings.put("deep", std::move(deep));
  // The script itself is flat here, so the depth can only come from the bound value.
  EXPECT_EQ(parsed("g.inject(deep)", &bindings), "error:NestingTooDeep");
}

TEST(GremlinParser, EverythingComesFromTheGivenResourceAndIsReleasedOnFailure) {
  const std::string script =
      "g.V().has('name', within('" + std::string(40, 'a') + "', 'b')).where(__.out('knows').has('k', "
      "['" + std::string(20, 'k') + "':[1, 2.5, 'xxxxxxxxxxxxxxxxxxxx']])).values('" + std::string(30, 'v') + "')";
  test::CountingResource resource;
  std::size_t needed = 0;
  {
    auto bytecode = parseTraversal(script, &resource);
    ASSERT_TRUE(bytecode);
    // Taken from a parse that succeeds, this is the number of failure points for the loop below.
    // The check that it exceeds 10 keeps that loop from passing with little or nothing to do.
    needed = resource.allocations();
    EXPECT_GT(needed, 10u);
  }
  EXPECT_EQ(resource.outstanding(), 0u);

  // Every single allocation failure is OutOfMemory and leaves nothing.
  for (std::size_t allowed = 0; allowed < needed; ++allowed) {
    // The limit moves through the whole parse, from failing at the first allocation to failing at
    // the last one, so unwinding is tried at each stage of building.
    resource.failAfter(allowed);
    auto bytecode = parseTraversal(script, &resource);
    ASSERT_FALSE(bytecode) << allowed;
    EXPECT_EQ(bytecode.error(), Error::OutOfMemory);
    // Checked while the failed result still exists, so the result itself may not hold memory from
    // the resource either.
    EXPECT_EQ(resource.outstanding(), 0u) << allowed;
  }
  // Lifts the limit left by the last round; otherwise the parses below could fail with OutOfMemory
  // instead of the syntax errors they expect.
  resource.neverFail();

  // A syntax error after much was built releases it all, too.
  {
    // The parse stops at x, before it reaches the # inside the parentheses, hence UnexpectedToken.
    auto bytecode = parseTraversal(script + " x(#)", &resource);
    ASSERT_FALSE(bytecode);  // nothing may follow the last step
    EXPECT_EQ(bytecode.error(), Error::UnexpectedToken);
    // Cuts off the last parenthesis so that the # falls inside the arguments of values. By then
    // the earlier steps are built and have to be released.
    auto broken = parseTraversal(script.substr(0, script.size() - 1) + " #)", &resource);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), Error::UnexpectedCharacter);
  }
  EXPECT_EQ(resource.outstanding(), 0u);
}

TEST(GremlinParser, TheResultOutlivesTheScriptText) {
  // Starts as a failure, so the later check passes only if the parse inside the block really
  // replaced it.
  Result<Bytecode> bytecode = fail(Error::Unexpected);
  {
    std::string script = "g.V().has('" + std::string(50, 'n') + "', 'marko')";
    bytecode = parseTraversal(script, std::pmr::get_default_resource());
    // Overwrites the text with the same number of characters before the string is destroyed. A
    // result that still pointed into the script would then show X instead of the expected names.
    script.assign(script.size(), 'X');
  }
  ASSERT_TRUE(bytecode);
  EXPECT_EQ(bytecode->steps[1].arguments[0].asString(), std::string(50, 'n'));
  EXPECT_EQ(bytecode->steps[1].name, "has");
}

}  // namespace
}  // namespace ostrel

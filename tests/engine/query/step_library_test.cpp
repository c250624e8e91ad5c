// The step library: reductions, the order comparator, tokens, dates, text
// and the interpreter's warnings.

#include "engine/query/step_library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory_resource>
#include <vector>

#include "engine/base/log.h"
#include "engine/query/gremlin_parser.h"

namespace ostrel {
namespace {

// Shared setup for the step library tests. Strings and vertices the tests make draw on arena_, and
// each test gets a fresh fixture and so an empty arena.
class StepLibraryTest : public ::testing::Test {
 protected:
  // Short forms for the two kinds of Value that need a memory resource; numbers, booleans and null
  // are made without one.
  Value text(std::string_view bytes) { return Value::makeString(bytes, &arena_); }
  Value vertex(std::uint64_t id) { return Value::makeVertex(id, "v", &arena_); }

  // Gives memory back only when the fixture is destroyed, so values made from it stay readable for
  // a whole test body but must not be kept beyond it.
  std::pmr::monotonic_buffer_resource arena_;
};

// Turns the numbers into double Values in the given order. Doubles keep the sign of zero, which
// the max checks below depend on.
ValueList values(std::pmr::memory_resource* resource, std::initializer_list<double> numbers) {
  ValueList out(resource);
  for (double number : numbers) out.push_back(Value::makeDouble(number));
  return out;
}

// Reductions take their list by move, so a list is built anew for each call. An empty result
// stands for "no value" and is checked with EXPECT_FALSE; where a value is expected, the result is
// dereferenced directly.
TEST_F(StepLibraryTest, ReduceValues) {
  ValueList mixed(&arena_);
  mixed.push_back(Value::makeInt(1));
  mixed.push_back(Value::makeLong(2));
  mixed.push_back(Value::makeDouble(0.5));
  mixed.push_back(Value::makeBoolean(true));  // not a number
  // The int 1, the long 2 and the double 0.5 give 3.5, and the boolean is skipped instead of
  // counting as 1. The result is a double even though whole numbers took part.
  Value sum = *reduceValues("sum", std::move(mixed));
  ASSERT_TRUE(sum.is(ValueKind::double_));
  EXPECT_EQ(sum.asDouble(), 3.5);

  ValueList others(&arena_);
  others.push_back(Value());
  others.push_back(text("s"));
  // Unlike sum, count looks at no kind: a null and a string make 2, returned as a long.
  Value count = *reduceValues("count", std::move(others));
  ASSERT_TRUE(count.is(ValueKind::long_));
  EXPECT_EQ(count.asLong(), 2);

  // A sum of no number is 0; a mean, max or min of none is none.
  EXPECT_EQ(reduceValues("sum", ValueList(&arena_))->asDouble(), 0.0);
  // The list is not empty, but it has no number in it. After the string is skipped nothing is left
  // to average, so the answer is none and not a division by zero.
  ValueList oneString(&arena_);
  oneString.push_back(text("s"));
  EXPECT_FALSE(reduceValues("mean", std::move(oneString)));
  EXPECT_FALSE(reduceValues("min", ValueList(&arena_)));
  EXPECT_FALSE(reduceValues("max", ValueList(&arena_)));

  ValueList numbers(&arena_);
  numbers.push_back(Value::makeInt(3));
  numbers.push_back(Value::makeLong(7));
  numbers.push_back(Value::makeDouble(5.5));
  // The largest is the long 7, yet it comes back as the double 7.0: max answers in double
  // whichever kind wins.
  Value max = *reduceValues("max", std::move(numbers));
  ASSERT_TRUE(max.is(ValueKind::double_));
  EXPECT_EQ(max.asDouble(), 7.0);

  // The first of equal values wins.
  EXPECT_FALSE(std::signbit(reduceValues("max", values(&arena_, {0.0, -0.0}))->asDouble()));
  // 0.0 and -0.0 compare equal, so EXPECT_EQ could not tell which one was kept; the sign bit can.
  // Here -0.0 comes first and stays, since a later equal value does not replace it.
  EXPECT_TRUE(std::signbit(reduceValues("max", values(&arena_, {-0.0, 0.0}))->asDouble()));
  // (1 + 2 + 4.5) / 3 = 7.5 / 3 = 2.5.
  EXPECT_EQ(reduceValues("mean", values(&arena_, {1, 2, 4.5}))->asDouble(), 2.5);

  // Fold gathers the input into one list value, so the result has kind list and three items.
  Value folded = *reduceValues("fold", values(&arena_, {1, 2, 3}));
  ASSERT_TRUE(folded.is(ValueKind::list));
  EXPECT_EQ(folded.items().size(), 3u);
}

// compareOrderKeys answers "does a come strictly before b", as a sort needs. Many pairs are
// therefore checked both ways round: two false answers mean equal, while a true and a false mean a
// fixed order.
TEST_F(StepLibraryTest, OrderComparator) {
  // Wraps a single key on each side as a span of one, with one flag byte for it: 0 for ascending,
  // 1 for descending.
  auto less = [](const Value& a, const Value& b, bool descending = false) {
    std::uint8_t flags[] = {static_cast<std::uint8_t>(descending)};
    return compareOrderKeys(flags, std::span<const Value>(&a, 1), std::span<const Value>(&b, 1));
  };
  // Numbers compare exactly across kinds.
  EXPECT_FALSE(less(Value::makeInt(3), Value::makeDouble(3.0)));
  EXPECT_FALSE(less(Value::makeDouble(3.0), Value::makeInt(3)));
  // 9007199254740992 is 2^53, and the long is one more, which no double can hold. Converting the
  // long to double would round it to 2^53 and make the two equal, so the comparison has to be
  // exact.
  EXPECT_TRUE(less(Value::makeDouble(9007199254740992.0), Value::makeLong(9007199254740993)));
  EXPECT_FALSE(less(Value::makeLong(9007199254740993), Value::makeDouble(9007199254740992.0)));
  EXPECT_TRUE(less(Value::makeLong(2), Value::makeDouble(2.5)));
  EXPECT_TRUE(less(Value::makeDouble(-2.5), Value::makeLong(-2)));
  // 1e19 lies above INT64_MAX, about 9.22e18, so it cannot be cast to a 64-bit integer for the
  // comparison; the range has to be settled first.
  EXPECT_TRUE(less(Value::makeLong(INT64_MAX), Value::makeDouble(1e19)));
  // NaN after every other number, equal to itself.
  EXPECT_TRUE(less(Value::makeDouble(1e308), Value::makeDouble(std::nan(""))));
  EXPECT_TRUE(less(Value::makeLong(INT64_MAX), Value::makeDouble(std::nan(""))));
  // With the plain < operator NaN would be equal to every number, and a sort could not rely on the
  // order. Placing it last and equal to itself keeps the order strict.
  EXPECT_FALSE(less(Value::makeDouble(std::nan("")), Value::makeDouble(std::nan(""))));
  // Strings bytewise, a prefix first.
  EXPECT_TRUE(less(text("ab"), text("abc")));
  EXPECT_TRUE(less(text("abc"), text("abd")));
  EXPECT_FALSE(less(text("abc"), text("abc")));
  // Bytes decide, not the alphabet: 'Z' is 0x5A and 'a' is 0x61, so capitals come first.
  EXPECT_TRUE(less(text("Z"), text("a")));
  EXPECT_TRUE(less(Value::makeBoolean(false), Value::makeBoolean(true)));
  EXPECT_TRUE(less(vertex(1), vertex(2)));
  // Kinds: numbers, then by kind number.
  EXPECT_TRUE(less(Value::makeDouble(1e300), text("")));
  // The kind settles this before any content is looked at: even "zz" precedes null, and in the
  // next line a vertex.
  EXPECT_TRUE(less(text("zz"), Value()));
  EXPECT_TRUE(less(text("zz"), vertex(1)));
  // Descending reverses decided keys only.
  EXPECT_TRUE(less(Value::makeInt(2), Value::makeInt(1), true));
  EXPECT_FALSE(less(Value::makeInt(1), Value::makeInt(1), true));
  EXPECT_FALSE(less(Value(), Value(), false));
  // Equal keys must answer false in both directions. If descending simply negated the ascending
  // answer, two nulls would each come before the other, which a sort comparator may not say.
  EXPECT_FALSE(less(Value(), Value(), true));

  // Equal first keys fall through to the next key.
  Value a[] = {Value::makeInt(3), text("b")};
  // The first keys, int 3 and double 3.0, are equal, so the strings decide: "a" precedes "b" and b
  // sorts first. With the second flag set the string order turns round and a sorts first.
  Value b[] = {Value::makeDouble(3.0), text("a")};
  std::uint8_t ascending[] = {0, 0};
  std::uint8_t secondDescending[] = {0, 1};
  EXPECT_FALSE(compareOrderKeys(ascending, a, b));
  EXPECT_TRUE(compareOrderKeys(ascending, b, a));
  EXPECT_TRUE(compareOrderKeys(secondDescending, a, b));
  EXPECT_FALSE(compareOrderKeys({}, a, b));
}

TEST_F(StepLibraryTest, Tokens) {
  for (std::string_view token : {"asc", "desc", "incr", "decr", "shuffle"}) EXPECT_TRUE(isOrderToken(text(token)));
  // Tokens match by exact case, and a value that is not a string is no token at all.
  EXPECT_FALSE(isOrderToken(text("ASC")));
  EXPECT_FALSE(isOrderToken(Value::makeLong(1)));
  EXPECT_TRUE(isDescendingToken(text("decr")));
  // Shuffle passes as an order token but asks for no direction, so it must not be taken for
  // descending.
  EXPECT_FALSE(isDescendingToken(text("shuffle")));

  auto bytecode = parseTraversal("g.V().by(__.out().values('x')).by(__.identity().__()).by(label).by(values('a'))", &arena_);
  ASSERT_TRUE(bytecode);
  // Index 0 is V, so the four by steps sit at 1 to 4.
  const InstructionList& steps = bytecode->steps;
  // For an anonymous traversal of several steps the name is that of the last one: values, not out.
  EXPECT_EQ(argName(steps[1].arguments[0]), "values");
  EXPECT_EQ(argName(steps[3].arguments[0]), "label");
  EXPECT_EQ(argName(steps[4].arguments[0]), "");  // a call with arguments
  // A string names itself, and a number gives the empty name.
  EXPECT_EQ(argName(text("key")), "key");
  EXPECT_EQ(argName(Value::makeInt(1)), "");
  EXPECT_TRUE(nextStepIs(steps, 0, "by"));
  // The whole step name has to match; "b" is a mere prefix of "by".
  EXPECT_FALSE(nextStepIs(steps, 0, "b"));
  // Nothing follows the last step, so the answer is false and no step past the end is read.
  EXPECT_FALSE(nextStepIs(steps, steps.size() - 1, "by"));
}

TEST_F(StepLibraryTest, DatesAndUnits) {
  EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
  // 30 years of 365 days are 10950, the leap days from 1972 to 1996 add 7, and January and
  // February 2000 add 31 + 29: 11017.
  EXPECT_EQ(daysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(daysFromCivil(1969, 12, 31), -1);
  EXPECT_EQ(daysFromCivil(2024, 2, 29), 19782);
  // A day past the end of its month runs on into the next one: 32 January is 1 February, day
  // 19754.
  EXPECT_EQ(daysFromCivil(2024, 1, 32), daysFromCivil(2024, 2, 1));
  // Years are counted with a year 0, which begins 719528 days before the epoch. Year -1 has 365
  // days, so its first day is -719893.
  EXPECT_EQ(daysFromCivil(-1, 1, 1), -719893);
  EXPECT_EQ(timeUnitMillis("second"), 1000u);
  EXPECT_EQ(timeUnitMillis("minute"), 60000u);
  EXPECT_EQ(timeUnitMillis("hour"), 3600000u);
  EXPECT_EQ(timeUnitMillis("day"), 86400000u);
  // Unit names are singular and in lower case; any other spelling tested here gives no value, not
  // a default unit.
  EXPECT_EQ(timeUnitMillis("seconds"), std::nullopt);
  EXPECT_EQ(timeUnitMillis("Day"), std::nullopt);
  EXPECT_EQ(timeUnitMillis(""), std::nullopt);
}

TEST_F(StepLibraryTest, Text) {
  // The last argument is the length of the replacement. Matches do not overlap, so "aaa" holds one
  // "aa": 3 - 2 + 1 = 2, the length of the "ba" that replaceAll builds below.
  EXPECT_EQ(replacedLength("aaa", "aa", 1), 2u);
  auto replaced = replaceAll(&arena_, "aaa", "aa", "b");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, "ba");
  EXPECT_EQ(*replaceAll(&arena_, "hello", "x", "yy"), "hello");
  // The dot is plain text, not a pattern, and the result may grow: 5 bytes become 7.
  EXPECT_EQ(*replaceAll(&arena_, "a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(trimTrailingWhitespace("ab \t\r\n"), "ab");
  // White space as Gremlin's trim has it: vertical tab, form feed and the
  // Unicode spaces go too; a no-break space stays.
  EXPECT_EQ(trimTrailingWhitespace("ab\v"), "ab");
  EXPECT_EQ(trimTrailingWhitespace("ab\f"), "ab");
  // In UTF-8 this space takes three bytes, which have to go together; stopping inside it would
  // leave a broken character.
  EXPECT_EQ(trimTrailingWhitespace("ab\u3000"), "ab");
  EXPECT_EQ(trimTrailingWhitespace("ab\u00a0"), "ab\u00a0");
  EXPECT_EQ(trimTrailingWhitespace("   "), "");
  EXPECT_EQ(trimLeadingWhitespace("\n\t ab "), "ab ");
  EXPECT_TRUE(startsWithIgnoreCase("Hello", "hE"));
  EXPECT_TRUE(startsWithIgnoreCase("Hello", ""));
  // A prefix longer than the text is a plain false, with no reading past the end.
  EXPECT_FALSE(startsWithIgnoreCase("He", "Hello"));
  EXPECT_TRUE(endsWithIgnoreCase("Hello", "LLO"));
  EXPECT_EQ(indexOfIgnoreCase("abcABC", "CA"), 2u);
  EXPECT_EQ(indexOfIgnoreCase("abc", ""), 0u);
  EXPECT_EQ(indexOfIgnoreCase("abc", "x"), std::nullopt);
  // The 'o' at 4 is followed by a space, so the search goes on to the "or" at 7. The result is a
  // byte index from 0.
  EXPECT_EQ(indexOfIgnoreCase("Hello World", "OR"), 7u);
  EXPECT_FALSE(endsWithIgnoreCase("lo", "Hello"));
  // Only ASCII letters fold.
  EXPECT_FALSE(startsWithIgnoreCase("\xC3\x84", "\xC3\xA4"));
}

// A pattern counts as labeled when it holds an as step with exactly one string argument. The cases
// vary the argument list and the step around the pattern, including an as reached through a not
// inside a where.
TEST_F(StepLibraryTest, LabeledPattern) {
  struct LabeledCase {
    std::string_view traversal;
    bool labeled;
  };
  const LabeledCase cases[] = {
      {"g.V().where(__.as('a').out())", true},
      {"g.V().match(__.as('a').out().as('b'))", true},
      {"g.V().where(__.out())", false},
      {"g.V().where(__.not(__.as('a')))", true},
      {"g.V().where(__.as())", false},
      {"g.V().where(__.as(1))", false},
      {"g.V().where(__.as('a', 'b'))", false},
      // Only where, not, and, or and match are looked into.
      {"g.V().map(__.as('a').out())", false},
      {"g.V().and(__.out(), __.as('x'))", true},
      {"g.V().or(__.out())", false},
  };
  for (const LabeledCase& c : cases) {
    auto bytecode = parseTraversal(c.traversal, &arena_);
    // The traversal has to parse before its steps can be read; its text is printed to name the
    // failing case.
    ASSERT_TRUE(bytecode.has_value()) << c.traversal;
    EXPECT_EQ(hasLabeledPattern(bytecode->steps), c.labeled) << c.traversal;
  }
}

TEST_F(StepLibraryTest, Warnings) {
  std::vector<std::string> lines;
  // The sink keeps a reference to lines, so it must not outlive this test.
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  warnUnrecognizedStep("outt");
  warnFailStep("boom");
  warnOtherVNoPath();
  // Taken down before the first assertion, because a failing ASSERT leaves the function at once
  // and would leave a sink pointing at a destroyed vector.
  setLogSink(nullptr);
  // An ASSERT, since the checks below index three entries.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "warning (interpreter): Unrecognized Gremlin step 'outt'");
  EXPECT_EQ(lines[1], "warning (interpreter): fail() step deliberately aborted the traversal: boom");
  EXPECT_EQ(lines[2], "warning (interpreter): otherV(): path history does not contain a previous vertex");
}

}  // namespace
}  // namespace ostrel

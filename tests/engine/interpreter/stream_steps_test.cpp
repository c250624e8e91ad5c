// inject, identity, toList, fail and the other stream steps, end to end on
// a fresh store.

#include <gtest/gtest.h>

#include "tests/support/gremlin_runner.h"

namespace ostrel::test {
namespace {

struct Case {
  std::string_view script;
  std::string_view json;
};

TEST(StreamSteps, AnswerAsTheLoopOrdersThem) {
  constexpr Case kCases[] = {
      // The last pushed runs first: injected values finish in reverse.
      {"g.inject(1, 2, 3)", "[3,2,1]"},
      {"g.inject()", "[]"},
      {"g.inject('a').identity().__()", R"(["a"])"},
      // Later in the traversal, inject adds its values once.
      {"g.inject(1, 2).inject(7)", "[7,2,1]"},
      {"g.inject(1).iterate()", "[]"},
      {"g.inject(1).none()", "[]"},
      {"g.inject(1).discard()", "[]"},
      {"g.inject(1, 2).toList().fail('never')", "[2,1]"},
      {"g.inject([1, 2])", "[[1,2]]"},
      {"g.inject(1).by('x')", "[1]"},
  };
  GremlinRunner gremlin;
  for (const Case& c : kCases) EXPECT_EQ(gremlin.run(c.script), c.json) << c.script;
}

}  // namespace
}  // namespace ostrel::test

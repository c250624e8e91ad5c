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
      // Injected values go on as written.
      {"g.inject(1, 2, 3)", "[1,2,3]"},
      {"g.inject()", "[]"},
      {"g.inject('a').identity().__()", R"(["a"])"},
      // Later in the traversal, inject adds its values once, ahead of the
      // first arrival; after a stream that brought nothing, alone.
      {"g.inject(1, 2).inject(7)", "[7,1,2]"},
      {"g.inject(1).none().inject(7, 8)", "[7,8]"},
      {"g.inject().inject(7).inject(8)", "[8,7]"},
      {"g.inject(1).iterate()", "[]"},
      {"g.inject(1).none()", "[]"},
      {"g.inject(1).discard()", "[]"},
      {"g.inject(1, 2).toList().fail('never')", "[1,2]"},
      {"g.inject([1, 2])", "[[1,2]]"},
      {"g.inject(1).by('x')", "[1]"},
  };
  GremlinRunner gremlin;
  for (const Case& c : kCases) EXPECT_EQ(gremlin.run(c.script), c.json) << c.script;
}

}  // namespace
}  // namespace ostrel::test

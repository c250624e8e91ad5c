// The step table: first registration wins, unknown names resolve to the
// unrecognised-step handler, writing steps are marked once.

#include "engine/interpreter/step_dispatch.h"

#include <gtest/gtest.h>

#include <memory_resource>

#include "engine/query/gremlin_parser.h"

namespace ostrel {
namespace {

Result<void> first(StepCall&) { return {}; }
Result<void> second(StepCall&) { return fail(Error::NotImplemented); }

TEST(StepDispatch, TheFirstRegistrationOfANameWins) {
  StepTable table;
  table.add("x", first);
  table.add({"y", "x"}, second);
  EXPECT_EQ(table.find("x"), first);
  EXPECT_EQ(table.find("y"), second);
  EXPECT_EQ(table.find("z"), nullptr);
  EXPECT_EQ(table.duplicates(), std::vector<std::string>{"x"});
}

TEST(StepDispatch, NoFamilyRegistersANameAnotherAlreadyHas) {
  const StepTable& table = defaultStepTable();
  EXPECT_TRUE(table.duplicates().empty()) << table.duplicates().front();
  for (std::string_view name : {"inject", "identity", "__", "by", "toList", "iterate", "none", "discard", "fail",
                                "until", "emit", "count", "sum", "mean", "max", "min", "fold", "order", "barrier",
                                "unfold"}) {
    EXPECT_NE(table.find(name), nullptr) << name;
  }
  // times, like until and emit, is read by repeat; standing before it, it
  // passes the traverser on to it (times(0).repeat(...)).
  EXPECT_NE(table.find("times"), nullptr);
}

TEST(StepDispatch, AStepListResolvesEachStepOnce) {
  std::pmr::monotonic_buffer_resource arena;
  auto bytecode = parseTraversal("g.inject(1).outt().drop().count()", &arena);
  ASSERT_TRUE(bytecode);
  StepTable table;
  table.add("count", first);
  StepList steps(&arena, bytecode->steps, table);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps.handler(0), unrecognizedStep);
  EXPECT_EQ(steps.handler(1), unrecognizedStep);
  EXPECT_EQ(steps.handler(3), first);
  EXPECT_FALSE(steps.writes(0));
  EXPECT_TRUE(steps.writes(2));
  EXPECT_TRUE(steps.nextIs(1, "drop"));
  EXPECT_FALSE(steps.nextIs(3, "drop"));
}

}  // namespace
}  // namespace ostrel

// The physical planner: which step lists the projection executor may run,
// the operators and rewrites of each plan, and the exact reason of every
// rejection.

#include "engine/query/physical_plan.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "engine/query/gremlin_parser.h"

namespace ostrel {
namespace {

// A plan as one line: "ops=a,b rewrites=x,y reason=..." (reason "-" when
// accepted).
std::string describe(const PhysicalPlan& plan) {
  // Rules are printed in recorded order and repeats are kept, so two removed identity() steps
  // print the rule name twice. An empty list still leaves its label and the following space, hence
  // "rewrites= reason=" in the expected texts.
  std::string text = "ops=";
  for (std::size_t index = 0; index < plan.operators.size(); ++index) {
    if (index > 0) text += ',';
    text += physicalOpName(plan.operators[index].kind);
  }
  text += " rewrites=";
  for (std::size_t index = 0; index < plan.rewrites.size(); ++index) {
    if (index > 0) text += ',';
    text += rewriteRuleName(plan.rewrites[index]);
  }
  text += " reason=";
  // The wrap in std::string gives both arms of the conditional a common type, and the rejection is
  // dereferenced only when it is set.
  text += plan.rejection ? std::string(*plan.rejection) : "-";
  return text;
}

class PhysicalPlanTest : public ::testing::Test {
 protected:
  // Runs one script through parser and planner and returns text for each outcome. A parse or
  // planning error becomes a string too, so a table row that fails shows its cause in the
  // comparison. The sources argument goes straight to planTraversal as its count of source
  // instructions.
  std::string plan(std::string_view script, std::size_t sources = 0) {
    auto bytecode = parseTraversal(script, &arena_);
    if (!bytecode) return std::string("parse failed: ") + std::string(errorName(bytecode.error()));
    // Each call replaces the list of the call before, so only text leaves this function, not a
    // plan that still refers to steps.
    steps_ = std::move(bytecode->steps);
    auto planned = planTraversal(&arena_, steps_, sources);
    if (!planned) return std::string("error: ") + std::string(errorName(planned.error()));
    return describe(*planned);
  }

  // Must stay declared before steps_, which takes its address on construction and has to be
  // destroyed first. A monotonic buffer frees nothing until it is destroyed, so the memory of all
  // rows in a table adds up during a test.
  std::pmr::monotonic_buffer_resource arena_;
  InstructionList steps_{&arena_};
};

TEST_F(PhysicalPlanTest, AcceptsAndRejectsStepLists) {
  struct Case {
    std::string_view script;
    std::string_view plan;
  };
  // Rows near each other mark the limits of a rule. order().by('age').limit(10) becomes top_n
  // followed by the kept limit, while the same steps without limit stay order,by and are refused.
  // count_source_metadata is recorded for V() but not for V(1, 2), and leaves the operators as
  // they were. Of two hasLabel() steps only the first moves into the source. values() may be
  // followed by sum(), but not by limit().
  constexpr Case kCases[] = {
      // accepted shapes
      {"g.V().hasLabel('person').count()", "ops=vertices_by_label,count rewrites=push_label_to_source reason=-"},
      {"g.V().count()", "ops=vertices,count rewrites=count_source_metadata reason=-"},
      {"g.V(1, 2).count()", "ops=vertices,count rewrites= reason=-"},
      {"g.V().identity().id()", "ops=vertices,id rewrites=remove_pure_identity reason=-"},
      {"g.V().identity().identity().id()", "ops=vertices,id rewrites=remove_pure_identity,remove_pure_identity reason=-"},
      {"g.V().order().by('age').limit(10).values('name')",
       "ops=vertices,top_n,limit,values rewrites=bounded_top_n reason=-"},
      {"g.V().values('age').sum()", "ops=vertices,values,sum rewrites= reason=-"},
      {"g.V().has('name', 'marko').out('knows').dedup().valueMap('name', 'age')",
       "ops=vertices,property_eq,adjacent_out,dedup,value_map rewrites= reason=-"},
      {"g.V().hasLabel('person').hasLabel('x').in().both('y').range(1, 3).values('name')",
       "ops=vertices_by_label,has_label,adjacent_in,adjacent_both,range,values rewrites=push_label_to_source reason=-"},
      {"g.V().has('age', 29).has('ok', true).has('w', 0.5).has('n', 2147483648).id()",
       "ops=vertices,property_eq,property_eq,property_eq,property_eq,id rewrites= reason=-"},
      {"g.V().limit(0).valueMap()", "ops=vertices,limit,value_map rewrites= reason=-"},
      // rejections, each with its exact reason
      {"g.V().order().by('age').values('name')",
       "ops=vertices,order,by,values rewrites= reason=operator sequence unsupported"},
      {"g.V().values('age').limit(3)",
       "ops=vertices,values,limit rewrites= reason=terminal operator must end traversal"},
      {"g.V().dedup().sum().count()",
       "ops=vertices,dedup,sum,count rewrites= reason=terminal operator must end traversal"},
      {"g.V().id().sum()", "ops=vertices,id,sum rewrites= reason=terminal operator must end traversal"},
      {"g.V().dedup().sum()", "ops=vertices,dedup,sum rewrites= reason=sum requires values()"},
      {"g.V().has('person', 'name', 'marko').count()",
       "ops=vertices,property_eq,count rewrites= reason=unsupported arguments: has"},
      {"g.V().range(1, 2.5).count()", "ops=vertices,range,count rewrites= reason=unsupported arguments: range"},
      {"g.V().has('age', gt(3)).count()",
       "ops=vertices,property_eq,count rewrites= reason=unsupported arguments: has"},
      // A rejected plan still gets the rewrites of plans without history.
      {"g.V().order().by('age', desc).limit(2).id()",
       "ops=vertices,top_n,limit,id rewrites=bounded_top_n reason=unsupported arguments: by"},
      {"g.V().where(out()).count()",
       "ops=vertices,unsupported_step,count rewrites= reason=unsupported step: where"},
      {"g.V().identity().as('a').id()",
       "ops=vertices,identity,unsupported_step,id rewrites= reason=unsupported step: as"},
      {"g.V().Out().id()", "ops=vertices,unsupported_step,id rewrites= reason=unsupported step: Out"},
      {"g.E().count()", "ops=unsupported_step,count rewrites= reason=unsupported step: E"},
      {"g.V()", "ops=vertices rewrites= reason=terminal operator unsupported"},
      {"g.V().out()", "ops=vertices,adjacent_out rewrites= reason=terminal operator unsupported"},
      {"g.V().count().count()", "ops=vertices,count,count rewrites= reason=terminal operator must end traversal"},
      {"g.V().V().count()", "ops=vertices,vertices,count rewrites= reason=operator sequence unsupported"},
      {"g.V().values('age').values('x')",
       "ops=vertices,values,values rewrites= reason=terminal operator must end traversal"},
      {"g.V().id().values('x').sum()",
       "ops=vertices,id,values,sum rewrites= reason=terminal operator must end traversal"},
      {"g.V().hasLabel('a', 'b').count()",
       "ops=vertices,has_label,count rewrites= reason=unsupported arguments: hasLabel"},
      {"g.V('x').count()", "ops=vertices,count rewrites= reason=unsupported arguments: V"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the script
  // identifies the row.
  for (const Case& c : kCases) EXPECT_EQ(plan(c.script), c.plan) << c.script;
}

// The parser has no negative literals; a step list built by hand carries them.
TEST_F(PhysicalPlanTest, NegativeBoundsAreRefused) {
  struct Case {
    std::string_view step;
    // A vector member owns heap memory, so this table is const where the string-only one above can
    // be constexpr.
    std::vector<std::int64_t> bounds;
    std::string_view plan;
  };
  // The two range rows put the negative number in each position in turn, so both bounds have to be
  // checked. Zero is the lowest accepted limit, as limit(0) in the table above shows.
  const Case kCases[] = {
      {"limit", {-1}, "ops=vertices,limit,count rewrites= reason=unsupported arguments: limit"},
      {"range", {1, -1}, "ops=vertices,range,count rewrites= reason=unsupported arguments: range"},
      {"range", {-2, 1}, "ops=vertices,range,count rewrites= reason=unsupported arguments: range"},
  };
  for (const Case& c : kCases) {
    ValueList arguments(&arena_);
    for (std::int64_t bound : c.bounds) arguments.push_back(Value::makeLong(bound));
    InstructionList steps(&arena_);
    // V and count surround the tested step to form an otherwise acceptable traversal, which leaves
    // the bounds as the only ground for refusal.
    steps.emplace_back("V", ValueList(&arena_));
    steps.emplace_back(c.step, std::move(arguments));
    steps.emplace_back("count", ValueList(&arena_));
    auto planned = planTraversal(&arena_, steps, 0);
    // A refused traversal is still a successful result that carries a rejection; the error state
    // is for failures such as running out of memory.
    ASSERT_TRUE(planned);
    EXPECT_EQ(describe(*planned), c.plan) << c.step;
  }
}

TEST_F(PhysicalPlanTest, AnEmptyListNeedsAVertexSource) {
  // Having no steps is reported as a rejection, not as an error, and the plan has neither
  // operators nor rewrites.
  auto planned = planTraversal(&arena_, {}, 0);
  ASSERT_TRUE(planned);
  EXPECT_EQ(describe(*planned), "ops= rewrites= reason=vertex source required");
}

TEST_F(PhysicalPlanTest, SourceInstructionsAreRefusedButStillRewritten) {
  // Removing identity() leaves V followed by count, yet count_source_metadata is not recorded
  // here, unlike for g.V().count() with no source instructions.
  EXPECT_EQ(plan("g.V().identity().count()", 1),
            "ops=vertices,count rewrites=remove_pure_identity reason=source instructions unsupported");
}

TEST_F(PhysicalPlanTest, AStepWithANestedBodyIsRefused) {
  auto bytecode = parseTraversal("g.V().out().count()", &arena_);
  ASSERT_TRUE(bytecode);
  // Index 1 is out(), after V at 0, and the rejection names that step. The mark is set by hand
  // between parsing and planning.
  bytecode->steps[1].hasUntil = true;
  auto planned = planTraversal(&arena_, bytecode->steps, 0);
  ASSERT_TRUE(planned);
  // The mark also makes the plan not simple: no rewrite, not even the count
  // shortcut's.
  EXPECT_EQ(describe(*planned), "ops=vertices,adjacent_out,count rewrites= reason=nested/side-effect step: out");
}

TEST_F(PhysicalPlanTest, OperatorsRecordKindsAndSourceSteps) {
  // The steps are V 0, hasLabel 1, order 2, by 3, limit 4 and id 5; the indexes expected below
  // count in this original list. The bytecode stays alive to the end of the test because the
  // operators' instructions are read from it.
  auto bytecode = parseTraversal("g.V().hasLabel('person').order().by('age').limit(2).id()", &arena_);
  ASSERT_TRUE(bytecode);
  auto planned = planTraversal(&arena_, bytecode->steps, 0);
  ASSERT_TRUE(planned);
  ASSERT_TRUE(planned->accepted());
  const auto& ops = planned->operators;
  // The loop below indexes kExpected by the operator count, so a longer plan must stop the test
  // here before it reads past the table.
  ASSERT_EQ(ops.size(), 4u);
  struct Expected {
    PhysicalOpKind kind;
    std::uint64_t index;
    OpValueKind input;
    OpValueKind output;
    std::string_view step;
  };
  // After a rewrite, index and instruction can point at different steps. vertices_by_label has
  // index 0, the V step, but the instruction of hasLabel, which holds the label. top_n has index
  // 4, the limit step, but the instruction of by, which holds the sort key. Each input kind equals
  // the output kind of the row before, from none at the source to scalar at id.
  const Expected kExpected[] = {
      {PhysicalOpKind::vertices_by_label, 0, OpValueKind::none, OpValueKind::vertex_id, "hasLabel"},
      {PhysicalOpKind::top_n, 4, OpValueKind::vertex_id, OpValueKind::vertex_id, "by"},
      {PhysicalOpKind::limit, 4, OpValueKind::vertex_id, OpValueKind::vertex_id, "limit"},
      {PhysicalOpKind::id, 5, OpValueKind::vertex_id, OpValueKind::scalar, "id"},
  };
  for (std::size_t index = 0; index < ops.size(); ++index) {
    EXPECT_EQ(ops[index].kind, kExpected[index].kind) << index;
    EXPECT_EQ(ops[index].instructionIndex, kExpected[index].index) << index;
    EXPECT_EQ(ops[index].inputKind, kExpected[index].input) << index;
    EXPECT_EQ(ops[index].outputKind, kExpected[index].output) << index;
    EXPECT_EQ(ops[index].instruction->name.view(), kExpected[index].step) << index;
  }
  // One rewrite pushed the label into the source, the other formed top_n.
  EXPECT_EQ(planned->rewrites.size(), 2u);
}

TEST(CheckOpArguments, FollowsEachKindsRule) {
  std::pmr::monotonic_buffer_resource arena;
  // Returns a list stored in the test's arena, so it remains usable after the local bytecode is
  // gone.
  auto args = [&](std::string_view literalList) {
    // "g.x(<list>)" parses the arguments the way a step receives them.
    auto bytecode = parseTraversal(std::string("g.x(") + std::string(literalList) + ")", &arena);
    // ASSERT_TRUE would not compile here, since it returns without a value and this lambda returns
    // a list. The next line therefore handles a failed parse itself with an empty list.
    EXPECT_TRUE(bytecode) << literalList;
    return bytecode ? ValueList(std::move(bytecode->steps[0].arguments), &arena) : ValueList(&arena);
  };
  struct Case {
    PhysicalOpKind kind;
    std::string_view arguments;
    bool accepted;
  };
  // Types are matched strictly: limit takes 0 but not 2.0, although that is a whole number. top_n
  // passes even a mixed list, so a true result for it says nothing about by(), whose 'age', desc
  // form the planner refuses.
  const Case kCases[] = {
      {PhysicalOpKind::vertices, "", true},
      {PhysicalOpKind::vertices, "1, 2, 3", true},
      {PhysicalOpKind::vertices, "1, 'a'", false},
      {PhysicalOpKind::vertices_by_label, "'a'", false},
      {PhysicalOpKind::has_label, "'a'", true},
      {PhysicalOpKind::has_label, "1", false},
      {PhysicalOpKind::property_eq, "'k', 'v'", true},
      {PhysicalOpKind::property_eq, "'k', 2.5", true},
      {PhysicalOpKind::property_eq, "'k', [1]", false},
      {PhysicalOpKind::property_eq, "1, 1", false},
      {PhysicalOpKind::adjacent_both, "", true},
      {PhysicalOpKind::adjacent_both, "'a', 'b'", false},
      {PhysicalOpKind::value_map, "'a', 'b'", true},
      {PhysicalOpKind::value_map, "true", false},
      {PhysicalOpKind::limit, "0", true},
      {PhysicalOpKind::limit, "2.0", false},
      {PhysicalOpKind::range, "0, 5", true},
      {PhysicalOpKind::range, "5", false},
      {PhysicalOpKind::top_n, "'anything', 1, [2]", true},
      {PhysicalOpKind::count, "", true},
      {PhysicalOpKind::count, "local", false},
      {PhysicalOpKind::unsupported_step, "", false},
  };
  for (const Case& c : kCases) {
    ValueList values = args(c.arguments);
    EXPECT_EQ(checkOpArguments(values, c.kind), c.accepted) << physicalOpName(c.kind) << "(" << c.arguments << ")";
  }
}

TEST(PhysicalOpNames, CoverEveryKind) {
  EXPECT_EQ(physicalOpName(PhysicalOpKind::vertices), "vertices");
  EXPECT_EQ(physicalOpName(PhysicalOpKind::value_map), "value_map");
  EXPECT_EQ(physicalOpName(PhysicalOpKind::top_n), "top_n");
  EXPECT_EQ(physicalOpName(PhysicalOpKind::unsupported_step), "unsupported_step");
  // The lookup takes step names as written in a script, so it is not the inverse of
  // physicalOpName: "valueMap" is found, while the operator name "top_n" gives unsupported_step.
  EXPECT_EQ(physicalOpKindOf("valueMap"), PhysicalOpKind::value_map);
  EXPECT_EQ(physicalOpKindOf("top_n"), PhysicalOpKind::unsupported_step);
  EXPECT_EQ(physicalOpKindOf("hasLabel"), PhysicalOpKind::has_label);
}

TEST(PhysicalPlanMemory, FailsWithOutOfMemoryWhenTheBufferIsFull) {
  std::pmr::monotonic_buffer_resource parseArena;
  std::string script = "g.V()";
  // With V and count around them, the 200 out() steps make 202 steps.
  for (int index = 0; index < 200; ++index) script += ".out()";
  script += ".count()";
  auto bytecode = parseTraversal(script, &parseArena);
  ASSERT_TRUE(bytecode);
  // Even at two bytes each, 202 operators would need 404 bytes, so 256 cannot hold the plan.
  alignas(std::max_align_t) char buffer[256];
  // The null upstream throws std::bad_alloc once the buffer is used up. With the default upstream
  // the planner would go on to the heap and succeed. Parsing used its own arena, so the failure
  // can only come from planning.
  std::pmr::monotonic_buffer_resource tiny(buffer, sizeof buffer, std::pmr::null_memory_resource());
  auto planned = planTraversal(&tiny, bytecode->steps, 0);
  ASSERT_FALSE(planned);
  // The planner has to turn the allocation failure into this error value; an escaping exception
  // would fail the test.
  EXPECT_EQ(planned.error(), Error::OutOfMemory);
  // The caller's memory takes the same plan.
  auto again = planTraversal(&parseArena, bytecode->steps, 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->accepted());
  // One operator per step, as no rewrite merges or removes any of these.
  EXPECT_EQ(again->operators.size(), 202u);
}

}  // namespace
}  // namespace ostrel

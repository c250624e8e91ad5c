// The answer of a script ending in explain: the steps as written, the
// engine that would run them, the physical plan's operators and rewrites,
// and why the planner would not be used. Nothing is read from storage.
#include <fmt/format.h>

#include "engine/query/execute_query.h"
#include "engine/query/physical_plan.h"
#include "engine/query/gremlin_printer.h"
#include "engine/query/result_sink.h"
#include "engine/query/value_clone.h"

namespace ostrel {

// Text rows are gathered in `resource` in a fixed order: the steps, the engine, the planned
// operators, the rewrites, then the physical or fallback lines. An error from formatGremlinValue
// or planTraversal returns at once, so a partial list of rows is not handed out.
Result<Value> explainQuery(QueryConfig& config, const Bytecode& bytecode, std::pmr::memory_resource* resource) {
  try {
    ValueList rows(resource);
    std::span<const Instruction> steps(bytecode.steps);
    // Narrowing the span drops the closing explain without touching the bytecode, so both the step
    // rows and the plan below describe the query being explained. The emptiness test must come
    // first, as back() needs a step.
    if (!steps.empty() && steps.back().name.view() == "explain") steps = steps.first(steps.size() - 1);

    for (std::size_t index = 0; index < steps.size(); ++index) {
      std::pmr::string row(resource);
      row += std::to_string(index);
      row += ": ";
      row += steps[index].name.view();
      row += '(';
      for (std::size_t argument = 0; argument < steps[index].arguments.size(); ++argument) {
        auto text = formatGremlinValue(resource, steps[index].arguments[argument]);
        if (!text) return std::unexpected(text.error());
        if (argument > 0) row += ", ";
        row += *text;
      }
      row += ')';
      rows.push_back(Value::makeString(row, resource));
    }
    auto plan = planTraversal(resource, steps, bytecode.sources.size());
    if (!plan) return std::unexpected(plan.error());
    bool forced = effectivePlannerMode(config.plannerMode) == PlannerMode::legacy;
    // An accepted plan that ends in the id operator still counts as a fallback once paging is set.
    // The rejection and emptiness tests guard the back() call.
    bool idPaging = !plan->rejection && !plan->operators.empty() &&
                    plan->operators.back().kind == PhysicalOpKind::id && config.paging != nullptr;
    std::string_view engine = "engine: planner (ID pull)";
    // The forced mode is tested first and wins the engine line. A rejected plan in legacy mode
    // therefore reads "legacy (forced)" here, and its rejection still shows in a fallback row
    // further down.
    if (forced) {
      engine = "engine: legacy (forced)";
    } else if (plan->rejection || idPaging) {
      engine = "engine: legacy (fallback)";
    }
    rows.push_back(Value::makeString(engine, resource));
    for (std::size_t index = 0; index < plan->operators.size(); ++index) {
      const PhysicalOp& op = plan->operators[index];
      std::string row = fmt::format("logical {}: {} {}->{} source-step={}", index, physicalOpName(op.kind),
                                    opValueKindName(op.inputKind), opValueKindName(op.outputKind),
                                    op.instructionIndex);
      rows.push_back(Value::makeString(row, resource));
    }
    for (RewriteRule rule : plan->rewrites) {
      rows.push_back(Value::makeString(fmt::format("rewrite: {}", rewriteRuleName(rule)), resource));
    }
    if (plan->rejection) {
      rows.push_back(Value::makeString(fmt::format("fallback: {}", *plan->rejection), resource));
    } else if (!idPaging && !forced) {
      rows.push_back(Value::makeString(
          fmt::format("physical: pull vertex IDs -> {}", physicalOpName(plan->operators.back().kind)), resource));
    }
    if (idPaging) rows.push_back(Value::makeString("fallback: ID result resume requires P4", resource));

    // The rows live in the caller's arena, so the answer is cloned into config.allocator to
    // outlast it.
    auto answer = cloneValue(Value::makeList(std::move(rows)), config.allocator);
    if (!answer) return answer;
    // With a sink the whole answer goes out as one frame and the caller gets null, as in any
    // streaming run.
    if (config.resultSink != nullptr) {
      if (auto written = config.resultSink->writeResultFrame(*answer); !written) return std::unexpected(written.error());
      return Value::null();
    }
    return answer;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel

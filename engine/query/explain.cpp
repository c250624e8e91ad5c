// The answer of a script ending in explain: the steps as written and the
// engine that would run them. Nothing is read from storage.
#include "engine/query/execute_query.h"
#include "engine/query/gremlin_printer.h"
#include "engine/query/result_sink.h"
#include "engine/query/value_clone.h"

namespace ostrel {

Result<Value> explainQuery(QueryConfig& config, const Bytecode& bytecode, std::pmr::memory_resource* resource) {
  try {
    ValueList rows(resource);
    std::span<const Instruction> steps(bytecode.steps);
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
    bool forced = effectivePlannerMode(config.plannerMode) == PlannerMode::legacy;
    rows.push_back(Value::makeString(forced ? "engine: legacy (forced)" : "engine: legacy (fallback)", resource));

    auto answer = cloneValue(Value::makeList(std::move(rows)), config.allocator);
    if (!answer) return answer;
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

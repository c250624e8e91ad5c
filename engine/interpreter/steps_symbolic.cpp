// smtProve: a filter that keeps a traverser only when the symbolic claim it
// carries holds for every value of its variables, as the z3 solver proves.
// The claim is the element itself when that is a symbolic Value, or the
// symbolic property of a vertex element under the formula key (first
// argument, "require" by default). Variables are declared with the sort
// the sort map (second argument) gives them, "Int" otherwise. A traverser
// without a claim is dropped without starting the solver.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/smt_prover.h"
#include "engine/query/symbolic_codec.h"

namespace ostrel {
namespace {

// The claim of the popped traverser, decoded into `holder` when it comes
// from a stored property; null when there is none.
Result<const SymbolicTerm*> claimOf(StepCall& call, std::string_view formulaKey, std::optional<SymbolicTerm>& holder) {
  const Value& element = call.element();
  if (element.is(ValueKind::symbolic)) return &element.symbolic();
  if (!element.is(ValueKind::vertex)) return nullptr;
  auto stored = call.run().store().getVertexProperty(call.run().transaction(), element.vertex().id, formulaKey,
                                                     call.resource());
  if (!stored) return fail(stored.error());
  if (!*stored || (*stored)->tag() != PropertyTag::symbolic) return nullptr;
  auto term = decodeWholeSymbolicTerm(call.resource(), (*stored)->bytes());
  if (!term) return fail(term.error());
  holder.emplace(std::move(*term));
  return &*holder;
}

Result<void> smtProveStep(StepCall& call) {
  auto arguments = call.arguments();
  std::string_view formulaKey = "require";
  if (!arguments.empty() && arguments[0].is(ValueKind::string)) formulaKey = arguments[0].asString();
  const ValueMap* sorts = arguments.size() > 1 && arguments[1].is(ValueKind::map) ? &arguments[1].map() : nullptr;

  std::optional<SymbolicTerm> holder;
  auto claim = claimOf(call, formulaKey, holder);
  if (!claim) return fail(claim.error());
  if (*claim == nullptr) return {};

  std::pmr::unordered_set<std::pmr::string> names(call.resource());
  if (auto collected = collectSymbolicVars(**claim, names); !collected) return fail(collected.error());
  std::vector<SmtDecl> decls;
  decls.reserve(names.size());
  for (const std::pmr::string& name : names) {
    std::string_view sort = "Int";
    if (sorts != nullptr) {
      if (const Value* given = valueMapGet(*sorts, name); given != nullptr && given->is(ValueKind::string)) {
        sort = given->asString();
      }
    }
    decls.push_back(SmtDecl{name, sort});
  }
  auto verdict = proveWithZ3(SolverConfig{}, **claim, decls);
  if (!verdict) return fail(verdict.error());
  if (*verdict == SmtVerdict::unsat) call.passOn();
  return {};
}

}  // namespace

void registerSymbolicSteps(StepTable& table) { table.add("smtProve", smtProveStep); }

}  // namespace ostrel

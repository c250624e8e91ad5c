// smtProve and explodeSymbolic: the steps that tie traversals to symbolic
// terms.
//
// smtProve is a filter that keeps a traverser only when the symbolic claim
// it carries holds for every value of its variables, as the z3 solver
// proves. The claim is the element itself when that is a symbolic Value;
// for a vertex labelled Symbolic... (the root of a term written as
// vertices) the term read back from the graph, whose variables keep the
// sorts stored on them; for any other vertex its symbolic property under
// the formula key (first argument, "require" by default). Variables of a
// claim that does not come from the graph are declared with the sort the
// sort map (second argument) gives them, "Int" otherwise. A traverser
// without a claim is dropped without starting the solver. Runs whose
// configuration may not start processes (the C query entries) fail with
// OperationUnsupported as soon as a claim is to be proved.
//
// explodeSymbolic writes the claim (a symbolic element, or any vertex's
// property under the formula key) into the graph as a tree of vertices and
// hands on a copy of the traverser standing on the tree's root; the path
// is not extended. Each traverser writes a tree of its own.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/property_conversion.h"
#include "engine/query/smt_prover.h"
#include "engine/query/symbolic_codec.h"
#include "engine/query/symbolic_graph.h"

namespace ostrel {
namespace {

constexpr std::string_view kSymbolicLabelPrefix = "Symbolic";

struct SymbolicArguments {
  std::string_view formulaKey = "require";
  const ValueMap* sorts = nullptr;
};

SymbolicArguments argumentsOf(const StepCall& call) {
  SymbolicArguments parsed;
  auto arguments = call.arguments();
  if (!arguments.empty() && arguments[0].is(ValueKind::string)) parsed.formulaKey = arguments[0].asString();
  if (arguments.size() > 1 && arguments[1].is(ValueKind::map)) parsed.sorts = &arguments[1].map();
  return parsed;
}

// The symbolic property `key` of a vertex, decoded into `holder`; null
// when the vertex has no such property or it is not symbolic.
Result<const SymbolicTerm*> storedClaim(StepCall& call, VertexId vertex, std::string_view key,
                                        std::optional<SymbolicTerm>& holder) {
  Run& run = call.run();
  auto stored = run.store().getVertexProperty(run.transaction(), vertex, key, call.resource());
  if (!stored) return fail(stored.error());
  if (!*stored || (*stored)->tag() != PropertyTag::symbolic) return nullptr;
  auto term = decodeWholeSymbolicTerm(call.resource(), (*stored)->bytes());
  if (!term) return fail(term.error());
  holder.emplace(std::move(*term));
  return &*holder;
}

bool isTermRoot(const Value& element) noexcept {
  if (!element.is(ValueKind::vertex)) return false;
  return stripStringHeader(element.vertex().label.view()).starts_with(kSymbolicLabelPrefix);
}

Result<void> smtProveStep(StepCall& call) {
  const SymbolicArguments arguments = argumentsOf(call);
  const Value& element = call.element();
  std::optional<SymbolicTerm> holder;
  // Set when the claim was read from its graph form: the sorts stored there.
  std::optional<SortMap> graphSorts;
  const SymbolicTerm* claim = nullptr;
  if (element.is(ValueKind::symbolic)) {
    claim = &element.symbolic();
  } else if (isTermRoot(element)) {
    Run& run = call.run();
    graphSorts.emplace(call.resource());
    auto loaded = loadSymbolicTerm(run.store(), run.transaction(), element.vertex().id, call.resource(), *graphSorts);
    if (!loaded) return fail(loaded.error());
    claim = &holder.emplace(std::move(*loaded));
  } else if (element.is(ValueKind::vertex)) {
    auto stored = storedClaim(call, element.vertex().id, arguments.formulaKey, holder);
    if (!stored) return fail(stored.error());
    claim = *stored;
  }
  if (claim == nullptr) return {};

  std::pmr::unordered_set<std::pmr::string> names(call.resource());
  if (auto collected = collectSymbolicVars(*claim, names); !collected) return fail(collected.error());
  std::vector<SmtDecl> decls;
  decls.reserve(names.size());
  for (const std::pmr::string& name : names) {
    std::string_view sort = kDefaultSmtSort;
    if (graphSorts) {
      sort = smtSortOf(*graphSorts, name).value_or(kDefaultSmtSort);
    } else if (arguments.sorts != nullptr) {
      if (const Value* given = valueMapGet(*arguments.sorts, name); given != nullptr && given->is(ValueKind::string)) {
        sort = given->asString();
      }
    }
    decls.push_back(SmtDecl{name, sort});
  }
  SolverConfig solver;
  solver.mayStartProcesses = call.run().config().mayStartProcesses;
  auto verdict = proveWithZ3(solver, *claim, decls);
  if (!verdict) return fail(verdict.error());
  if (*verdict == SmtVerdict::unsat) call.passOn();
  return {};
}

Result<void> explodeSymbolicStep(StepCall& call) {
  const SymbolicArguments arguments = argumentsOf(call);
  const Value& element = call.element();
  std::optional<SymbolicTerm> holder;
  const SymbolicTerm* claim = nullptr;
  if (element.is(ValueKind::symbolic)) {
    claim = &element.symbolic();
  } else if (element.is(ValueKind::vertex)) {
    // A vertex of a written tree is read through the key like any other.
    auto stored = storedClaim(call, element.vertex().id, arguments.formulaKey, holder);
    if (!stored) return fail(stored.error());
    claim = *stored;
  }
  if (claim == nullptr) return {};

  SortMap sorts(call.resource());
  if (arguments.sorts != nullptr) {
    for (const ValueMap::Entry& entry : *arguments.sorts) {
      if (entry.value().is(ValueKind::string)) sorts.emplace(entry.keyText(), entry.value().asString());
    }
  }
  Run& run = call.run();
  auto root = explodeSymbolicTerm(run.store(), run.transaction(), *claim, sorts);
  if (!root) return fail(root.error());
  auto label = run.store().getVertexLabel(run.transaction(), *root, call.resource());
  if (!label) return fail(label.error());
  call.passOn(call.copyWith(Value::makeVertex(*root, stripStringHeader(label->label), call.resource())));
  return {};
}

}  // namespace

void registerSymbolicSteps(StepTable& table) {
  table.add("smtProve", smtProveStep);
  table.add("explodeSymbolic", explodeSymbolicStep);
}

}  // namespace ostrel

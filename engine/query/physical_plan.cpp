// planTraversal: one pass mapping steps to operators, the rewrites of plans
// without path history, then the validation of the operator sequence.
#include "engine/query/physical_plan.h"

#include <array>
#include <new>

#include "engine/query/step_analysis.h"

namespace ostrel {
namespace {

// Turns a step list into a checked operator list for the projection executor, or into the same
// kind of list with a reason why it cannot run. Each step is mapped by name to an operator whose
// input kind is the previous operator's output kind, and its arguments are tested on the way. The
// rewrites then shorten the list, and only after them is the sequence validated, because
// validation refuses order and by, which a rewrite must first have folded into top_n. The first
// reason found is kept, and mapping and rewriting still go on after it. The name tables are
// indexed by the numeric value of PhysicalOpKind, so their order must follow the enum.
constexpr std::array<std::string_view, 20> kOpNames = {
    "vertices", "vertices_by_label", "has_label", "property_eq", "adjacent_out", "adjacent_in", "adjacent_both",
    "dedup",    "identity",          "id",        "values",      "value_map",    "limit",       "range",
    "order",    "by",                "top_n",     "count",       "sum",          "unsupported_step",
};

// The step each kind comes from; empty for the kinds only rewrites make.
constexpr std::array<std::string_view, 19> kStepNames = {
    "V",     "",         "hasLabel", "has",   "out",   "in", "both", "dedup", "identity", "id",
    "values", "valueMap", "limit",   "range", "order", "by", "",     "count", "sum",
};

constexpr std::string_view kSourceInstructions = "source instructions unsupported";
constexpr std::string_view kVertexSourceRequired = "vertex source required";
constexpr std::string_view kSequenceUnsupported = "operator sequence unsupported";
constexpr std::string_view kInputKindUnsupported = "operator input kind unsupported";
constexpr std::string_view kSumRequiresValues = "sum requires values()";
constexpr std::string_view kTerminalMustEnd = "terminal operator must end traversal";
constexpr std::string_view kTerminalUnsupported = "terminal operator unsupported";

bool isInteger(const Value& value) noexcept { return value.is(ValueKind::int_) || value.is(ValueKind::long_); }

// The kind is tested first, so asInteger is read only from an int or a long.
bool isNonNegativeInteger(const Value& value) noexcept { return isInteger(value) && value.asInteger() >= 0; }

bool isString(const Value& value) noexcept { return value.is(ValueKind::string); }

// True for an empty list, which is how V() and valueMap() without arguments pass checkOpArguments.
bool allOf(std::span<const Value> arguments, bool (*test)(const Value&) noexcept) noexcept {
  for (const Value& argument : arguments) {
    if (!test(argument)) return false;
  }
  return true;
}

// The output of an operator: "input" kinds pass on what they receive.
OpValueKind outputKindOf(PhysicalOpKind kind, OpValueKind input) noexcept {
  switch (kind) {
    case PhysicalOpKind::vertices:
    case PhysicalOpKind::vertices_by_label:
    case PhysicalOpKind::adjacent_out:
    case PhysicalOpKind::adjacent_in:
    case PhysicalOpKind::adjacent_both:
      return OpValueKind::vertex_id;
    case PhysicalOpKind::id:
    case PhysicalOpKind::values:
    case PhysicalOpKind::value_map:
    case PhysicalOpKind::count:
    case PhysicalOpKind::sum:
      return OpValueKind::scalar;
    case PhysicalOpKind::unsupported_step:
      return OpValueKind::unknown;
    // Filters, order, by and top_n pass their input kind on: in V().hasLabel("a") the filter's
    // output stays vertex_id. A filter as the very first step passes on none.
    default:
      return input;
  }
}

// A step that a rewrite gave a nested body or an until condition; the
// parser never sets these, so parsed scripts never carry the mark.
bool carriesNestedMark(const Instruction& step) noexcept {
  return !step.nested.empty() || !step.until.empty() || step.hasUntil || step.untilResolved;
}

// Asked only about the last operator. That values may also stand before a sum is settled in
// validate's loop.
bool isTerminalKind(PhysicalOpKind kind) noexcept {
  return kind == PhysicalOpKind::id || kind == PhysicalOpKind::values || kind == PhysicalOpKind::value_map ||
         kind == PhysicalOpKind::count || kind == PhysicalOpKind::sum;
}

// Kinds 2 to 13, 16 and 17: they take vertex ids.
bool needsVertexInput(PhysicalOpKind kind) noexcept {
  // The range test relies on the enum's numbers: 2 to 13 runs from has_label to range and takes in
  // id, values and value_map, while order (14) and by (15) stay outside. A kind inserted or
  // renumbered there changes what validate accepts.
  auto code = static_cast<std::uint8_t>(kind);
  return (code >= 2 && code <= 13) || kind == PhysicalOpKind::top_n || kind == PhysicalOpKind::count;
}

std::pmr::string reasonText(std::pmr::memory_resource* resource, std::string_view prefix, std::string_view name) {
  std::pmr::string text(resource);
  text.reserve(prefix.size() + name.size());
  text += prefix;
  text += name;
  return text;
}

// Runs on rejected plans too, so the patterns test argument counts and types themselves. No input
// kind needs recomputing after a removal, since each removed operator passed its input kind on.
// Identities go first, so that V().identity().hasLabel("a") leaves the label filter right behind
// the source for the second rewrite.
void rewrite(PhysicalPlan& plan) {
  auto& ops = plan.operators;
  // 1. identity without arguments changes nothing.
  for (std::size_t index = 0; index < ops.size();) {
    if (ops[index].kind == PhysicalOpKind::identity && ops[index].arguments().empty()) {
      // The index stays put after a removal, because the next operator has moved into this place;
      // several identities in a row all go, with one record for each.
      removePhysicalOp(plan, index);
      appendRewriteRule(plan, RewriteRule::remove_pure_identity);
    } else {
      ++index;
    }
  }
  // 2. V().hasLabel(one label) scans that label only.
  if (ops.size() >= 2 && ops[0].kind == PhysicalOpKind::vertices && ops[0].arguments().empty() &&
      ops[1].kind == PhysicalOpKind::has_label && ops[1].arguments().size() == 1 && isString(ops[1].arguments()[0])) {
    ops[0].kind = PhysicalOpKind::vertices_by_label;
    // Taking over the hasLabel step makes arguments() yield the label instead of V's empty list.
    // It must be copied before the filter is removed. A second hasLabel stays behind as an
    // ordinary filter.
    ops[0].instruction = ops[1].instruction;
    ops[0].outputKind = OpValueKind::vertex_id;
    removePhysicalOp(plan, 1);
    appendRewriteRule(plan, RewriteRule::push_label_to_source);
  }
  // 3. order().by(key).limit(n) keeps only n rows.
  for (std::size_t index = 0; index + 2 < ops.size(); ++index) {
    if (ops[index].kind != PhysicalOpKind::order || ops[index + 1].kind != PhysicalOpKind::by ||
        ops[index + 2].kind != PhysicalOpKind::limit) {
      continue;
    }
    // For V, order, by, limit, id at positions 0 to 4, the operator at 1 becomes top_n with the by
    // step's key and instruction index 3, and the list ends as V, top_n, limit, id. The limit has
    // to stay directly behind, since the executor reads n from it. Both copies come before the
    // removal, which shifts the later operators down.
    ops[index].kind = PhysicalOpKind::top_n;
    ops[index].instruction = ops[index + 1].instruction;
    ops[index].instructionIndex = ops[index + 2].instructionIndex;
    removePhysicalOp(plan, index + 1);
    appendRewriteRule(plan, RewriteRule::bounded_top_n);
    ++index;  // go on after the limit
  }
}

// The first fault of the operator sequence, or none.
std::optional<std::string_view> validate(const PhysicalPlan& plan) noexcept {
  const auto& ops = plan.operators;
  if (ops.empty()) return kVertexSourceRequired;
  if (ops[0].kind != PhysicalOpKind::vertices && ops[0].kind != PhysicalOpKind::vertices_by_label) {
    return kVertexSourceRequired;
  }
  // The source at 0 is already checked, so ops[index - 1] exists, and a second V further on falls
  // through to the sequence fault.
  for (std::size_t index = 1; index < ops.size(); ++index) {
    const PhysicalOp& op = ops[index];
    std::optional<std::string_view> message;
    if (needsVertexInput(op.kind)) {
      if (op.inputKind != OpValueKind::vertex_id) message = kInputKindUnsupported;
    } else if (op.kind == PhysicalOpKind::sum) {
      // V().sum() fails here, as its input is vertex ids. The scalar test alone would not do,
      // since the executor takes the summed key from the values step just before.
      if (op.inputKind != OpValueKind::scalar || ops[index - 1].kind != PhysicalOpKind::values) {
        message = kSumRequiresValues;
      }
    } else {
      // vertices, vertices_by_label, order, by and unsupported steps
      message = kSequenceUnsupported;
    }
    if (index + 1 < ops.size()) {
      bool endsEarly = op.kind == PhysicalOpKind::id || op.kind == PhysicalOpKind::value_map ||
                       op.kind == PhysicalOpKind::count || op.kind == PhysicalOpKind::sum ||
                       (op.kind == PhysicalOpKind::values && ops[index + 1].kind != PhysicalOpKind::sum);
      // Replaces a fault found above for the same operator: V().sum().limit(1) reports the early
      // terminal, not the lacking values(). V().id().count() stops at id, before count's scalar
      // input is looked at.
      if (endsEarly) message = kTerminalMustEnd;
    }
    if (message) return message;
  }
  // Catches chains that end while still carrying vertices, such as V() alone or V().limit(1).
  if (!isTerminalKind(ops.back().kind)) return kTerminalUnsupported;
  return std::nullopt;
}

}  // namespace

std::string_view physicalOpName(PhysicalOpKind kind) noexcept {
  auto code = static_cast<std::size_t>(kind);
  // A code beyond the table reads as the last entry, "unsupported_step", so that entry must stay
  // last.
  return code < kOpNames.size() ? kOpNames[code] : kOpNames.back();
}

std::string_view opValueKindName(OpValueKind kind) noexcept {
  switch (kind) {
    case OpValueKind::none:
      return "none";
    case OpValueKind::vertex_id:
      return "vertex_id";
    case OpValueKind::scalar:
      return "scalar";
    case OpValueKind::unknown:
      break;
  }
  return "unknown";
}

std::string_view rewriteRuleName(RewriteRule rule) noexcept {
  switch (rule) {
    case RewriteRule::remove_pure_identity:
      return "remove_pure_identity";
    case RewriteRule::push_label_to_source:
      return "push_label_to_source";
    case RewriteRule::count_source_metadata:
      return "count_source_metadata";
    case RewriteRule::bounded_top_n:
      break;
  }
  // Anything without a case of its own ends here, so a new rule needs one or it prints as
  // bounded_top_n.
  return "bounded_top_n";
}

PhysicalOpKind physicalOpKindOf(std::string_view stepName) noexcept {
  for (std::size_t code = 0; code < kStepNames.size(); ++code) {
    // The position in the table is the kind. Skipping the empty entries keeps an empty step name
    // from matching vertices_by_label, which only a rewrite may make.
    if (!kStepNames[code].empty() && kStepNames[code] == stepName) return static_cast<PhysicalOpKind>(code);
  }
  return PhysicalOpKind::unsupported_step;
}

bool checkOpArguments(std::span<const Value> arguments, PhysicalOpKind kind) noexcept {
  switch (kind) {
    case PhysicalOpKind::vertices:
      return allOf(arguments, isInteger);
    case PhysicalOpKind::has_label:
    case PhysicalOpKind::values:
    case PhysicalOpKind::by:
      return arguments.size() == 1 && isString(arguments[0]);
    case PhysicalOpKind::property_eq: {
      // The count is tested before either argument is read.
      if (arguments.size() != 2 || !isString(arguments[0])) return false;
      // T.label and T.id arrive as these keys: the element's own parts.
      if (arguments[0].asString() == "label" || arguments[0].asString() == "id") return false;
      const Value& value = arguments[1];
      return isInteger(value) || value.is(ValueKind::string) || value.is(ValueKind::boolean) ||
             value.is(ValueKind::double_);
    }
    case PhysicalOpKind::adjacent_out:
    case PhysicalOpKind::adjacent_in:
    case PhysicalOpKind::adjacent_both:
      return arguments.empty() || (arguments.size() == 1 && isString(arguments[0]));
    case PhysicalOpKind::value_map:
      return allOf(arguments, isString);
    case PhysicalOpKind::limit:
      // Zero is allowed: the limit stage then ends without pulling a row.
      return arguments.size() == 1 && isNonNegativeInteger(arguments[0]);
    case PhysicalOpKind::range:
      // The bounds are not compared. range(5, 2) is accepted and yields nothing, as the stage
      // stops after 2 rows and hands on only those past the fifth.
      return arguments.size() == 2 && isNonNegativeInteger(arguments[0]) && isNonNegativeInteger(arguments[1]);
    case PhysicalOpKind::top_n:
      return true;
    case PhysicalOpKind::dedup:
    case PhysicalOpKind::identity:
    case PhysicalOpKind::id:
    case PhysicalOpKind::order:
    case PhysicalOpKind::count:
    case PhysicalOpKind::sum:
      return arguments.empty();
    case PhysicalOpKind::vertices_by_label:
    case PhysicalOpKind::unsupported_step:
      break;
  }
  return false;
}

void appendPhysicalOp(PhysicalPlan& plan, const PhysicalOp& op) {
  auto& ops = plan.operators;
  // Starting from an empty list, the requested capacities run 1, 2, 4, 7, 11. `op` must not refer
  // to an element of this same list, because reserve may move the elements before the copy is
  // made.
  if (ops.size() == ops.capacity()) ops.reserve(ops.size() + ops.size() / 2 + 1);
  ops.push_back(op);
}

void appendRewriteRule(PhysicalPlan& plan, RewriteRule rule) { plan.rewrites.push_back(rule); }

PhysicalOp removePhysicalOp(PhysicalPlan& plan, std::size_t index) noexcept {
  // Copied before the erase overwrites the slot. `index` must be below the size; it is not checked
  // here.
  PhysicalOp removed = plan.operators[index];
  plan.operators.erase(plan.operators.begin() + static_cast<std::ptrdiff_t>(index));
  return removed;
}

Result<PhysicalPlan> planTraversal(std::pmr::memory_resource* resource, std::span<const Instruction> steps,
                                   std::size_t sourceCount) {
  try {
    PhysicalPlan plan(resource);
    // Set before any step is looked at, so this reason wins over every later one.
    if (sourceCount != 0) plan.rejection.emplace(kSourceInstructions, resource);

    bool simple = true;
    for (const Instruction& step : steps) {
      // One such step anywhere turns off all the rewrites in rewrite(), even for the steps before
      // it.
      if (needsPathHistory(step.name.view()) || carriesNestedMark(step)) {
        simple = false;
        break;
      }
    }

    OpValueKind previous = OpValueKind::none;
    for (std::size_t index = 0; index < steps.size(); ++index) {
      const Instruction& step = steps[index];
      std::string_view name = step.name.view();
      PhysicalOp op;
      op.instruction = &step;
      op.instructionIndex = index;
      op.kind = physicalOpKindOf(name);
      op.inputKind = previous;
      op.outputKind = outputKindOf(op.kind, previous);
      op.needsPath = needsPathHistory(name);
      // Appended before the checks, so a refused step is listed as well.
      appendPhysicalOp(plan, op);
      previous = op.outputKind;

      if (plan.rejection) continue;
      // The name is tested before the arguments because checkOpArguments also answers false for
      // unsupported_step, which would give the wrong reason.
      if (op.kind == PhysicalOpKind::unsupported_step) {
        plan.rejection = reasonText(resource, "unsupported step: ", name);
      } else if (!checkOpArguments(step.arguments, op.kind)) {
        plan.rejection = reasonText(resource, "unsupported arguments: ", name);
      } else if (carriesNestedMark(step)) {
        plan.rejection = reasonText(resource, "nested/side-effect step: ", name);
      }
    }

    // Must come before validate: V().order().by("age").limit(3).id() passes only once order and by
    // have become top_n.
    if (simple) rewrite(plan);

    if (!plan.rejection) {
      if (auto fault = validate(plan)) {
        // The fault is a view of a constant; the plan stores its own copy in the caller's
        // resource.
        plan.rejection.emplace(*fault, resource);
      } else if (plan.operators.size() == 2 && plan.operators[0].kind == PhysicalOpKind::vertices &&
                 plan.operators[0].arguments().empty() && plan.operators[1].kind == PhysicalOpKind::count) {
        // The projection executor answers exactly this plan from the
        // store's vertex counter.
        appendRewriteRule(plan, RewriteRule::count_source_metadata);
      }
    }

    plan.operators.shrink_to_fit();
    plan.rewrites.shrink_to_fit();
    return plan;
  } catch (const std::bad_alloc&) {
    // The plan is local to the try block, so unwinding has already given its memory back to the
    // resource.
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel

// Collection steps: combine, conjoin, difference, disjunct, intersect,
// product and merge join a list or set element with a second collection
// from the first argument (a literal, or the first result of a traversal
// argument). Two items are the same when their text forms (valueToText)
// are: 1, "1" and 1.0 are one item, and so are any two lists. An element
// that is not a list, set or path, or an argument that gives no list or
// set (null, a number, a traversal yielding a vertex or nothing), is
// refused with InvalidType and the step's position rather than answered by
// the unchanged element; merge alone still passes such traversers on.

#include <optional>
#include <string>
#include <unordered_set>

#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/local_scope.h"
#include "engine/interpreter/nested_argument.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/interpreter/step_refusal.h"
#include "engine/query/failure_detail.h"
#include "engine/query/value_clone.h"
#include "engine/query/value_text.h"

namespace ostrel {
namespace {

// Text forms of items, for membership by text.
class TextSet {
 public:
  explicit TextSet(std::pmr::memory_resource* resource) : texts_(resource), scratch_(resource) {}

  void addAll(const ValueList& items) {
    for (const Value& item : items) insert(item);
  }
  bool contains(const Value& item) { return texts_.contains(textOf(item)); }
  // True when the item's text was not there yet.
  bool insert(const Value& item) { return texts_.insert(textOf(item)).second; }

 private:
  const std::pmr::string& textOf(const Value& item) {
    scratch_.clear();
    appendValueText(scratch_, item);
    return scratch_;
  }
  std::pmr::unordered_set<std::pmr::string> texts_;
  std::pmr::string scratch_;
};

// The step's collection: the first argument when it is a list, set or map,
// else the first result of a traversal argument; none otherwise.
struct Collection {
  const Value* literal = nullptr;  // the argument itself
  std::optional<Value> produced;   // or a traversal's result
  const Value* get() const noexcept { return literal != nullptr ? literal : produced ? &*produced : nullptr; }
};

Result<Collection> resolveCollectionArgument(StepCall& call) {
  Collection collection;
  auto arguments = call.arguments();
  if (arguments.empty()) return collection;
  const Value& argument = arguments[0];
  if (collectionMembers(argument) != nullptr || argument.is(ValueKind::map)) {
    collection.literal = &argument;
    return collection;
  }
  auto first = firstNestedElement(call, argument, false);
  if (!first) return fail(first.error());
  collection.produced = std::move(*first);
  return collection;
}

Value copyItem(StepCall& call, const Value& item) { return call.copyOf(item); }

enum class SetOperation { combine, difference, disjunct, intersect, product, merge };

template <SetOperation kOperation>
Result<void> collectionStep(StepCall& call) {
  const Value& element = call.element();
  const bool mapElement = kOperation == SetOperation::merge && element.is(ValueKind::map);
  if (collectionMembers(element) == nullptr && !mapElement) {
    if (kOperation != SetOperation::merge) return refuseKind(call, "a list", element);
    call.passOn();
    return {};
  }
  if (kOperation != SetOperation::merge && call.arguments().empty()) {
    return refuseStep(call, Error::InvalidType,
                      fmt::format("{}() needs a list to join with", call.step().name.view()));
  }
  auto resolved = resolveCollectionArgument(call);
  if (!resolved) return fail(resolved.error());
  const Value* other = resolved->get();
  if (other == nullptr || (mapElement ? !other->is(ValueKind::map) : collectionMembers(*other) == nullptr)) {
    if constexpr (kOperation != SetOperation::merge) {
      const Value& argument = call.arguments()[0];
      std::string given = other != nullptr ? describeKind(*other) : "nothing";
      if (argument.is(ValueKind::bytecode)) {
        return refuseStep(call, Error::InvalidType,
                          fmt::format("the traversal given to {}() must yield a list; it yielded {}",
                                      call.step().name.view(), given));
      }
      return refuseStep(call, Error::InvalidType,
                        fmt::format("{}() takes a list or a traversal yielding one; it was given {}",
                                    call.step().name.view(), describeKind(argument)));
    }
    call.passOn();
    return {};
  }
  std::pmr::memory_resource* resource = call.resource();

  if constexpr (kOperation == SetOperation::merge) {
    if (mapElement) {
      ValueMap merged(resource);
      for (const auto& entry : element.map()) merged.put(call.copyOf(entry.key()), copyItem(call, entry.value()));
      for (const auto& entry : other->map()) merged.put(call.copyOf(entry.key()), copyItem(call, entry.value()));
      call.passOn(call.copyWith(Value::makeMap(std::move(merged))));
      return {};
    }
  }

  // A path joins as the list of its objects.
  const ValueList& left = *collectionMembers(element);
  const ValueList& right = *collectionMembers(*other);
  ValueList result(resource);
  if constexpr (kOperation == SetOperation::combine) {
    result.reserve(left.size() + right.size());
    for (const Value& item : left) result.push_back(copyItem(call, item));
    for (const Value& item : right) result.push_back(copyItem(call, item));
    call.passOn(call.copyWith(Value::makeList(std::move(result))));
    return {};
  } else if constexpr (kOperation == SetOperation::product) {
    for (const Value& a : left) {
      for (const Value& b : right) {
        ValueList pair(resource);
        pair.reserve(2);
        pair.push_back(copyItem(call, a));
        pair.push_back(copyItem(call, b));
        result.push_back(Value::makeList(std::move(pair)));
      }
    }
    call.passOn(call.copyWith(Value::makeList(std::move(result))));
    return {};
  } else {
    TextSet taken(resource);
    TextSet inLeft(resource);
    TextSet inRight(resource);
    auto takeFrom = [&](const ValueList& items, TextSet* excluded) {
      for (const Value& item : items) {
        if (excluded != nullptr && excluded->contains(item)) continue;
        if (taken.insert(item)) result.push_back(copyItem(call, item));
      }
    };
    if constexpr (kOperation == SetOperation::difference) {
      inRight.addAll(right);
      takeFrom(left, &inRight);
    } else if constexpr (kOperation == SetOperation::intersect) {
      inLeft.addAll(left);
      for (const Value& item : right) {
        if (inLeft.contains(item) && taken.insert(item)) result.push_back(copyItem(call, item));
      }
    } else if constexpr (kOperation == SetOperation::disjunct) {
      inLeft.addAll(left);
      inRight.addAll(right);
      takeFrom(left, &inRight);
      takeFrom(right, &inLeft);
    } else {  // merge of two lists or sets
      takeFrom(left, nullptr);
      takeFrom(right, nullptr);
    }
    call.passOn(call.copyWith(Value::makeSet(std::move(result))));
    return {};
  }
}

// merge joins two lists (or sets, or a path's objects) or two maps; an
// element or argument of another kind, null, or a traversal argument that
// yields nothing or another kind, is refused with InvalidType at the step
// rather than answered with the element unchanged.
Result<void> mergeStep(StepCall& call) {
  auto refuse = [&](std::string_view what) -> Result<void> {
    reportFailureDetail(call.run().config().failureDetail, Error::InvalidType, call.step().position,
                        fmt::format("merge() {}", what));
    return fail(Error::InvalidType);
  };
  const Value& element = call.element();
  const bool mapElement = element.is(ValueKind::map);
  if (collectionMembers(element) == nullptr && !mapElement) return refuse("joins a list or a map; it stood on neither");
  if (call.arguments().empty()) return refuse("needs a list or a map to join with");
  auto resolved = resolveCollectionArgument(call);
  if (!resolved) return fail(resolved.error());
  const Value* other = resolved->get();
  if (other == nullptr || (mapElement ? !other->is(ValueKind::map) : collectionMembers(*other) == nullptr)) {
    return refuse(mapElement ? "joins a map with a map only" : "joins a list with a list only");
  }
  return collectionStep<SetOperation::merge>(call);
}

Result<void> conjoinStep(StepCall& call) {
  const Value& element = call.element();
  auto arguments = call.arguments();
  if (collectionMembers(element) == nullptr) return refuseKind(call, "a list", element);
  if (arguments.empty() || !arguments[0].is(ValueKind::string)) {
    return refuseStep(call, Error::InvalidType,
                      fmt::format("conjoin() takes a text to put between the items; it was given {}",
                                  arguments.empty() ? std::string("nothing") : describeKind(arguments[0])));
  }
  std::string_view delimiter = arguments[0].asString();
  std::pmr::string joined(call.resource());
  bool first = true;
  for (const Value& item : *collectionMembers(element)) {
    if (item.isNull()) continue;
    if (!first) joined += delimiter;
    first = false;
    appendValueText(joined, item);
  }
  call.passOn(call.copyWith(Value::makeString(joined, call.resource())));
  return {};
}

}  // namespace

void registerCollectionSteps(StepTable& table) {
  table.add("combine", collectionStep<SetOperation::combine>);
  table.add("conjoin", conjoinStep);
  table.add("difference", collectionStep<SetOperation::difference>);
  table.add("disjunct", collectionStep<SetOperation::disjunct>);
  table.add("intersect", collectionStep<SetOperation::intersect>);
  table.add("product", collectionStep<SetOperation::product>);
  table.add("merge", mergeStep);
}

}  // namespace ostrel

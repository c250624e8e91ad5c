#pragma once
// Refusing what a step was handed at run time, by name and place: a step
// that cannot do its work on the element or argument it got (toUpper() of
// a list, difference() of a number) ends the run with a named error and
// leaves the sentence of what and where (failure_detail.h) for the caller,
// rather than handing the input on as if it were the answer.

#include <fmt/format.h>

#include <new>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/interpreter/interpreter.h"
#include "engine/interpreter/step_dispatch.h"
#include "engine/query/failure_detail.h"
#include "engine/query/value.h"

namespace ostrel {

// "a list", "null", "a vertex": the kind of `value` as a sentence names it.
inline std::string describeKind(const Value& value) {
  switch (value.kind()) {
    case ValueKind::null_val:
      return "null";
    case ValueKind::int_:
    case ValueKind::long_:
    case ValueKind::double_:
      return "a number";
    case ValueKind::boolean:
      return "a boolean";
    case ValueKind::string:
      return "a string";
    case ValueKind::list:
    case ValueKind::set:
    case ValueKind::bulk_set:
      return "a list";
    case ValueKind::map:
      return "a map";
    case ValueKind::vertex:
      return "a vertex";
    case ValueKind::edge:
      return "an edge";
    case ValueKind::vertex_property:
      return "a property";
    case ValueKind::path:
      return "a path";
    case ValueKind::bytecode:
      return "a traversal";
    default:
      return fmt::format("a {}", valueKindName(value.kind()));
  }
}

// Ends the run with `error`; the sentence names this step, its position in
// the script and `what` ("toUpper() takes a string; it was given a list").
inline Result<void> refuseStep(const StepCall& call, Error error, std::string_view what) {
  if (std::string* detail = call.run().config().failureDetail; detail != nullptr) {
    reportFailureDetail(detail, error, call.step().position, what);
  }
  return fail(error);
}

// A write refused for an empty label or property key (EmptyLabel,
// EmptyPropertyKey, from the store's check of names) says which step gave
// it: "addV() gives an empty label; labels are never empty", at `position`.
// A sentence already left for that error (by a nested run, or the step
// itself) stays; other errors leave nothing.
inline void describeEmptyName(std::string* detail, Error error, std::uint32_t position,
                              std::string_view step) noexcept {
  if (detail == nullptr || (error != Error::EmptyLabel && error != Error::EmptyPropertyKey)) return;
  if (detail->starts_with(errorName(error))) return;
  const std::string_view what = error == Error::EmptyLabel ? "label; labels" : "property key; property keys";
  try {
    reportFailureDetail(detail, error, position, fmt::format("{}() gives an empty {} are never empty", step, what));
  } catch (const std::bad_alloc&) {
    detail->clear();
  }
}

// The common refusal of an input of the wrong kind.
inline Result<void> refuseKind(const StepCall& call, std::string_view wants, const Value& given) {
  return refuseStep(call, Error::InvalidType,
                    fmt::format("{}() takes {}; it was given {}", call.step().name.view(), wants, describeKind(given)));
}

}  // namespace ostrel

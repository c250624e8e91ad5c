#pragma once
// What the steps that take a scope (sum(local), limit(local, 2),
// order(local), dedup(local), ...) share: whether the step was given the
// local token, and the members of the collection the element is. In local
// scope a step works on the members of each element on its own, as if the
// element were a traversal of its members, and hands on one answer per
// traverser.

#include <span>

#include "engine/query/value.h"

namespace ostrel {

// True when the first argument is the `local` token (Scope.local and bare
// local both arrive as the string).
inline bool hasLocalScope(std::span<const Value> arguments) noexcept {
  return !arguments.empty() && arguments[0].is(ValueKind::string) && arguments[0].asString() == "local";
}

// The members of a list, a set or a path (its objects, oldest first); null
// for every other kind.
inline const ValueList* collectionMembers(const Value& element) noexcept {
  if (element.isListLike()) return &element.items();
  if (element.is(ValueKind::path)) return &element.path().objects;
  return nullptr;
}

}  // namespace ostrel

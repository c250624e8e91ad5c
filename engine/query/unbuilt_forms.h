#pragma once
// The Gremlin forms the engine does not build, refused by name before a
// query runs, so none of them is answered wrongly in silence or writes
// anything. The check reads the traversal as the parser left it (before
// the rewrite), nested traversals, lists, maps and predicate arguments
// included, and stops at the first form it meets:
//
//   form                                        error
//   a predicate in a test (has, hasId, hasKey,  UnrecognizedGremlinStep
//     hasValue, hasLabel, is, where, and the
//     predicates inside not/and/or) that names
//     neither a predicate nor a step:
//     P.regex(..), P.typeOf(..), P.fooBar(..)
//   option() after mergeV() or mergeE()         UnrecognizedGremlinStep
//   to(Direction, ...) or from(Direction, ...)  UnrecognizedGremlinStep
//     used as a navigation step
//   property(T.id, ...)                         UserSuppliedIdsUnsupported
//   property(T.label, ...), property(Map),      UnsupportedGremlinArgument
//     property(list|set, ...) (multi-
//     properties), property(k, v, k2, v2...)
//     (meta-properties), property(k, v) on
//     what properties() handed on (filters
//     between kept: properties('k').has(..)
//     .property(..)), Cardinality.list(v)
//     and its kind as a value (in a merge map)
//   property(k, null), a null in the map of     InvalidType (no null is stored)
//     mergeV() or mergeE()
//   mergeV(null), mergeE(null)                  UnsupportedGremlinArgument
//   an id written as text: hasId('4'),          UnsupportedGremlinArgument
//     has(T.id, '4'), and V('4') or E('4')
//     (V and E read other texts as labels)
//   asNumber(<number type>)                     UnsupportedGremlinArgument
//   datetime(...) as a value                    UnsupportedLiteral
//   a number with a type suffix (5L, 2.5d),     UnsupportedLiteral
//     which reads as the number and a bare name
//
// A refusal names the form and, when the script gave one, its position in
// `detail` (failure_detail.h). Misspelt step names are not looked for
// here: the interpreter refuses them when a traverser reaches them. Forms
// that ask for nothing pass: property([:]), property(set, null),
// option(Merge.onMatch, null).

#include <string>

#include "engine/base/error.h"
#include "engine/query/bytecode.h"

namespace ostrel {

// Fails with the error of the first unbuilt form of `bytecode` and leaves
// its sentence in `detail` (when set); succeeds when there is none.
Result<void> refuseUnbuiltForms(const Bytecode& bytecode, std::string* detail);

}  // namespace ostrel

#pragma once
// outE() and inE() read past the steps after them that only choose among
// the edges, so that an edge is built only when it is handed on:
//
//   - a where() that tests the far end by id or by label alone:
//     outE('knows').where(inV().hasId(7)), inE().where(outV().hasLabel('a'));
//   - where the edges come from one start vertex alone (the query's own
//     list begins g.V(<one id>).outE(...) and its run began from nothing),
//     then a range() or limit() that takes a stretch of them:
//     ...range(100, 200);
//   - at the top level, a closing count(): ...count().
//
// The step reads the vertex's adjacency, tests each far end by its id (and
// its existence) or its label, skips the edges before the stretch without
// building them, stops at its end, and hands each edge it keeps on past the
// steps it answered for; a count adds up the edges that pass. With one label
// and one far-end id the store seeks the edges to that end
// (GraphStore::edgesBetween) and reads none of the vertex's others: a pair
// of vertices is looked up, not walked to.
//
// The answers equal the general way's: the same edges, in the same order,
// with the same paths. The general way runs when profiling or paging is on,
// where a traverser carries a bulk above 1 into a stretch, inside a loop,
// where a skipped step is a merge point, and for a far-end test where a
// step after it writes (it could remove a far end the general way has yet
// to test).

#include <cstdint>
#include <optional>
#include <span>

#include "engine/base/error.h"
#include "engine/query/bytecode.h"

namespace ostrel {

class StepCall;

// What the steps after an outE() or inE() at `at` let that step answer.
struct EdgeWalkShape {
  enum class FarEnd : std::uint8_t { any = 0, ids = 1, labels = 2 };
  FarEnd farEnd = FarEnd::any;
  std::span<const Value> farEndArguments;  // hasId's ids or hasLabel's labels
  // The stretch of the edges that pass, [low, high); high none: to the end.
  bool stretch = false;
  std::uint64_t low = 0;
  std::optional<std::uint64_t> high;
  // The closing count() the edges that pass are added to.
  std::optional<std::uint64_t> countAt;
  // Where the edges kept are handed on.
  std::uint64_t passAt = 0;
};

// The shape of steps[at..] when the step at `at` is outE() or inE() with
// label arguments only and at least one step after it can be answered
// there; none otherwise. A stretch is taken only with `soleStart` (no
// other traverser reaches it), a count only with `topLevel`.
std::optional<EdgeWalkShape> matchEdgeWalk(std::span<const Instruction> steps, std::uint64_t at, bool soleStart,
                                           bool topLevel);

// Answers the step of `call` (an outE or inE) that way when its shape and
// the run let it: true when it did (nothing more to do), false when the
// general way runs. Storage, timeout and shutdown errors end the run.
Result<bool> tryEdgeWalk(StepCall& call);

}  // namespace ostrel

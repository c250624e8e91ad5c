#pragma once
// Steps that exist only in tests, to put the loop and the drain into the
// states the step families will: a table with every family plus these.
//
//   fork(i, j)       a copy to index i, the traverser itself to index j
//   tick(ms)         advances testClock() by ms (default 1), passes on
//   spin()           advances testClock() by 1 ms and comes back to itself
//   loopOnce(body)   sends the traverser once through the repeat body given
//                    as argument (a nested traversal), then passes it on
//   nest(t)          runs t nested on a copy; hands its results on
//   holdSample(n)    holds for sample() with size n, resuming at index + 1
//   holdTail(n)      holds for tail() of size n (no argument: all)
//   groupCountIt()   counts the element's text under groupCount
//   groupIt(r?)      collects the element under its text; r a reducer name
//                    or the value traversal of its first nested argument
//   treeIt()         records the element as a one-entry tree
//   storeIt(name)    appends the element to the named side-effect list
//   capIt(names...)  records cap() of the names
//   perStep()        counts arrivals in its own per-step state; hands on
//                    the count so far
//   pathLength()     hands on the length of the traverser's path

#include "engine/base/system.h"
#include "engine/interpreter/step_dispatch.h"

namespace ostrel::test {

// The table of every family plus the test steps.
const StepTable& testStepTable();
ManualClock& testClock();

}  // namespace ostrel::test

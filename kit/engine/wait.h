#pragma once
// Waiting for a kit operation, for programs without an event loop of their
// own (command-line tools, tests, benchmarks). An app never waits: it hops
// to its own thread from the completion instead.
//
//   auto answer = kit::waitFor<std::string>([&](auto done) {
//     engine->query("g.V().count()", "people", std::move(done));
//   });
//
// Never call it from a completion or a job: the operation it waits for may
// need the very thread that waits.

#include <future>
#include <utility>

#include "kit/engine/error.h"

namespace ostrel::kit {

template <class T, class Start>
Result<T> waitFor(Start&& start) {
  std::promise<Result<T>> promise;
  auto future = promise.get_future();
  std::forward<Start>(start)(Completion<T>([&promise](Result<T> result) { promise.set_value(std::move(result)); }));
  return future.get();
}

// For operations whose completion takes no result, such as close().
template <class Start>
void waitForDone(Start&& start) {
  std::promise<void> promise;
  auto future = promise.get_future();
  std::forward<Start>(start)(std::move_only_function<void()>([&promise] { promise.set_value(); }));
  future.get();
}

}  // namespace ostrel::kit

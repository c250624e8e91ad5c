#pragma once
// Small tools for racing a job against a time limit.
//
// OnceResume: two parties (a job and a timer) race to deliver one result to
// one waiting completion; the first delivery wins, later ones have no
// effect. The completion runs outside the lock, on the winner's thread.
//
// OneShotTimer: runs a function once after a duration, on a thread of its
// own, unless cancelled first.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ostrel::kit {

class OneShotTimer {
 public:
  // Starts the timer; null when no thread could be made (the function then
  // never runs).
  static std::shared_ptr<OneShotTimer> after(std::chrono::steady_clock::duration delay,
                                             std::move_only_function<void()> function);

  // Ends the wait early without running the function (a no-op once it ran).
  void cancel();

 private:
  struct State;
  explicit OneShotTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

template <class T>
class OnceResume {
 public:
  explicit OnceResume(std::move_only_function<void(T)> continuation) : continuation_(std::move(continuation)) {}

  // True when this call delivered the value. The first delivery also
  // cancels the attached timer.
  bool resume(T value) {
    std::move_only_function<void(T)> continuation;
    std::shared_ptr<OneShotTimer> timer;
    {
      std::lock_guard lock(mutex_);
      if (resolved_) return false;
      resolved_ = true;
      continuation = std::move(continuation_);
      continuation_ = nullptr;
      timer = std::move(timer_);
    }
    if (timer) timer->cancel();
    continuation(std::move(value));
    return true;
  }

  // The timer racing this resumption; cancelled at once when too late.
  void attach(std::shared_ptr<OneShotTimer> timer) {
    if (!timer) return;
    {
      std::lock_guard lock(mutex_);
      if (!resolved_) {
        timer_ = std::move(timer);
        return;
      }
    }
    timer->cancel();
  }

 private:
  std::mutex mutex_;
  bool resolved_ = false;                           // guarded by mutex_
  std::move_only_function<void(T)> continuation_;  // guarded by mutex_; empty once used
  std::shared_ptr<OneShotTimer> timer_;             // guarded by mutex_
};

}  // namespace ostrel::kit

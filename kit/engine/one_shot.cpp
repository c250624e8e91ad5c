/*
 * Each timer is a detached thread asleep on a condition variable, in a State that the thread and
 * the OneShotTimer share, so either may end before the other.
 */
#include "kit/engine/one_shot.h"

#include <system_error>
#include <thread>

namespace ostrel::kit {

struct OneShotTimer::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool cancelled = false;  // guarded by mutex
  std::move_only_function<void()> function;
};

std::shared_ptr<OneShotTimer> OneShotTimer::after(std::chrono::steady_clock::duration delay,
                                                  std::move_only_function<void()> function) {
  auto state = std::make_shared<State>();
  state->function = std::move(function);
  const auto deadline = std::chrono::steady_clock::now() + delay;
  try {
    std::thread([state, deadline] {
      std::move_only_function<void()> function;
      {
        std::unique_lock lock(state->mutex);
        // True means cancelled, even if that happened before the wait began; a spurious wakeup
        // goes back to sleep.
        if (state->wake.wait_until(lock, deadline, [&] { return state->cancelled; })) {
          state->function = nullptr;
          return;
        }
        // Moved out to run unlocked: a function that calls cancel(), as a winning
        // OnceResume::resume does, would otherwise deadlock on the mutex.
        function = std::move(state->function);
        state->function = nullptr;
      }
      function();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::shared_ptr<OneShotTimer>(new OneShotTimer(std::move(state)));
}

void OneShotTimer::cancel() {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  state_->wake.notify_all();
}

}  // namespace ostrel::kit

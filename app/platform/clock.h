#pragma once
// Time, injected where behaviour depends on it. The app's clock is the
// monotonic steady clock; tests step a ManualClock.

#include <chrono>

namespace ostrel::app {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return current; }
  std::chrono::steady_clock::time_point current{};
};

}  // namespace ostrel::app

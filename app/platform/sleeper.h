#pragma once
// Waiting, injected where behaviour is paced (the activity player). The
// app's sleeper is a single-shot timer on the GUI thread (monotonic);
// tests record the asked durations and answer when they choose.

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>

namespace ostrel::app {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Calls `done` on the GUI thread once `duration` has passed, unless
  // `context` is gone by then. Not cancellable: callers check after waking
  // whether they still have work.
  virtual void sleep(std::chrono::nanoseconds duration, QObject* context, std::function<void()> done) = 0;
};

class TimerSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::nanoseconds duration, QObject* context, std::function<void()> done) override {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration);
    QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(done));
  }
};

}  // namespace ostrel::app

#pragma once
// Kit completions that come back on the GUI thread, and only while their
// owner lives: the models' way of waiting for the engine.

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <functional>

#include "kit/engine/error.h"

namespace ostrel::app {

// `owner` is read on the GUI thread, where this is called; the completion
// may run on any thread and only posts `body` back.
template <class T, class Owner>
kit::Completion<T> onGuiThread(Owner* owner, std::function<void(kit::Result<T>)> body) {
  return [guard = QPointer<Owner>(owner), body = std::move(body)](kit::Result<T> result) mutable {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, body = std::move(body), result = std::move(result)]() mutable {
          if (guard) body(std::move(result));
        },
        Qt::QueuedConnection);
  };
}

// Calls `done` when it is set.
inline void finish(const std::function<void()>& done) {
  if (done) done();
}

}  // namespace ostrel::app

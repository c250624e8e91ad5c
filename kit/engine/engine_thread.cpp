#include "kit/engine/engine_thread.h"

#include <pthread.h>

#include <cassert>

namespace ostrel::kit {

std::shared_ptr<EngineThread> EngineThread::start(std::string name) {
  std::shared_ptr<EngineThread> thread(new EngineThread(std::move(name)));
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return nullptr;
  bool ok = pthread_attr_setstacksize(&attributes, kStackBytes) == 0 &&
            pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0;
  // The body owns this reference until it returns; the handshake through
  // self_ keeps it alive whatever the caller does with its own.
  thread->self_ = thread;
  pthread_t id{};
  {
    // Held across the creation so the worker cannot read threadId_ before
    // it is written.
    std::lock_guard lock(thread->mutex_);
    ok = ok && pthread_create(&id, &attributes, &EngineThread::body, thread.get()) == 0;
    if (ok) thread->threadId_.store(static_cast<unsigned long>(id));
  }
  pthread_attr_destroy(&attributes);
  if (!ok) {
    thread->self_.reset();
    return nullptr;
  }
  return thread;
}

void* EngineThread::body(void* raw) {
  auto* thread = static_cast<EngineThread*>(raw);
  std::shared_ptr<EngineThread> self;
  {
    std::lock_guard lock(thread->mutex_);
    self = std::move(thread->self_);
  }
  // Named here, before the first job, so every job sees the name.
  const std::string shortName = self->name_.substr(0, 15);
  pthread_setname_np(pthread_self(), shortName.c_str());
  self->run();
  return nullptr;
}

void EngineThread::run() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // The queue is tested before the flag: accepted jobs run before the end.
      while (jobs_.empty()) {
        if (stopping_) {
          hasEnded_ = true;
          ended_.notify_all();
          return;
        }
        wake_.wait(lock);
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

bool EngineThread::submit(Job job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

void EngineThread::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  wake_.notify_one();
}

bool EngineThread::isCurrent() const noexcept {
  return static_cast<unsigned long>(pthread_self()) == threadId_.load();
}

void EngineThread::waitUntilEnded() {
  assert(!isCurrent());
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return hasEnded_; });
}

}  // namespace ostrel::kit

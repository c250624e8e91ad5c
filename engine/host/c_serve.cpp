// The serving C functions: start, stop and query the network server of an
// engine handle. One registration exists at a time; the server runs its
// loop on a thread of its own (network_server.h).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/host/include/ostreldb.h"
#include "engine/host/serving.h"
#include "engine/server/network_server.h"

using namespace ostrel;

namespace {

// These values are the return codes ostreldb.h documents for ostreldb_serve; C callers compare
// against the numbers, so they must not change.
constexpr int kServeListening = 0;
constexpr int kServeAlreadyServing = 1;
constexpr int kServeBadArgument = 2;
constexpr int kServeFailed = 3;
constexpr int kServeStartTimeout = 4;
constexpr int kServeOtherHandle = 5;
// With the 10 ms sleep between polls, 1000 polls give the start about 10 s.
constexpr int kStartPolls = 1000;

// One server run, shared by the server thread, the registration and any call looking at it. Each
// holds a shared_ptr, so the record lives until the last of them lets go.
struct ServeState {
  ostreldb_engine* handle = nullptr;
  ServerSettings settings;
  Thread thread;
  // True only around run(), so it drops back to false when the loop ends without a stop call.
  std::atomic<bool> started{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> failed{false};
  bool clean = true;  // written by the server thread, read after the join
  std::mutex serverMutex;
  NetworkServer* server = nullptr;  // guarded by serverMutex
};

// Serialises serve and stop (held through the start wait and the join).
std::mutex serveMutex;
// Guards `registered` itself, held only for a moment, so the status reader
// never waits for a start or a stop and never sees a freed record.
std::mutex registrationMutex;
// Null means that a new serve may start. It stays set after the server's loop has ended by itself,
// until stopServingHandle joins the thread and clears it.
std::shared_ptr<ServeState> registered;

char serveError[97] = {};

void setServeError(std::string_view text) {
  const std::size_t length = std::min(text.size(), sizeof serveError - 1);
  std::memcpy(serveError, text.data(), length);
  serveError[length] = '\0';
}

// Body of the server thread: builds the server, exposes it to stop requests, runs its loop,
// withdraws it and records the outcome. The NetworkServer is created and destroyed here; other
// threads only borrow the pointer under serverMutex.
void serverThread(const std::shared_ptr<ServeState>& state) {
  auto& registry = EngineHandle::fromC(state->handle)->registry();
  auto server = NetworkServer::start(registry, state->settings);
  Result<void> ran;
  if (!server) {
    ran = fail(server.error());
  } else {
    {
      std::lock_guard lock(state->serverMutex);
      state->server = server->get();
    }
    // Checked after the pointer is set, while stopServingHandle sets the flag before it reads the
    // pointer. A stop that came too early to find the server is therefore seen here, and a later
    // one finds the pointer.
    if (state->stopRequested.load()) (*server)->requestStop();
    state->started.store(true);
    ran = (*server)->run();
    state->started.store(false);
    {
      // Must come before server->reset(), or a concurrent stop could call requestStop on a
      // destroyed server.
      std::lock_guard lock(state->serverMutex);
      state->server = nullptr;
    }
    state->clean = (*server)->clean();
    server->reset();
  }
  if (!ran) {
    logError("ffi", "ostreldb_serve: server stopped with {}", errorName(ran.error()));
    setServeError(errorName(ran.error()));
    state->failed.store(true);
  }
  // Set last, so whoever sees it also finds the error text and the failed flag in place.
  state->finished.store(true);
}

std::shared_ptr<ServeState> currentRegistration() {
  std::lock_guard lock(registrationMutex);
  return registered;
}

void publish(std::shared_ptr<ServeState> state) {
  std::lock_guard lock(registrationMutex);
  registered = std::move(state);
}

}  // namespace

extern "C" int ostreldb_serve(ostreldb_engine* engine, const char* database, const char* bindAddress, uint16_t port,
                              const char* unixSocketPath) {
  if (engine == nullptr || database == nullptr || bindAddress == nullptr || port == 0) return kServeBadArgument;
  std::lock_guard serving(serveMutex);
  // Holding serveMutex from this check to publish keeps two concurrent calls from both starting a
  // server.
  if (auto current = currentRegistration()) {
    return current->handle == engine ? kServeAlreadyServing : kServeOtherHandle;
  }
  setServeError("");
  std::shared_ptr<ServeState> state;
  try {
    state = std::make_shared<ServeState>();
    state->handle = engine;
    state->settings = ServerSettings::fromEnvironment();
    state->settings.database = database;
    state->settings.bindAddress = bindAddress;
    state->settings.port = port;
    if (unixSocketPath != nullptr) state->settings.unixSocketPath = unixSocketPath;
  } catch (const std::bad_alloc&) {
    return kServeFailed;
  }
  // The lambda copies the shared_ptr, so the record outlives this call even if the wait below
  // gives up.
  auto thread = Thread::start([state] { serverThread(state); });
  if (!thread) {
    setServeError("ThreadSpawnFailed");
    return kServeFailed;
  }
  state->thread = std::move(*thread);
  for (int poll = 0; poll < kStartPolls; ++poll) {
    if (state->started.load()) {
      publish(state);
      logInfo("ffi", "ostreldb_serve: listening on {}:{}", bindAddress, port);
      return kServeListening;
    }
    // The thread has nothing left to do but return, so the join is short. The state was not
    // published, which leaves the way open for another attempt.
    if (state->finished.load()) {
      state->thread.join();
      return kServeFailed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The thread is still running and someone must join it later, so the record is registered
  // although the start was not confirmed.
  publish(state);
  setServeError("StartTimeout");
  return kServeStartTimeout;
}

namespace ostrel {

// Answers none when the handle has no registered server, otherwise whether the server stopped
// cleanly.
std::optional<bool> stopServingHandle(ostreldb_engine* handle) {
  if (handle == nullptr) return std::nullopt;
  std::lock_guard serving(serveMutex);
  auto state = currentRegistration();
  if (!state || state->handle != handle) return std::nullopt;
  state->stopRequested.store(true);
  {
    // The lock must be released before the join: the server thread takes it to clear its pointer,
    // and would otherwise wait for us while we wait for it.
    std::lock_guard lock(state->serverMutex);
    if (state->server != nullptr) state->server->requestStop();
  }
  state->thread.join();
  // The join orders the thread's plain write to clean before this read.
  const bool clean = state->clean && !state->failed.load();
  publish(nullptr);
  logInfo("ffi", "ostreldb_stop_serving: stopped (clean={})", clean ? "true" : "false");
  return clean;
}

}  // namespace ostrel

extern "C" bool ostreldb_stop_serving(ostreldb_engine* engine) { return stopServingHandle(engine).value_or(false); }

extern "C" bool ostreldb_is_serving(ostreldb_engine* engine) {
  if (engine == nullptr) return false;
  // The copied shared_ptr keeps the record alive if a stop unregisters it meanwhile.
  auto state = currentRegistration();
  return state && state->handle == engine && state->started.load();
}

extern "C" const char* ostreldb_serve_error(void) { return serveError; }

#include "engine/assistant/mcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/assistant/gremlin_literals.h"
#include "engine/assistant/http_transport.h"
#include "engine/assistant/mcp_context.h"
#include "engine/assistant/memory_catalogue.h"
#include "engine/assistant/memory_store.h"
#include "engine/base/env.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"

namespace ostrel {
namespace {

constexpr std::size_t kMinimumTokenBytes = 16;
constexpr std::size_t kWorkspaceNameBytes = 127;
constexpr std::size_t kLastErrorBytes = 64;
constexpr std::size_t kFailureTextBytes = 48;
constexpr int kListenBacklog = 128;
constexpr int kAcceptWaitMillis = 500;
constexpr auto kStartTimeout = std::chrono::seconds(10);
// A peer that stops reading its reply cannot hold its connection longer.
constexpr int kSendTimeoutSeconds = 10;
// The longest request deadline OSTRELDB_MCP_REQUEST_TIMEOUT_MS may set: an
// hour.
constexpr std::uint64_t kMaxRequestDeadlineMillis = 3'600'000;
// Requests answered at once, each on a thread of its own once the whole
// request has arrived; one more is answered 503 at once rather than left
// waiting behind the others.
constexpr std::size_t kMaxConnections = 64;
// Connections whose request is still arriving, read on the accepting thread
// at no thread's cost, each within the request deadline. At the cap the
// oldest of them is closed to make room, so connections that stay silent or
// send slowly cannot keep another caller out.
constexpr std::size_t kMaxPendingRequests = 256;
// Bytes those requests may hold together; a request whose bytes would pass
// it is answered 503.
constexpr std::size_t kMaxPendingBytes = 256u << 20;
// A refused connection is read and dropped for at most this long after its
// refusal, so that the refusal is not lost to a reset.
constexpr std::int64_t kRefusalLingerMillis = 1000;
constexpr std::string_view kReplyBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\nContent-Length: 103\r\n"
    "Connection: close\r\n\r\n"
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Too many connections at once; try again"}})";

// An owned descriptor.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

struct McpServerState {
  EngineHandle* engine = nullptr;
  std::string brainDatabase;
  std::string workspaceName;
  std::string hostName;
  std::string token;
  std::vector<std::string> sources;
  std::vector<std::string> folders;
  std::uint16_t port = 0;

  HookContext brainHookContext;
  HookContext sourceHookContext;
  RagContext rag;
  DesktopContext desktop;

  // Wakes the thread's waits at once when the server stops.
  Descriptor wake;
  std::atomic<bool> stopRequested{false};
  // Set when the process ends with the server still running: the thread
  // then leaves without a log line (the log may already be gone).
  std::atomic<bool> processEnding{false};
  // Tool calls run one at a time, whichever connection carries them; the
  // rest of a request (reading, checking, tools/list) runs concurrently.
  std::mutex toolCalls;
  MemoryCatalogue catalogue;  // of the brain

  // The start handshake: the thread sets one of the two and notifies.
  std::mutex handshakeLock;
  std::condition_variable handshake;
  bool started = false;
  bool failed = false;
  char failureText[kFailureTextBytes + 1] = {};

  Thread thread;
};

// The one server of the process. A host that ends without stopping it
// (returns from main, calls exit) still ends: the slot stops the server
// thread before the state, and the thread with it, goes.
struct ServerSlot {
  std::unique_ptr<McpServerState> state;
  ~ServerSlot();
};

std::mutex gLock;                              // serialises start and stop
ServerSlot gSlot;                              // guarded by gLock
std::unique_ptr<McpServerState>& gState = gSlot.state;
std::atomic<ostreldb_engine*> gRunningOwner{nullptr};  // set while a server listens
char gLastError[kLastErrorBytes + 1] = {};
char gWorkspaceName[kWorkspaceNameBytes + 1] = {};
char gHostName[kWorkspaceNameBytes + 1] = {};

void copyCut(char* target, std::size_t capacity, std::string_view text) {
  std::string_view kept = truncateUtf8(text, capacity);
  std::memcpy(target, kept.data(), kept.size());
  target[kept.size()] = '\0';
}

// The pieces of a line-feed separated list, trimmed of " \t\r", empty
// pieces dropped, order and duplicates kept.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    std::size_t end = text.find('\n');
    std::string_view piece = text.substr(0, end);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t' || piece.front() == '\r')) {
      piece.remove_prefix(1);
    }
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\r')) {
      piece.remove_suffix(1);
    }
    if (!piece.empty()) pieces.emplace_back(piece);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pieces;
}

Error listenError(int code) {
  if (code == EADDRINUSE) return Error::AddressInUse;
  if (code == EADDRNOTAVAIL) return Error::AddressNotAvailable;
  return errorFromErrno(code);
}

// Listens on 127.0.0.1:<port> with address reuse only: port reuse would
// let another process bind the same port and take connections and tokens.
Result<int> listenOnLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(listenError(errno));
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    const int code = errno;
    ::close(fd);
    return fail(listenError(code));
  }
  return fd;
}

void reportOutcome(McpServerState& state, bool started, std::string_view failure = {}) {
  std::lock_guard lock(state.handshakeLock);
  if (started) {
    state.started = true;
  } else {
    copyCut(state.failureText, kFailureTextBytes, failure);
    state.failed = true;
  }
  state.handshake.notify_all();
}

// A thread that serves one connection at a time and, between them, waits
// for the next the accepting thread hands it: a connection is served on a
// thread of its own, and a thread (with its stack) is made once rather than
// per connection.
struct ConnectionWorker {
  Thread thread;
  std::mutex lock;
  std::condition_variable handed;
  int connection = -1;  // handed, not yet taken; guarded by lock
  std::optional<HttpRequestReader> request;  // its whole request; guarded by lock
  bool stop = false;    // guarded by lock
  std::atomic<bool> idle{false};
};

// A connection whose request is still arriving, or that was refused and is
// read to its end before it is closed.
struct PendingRequest {
  int fd = -1;
  HttpRequestReader request;
  std::int64_t deadlineNanos = 0;  // monotonic: the request's, or the refusal's linger
  bool refused = false;
};

// Asks every worker to end once its connection is served, and joins them.
void stopWorkers(std::list<ConnectionWorker>& workers) {
  for (ConnectionWorker& worker : workers) {
    std::lock_guard guard(worker.lock);
    worker.stop = true;
    worker.handed.notify_one();
  }
  for (ConnectionWorker& worker : workers) worker.thread.join();
  workers.clear();
}

void serveConnection(const McpTransportConfig& config, McpServerState& state, int fd,
                     const HttpRequestReader& request) {
  Descriptor connection(fd);
  const timeval sendTimeout{kSendTimeoutSeconds, 0};
  (void)::setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  SocketConnection stream(connection.fd, &state.stopRequested, state.wake.fd);
  answerHttpRequest(config, stream, request.body());
}

std::int64_t nanosAfter(std::int64_t millis) { return systemClock().monotonicNanos() + millis * 1'000'000; }

// Sends a refusal (a few hundred bytes, which an idle socket takes at once)
// and ends the sending side; the connection is then read to its end.
void refusePending(PendingRequest& pending, std::string_view reply) {
  (void)::send(pending.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)::shutdown(pending.fd, SHUT_WR);
  pending.refused = true;
  pending.deadlineNanos = nanosAfter(kRefusalLingerMillis);
}

// What reading a pending connection came to.
enum class ReadProgress : std::uint8_t { waiting, done, arrived };

// Reads what has arrived on a pending connection: done when it is to be
// closed (it closed, it sent what cannot be a request, or a refused one
// ended), arrived when its whole request is there. `pendingBytes`, the
// bytes every pending request holds, follows what this one takes.
ReadProgress readPending(PendingRequest& pending, std::size_t& pendingBytes) {
  char chunk[65536];
  const ssize_t got = ::recv(pending.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ReadProgress::waiting;
  if (got <= 0) return ReadProgress::done;
  if (pending.refused) return ReadProgress::waiting;  // dropped
  if (pendingBytes + static_cast<std::size_t>(got) > kMaxPendingBytes) {
    refusePending(pending, kReplyBusy);
    return ReadProgress::waiting;
  }
  const std::size_t before = pending.request.heldBytes();
  auto state = HttpRequestReader::State::reading;
  try {
    state = pending.request.take(std::string_view(chunk, static_cast<std::size_t>(got)));
  } catch (const std::bad_alloc&) {
    refusePending(pending, kReplyBusy);
  }
  pendingBytes = pendingBytes + pending.request.heldBytes() - before;
  switch (state) {
    case HttpRequestReader::State::reading: return ReadProgress::waiting;
    case HttpRequestReader::State::refused: refusePending(pending, pending.request.refusal()); return ReadProgress::waiting;
    case HttpRequestReader::State::dropped: return ReadProgress::done;
    case HttpRequestReader::State::complete: return ReadProgress::arrived;
  }
  return ReadProgress::done;
}

// The brain's upkeep before the first request is served (requests wait in
// the listen queue): the index on memory names, and the body leaves no
// memory links any more (a save or forget cut short by a kill).
void prepareBrain(McpServerState& state) {
  std::lock_guard calls(state.toolCalls);
  const HookContext quiet{state.engine, false, false};
  const BrainHooks brain{&quiet, &kEngineHooks, &state.catalogue};
  if (!ensureMemoryNameIndex(brain, state.brainDatabase)) return;  // no brain yet
  auto swept = dropOrphanLeaves(brain, state.brainDatabase);
  if (!swept) {
    logWarning("mcp", "body leaves that no memory links could not be removed from '{}': {}", state.brainDatabase,
               errorLogText(swept.error()));
  } else if (*swept > 0) {
    logWarning("mcp", "removed {} body chains of '{}' that no memory linked", *swept, state.brainDatabase);
  }
}

// Accepts on the listener and reads every connection's whole request here,
// within the request deadline; a request that arrived whole goes with its
// connection to a worker thread of its own, a refused one is answered here.
// A silent, slow or tokenless peer thus never holds a thread, and whatever
// it sends it is cut at the deadline.
void serverThreadMain(McpServerState& state) {
  McpTransportConfig config;
  config.request.brain = BrainHooks{&state.brainHookContext, &kEngineHooks, &state.catalogue};
  config.request.brainDatabase = state.brainDatabase;
  config.request.desktop = &state.desktop;
  config.request.toolCalls = &state.toolCalls;
  config.token = state.token;
  config.port = state.port;
  config.accessChecks = true;
  config.stopFlag = &state.stopRequested;
  config.requestDeadlineMillis = static_cast<std::int64_t>(std::max<std::uint64_t>(
      1, envNumber("OSTRELDB_MCP_REQUEST_TIMEOUT_MS", kHttpRequestDeadlineMillis, kMaxRequestDeadlineMillis, "mcp")));

  auto listening = listenOnLoopback(state.port);
  if (!listening) {
    logError("mcp", "HTTP: listen on port {} failed: {}", state.port, errorLogText(listening.error()));
    reportOutcome(state, false, errorName(listening.error()));
    return;
  }
  Descriptor listener(*listening);
  reportOutcome(state, true);
  logInfo("mcp", "HTTP MCP transport listening on 127.0.0.1:{}", state.port);
  prepareBrain(state);

  std::list<ConnectionWorker> workers;
  std::deque<PendingRequest> pending;  // in the order they were accepted
  std::size_t pendingBytes = 0;        // held by the requests in `pending`
  std::vector<pollfd> fds;
  // Hands a connection whose request arrived to a worker: an idle one, else
  // a new one up to kMaxConnections; false when every one is busy.
  auto handOff = [&](PendingRequest& connection) {
    ConnectionWorker* idle = nullptr;
    for (ConnectionWorker& worker : workers) {
      if (worker.idle.load(std::memory_order_acquire)) {
        idle = &worker;
        break;
      }
    }
    if (idle != nullptr) {
      idle->idle.store(false, std::memory_order_release);
      std::lock_guard guard(idle->lock);
      idle->connection = connection.fd;
      idle->request.emplace(std::move(connection.request));
      idle->handed.notify_one();
      return true;
    }
    if (workers.size() >= kMaxConnections) return false;
    ConnectionWorker& worker = workers.emplace_back();
    worker.connection = connection.fd;
    worker.request.emplace(std::move(connection.request));
    auto started = Thread::start([&config, &state, &worker] {
      std::unique_lock guard(worker.lock);
      while (true) {
        worker.handed.wait(guard, [&] { return worker.connection >= 0 || worker.stop; });
        if (worker.connection < 0) return;  // stopped, nothing handed
        const int fd = std::exchange(worker.connection, -1);
        HttpRequestReader request = std::move(*worker.request);
        worker.request.reset();
        guard.unlock();
        serveConnection(config, state, fd, request);
        guard.lock();
        worker.idle.store(true, std::memory_order_release);
      }
    });
    if (!started) {
      connection.request = std::move(*worker.request);
      workers.pop_back();
      return false;
    }
    worker.thread = std::move(*started);
    return true;
  };

  while (!state.stopRequested.load(std::memory_order_acquire)) {
    fds.clear();
    fds.push_back({listener.fd, POLLIN, 0});
    fds.push_back({state.wake.fd, POLLIN, 0});
    std::int64_t nextDeadline = nanosAfter(kAcceptWaitMillis);
    for (const PendingRequest& connection : pending) {
      fds.push_back({connection.fd, POLLIN, 0});
      nextDeadline = std::min(nextDeadline, connection.deadlineNanos);
    }
    const std::int64_t wait = (nextDeadline - systemClock().monotonicNanos()) / 1'000'000 + 1;
    const int ready = ::poll(fds.data(), fds.size(), 
                             static_cast<int>(std::clamp<std::int64_t>(wait, 0, kAcceptWaitMillis)));
    if (ready < 0) continue;
    const std::int64_t now = systemClock().monotonicNanos();

    // The pending connections, in the order of `fds`.
    std::size_t index = 2;
    for (auto it = pending.begin(); it != pending.end(); ++index) {
      PendingRequest& connection = *it;
      ReadProgress progress = ReadProgress::waiting;
      if ((fds[index].revents & (POLLIN | POLLHUP | POLLERR)) != 0) progress = readPending(connection, pendingBytes);
      const std::size_t held = connection.request.heldBytes();
      if (progress == ReadProgress::arrived && !handOff(connection)) {
        refusePending(connection, kReplyBusy);
        progress = ReadProgress::waiting;
      }
      // A request not whole by its deadline is cut, however it is sending.
      if (progress == ReadProgress::waiting && now >= connection.deadlineNanos) progress = ReadProgress::done;
      if (progress == ReadProgress::done) ::close(connection.fd);
      if (progress != ReadProgress::waiting) pendingBytes -= held;
      it = progress == ReadProgress::waiting ? std::next(it) : pending.erase(it);
    }

    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (pending.size() >= kMaxPendingRequests) {
      // The oldest has had the longest to send its request.
      ::close(pending.front().fd);
      pendingBytes -= pending.front().request.heldBytes();
      pending.pop_front();
    }
    try {
      pending.push_back(PendingRequest{fd, HttpRequestReader(config), nanosAfter(config.requestDeadlineMillis), false});
    } catch (const std::bad_alloc&) {
      ::close(fd);
    }
  }
  for (const PendingRequest& connection : pending) ::close(connection.fd);
  stopWorkers(workers);
  if (!state.processEnding.load(std::memory_order_acquire)) logInfo("mcp", "HTTP: shutting down gracefully");
}

// Ends the thread of a state that is not published (or no longer).
void stopThread(McpServerState& state) {
  state.stopRequested.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  if (state.wake.fd >= 0) (void)!::write(state.wake.fd, &one, sizeof one);
  state.thread.join();
}

ServerSlot::~ServerSlot() {
  if (state == nullptr) return;
  state->processEnding.store(true, std::memory_order_release);
  stopThread(*state);
}

std::unique_ptr<McpServerState> buildState(EngineHandle* engine, std::string_view brainDatabase,
                                           std::string_view sources, std::string_view folders, std::uint16_t port,
                                           std::string_view token) {
  auto state = std::make_unique<McpServerState>();
  state->engine = engine;
  state->brainDatabase = brainDatabase;
  state->workspaceName = gWorkspaceName;
  state->hostName = gHostName;
  state->token = token;
  state->sources = splitList(sources);
  state->folders = splitList(folders);
  state->port = port;
  state->brainHookContext = HookContext{engine, false, true};
  state->sourceHookContext = HookContext{engine, true, true};

  state->rag.brain = BrainHooks{&state->brainHookContext, &kEngineHooks, &state->catalogue};
  state->rag.brainDatabase = state->brainDatabase;
  for (const std::string& folder : state->folders) state->rag.folders.push_back(folder);
  state->rag.workspaceName = state->workspaceName;

  for (const std::string& source : state->sources) state->desktop.sources.push_back(source);
  state->desktop.sourceHooks = BrainHooks{&state->sourceHookContext, &kEngineHooks};
  state->desktop.rag = &state->rag;
  state->desktop.desktopMode = true;
  state->desktop.hostName = state->hostName;
  return state;
}

int startLocked(ostreldb_engine* engine, const char* brainDatabase, const char* sources, const char* folders,
                std::uint16_t port, const char* token) {
  if (gState != nullptr) return gState->engine == EngineHandle::fromC(engine) ? 1 : 5;
  gLastError[0] = '\0';
  std::unique_ptr<McpServerState> state;
  try {
    state = buildState(EngineHandle::fromC(engine), brainDatabase, sources, folders, port, token);
  } catch (const std::bad_alloc&) {
    return 3;
  }
  state->wake.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake.fd < 0) return 3;
  McpServerState* raw = state.get();
  auto thread = Thread::start([raw] { serverThreadMain(*raw); });
  if (!thread) return 3;
  state->thread = std::move(*thread);

  bool started = false;
  {
    std::unique_lock lock(state->handshakeLock);
    const bool answered = state->handshake.wait_for(lock, kStartTimeout, [&] { return state->started || state->failed; });
    if (!answered) {
      lock.unlock();
      stopThread(*state);
      copyCut(gLastError, kLastErrorBytes, "StartTimeout");
      return 3;
    }
    started = state->started;
  }
  if (!started) {
    state->thread.join();
    copyCut(gLastError, kLastErrorBytes, state->failureText);
    return 3;
  }
  gState = std::move(state);
  gRunningOwner.store(engine, std::memory_order_release);
  logInfo("ffi", "ostreldb_mcp_start: listening on 127.0.0.1:{}", port);
  return 0;
}

}  // namespace

}  // namespace ostrel

using namespace ostrel;

extern "C" void ostreldb_mcp_set_workspace(const char* workspace_name) {
  std::lock_guard lock(gLock);
  copyCut(gWorkspaceName, kWorkspaceNameBytes, workspace_name == nullptr ? "" : workspace_name);
}

extern "C" void ostreldb_mcp_set_host(const char* host_name) {
  std::lock_guard lock(gLock);
  copyCut(gHostName, kWorkspaceNameBytes, host_name == nullptr ? "" : host_name);
}

extern "C" int ostreldb_mcp_start(ostreldb_engine* engine, const char* brain_database, const char* sources,
                                  const char* folders, uint16_t port, const char* token) {
  if (engine == nullptr || brain_database == nullptr || sources == nullptr || folders == nullptr ||
      token == nullptr) {
    return 2;
  }
  if (port == 0 || brain_database[0] == '\0' || std::strlen(token) < kMinimumTokenBytes) return 2;
  std::lock_guard lock(gLock);
  return startLocked(engine, brain_database, sources, folders, port, token);
}

extern "C" bool ostreldb_mcp_stop(ostreldb_engine* engine) {
  if (engine == nullptr) return false;
  std::unique_ptr<McpServerState> state;
  {
    std::lock_guard lock(gLock);
    if (gState == nullptr || gState->engine != EngineHandle::fromC(engine)) return false;
    gRunningOwner.store(nullptr, std::memory_order_release);
    stopThread(*gState);
    state = std::move(gState);
  }
  return true;
}

extern "C" bool ostreldb_mcp_is_running(ostreldb_engine* engine) {
  return engine != nullptr && gRunningOwner.load(std::memory_order_acquire) == engine;
}

extern "C" const char* ostreldb_mcp_error(void) { return gLastError; }

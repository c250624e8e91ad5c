// The assistant server end to end over loopback: "initialize" and
// "tools/list" round trips (a new connection per request, as the server
// serves one request per connection), 1,000 sequential calls per run with
// their p50/p99 latency; and the latency of ostreldb_mcp_start plus
// ostreldb_mcp_stop. Beside them, the floor: a bare HTTP echo over the same
// socket code (listener, poll, accept, the transport's connection reads and
// writes) that answers each request with its own body.
//
// The memory tools over 50 and over 5,000 memories: memory_save and
// memory_context p50 beside one bare engine write and read of the same data
// (ostreldb_execute and ostreldb_query on the brain, without HTTP), and
// beside the floor an HTTP call can reach, timed in turn with each call:
// the echo of the same request plus that bare write or read;
// the bare write itself beside the same rows written straight into LMDB
// (over 50, 5,000 and 10,000 memories, so that what grows with the brain
// shows as the engine's or as LMDB's own);
// memory_search (a query asked again, and a fresh one each call),
// memory_hottest and memory_list p50; and one memory_save_batch of 50
// memories and 34 relations.
//
// A session as an assistant holds it, over 50, 5,000 and 10,000 memories
// (BM_McpSession): the catalogue loaded by a first search, then rounds of
// memory_save, memory_search, memory_hottest, memory_context and
// memory_list, each round ending in a note_add or a document write
// (rag_begin_document), after which the same reads are timed again: the
// p50 of each tool, the p50 of each read right after a note or document
// write and its ratio to the same read before it, beside the bare engine
// read floor timed in the same rounds and the bare engine write floor
// timed after them (it moves the brain on: the catalogue would be read
// again). And relations sharing
// one source (BM_McpRelationsFromOneSource): one memory_save_batch of
// 2,000 and of 12,000 relations from one memory, beside the bare engine
// writing the same edges by id in one script.
//
// The same session over the three sizes side by side (BM_McpSessionScale):
// the brains are played in turn, a few rounds at a time, so that all three
// see the machine as it is then; what it reports is how each tool's p50
// grows from 50 memories to 5,000 and 10,000, beside the floors.
//
// One memory with 12,000 relations beside one with 500 (BM_McpManyEdges):
// a 100-edge page of memory_edges, memory_context and one memory_relate
// onto it, each beside its floor, and how the two sizes compare.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/assistant/http_transport.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/include/ostreldb.h"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;
constexpr const char* kToken = "bench-token-0123456789";
constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
constexpr std::string_view kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One request on a fresh connection, read until the server closes; the
// reply's size.
std::size_t roundTrip(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t total = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return total;
}

std::string httpRequest(std::uint16_t port, std::string_view body) {
  return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     port, kToken, body.size(), body);
}

void reportLatencies(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["calls"] = static_cast<double>(micros.size());
}

// Times kCalls sequential round trips of `request` to `port`.
void timeRoundTrips(benchmark::State& state, std::uint16_t port, const std::string& request) {
  std::vector<double> micros;
  micros.reserve(kCalls);
  std::size_t bytes = 0;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < kCalls; ++i) {
      const auto start = Clock::now();
      bytes = roundTrip(port, request);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  if (bytes == 0) state.SkipWithError("no reply");
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  reportLatencies(state, micros);
}

// A started assistant server on a fresh engine for one benchmark.
class McpFixture {
 public:
  // With `documents`, a folder of one Markdown document is offered: the
  // document tools are on.
  explicit McpFixture(bool documents = false, int instance = 0)
      : dir_(std::filesystem::temp_directory_path() / fmt::format("bench_mcp_{}_{}", ::getpid(), instance)) {
    setLogSink([](LogLevel, std::string_view) {});
    std::filesystem::create_directories(dir_ / "documents");
    {
      std::FILE* file = std::fopen((dir_ / "documents" / "guide.md").c_str(), "w");
      if (file != nullptr) {
        std::fputs("# Guide\n\nThe harbour and its lanterns.\n\n## Gate\n\nThe green gate.\n", file);
        std::fclose(file);
      }
    }
    engine_ = ostreldb_init((dir_ / "data").c_str(), 256ull << 20);
    port_ = freePort();
    folders_ = documents ? (dir_ / "documents").string() : std::string();
    started_ =
        engine_ != nullptr && ostreldb_mcp_start(engine_, "brain", "people", folders_.c_str(), port_, kToken) == 0;
  }
  // The process runs one assistant server at a time: a fixture's server
  // stops for another's to start, and starts again on its port.
  void stop() { ostreldb_mcp_stop(engine_); }
  bool start() { return ostreldb_mcp_start(engine_, "brain", "people", folders_.c_str(), port_, kToken) == 0; }
  std::string documentPath() const { return (dir_ / "documents" / "guide.md").string(); }
  ~McpFixture() {
    ostreldb_close(engine_);
    std::filesystem::remove_all(dir_);
    setLogSink(nullptr);
  }
  bool started() const { return started_; }
  std::uint16_t port() const { return port_; }
  ostreldb_engine* engine() const { return engine_; }

 private:
  std::filesystem::path dir_;
  std::string folders_;
  ostreldb_engine* engine_ = nullptr;
  std::uint16_t port_ = 0;
  bool started_ = false;
};

void BM_McpInitialize(benchmark::State& state) {
  McpFixture server;
  if (!server.started()) return state.SkipWithError("the server did not start");
  timeRoundTrips(state, server.port(), httpRequest(server.port(), kInitialize));
}
BENCHMARK(BM_McpInitialize)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_McpToolsList(benchmark::State& state) {
  McpFixture server;
  if (!server.started()) return state.SkipWithError("the server did not start");
  timeRoundTrips(state, server.port(), httpRequest(server.port(), kToolsList));
}
BENCHMARK(BM_McpToolsList)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor: the same listener, poll, accept and connection code, answering
// each request with its own body and no JSON-RPC work, on a thread of its
// own while it lives.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 128);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_.store(true);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_.load()) {
      pollfd fd{listener_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      SocketConnection stream(connection, &stop_, -1);
      std::string buffer(kHttpHeadBytes, '\0');
      std::size_t filled = 0;
      std::size_t headEnd = std::string::npos;
      const std::int64_t deadline = systemClock().monotonicNanos() + 10'000'000'000;
      while (headEnd == std::string::npos && filled < buffer.size()) {
        auto got = stream.read(std::span(buffer.data() + filled, buffer.size() - filled), deadline);
        if (!got || *got == 0) break;
        filled += *got;
        headEnd = std::string_view(buffer.data(), filled).find("\r\n\r\n");
      }
      if (headEnd != std::string::npos) {
        const std::string_view head(buffer.data(), headEnd);
        const std::size_t at = head.find("Content-Length: ");
        std::size_t length = 0;
        if (at != std::string_view::npos) std::from_chars(head.data() + at + 16, head.data() + head.size(), length);
        std::string body(buffer.data() + headEnd + 4, filled - headEnd - 4);
        while (body.size() < length) {
          char chunk[4096];
          auto got = stream.read(chunk, deadline);
          if (!got || *got == 0) break;
          body.append(chunk, *got);
        }
        (void)stream.writeAll(fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            body.size(), body));
      }
      ::close(connection);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_HttpEchoFloor(benchmark::State& state) {
  EchoServer echo;
  timeRoundTrips(state, echo.port(), httpRequest(echo.port(), kToolsList));
}
BENCHMARK(BM_HttpEchoFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The memory tools -----------------------------------------------------

std::string toolCallBody(std::string_view tool, const std::string& arguments) {
  return fmt::format(R"j({{"jsonrpc":"2.0","id":9,"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})j",
                     tool, arguments);
}

// The tool's answer text of one tools/call (the HTTP reply as it came).
std::string callTool(std::uint16_t port, std::string_view tool, const std::string& arguments) {
  const std::string request = httpRequest(port, toolCallBody(tool, arguments));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return reply;
}

constexpr std::string_view kBody =
    "Met at the harbour office on Tuesday; talked about the winter schedule, the new crane and the lantern "
    "festival. Follow up with the quay master about mooring fees and the storage trip in March.";

// A server whose brain holds `count` memories (saved in batches of 250,
// every other one related to the one before), named "memory-<i>".
bool fillBrain(std::uint16_t port, int count) {
  for (int first = 0; first < count; first += 250) {
    std::string entities, relations;
    for (int i = first; i < std::min(count, first + 250); ++i) {
      entities += fmt::format(R"j({}{{"name":"memory-{}","type":"Note","body":"{} ({})"}})j", entities.empty() ? "" : ",", i,
                              kBody, i);
      if (i % 2 == 1) {
        relations += fmt::format(R"j({}{{"source":"memory-{}","target":"memory-{}","relation":"follows"}})j",
                                 relations.empty() ? "" : ",", i, i - 1);
      }
    }
    const std::string reply =
        callTool(port, "memory_save_batch", fmt::format(R"j({{"entities":[{}],"relations":[{}]}})j", entities, relations));
    if (reply.find("entities saved") == std::string::npos) return false;
  }
  return true;
}

constexpr int kToolCalls = 200;

// p50 and p99 of kToolCalls calls made by `call(i)`.
template <class Call>
void timeCalls(benchmark::State& state, Call call) {
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < kToolCalls; ++i) {
      const auto start = Clock::now();
      if (!call(i)) return state.SkipWithError("a call failed");
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  reportLatencies(state, micros);
}

// p50 and p99 of kToolCalls calls made by `call(i)`, each followed by its
// floor `floor(i)`, timed apart: the floor's p50 ("floor_p50_us") and the
// ratio of the two p50s come from the same moments of the same run.
template <class Call, class Floor>
void timeCallsBesideFloor(benchmark::State& state, Call call, Floor floor) {
  std::vector<double> micros, floorMicros;
  for (auto _ : state) {
    micros.clear();
    floorMicros.clear();
    for (int i = 0; i < kToolCalls; ++i) {
      auto start = Clock::now();
      if (!call(i)) return state.SkipWithError("a call failed");
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      start = Clock::now();
      if (!floor(i)) return state.SkipWithError("a floor call failed");
      floorMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  reportLatencies(state, micros);
  std::sort(floorMicros.begin(), floorMicros.end());
  state.counters["floor_p50_us"] = floorMicros[floorMicros.size() / 2];
  state.counters["x_floor"] = state.counters["p50_us"] / floorMicros[floorMicros.size() / 2];
}

// memory_save beside its floor: the HTTP echo of the same request, then
// one bare engine write of the same vertex.
void BM_McpMemorySave(benchmark::State& state) {
  McpFixture server;
  if (!server.started() || !fillBrain(server.port(), static_cast<int>(state.range(0)))) {
    return state.SkipWithError("the brain was not filled");
  }
  // A session's first read loads the memory catalogue, which every save
  // then keeps current.
  if (callTool(server.port(), "memory_hottest", R"j({"n":10})j").find("\"isError\":false") == std::string::npos) {
    return state.SkipWithError("the first read failed");
  }
  EchoServer echo;
  auto arguments = [](int i) { return fmt::format(R"j({{"name":"saved-{}","type":"Note","body":"{}"}})j", i, kBody); };
  timeCallsBesideFloor(
      state,
      [&](int i) { return callTool(server.port(), "memory_save", arguments(i)).find("Entity saved.") != std::string::npos; },
      [&](int i) {
        return roundTrip(echo.port(), httpRequest(echo.port(), toolCallBody("memory_save", arguments(i)))) > 0 &&
               ostreldb_execute(server.engine(), "brain",
                                fmt::format("g.addV('Root').property('name', 'bare-{}').property('type', 'Note')"
                                            ".property('body', '{}').property('chunk_count', 1)",
                                            i, kBody)
                                    .c_str());
      });
}
BENCHMARK(BM_McpMemorySave)->Arg(50)->Arg(5000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor beneath a bare engine write: the same rows written straight
// into LMDB, one synchronous transaction each, over as many rows as the
// brain holds: the vertex, its id counter, its four property rows and its
// name index entry, each in a table of its own as the engine keeps them.
// What a write costs more over a larger store here is LMDB's own: a deeper
// B-tree, more pages copied and synced per commit.
class LmdbRowsFloor {
 public:
  explicit LmdbRowsFloor(int count)
      : dir_(std::filesystem::temp_directory_path() / fmt::format("bench_mcp_lmdb_{}", ::getpid())) {
    std::filesystem::create_directories(dir_);
    if (mdb_env_create(&env_) != 0 || mdb_env_set_mapsize(env_, 256ull << 20) != 0 ||
        mdb_env_set_maxdbs(env_, 4) != 0 || mdb_env_open(env_, dir_.c_str(), MDB_NOTLS, 0664) != 0) {
      return;
    }
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return;
    const char* const names[] = {"vertices", "ids", "rows", "index"};
    for (int table = 0; table < 4; ++table) {
      if (mdb_dbi_open(txn, names[table], MDB_CREATE, &tables_[table]) != 0) {
        mdb_txn_abort(txn);
        return;
      }
    }
    for (int i = 0; i < count; ++i) {
      if (!put(txn, fmt::format("memory-{}", i), fmt::format("{} ({})", kBody, i))) {
        mdb_txn_abort(txn);
        return;
      }
    }
    ready_ = mdb_txn_commit(txn) == 0;
  }
  ~LmdbRowsFloor() {
    if (env_ != nullptr) mdb_env_close(env_);
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  // One vertex and its rows in one committed transaction.
  bool write(const std::string& name, std::string_view body) {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
    if (!put(txn, name, body)) {
      mdb_txn_abort(txn);
      return false;
    }
    return mdb_txn_commit(txn) == 0;
  }

 private:
  bool put(MDB_txn* txn, const std::string& name, std::string_view body) {
    const std::uint64_t id = ++nextId_;
    char idKey[8];
    for (int byte = 0; byte < 8; ++byte) idKey[byte] = static_cast<char>(id >> (56 - 8 * byte));
    const std::string_view idView(idKey, 8);
    auto row = [&](MDB_dbi table, std::string_view key, std::string_view value) {
      MDB_val k{key.size(), const_cast<char*>(key.data())};
      MDB_val v{value.size(), const_cast<char*>(value.data())};
      return mdb_put(txn, table, &k, &v, 0) == 0;
    };
    const std::pair<std::string_view, std::string_view> properties[] = {
        {"name", name}, {"type", "Note"}, {"body", body}, {"chunk_count", "1"}};
    bool ok = row(tables_[0], idView, {}) && row(tables_[1], "v_counter", idView) &&
              row(tables_[3], fmt::format("name\x1f{}{}", name, idView), {});
    for (const auto& [key, value] : properties) ok = ok && row(tables_[2], fmt::format("{}{}", idView, key), value);
    return ok;
  }

  std::filesystem::path dir_;
  MDB_env* env_ = nullptr;
  MDB_dbi tables_[4] = {};
  std::uint64_t nextId_ = 0;
  bool ready_ = false;
};

// The floor of a save: one bare engine write of the same vertex (name,
// type, body as stored) on the same brain, beside the same rows written
// straight into LMDB over as many rows ("floor_p50_us", "x_floor"), timed
// in turn with each write.
void BM_BareMemoryWriteFloor(benchmark::State& state) {
  McpFixture server;
  const int count = static_cast<int>(state.range(0));
  if (!server.started() || !fillBrain(server.port(), count)) return state.SkipWithError("the brain was not filled");
  LmdbRowsFloor lmdb(count);
  if (!lmdb.ready()) return state.SkipWithError("the LMDB floor was not filled");
  timeCallsBesideFloor(
      state,
      [&](int i) {
        return ostreldb_execute(server.engine(), "brain",
                                fmt::format("g.addV('Root').property('name', 'bare-{}').property('type', 'Note')"
                                            ".property('body', '{}').property('chunk_count', 1)",
                                            i, kBody)
                                    .c_str());
      },
      [&](int i) { return lmdb.write(fmt::format("bare-{}", i), kBody); });
}
BENCHMARK(BM_BareMemoryWriteFloor)->Arg(50)->Arg(5000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// memory_context beside its floor: the HTTP echo of the same request, then
// one bare engine read of the same vertex by name.
void BM_McpMemoryContext(benchmark::State& state) {
  McpFixture server;
  const int count = static_cast<int>(state.range(0));
  if (!server.started() || !fillBrain(server.port(), count)) return state.SkipWithError("the brain was not filled");
  EchoServer echo;
  auto arguments = [&](int i) { return fmt::format(R"j({{"name":"memory-{}"}})j", i * 7 % count); };
  timeCallsBesideFloor(
      state,
      [&](int i) { return callTool(server.port(), "memory_context", arguments(i)).find("body_bytes") != std::string::npos; },
      [&](int i) {
        if (roundTrip(echo.port(), httpRequest(echo.port(), toolCallBody("memory_context", arguments(i)))) == 0) {
          return false;
        }
        char* answer = ostreldb_query(server.engine(), "brain",
                                      fmt::format("g.V().has('name', 'memory-{}').valueMap()", i * 7 % count).c_str());
        const bool read = answer != nullptr;
        ostreldb_free(answer);
        return read;
      });
}
BENCHMARK(BM_McpMemoryContext)->Arg(50)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor of a context read: one bare engine read of the same vertex by
// name.
void BM_BareMemoryReadFloor(benchmark::State& state) {
  McpFixture server;
  const int count = static_cast<int>(state.range(0));
  if (!server.started() || !fillBrain(server.port(), count)) return state.SkipWithError("the brain was not filled");
  timeCalls(state, [&](int i) {
    char* answer = ostreldb_query(
        server.engine(), "brain",
        fmt::format("g.V().has('name', 'memory-{}').valueMap()", i * 7 % count).c_str());
    const bool read = answer != nullptr;
    ostreldb_free(answer);
    return read;
  });
}
BENCHMARK(BM_BareMemoryReadFloor)->Arg(50)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// memory_search (a body word, a name), memory_hottest and a memory_list page.
void BM_McpMemoryReads(benchmark::State& state) {
  McpFixture server;
  if (!server.started() || !fillBrain(server.port(), static_cast<int>(state.range(0)))) {
    return state.SkipWithError("the brain was not filled");
  }
  const char* const kCalls[][2] = {{"memory_search", R"j({"query":"lantern festival"})j"},
                                   {"memory_search", R"j({"query":"memory-1"})j"},
                                   {"memory_hottest", R"j({"n":10})j"},
                                   {"memory_list", R"j({"limit":50})j"}};
  const char* const tool = kCalls[state.range(1)][0];
  const char* const arguments = kCalls[state.range(1)][1];
  state.SetLabel(fmt::format("{} {}", tool, arguments));
  timeCalls(state, [&](int) {
    return callTool(server.port(), tool, arguments).find("\"isError\":false") != std::string::npos;
  });
}
BENCHMARK(BM_McpMemoryReads)
    ->ArgsProduct({{50, 5000}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// memory_search with a query not asked since the memories last changed:
// ten queries in turn, more than the server keeps rankings of, so every
// call ranks its hits afresh.
void BM_McpMemorySearchFresh(benchmark::State& state) {
  McpFixture server;
  if (!server.started() || !fillBrain(server.port(), static_cast<int>(state.range(0)))) {
    return state.SkipWithError("the brain was not filled");
  }
  timeCalls(state, [&](int i) {
    return callTool(server.port(), "memory_search", fmt::format(R"j({{"query":"memory-{}"}})j", i % 10))
               .find("\"isError\":false") != std::string::npos;
  });
}
BENCHMARK(BM_McpMemorySearchFresh)->Arg(50)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// One memory_save_batch of 50 memories and 34 relations on an empty brain.
void BM_McpSaveBatch50And34(benchmark::State& state) {
  McpFixture server;
  if (!server.started()) return state.SkipWithError("the server did not start");
  std::vector<double> micros;
  int round = 0;
  for (auto _ : state) {
    std::string entities, relations;
    for (int i = 0; i < 50; ++i) {
      entities += fmt::format(R"j({}{{"name":"batch-{}-{}","type":"Note","body":"{}"}})j", i ? "," : "", round, i, kBody);
    }
    for (int i = 0; i < 34; ++i) {
      relations += fmt::format(R"j({}{{"source":"batch-{}-{}","target":"batch-{}-{}","relation":"links"}})j", i ? "," : "",
                               round, i, round, i + 1);
    }
    const std::string arguments = fmt::format(R"j({{"entities":[{}],"relations":[{}]}})j", entities, relations);
    const auto start = Clock::now();
    const std::string reply = callTool(server.port(), "memory_save_batch", arguments);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (reply.find("50 of 50 entities saved, 34 of 34 relations created.") == std::string::npos) {
      return state.SkipWithError("the batch failed");
    }
    ++round;
  }
  reportLatencies(state, micros);
}
BENCHMARK(BM_McpSaveBatch50And34)->Iterations(10)->Unit(benchmark::kMillisecond);

// ---- A session over a large brain --------------------------------------

double p50(std::vector<double> micros) {
  if (micros.empty()) return 0;
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

// After an untimed read of a whole catalogue (`micros` long): on a busy
// machine the server thread that just ran it (a quarter of a second over
// 10,000 memories) is scheduled behind the other work for a while, and the
// next timed call would pay for it. A pause twice as long lets that pass.
void pauseAfterLoad(double micros) {
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(2 * micros) + 10'000));
}

void BM_McpSession(benchmark::State& state) {
  McpFixture server(true);
  const int count = static_cast<int>(state.range(0));
  if (!server.started() || !fillBrain(server.port(), count)) return state.SkipWithError("the brain was not filled");
  EchoServer echo;
  const std::uint16_t port = server.port();
  auto timed = [](auto&& call) {
    const auto start = Clock::now();
    const bool ok = call();
    const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return ok ? micros : -1.0;
  };
  auto ok = [&](std::string_view tool, const std::string& arguments) {
    return callTool(port, tool, arguments).find("\"isError\":false") != std::string::npos;
  };
  // The reads, by index: each timed before a write and right after one.
  constexpr int kReads = 4;
  const char* const kReadNames[kReads] = {"search", "hottest", "context", "list"};
  auto read = [&](int which, int round) {
    switch (which) {
      case 0:
        return ok("memory_search", fmt::format(R"j({{"query":"memory-{}"}})j", round * 37 % count));
      case 1:
        return ok("memory_hottest", R"j({"n":10})j");
      case 2:
        return ok("memory_context", fmt::format(R"j({{"name":"memory-{}"}})j", round * 53 % count));
      default:
        return ok("memory_list", fmt::format(R"j({{"limit":50,"offset":{}}})j", round * 50 % count));
    }
  };
  constexpr int kRounds = 60;
  std::vector<double> save, before[kReads], afterNote[kReads], afterDocument[kReads], writeFloor, readFloor, echoFloor;
  for (auto _ : state) {
    // The session's first reads load the catalogue.
    const double loaded = timed([&] { return ok("memory_search", R"j({"query":"lantern"})j"); });
    if (loaded < 0 || !ok("memory_hottest", R"j({"n":10})j")) return state.SkipWithError("the first reads failed");
    pauseAfterLoad(loaded);
    for (int round = 0; round < kRounds; ++round) {
      const double saved = timed([&] {
        return ok("memory_save", fmt::format(R"j({{"name":"session-{}","type":"Note","body":"{}"}})j", round, kBody));
      });
      for (int which = 0; which < kReads; ++which) before[which].push_back(timed([&] { return read(which, round); }));
      const bool note = round % 2 == 0;
      const bool wrote =
          note ? ok("note_add", fmt::format(R"j({{"text":"follow up {}","about":{{"memory":"memory-{}"}}}})j", round,
                                            round % count))
               : ok("rag_begin_document", fmt::format(R"j({{"path":"{}","force":true}})j", server.documentPath()));
      if (!wrote) return state.SkipWithError("the note or document write failed");
      for (int which = 0; which < kReads; ++which) {
        (note ? afterNote : afterDocument)[which].push_back(timed([&] { return read(which, round + 1); }));
      }
      save.push_back(saved);
      readFloor.push_back(timed([&] {
        const std::string script = fmt::format("g.V().has('name', 'memory-{}').valueMap()", round * 53 % count);
        char* answer = ostreldb_query(server.engine(), "brain", script.c_str());
        const bool read = answer != nullptr;
        ostreldb_free(answer);
        return read;
      }));
      echoFloor.push_back(timed([&] {
        return roundTrip(echo.port(), httpRequest(echo.port(), toolCallBody("memory_hottest", R"j({"n":10})j"))) > 0;
      }));
    }
    // The bare writes move the brain on (the catalogue would be read
    // again): they come after the rounds.
    for (int round = 0; round < kRounds; ++round) {
      writeFloor.push_back(timed([&] {
        return ostreldb_execute(server.engine(), "brain",
                                fmt::format("g.addV('Root').property('name', 'bare-{}').property('type', 'Note')"
                                            ".property('body', '{}').property('chunk_count', 1)",
                                            round, kBody)
                                    .c_str());
      }));
    }
  }
  for (const auto* series : {&save, &writeFloor, &readFloor, &echoFloor}) {
    if (std::ranges::any_of(*series, [](double micros) { return micros < 0; })) {
      return state.SkipWithError("a call failed");
    }
  }
  state.counters["save_p50_us"] = p50(save);
  state.counters["floor_write_p50_us"] = p50(writeFloor);
  state.counters["floor_read_p50_us"] = p50(readFloor);
  state.counters["floor_echo_p50_us"] = p50(echoFloor);
  double worst = 0;
  for (int which = 0; which < kReads; ++which) {
    const double plain = p50(before[which]);
    const double note = p50(afterNote[which]);
    const double document = p50(afterDocument[which]);
    state.counters[fmt::format("{}_p50_us", kReadNames[which])] = plain;
    state.counters[fmt::format("{}_after_note_p50_us", kReadNames[which])] = note;
    state.counters[fmt::format("{}_after_doc_p50_us", kReadNames[which])] = document;
    worst = std::max({worst, note / plain, document / plain});
  }
  state.counters["worst_after_write_x"] = worst;
}
BENCHMARK(BM_McpSession)->Arg(50)->Arg(5000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same session over 50, 5,000 and 10,000 memories side by side
// (BM_McpSessionScale): three brains, played in turn a few rounds at a
// time (the process runs one server at a time: each turn starts its
// server and loads its catalogue, untimed), so that all three see the
// machine much as it is. The bare engine writes of a turn come at its end
// (they move the brain on, and the catalogue would be read again). Per tool, the p50 at each size and its ratio to
// the p50 over 50 memories ("<tool>_x50_<size>"); the reads' p50 right
// after a note or document write ("<read>_after_write_p50_us_<size>") and
// the worst ratio to the same read before it; beside them, per size, the
// bare engine write and read and the HTTP echo floors of the same rounds.
void BM_McpSessionScale(benchmark::State& state) {
  constexpr int kSizes[] = {50, 5000, 10000};
  constexpr int kSizeCount = 3;
  std::vector<std::unique_ptr<McpFixture>> servers;
  for (int at = 0; at < kSizeCount; ++at) {
    if (at > 0) servers.back()->stop();
    servers.push_back(std::make_unique<McpFixture>(true, at + 1));
    if (!servers.back()->started() || !fillBrain(servers.back()->port(), kSizes[at])) {
      return state.SkipWithError("a brain was not filled");
    }
  }
  servers.back()->stop();
  EchoServer echo;
  auto timed = [](auto&& call) {
    const auto start = Clock::now();
    const bool ok = call();
    const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return ok ? micros : -1.0;
  };
  auto ok = [](std::uint16_t port, std::string_view tool, const std::string& arguments) {
    return callTool(port, tool, arguments).find("\"isError\":false") != std::string::npos;
  };
  constexpr int kTools = 5;  // memory_save, then the reads
  const char* const kToolNames[kTools] = {"save", "search", "hottest", "context", "list"};
  auto read = [&](std::uint16_t port, int count, int which, int round) {
    switch (which) {
      case 1:
        return ok(port, "memory_search", fmt::format(R"j({{"query":"memory-{}"}})j", round * 37 % count));
      case 2:
        return ok(port, "memory_hottest", R"j({"n":10})j");
      case 3:
        return ok(port, "memory_context", fmt::format(R"j({{"name":"memory-{}"}})j", round * 53 % count));
      default:
        return ok(port, "memory_list", fmt::format(R"j({{"limit":50,"offset":{}}})j", round * 50 % count));
    }
  };
  constexpr int kRounds = 80;
  std::vector<double> before[kSizeCount][kTools], afterWrite[kSizeCount][kTools];
  std::vector<double> writeFloor[kSizeCount], readFloor[kSizeCount], echoFloor[kSizeCount];
  constexpr int kRoundsPerTurn = 10;
  for (auto _ : state) {
    for (int turn = 0; turn < kRounds / kRoundsPerTurn; ++turn) {
      for (int at = 0; at < kSizeCount; ++at) {
        McpFixture& server = *servers[at];
        const std::uint16_t port = server.port();
        const int count = kSizes[at];
        if (!server.start()) return state.SkipWithError("a server did not start");
        // The turn's first read loads the catalogue.
        const double loaded = timed([&] { return ok(port, "memory_search", R"j({"query":"lantern"})j"); });
        if (loaded < 0) return state.SkipWithError("the first reads failed");
        pauseAfterLoad(loaded);
        for (int round = turn * kRoundsPerTurn; round < (turn + 1) * kRoundsPerTurn; ++round) {
          before[at][0].push_back(timed([&] {
            return ok(port, "memory_save",
                      fmt::format(R"j({{"name":"session-{}","type":"Note","body":"{}"}})j", round, kBody));
          }));
          for (int which = 1; which < kTools; ++which) {
            before[at][which].push_back(timed([&] { return read(port, count, which, round); }));
          }
          const bool wrote =
              round % 2 == 0
                  ? ok(port, "note_add",
                       fmt::format(R"j({{"text":"follow up {}","about":{{"memory":"memory-{}"}}}})j", round, round % count))
                  : ok(port, "rag_begin_document", fmt::format(R"j({{"path":"{}","force":true}})j", server.documentPath()));
          if (!wrote) return state.SkipWithError("the note or document write failed");
          for (int which = 1; which < kTools; ++which) {
            afterWrite[at][which].push_back(timed([&] { return read(port, count, which, round + 1); }));
          }
          readFloor[at].push_back(timed([&] {
            const std::string script = fmt::format("g.V().has('name', 'memory-{}').valueMap()", round * 53 % count);
            char* answer = ostreldb_query(server.engine(), "brain", script.c_str());
            const bool read = answer != nullptr;
            ostreldb_free(answer);
            return read;
          }));
          echoFloor[at].push_back(timed([&] {
            return roundTrip(echo.port(), httpRequest(echo.port(), toolCallBody("memory_hottest", R"j({"n":10})j"))) > 0;
          }));
        }
        // The bare writes move the brain on: they come last in the turn,
        // and the next turn's server reads its catalogue afresh.
        for (int round = turn * kRoundsPerTurn; round < (turn + 1) * kRoundsPerTurn; ++round) {
          writeFloor[at].push_back(timed([&] {
            return ostreldb_execute(server.engine(), "brain",
                                    fmt::format("g.addV('Root').property('name', 'bare-{}').property('type', 'Note')"
                                                ".property('body', '{}').property('chunk_count', 1)",
                                                round, kBody)
                                        .c_str());
          }));
        }
        server.stop();
      }
    }
  }
  double worstGrowth = 0, worstAfterWrite = 0;
  for (int at = 0; at < kSizeCount; ++at) {
    for (const auto* series : {&writeFloor[at], &readFloor[at], &echoFloor[at]}) {
      if (std::ranges::any_of(*series, [](double micros) { return micros < 0; })) {
        return state.SkipWithError("a call failed");
      }
    }
    const int size = kSizes[at];
    state.counters[fmt::format("floor_write_p50_us_{}", size)] = p50(writeFloor[at]);
    state.counters[fmt::format("floor_read_p50_us_{}", size)] = p50(readFloor[at]);
    state.counters[fmt::format("floor_echo_p50_us_{}", size)] = p50(echoFloor[at]);
    for (int which = 0; which < kTools; ++which) {
      const double plain = p50(before[at][which]);
      state.counters[fmt::format("{}_p50_us_{}", kToolNames[which], size)] = plain;
      if (at > 0) {
        const double growth = plain / p50(before[0][which]);
        state.counters[fmt::format("{}_x50_{}", kToolNames[which], size)] = growth;
        worstGrowth = std::max(worstGrowth, growth);
      }
      if (which > 0) {
        const double after = p50(afterWrite[at][which]);
        state.counters[fmt::format("{}_after_write_p50_us_{}", kToolNames[which], size)] = after;
        worstAfterWrite = std::max(worstAfterWrite, after / plain);
      }
    }
  }
  state.counters["floor_write_x50_10000"] = p50(writeFloor[2]) / p50(writeFloor[0]);
  state.counters["worst_x50"] = worstGrowth;
  state.counters["worst_after_write_x"] = worstAfterWrite;
}
BENCHMARK(BM_McpSessionScale)->Iterations(1)->Unit(benchmark::kMillisecond);

// One memory_save_batch of `count` relations from one memory to `count`
// others (saved before), beside the bare engine adding the same edges by
// id in one script.
void BM_McpRelationsFromOneSource(benchmark::State& state) {
  McpFixture server;
  const int count = static_cast<int>(state.range(0));
  if (!server.started()) return state.SkipWithError("the server did not start");
  for (int first = 0; first < count; first += 1000) {
    std::string entities = first == 0 ? R"j({"name":"hub","type":"Hub"})j" : "";
    for (int i = first; i < std::min(count, first + 1000); ++i) {
      entities += fmt::format(R"j({}{{"name":"spoke-{}","type":"Spoke"}})j", entities.empty() ? "" : ",", i);
    }
    if (callTool(server.port(), "memory_save_batch", fmt::format(R"j({{"entities":[{}]}})j", entities))
            .find("entities saved") == std::string::npos) {
      return state.SkipWithError("the memories were not saved");
    }
  }
  std::string relations;
  for (int i = 0; i < count; ++i) {
    relations += fmt::format(R"j({}{{"source":"hub","target":"spoke-{}","relation":"links"}})j", i ? "," : "", i);
  }
  const std::string arguments = fmt::format(R"j({{"entities":[],"relations":[{}]}})j", relations);
  double millis = 0, floorMillis = 0;
  std::string reply;
  for (auto _ : state) {
    const auto start = Clock::now();
    reply = callTool(server.port(), "memory_save_batch", arguments);
    millis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  const std::string expected = fmt::format("0 of 0 entities saved, {0} of {0} relations created.", count);
  if (reply.find(expected) == std::string::npos) return state.SkipWithError("the relations were not all created");
  // The floor: the same edges from a second hub, by id, in one script.
  char* ids = ostreldb_query(server.engine(), "brain", "g.V().hasLabel('Root').has('type', 'Spoke').id()");
  std::string idList = ids != nullptr ? ids : "[]";
  ostreldb_free(ids);
  if (!ostreldb_execute(server.engine(), "brain", "g.addV('Root').property('name', 'hub-2')")) {
    return state.SkipWithError("the floor's hub was not made");
  }
  std::string script = "g.V().has('name', 'hub-2')";
  for (std::size_t at = 1; at < idList.size();) {
    const std::size_t end = std::min(idList.find_first_of(",]", at), idList.size());
    script += fmt::format(".sideEffect(addE('links').to(V({})).property('weight', 1.0))", idList.substr(at, end - at));
    at = end + 1;
  }
  const auto start = Clock::now();
  const bool floorWritten = ostreldb_execute(server.engine(), "brain", script.c_str());
  floorMillis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!floorWritten) return state.SkipWithError("the floor's edges were not written");
  state.counters["batch_ms"] = millis;
  state.counters["floor_ms"] = floorMillis;
  state.counters["x_floor"] = millis / floorMillis;
}
BENCHMARK(BM_McpRelationsFromOneSource)->Arg(2000)->Arg(12000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A memory with many relations (BM_McpManyEdges): one memory related to
// 12,000 others and one related to 500 of them, in the same brain, and
// the same call on each in turn, so that both see the machine as it is:
// a 100-edge page of memory_edges (from offsets all through its edges),
// memory_context (its first 200 edges and 50 neighbours, and the access
// it counts) and one memory_relate onto it (a pair it has: replaced). Per
// size, the p50 beside its floor timed right after each call: the HTTP
// echo of the same request plus the bare engine work of the same data (the
// same page of edges by id; the memory's properties and its first 200
// edges; one edge added by ids); "x500" is how the p50 over 12,000
// relations compares with the p50 over 500. memory_context also counts the
// access, a write: a bare write beside it would move the brain on, and the
// next call would read every memory again, so its floor reads only.
constexpr int kManyEdgeSizes[] = {500, 12000};

// The id of the first vertex named `name`, or -1.
std::int64_t vertexIdNamed(ostreldb_engine* engine, std::string_view name) {
  char* answer = ostreldb_query(engine, "brain", fmt::format("g.V().has('name', '{}').id()", name).c_str());
  std::int64_t id = -1;
  if (answer != nullptr && answer[0] == '[') std::from_chars(answer + 1, answer + std::strlen(answer), id);
  ostreldb_free(answer);
  return id;
}

bool bareRead(ostreldb_engine* engine, const std::string& script) {
  char* answer = ostreldb_query(engine, "brain", script.c_str());
  const bool read = answer != nullptr && answer[0] == '[';
  ostreldb_free(answer);
  return read;
}

void BM_McpManyEdges(benchmark::State& state) {
  constexpr const char* kTools[] = {"memory_edges", "memory_context", "memory_relate"};
  const std::string_view tool = kTools[state.range(0)];
  state.SetLabel(std::string(tool));
  McpFixture server;
  if (!server.started()) return state.SkipWithError("the server did not start");
  const std::uint16_t port = server.port();
  const int most = kManyEdgeSizes[1];
  for (int first = 0; first < most; first += 1000) {
    std::string entities = first == 0 ? R"j({"name":"hub-500","type":"Hub"},{"name":"hub-12000","type":"Hub"})j" : "";
    std::string relations;
    for (int i = first; i < first + 1000; ++i) {
      entities += fmt::format(R"j({}{{"name":"spoke-{}","type":"Spoke","body":"{}"}})j", entities.empty() ? "" : ",", i,
                              kBody);
      for (int size : kManyEdgeSizes) {
        if (i >= size) continue;
        relations += fmt::format(R"j({}{{"source":"hub-{}","target":"spoke-{}","relation":"links",)j"
                                 R"j("properties":{{"weight":{},"note":"n{}"}}}})j",
                                 relations.empty() ? "" : ",", size, i, i % 7, i);
      }
    }
    const std::string reply = callTool(port, "memory_save_batch",
                                       fmt::format(R"j({{"entities":[{}],"relations":[{}]}})j", entities, relations));
    if (reply.find("relations created") == std::string::npos) return state.SkipWithError("the brain was not filled");
  }
  std::int64_t hubs[2], spokes[kToolCalls];
  for (int at = 0; at < 2; ++at) hubs[at] = vertexIdNamed(server.engine(), fmt::format("hub-{}", kManyEdgeSizes[at]));
  for (int i = 0; i < kToolCalls; ++i) spokes[i] = vertexIdNamed(server.engine(), fmt::format("spoke-{}", i * 2));
  // The session's first read loads the memory catalogue.
  const auto loading = Clock::now();
  if (callTool(port, "memory_hottest", R"j({"n":10})j").find("\"isError\":false") == std::string::npos) {
    return state.SkipWithError("the first read failed");
  }
  pauseAfterLoad(std::chrono::duration<double, std::micro>(Clock::now() - loading).count());
  EchoServer echo;
  auto arguments = [&](int at, int i) {
    const int size = kManyEdgeSizes[at];
    if (tool == "memory_edges") {
      return fmt::format(R"j({{"name":"hub-{}","limit":100,"offset":{}}})j", size, i * 100 % size);
    }
    if (tool == "memory_context") return fmt::format(R"j({{"name":"hub-{}"}})j", size);
    return fmt::format(R"j({{"source":"hub-{}","target":"spoke-{}","relation":"links","properties":{{"weight":2}}}})j",
                       size, i * 2);
  };
  auto bare = [&](int at, int i) {
    const std::int64_t hub = hubs[at];
    if (tool == "memory_edges") {
      const int offset = i * 100 % kManyEdgeSizes[at];
      return bareRead(server.engine(), fmt::format("g.V({}).outE().range({}, {}).elementMap()", hub, offset, offset + 100));
    }
    if (tool == "memory_context") {
      return bareRead(server.engine(), fmt::format("g.V({}).valueMap()", hub)) &&
             bareRead(server.engine(), fmt::format("g.V({}).outE().limit(200).elementMap()", hub));
    }
    return ostreldb_execute(server.engine(), "brain",
                            fmt::format("g.V({}).addE('bench').to(V({})).property('weight', 2)", hub, spokes[i]).c_str());
  };
  std::vector<double> micros[2], floorMicros[2];
  for (auto _ : state) {
    for (int i = 0; i < kToolCalls; ++i) {
      for (int at = 0; at < 2; ++at) {
        const std::string request = arguments(at, i);
        auto start = Clock::now();
        if (callTool(port, tool, request).find("\"isError\":false") == std::string::npos) {
          return state.SkipWithError("a call failed");
        }
        micros[at].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        start = Clock::now();
        if (roundTrip(echo.port(), httpRequest(echo.port(), toolCallBody(tool, request))) == 0 || !bare(at, i)) {
          return state.SkipWithError("a floor call failed");
        }
        floorMicros[at].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    }
  }
  for (int at = 0; at < 2; ++at) {
    const int size = kManyEdgeSizes[at];
    state.counters[fmt::format("p50_us_{}", size)] = p50(micros[at]);
    state.counters[fmt::format("floor_p50_us_{}", size)] = p50(floorMicros[at]);
    state.counters[fmt::format("x_floor_{}", size)] = p50(micros[at]) / p50(floorMicros[at]);
  }
  state.counters["x500"] = p50(micros[1]) / p50(micros[0]);
  state.counters["floor_x500"] = p50(floorMicros[1]) / p50(floorMicros[0]);
}
BENCHMARK(BM_McpManyEdges)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_McpStartStop(benchmark::State& state) {
  McpFixture server;
  if (!server.started()) return state.SkipWithError("the server did not start");
  ostreldb_mcp_stop(server.engine());
  std::vector<double> startMicros, stopMicros;
  for (auto _ : state) {
    const auto begin = Clock::now();
    if (ostreldb_mcp_start(server.engine(), "brain", "people", "", server.port(), kToken) != 0) {
      return state.SkipWithError("start failed");
    }
    const auto started = Clock::now();
    ostreldb_mcp_stop(server.engine());
    const auto stopped = Clock::now();
    startMicros.push_back(std::chrono::duration<double, std::micro>(started - begin).count());
    stopMicros.push_back(std::chrono::duration<double, std::micro>(stopped - started).count());
  }
  std::sort(startMicros.begin(), startMicros.end());
  std::sort(stopMicros.begin(), stopMicros.end());
  state.counters["start_p50_us"] = startMicros[startMicros.size() / 2];
  state.counters["start_p99_us"] = startMicros[startMicros.size() * 99 / 100];
  state.counters["stop_p50_us"] = stopMicros[stopMicros.size() / 2];
  state.counters["stop_p99_us"] = stopMicros[stopMicros.size() * 99 / 100];
}
BENCHMARK(BM_McpStartStop)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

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
// memory_search (a query asked again, and a fresh one each call),
// memory_hottest and memory_list p50; and one memory_save_batch of 50
// memories and 34 relations.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <filesystem>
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
  McpFixture() : dir_(std::filesystem::temp_directory_path() / fmt::format("bench_mcp_{}", ::getpid())) {
    setLogSink([](LogLevel, std::string_view) {});
    engine_ = ostreldb_init(dir_.c_str(), 64ull << 20);
    port_ = freePort();
    started_ = engine_ != nullptr && ostreldb_mcp_start(engine_, "brain", "people", "", port_, kToken) == 0;
  }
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
BENCHMARK(BM_McpMemorySave)->Arg(50)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor of a save: one bare engine write of the same vertex (name,
// type, body as stored) on the same brain.
void BM_BareMemoryWriteFloor(benchmark::State& state) {
  McpFixture server;
  if (!server.started() || !fillBrain(server.port(), static_cast<int>(state.range(0)))) {
    return state.SkipWithError("the brain was not filled");
  }
  timeCalls(state, [&](int i) {
    return ostreldb_execute(server.engine(), "brain",
                            fmt::format("g.addV('Root').property('name', 'bare-{}').property('type', 'Note')"
                                        ".property('body', '{}').property('chunk_count', 1)",
                                        i, kBody)
                                .c_str());
  });
}
BENCHMARK(BM_BareMemoryWriteFloor)->Arg(50)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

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

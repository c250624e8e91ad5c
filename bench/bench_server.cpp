// The network server end to end over loopback: `g.V().count()` on a graph
// of 100 vertices through OSTR at 1, 8, 32 and 256 connections, each a
// closed loop (one request in flight, the next sent when the reply ended),
// reporting requests per second and p50/p99 latency; and one page of 5,000
// values. Beside them, the same queries run in-process through the same
// runner into a buffer: the floor the server's framing, worker hand-off and
// socket writes add to.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/server/frame_sink.h"
#include "engine/server/network_server.h"
#include "engine/server/ostr_frame.h"
#include "engine/server/request_script.h"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

// Frame type bytes, as this client writes and reads them in the header. A reply is a run of kValue
// frames closed by either kEnd or kPagePause.
constexpr std::uint8_t kQuery = 0;
constexpr std::uint8_t kValue = 5;
constexpr std::uint8_t kEnd = 6;
constexpr std::uint8_t kPagePause = 7;
constexpr int kVertices = 100;
// Requests per iteration, spread over the connections.
constexpr int kRequestsPerIteration = 16'000;

// The list starts with the literal 0 and the loop adds 1 to 4999, which makes exactly the 5,000
// values the page benchmark expects.
std::string pageScript() {
  std::string script = "g.inject(0";
  for (int i = 1; i < 5000; ++i) script += "," + std::to_string(i);
  return script + ")";
}

// A blocking OSTR client: one request, then every frame up to the end or
// page-pause frame. Returns the number of value frames, or -1.
class Client {
 public:
  // A failed connect leaves fd_ at -1 without reporting it; the first request() then fails in send
  // and returns -1.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Turns off Nagle's algorithm, which could hold back a small segment while earlier data is
    // unacknowledged and add that wait to the measured latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Header and script go out as one byte string, then frames are consumed in order. After -1 the
  // stream may stand in the middle of a reply, so the client must not be used for another request;
  // both callers stop there.
  int request(std::string_view script) {
    std::string frame(kOstrHeaderBytes, '\0');
    writeOstrHeader(frame.data(), kQuery, RequestId{}, 0, static_cast<std::uint32_t>(script.size()));
    frame.append(script);
    // send may take only part of the frame, so the rest is offered again. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would kill the process.
    for (std::string_view rest = frame; !rest.empty();) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return -1;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    int values = 0;
    for (;;) {
      // The length is known only once the header is in, hence two fills: first the header, then
      // the whole frame. frameLength() counts the header too, so adding it to start_ lands on the
      // next frame.
      if (!fill(kOstrHeaderBytes)) return -1;
      auto header = parseOstrHeader(std::string_view(buffer_).substr(start_));
      if (!header || !fill(header->frameLength())) return -1;
      start_ += header->frameLength();
      if (header->type == kEnd || header->type == kPagePause) return values;
      if (header->type != kValue) return -1;
      ++values;
    }
  }

 private:
  // Makes at least `bytes` unread bytes available from start_, or returns false when the peer
  // closes or recv fails. Consumed bytes are dropped only when more must be read: with start_
  // 70000, size 70010 and 100 wanted, the 10 unread bytes move to the front and recv supplies the
  // rest. Bytes received beyond the request stay for the next frame. Views into buffer_ do not
  // survive a call.
  bool fill(std::size_t bytes) {
    if (start_ > 0 && buffer_.size() - start_ < bytes) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    char chunk[65536];
    while (buffer_.size() - start_ < bytes) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  std::size_t start_ = 0;
};

// One server for every benchmark of the run.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<EngineHandle> engine;
  std::unique_ptr<NetworkServer> server;
  Thread loop;
  // Set only as the last step of the constructor; each early return leaves it false, and the
  // benchmarks then skip themselves.
  bool ready = false;

  Fixture() {
    setLogSink([](LogLevel, std::string_view) {});
    char pattern[] = "/tmp/ostrel-bench-server-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    auto opened = EngineHandle::open((dir / "data").string(), 1ull << 30);
    if (!opened) return;
    engine = std::move(*opened);
    ServerSettings settings;
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
    auto started = NetworkServer::start(engine->registry(), settings);
    if (!started) return;
    server = std::move(*started);
    // The lambda keeps `this`, so the fixture must stay at one address while the server runs; the
    // static in fixture() ensures that.
    auto thread = Thread::start([this] { (void)server->run(); });
    if (!thread) return;
    loop = std::move(*thread);
    // Vertices are added through the server itself, so setup also proves that a request gets its
    // reply. Each addV must answer with exactly one value.
    Client client(server->port());
    for (int i = 0; i < kVertices; ++i) {
      if (client.request("g.addV('person').property('n', " + std::to_string(i) + ")") != 1) return;
    }
    ready = true;
  }
  // Order matters: run() has to return before the join can finish, the server goes before the
  // engine whose registry it was started with, and the data directory is removed last. The
  // error_code overload keeps a failed removal from throwing.
  ~Fixture() {
    if (server) {
      server->requestStop();
      loop.join();
      server.reset();
    }
    engine.reset();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
};

// Built on the first call and kept until exit. A failed setup is not retried, since the
// constructor still returns normally.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Expects ascending input and p from 0 to 1. The index is rounded down without interpolation: 200
// samples at 0.99 give 197.01, so element 197.
double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

void reportLatencies(benchmark::State& state, std::vector<double>& micros, std::int64_t requests) {
  std::sort(micros.begin(), micros.end());
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = percentile(micros, 0.50);
  state.counters["p99_us"] = percentile(micros, 0.99);
}

// `connections` clients at once, each a closed loop over its share of the
// iteration's requests.
void runLoad(benchmark::State& state, std::string_view script, int expectedValues, int requestsPerIteration) {
  Fixture& f = fixture();
  if (!f.ready) {
    state.SkipWithError("server setup failed");
    return;
  }
  const int connections = static_cast<int>(state.range(0));
  // Integer division can drop requests: 16,000 over 256 connections is 62 each, 15,872 in all. The
  // rate stays right because `requests` adds up this product, not the nominal figure.
  const int perConnection = std::max(1, requestsPerIteration / connections);
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < connections; ++c) clients.push_back(std::make_unique<Client>(f.server->port()));
  // One vector per connection lets the threads record samples without a lock; the outer vector is
  // never resized while they run.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::atomic<bool> failed{false};
  std::int64_t requests = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(connections));
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back([&, c] {
        Client& client = *clients[static_cast<std::size_t>(c)];
        std::vector<double>& mine = latencies[static_cast<std::size_t>(c)];
        for (int r = 0; r < perConnection; ++r) {
          const auto begin = Clock::now();
          // Only the number of value frames is checked, not their content. A failing thread stops
          // alone; the others finish their share before the flag is read after the join.
          if (client.request(script) != expectedValues) {
            failed = true;
            return;
          }
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    requests += static_cast<std::int64_t>(connections) * perConnection;
    if (failed) {
      state.SkipWithError("a reply was wrong");
      return;
    }
  }
  std::vector<double> all;
  for (auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  reportLatencies(state, all, requests);
}

void BM_ServerCountQuery(benchmark::State& state) { runLoad(state, "g.V().count()", 1, kRequestsPerIteration); }
// Wall time is needed because the main thread mostly waits in join, so its CPU time would say
// little about the load.
BENCHMARK(BM_ServerCountQuery)->ArgName("connections")->Arg(1)->Arg(8)->Arg(32)->Arg(256)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ServerFiveThousandValuePage(benchmark::State& state) {
  static const std::string script = pageScript();
  runLoad(state, script, 5000, 200);
  // The fixed 200 holds because 1 and 8 divide it evenly; 32 connections would send only 192
  // requests per iteration and overstate this rate.
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 200 * 5000, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServerFiveThousandValuePage)->ArgName("connections")->Arg(1)->Arg(8)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor: the same runner in-process, its frames into a buffer.
class BufferSink final : public FrameSink {
 public:
  // Counts the bytes and drops them, so the baseline pays for no storage or socket.
  Result<void> writeAll(std::string_view bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  Result<void> flush() override { return {}; }
  std::size_t bytes_ = 0;
};

// An iteration here is a single query, while a server iteration is a whole batch, so compare the
// latency percentiles and not the time per iteration.
void runInProcess(benchmark::State& state, std::string_view script) {
  Fixture& f = fixture();
  if (!f.ready) {
    state.SkipWithError("server setup failed");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto begin = Clock::now();
    // The sinks and bookmark are created anew inside the timed span, so their setup counts towards
    // each sample.
    BufferSink buffer;
    ResultSink sink(buffer, 0, 0, RequestId{});
    ScriptBookmark bookmark;
    if (!runRequestScript(ScriptRequest{f.engine->registry(), "main", script, sink, &bookmark, true, nullptr})) {
      state.SkipWithError("the query failed");
      return;
    }
    benchmark::DoNotOptimize(buffer.bytes_);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  reportLatencies(state, micros, static_cast<std::int64_t>(state.iterations()));
}

void BM_InProcessCountQueryBaseline(benchmark::State& state) { runInProcess(state, "g.V().count()"); }
BENCHMARK(BM_InProcessCountQueryBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_InProcessFiveThousandValuePageBaseline(benchmark::State& state) {
  static const std::string script = pageScript();
  runInProcess(state, script);
}
BENCHMARK(BM_InProcessFiveThousandValuePageBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

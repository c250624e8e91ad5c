// Logins during a flood of wrong passwords. 200 or 2,000 client addresses
// on loopback (from 127.1.0.1 on, each counted as a client of its own) loop
// wrong passwords for a user over OSTR, each on a connection of its own,
// against a server with the production settings and 600,000-round
// password records. Meanwhile the probe measures:
//   - a known user's logins (one that logged in before the flood), 20 over
//     OSTR and 8 over WebSocket SASL, each from a fresh address: the share
//     that got in and their times (known_in, known_p50_ms, known_max_ms);
//   - wrong passwords from fresh addresses for that user, for a user that
//     has not logged in and for a name without a user: the median time to
//     the refusal (wrong_known_ms, wrong_unknown_ms, wrong_missing_ms) and
//     how many of 5 were refused rather than turned away busy (..._n);
//   - `g.V().count()` on a connection that logged in before the flood:
//     median and 99th percentile (query_p50_ms, query_p99_ms).
// First argument 0: the flood's user has logged in (the known user); 1: it
// has not (its wrong passwords need derivations). Second argument: the
// flood's addresses.
// Environment variables OSTRELDB_SERVER_* change the server's settings as
// they do for ostreldb_serve.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/server/network_server.h"
#include "engine/server/ostr_frame.h"
#include "engine/storage/user_capabilities.h"
#include "tests/support/raw_client.h"

namespace {

using namespace ostrel;
using test::RawClient;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

constexpr std::uint8_t kQuery = 0;
constexpr std::uint8_t kValue = 5;
constexpr std::uint8_t kEnd = 6;
constexpr std::uint8_t kHello = 10;
constexpr int kOstrLogins = 20;
constexpr int kWebSocketLogins = 8;
constexpr int kWrongSamples = 5;
constexpr int kQueries = 200;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

std::string credentials(std::string_view user, std::string_view password) {
  return "\0"s + std::string(user) + "\0"s + std::string(password);
}

// True when the hello was accepted (a value frame, then the end frame).
bool hello(RawClient& client, std::string_view user, std::string_view password) {
  client.sendFrame(kHello, "", credentials(user, password));
  auto answer = client.readFrame();
  if (!answer || answer->type != kValue) return false;
  auto end = client.readFrame();
  return end && end->type == kEnd;
}

std::string text(std::string_view value) {
  std::string out;
  appendBig(out, static_cast<std::uint32_t>(value.size()));
  return out + std::string(value);
}

// A Gremlin request with string arguments, as a driver sends it.
std::string gremlinRequest(char id, std::string_view op, std::string_view key, std::string_view value) {
  std::string out = "\x81"s + std::string(16, id) + text(op) + text("");
  appendBig(out, static_cast<std::uint32_t>(1));
  return out + "\x03\x00"s + text(key) + "\x03\x00"s + text(value);
}

int gremlinStatus(RawClient& ws) {
  auto answer = ws.readWebSocketFrame();
  if (!answer || answer->payload.size() < 22) return -1;
  return static_cast<int>(loadBig<std::uint32_t>(answer->payload.data() + 18));
}

// A driver's login: the first eval is challenged, then answered once the
// credentials are taken.
bool webSocketLogin(RawClient& ws, std::string_view user, std::string_view password) {
  if (!ws.upgradeAsDriver()) return false;
  ws.sendWebSocketFrame(0x82, gremlinRequest(1, "eval", "gremlin", "g.V().count()"));
  if (gremlinStatus(ws) != 407) return false;
  ws.sendWebSocketFrame(0x82, gremlinRequest(2, "authentication", "sasl", credentials(user, password)));
  return gremlinStatus(ws) == 200;
}

struct Server {
  std::filesystem::path dir;
  std::unique_ptr<EngineHandle> engine;
  std::unique_ptr<NetworkServer> server;
  Thread loop;
  bool ready = false;

  Server() {
    setLogSink([](LogLevel, std::string_view) {});
    char pattern[] = "/tmp/ostrel-bench-login-flood-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    auto opened = EngineHandle::open((dir / "data").string(), 1ull << 30);
    if (!opened) return;
    engine = std::move(*opened);
    if (!engine->registry().openService("main")) return;
    auto store = engine->registry().serviceForRequest(engine->registry().databasePath("main"));
    if (!store) return;
    for (std::string_view user : {"admin", "stranger"}) {
      if (!(*store)->addUser(user, "right password", kCapabilityFullRights)) return;
    }
    ServerSettings settings = ServerSettings::fromEnvironment();
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
    settings.loopbackAddressesApart = true;
    auto started = NetworkServer::start(engine->registry(), settings);
    if (!started) return;
    server = std::move(*started);
    auto thread = Thread::start([this] { (void)server->run(); });
    if (!thread) return;
    loop = std::move(*thread);
    ready = true;
  }
  ~Server() {
    if (server) {
      server->requestStop();
      loop.join();
      server.reset();
    }
    engine.reset();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    setLogSink(nullptr);
  }
};

void BM_LoginsDuringAWrongPasswordFlood(benchmark::State& state) {
  const bool floodKnownUser = state.range(0) == 0;
  const int floodAddresses = static_cast<int>(state.range(1));
  Server setup;
  if (!setup.ready) {
    state.SkipWithError("server setup failed");
    return;
  }
  const std::uint16_t port = setup.server->port();
  for (auto _ : state) {
    // Logged in before the flood: the known user, and the client whose
    // queries are timed.
    RawClient logged = RawClient::tcpFrom(port, "127.0.0.2");
    if (!hello(logged, "admin", "right password")) {
      state.SkipWithError("the first login failed");
      return;
    }

    std::atomic<bool> flooding{true};
    std::atomic<long> refusals{0};
    std::atomic<long> busy{0};
    std::vector<std::thread> flood;
    const std::string floodUser = floodKnownUser ? "admin" : "stranger";
    for (int n = 0; n < floodAddresses; ++n) {
      flood.emplace_back([&, n] {
        const std::string address = fmt::format("127.1.{}.{}", n / 250, n % 250 + 1);
        std::optional<RawClient> attacker;
        for (int guess = 0; flooding.load(); ++guess) {
          if (!attacker) attacker.emplace(RawClient::tcpFrom(port, address));
          attacker->sendFrame(kHello, "", credentials(floodUser, fmt::format("guess {}", guess)));
          auto answer = attacker->readFrame();
          if (answer) {
            ++refusals;
          } else {
            ++busy;  // the busy line or a close: connect again
            attacker.reset();
          }
        }
      });
    }
    const auto floodStart = Clock::now();
    while (refusals.load() < 2 * floodAddresses && millisecondsSince(floodStart) < 30'000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // The logged-in client's queries, beside everything else below.
    std::vector<double> queries;
    std::thread querying([&] {
      for (int i = 0; i < kQueries; ++i) {
        const auto start = Clock::now();
        logged.sendFrame(kQuery, "", "g.V().count()");
        auto value = logged.readFrame();
        auto end = logged.readFrame();
        if (!value || !end) break;
        queries.push_back(millisecondsSince(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });

    // Wrong passwords of the three kinds, each from a fresh address.
    struct Kind {
      std::string_view user;
      std::vector<double> times;
    };
    std::vector<Kind> kinds = {{"admin", {}}, {"stranger", {}}, {"nobody", {}}};
    std::vector<std::thread> wrong;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      wrong.emplace_back([&, k] {
        for (int i = 0; i < kWrongSamples; ++i) {
          RawClient client = RawClient::tcpFrom(port, fmt::format("127.0.{}.{}", 3 + k, i + 1));
          const auto start = Clock::now();
          client.sendFrame(kHello, "", credentials(kinds[k].user, "wrong password"));
          // A refusal is an error frame; the busy line is no frame.
          auto answer = client.readFrame();
          if (answer) kinds[k].times.push_back(millisecondsSince(start));
        }
      });
    }

    // The known user's logins, each from a fresh address.
    std::vector<double> known;
    int accepted = 0;
    for (int i = 0; i < kOstrLogins + kWebSocketLogins; ++i) {
      RawClient client = RawClient::tcpFrom(port, fmt::format("127.0.2.{}", i + 1));
      const auto start = Clock::now();
      const bool in = i < kOstrLogins ? hello(client, "admin", "right password")
                                      : webSocketLogin(client, "admin", "right password");
      if (in) {
        ++accepted;
        known.push_back(millisecondsSince(start));
      }
    }

    for (std::thread& thread : wrong) thread.join();
    querying.join();
    const double floodSeconds = millisecondsSince(floodStart) / 1000;
    flooding = false;
    for (std::thread& thread : flood) thread.join();

    state.counters["known_in"] = static_cast<double>(accepted) / (kOstrLogins + kWebSocketLogins);
    state.counters["known_p50_ms"] = percentile(known, 0.5);
    state.counters["known_max_ms"] = percentile(known, 1.0);
    const char* names[] = {"wrong_known", "wrong_unknown", "wrong_missing"};
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      state.counters[fmt::format("{}_ms", names[k])] = percentile(kinds[k].times, 0.5);
      state.counters[fmt::format("{}_n", names[k])] = static_cast<double>(kinds[k].times.size());
    }
    state.counters["query_p50_ms"] = percentile(queries, 0.5);
    state.counters["query_p99_ms"] = percentile(queries, 0.99);
    state.counters["flood_refusals/s"] = static_cast<double>(refusals.load()) / floodSeconds;
    state.counters["flood_busy/s"] = static_cast<double>(busy.load()) / floodSeconds;
  }
}

BENCHMARK(BM_LoginsDuringAWrongPasswordFlood)
    ->Args({0, 200})
    ->Args({1, 200})
    ->Args({0, 2000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

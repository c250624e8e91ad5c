// One large document stored over the line protocol on loopback, sent to a
// running server and answered:
// - a store command of 50 MiB (one long string member): reports the
//   process's peak resident memory while the server receives, parses and
//   stores it, beside the floor: the size of the command itself;
// - a store command of 30,000 small members (each a property name of its
//   own, near the store's limit of names): its time beside the floor of
//   reading the same text into a value (readJson);
// - reading an object of 400,000 members into a value, beside the floor of
//   checking the same text without building anything: a wide object costs
//   time in proportion to its members.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/documents/document_json.h"
#include "engine/host/engine_handle.h"
#include "engine/server/network_server.h"

namespace {

using namespace ostrel;

constexpr std::size_t kDocumentBytes = 50u << 20;

// A /proc/self/status figure in KiB ("VmRSS:", "VmHWM:").
std::size_t statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}

// Resets the peak resident figure to the current one.
void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

std::string longStringCommand() {
  std::string line = R"({"op":"store","label":"Big","entity":{"text":")";
  line.append(kDocumentBytes, 'x');
  line += "\"}}\n";
  return line;
}

std::string wideEntity(int members = 30'000) {
  std::string entity = "{";
  for (int i = 0; i < members; ++i) entity += fmt::format("{}\"m{}\":{}", i == 0 ? "" : ",", i, i);
  return entity + "}";
}

std::string wideCommand() { return R"({"op":"store","label":"Wide","entity":)" + wideEntity() + "}\n"; }

// Sends one line and reads the reply line; empty on failure.
std::string roundTrip(std::uint16_t port, const std::string& line) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::size_t sent = 0;
    while (sent < line.size()) {
      ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    while (reply.find('\n') == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

void runDocument(benchmark::State& state, std::string (*make)()) {
  setLogSink([](LogLevel, std::string_view) {});
  char pattern[] = "/tmp/ostrel-bench-line-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return state.SkipWithError("no temporary folder");
  const std::filesystem::path dir = pattern;
  {
    auto engine = EngineHandle::open((dir / "data").string(), 4ull << 30);
    if (!engine) return state.SkipWithError("engine");
    ServerSettings settings;
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
    auto server = NetworkServer::start((*engine)->registry(), settings);
    if (!server) return state.SkipWithError("server");
    auto loop = Thread::start([&] { (void)(*server)->run(); });
    if (!loop) return state.SkipWithError("thread");
    const std::string line = make();
    std::size_t peakKiB = 0;
    std::size_t baseKiB = 0;
    std::string failure;
    for (auto _ : state) {
      baseKiB = statusKiB("VmRSS:");
      resetPeak();
      const std::string reply = roundTrip((*server)->port(), line);
      peakKiB = statusKiB("VmHWM:");
      if (!reply.starts_with(R"({"status":"ok")")) failure = "the store failed: " + reply.substr(0, 200);
    }
    (*server)->requestStop();
    loop->join();
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    const double documentMiB = static_cast<double>(line.size()) / (1 << 20);
    const double peakMiB = static_cast<double>(peakKiB - baseKiB) / 1024;
    state.counters["document_MiB"] = documentMiB;
    state.counters["peak_growth_MiB"] = peakMiB;
    state.counters["peak_per_document"] = peakMiB / documentMiB;
    if (make == &wideCommand) {
      // The floor: reading the text alone.
      const std::string entity = wideEntity();
      const auto started = std::chrono::steady_clock::now();
      const bool read = readJson(entity).has_value();
      const std::chrono::duration<double, std::milli> parse = std::chrono::steady_clock::now() - started;
      if (!read) state.SkipWithError("the floor's text did not read");
      state.counters["floor_readJson_ms"] = parse.count();
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void BM_LineDocumentLongString(benchmark::State& state) { runDocument(state, &longStringCommand); }

void BM_LineDocumentWide(benchmark::State& state) { runDocument(state, &wideCommand); }

void BM_ReadWideObject(benchmark::State& state) {
  const std::string text = wideEntity(400'000);
  double floorMs = 0;
  for (auto _ : state) {
    auto read = readJson(text);
    if (!read) state.SkipWithError("the text did not read");
    state.PauseTiming();
    const auto started = std::chrono::steady_clock::now();
    const bool valid = Json::accept(text);
    floorMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!valid) state.SkipWithError("the floor's text did not check");
    state.ResumeTiming();
  }
  state.counters["floor_accept_ms"] = floorMs;
}

BENCHMARK(BM_ReadWideObject)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineDocumentLongString)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineDocumentWide)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

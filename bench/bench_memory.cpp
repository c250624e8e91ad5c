// The assistant's memory tools on the engine: memory_save of 100 B, 64 KiB
// and 2 MiB bodies (a rewrite of one entity each call), and memory_search,
// memory_hottest and memory_list over 1,000 and 10,000 memories. Each
// prints the hook runs per call and the p50 latency; beside them, the
// floor: one g.V().hasLabel('Root').valueMap() over the same data, which
// every read tool runs once and then decodes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/assistant/memory_store.h"
#include "engine/assistant/memory_tools.h"
#include "engine/base/log.h"
#include "engine/host/engine_handle.h"
#include "engine/host/query_entry.h"

namespace {

using namespace ostrel;
using Steady = std::chrono::steady_clock;

std::size_t gHookRuns = 0;
Result<std::pmr::string> countedQuery(const HookContext& context, std::pmr::memory_resource* resource,
                                      std::string_view database, std::string_view script) {
  ++gHookRuns;
  return hookQuery(context, resource, database, script);
}
Result<void> countedExecute(const HookContext& context, std::string_view database, std::string_view script) {
  ++gHookRuns;
  return hookExecute(context, database, script);
}
constexpr EngineHooks kCountedHooks{&countedQuery, &countedExecute};

struct Fixture {
  std::filesystem::path directory;
  std::unique_ptr<EngineHandle> engine;
  HookContext context;
  BrainHooks hooks;
  ~Fixture() {
    engine.reset();
    std::filesystem::remove_all(directory);
  }
};

// One engine per memory count, filled once: memories "m<i>" with a short
// Base64 body, as memory_save leaves them.
Fixture& fixture(std::size_t memories) {
  static std::map<std::size_t, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[memories];
  if (slot) return *slot;
  setLogSink([](LogLevel, std::string_view) {});
  slot = std::make_unique<Fixture>();
  char pattern[] = "/tmp/ostrel-bench-memory-XXXXXX";
  slot->directory = ::mkdtemp(pattern);
  slot->engine = std::move(*EngineHandle::open(slot->directory.string(), 1ull << 30));
  slot->context = HookContext{slot->engine.get(), false, false};
  slot->hooks = BrainHooks{&slot->context, &kCountedHooks};
  const std::string body = encodeBase64("a remembered fact about this entity");
  for (std::size_t start = 0; start < memories; start += 100) {
    std::string script = "g";
    for (std::size_t i = start; i < std::min(memories, start + 100); ++i) {
      script += fmt::format(".addV('Root').property('name', 'm{}').property('type', 'T{}').property('body', '{}')"
                            ".property('chunk_count', 1).property('access_count', {}).property('last_accessed', {})",
                            i, i % 10, body, i % 7, 1'700'000'000 + i);
    }
    (void)runQueryScript(*slot->engine, "brain", script, false);
  }
  return *slot;
}

template <class Call>
void measure(benchmark::State& state, Call call) {
  std::vector<double> micros;
  gHookRuns = 0;
  for (auto _ : state) {
    const auto start = Steady::now();
    benchmark::DoNotOptimize(call());
    micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["hook_runs_per_call"] = static_cast<double>(gHookRuns) / static_cast<double>(micros.size());
}

void BM_MemorySave(benchmark::State& state) {
  Fixture& f = fixture(100);  // its own data: the read benchmarks never see the saved body
  const std::string body(static_cast<std::size_t>(state.range(0)), 'b');
  measure(state, [&] { return saveMemoryEntity(systemClock(), f.hooks, "brain", "saved", "Note", body).has_value(); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemorySave)->Arg(100)->Arg(64 << 10)->Arg(2 << 20)->Unit(benchmark::kMicrosecond);

void BM_MemorySearch(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  measure(state, [&] { return memorySearch(f.hooks, "brain", "M1")->size(); });
}
BENCHMARK(BM_MemorySearch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_MemoryHottest(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  measure(state, [&] { return memoryHottest(systemClock(), f.hooks, "brain", MemoryPage{0, 10})->size(); });
}
BENCHMARK(BM_MemoryHottest)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_MemoryList(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  measure(state, [&] { return memoryList(f.hooks, "brain", std::nullopt)->size(); });
}
BENCHMARK(BM_MemoryList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The floor: the one query the read tools build on, without decoding.
void BM_Floor_RootValueMap(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  measure(state, [&] {
    ++gHookRuns;
    return runQueryScript(*f.engine, "brain", "g.V().hasLabel('Root').valueMap()", true)->size();
  });
}
BENCHMARK(BM_Floor_RootValueMap)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

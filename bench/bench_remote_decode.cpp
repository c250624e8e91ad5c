// A remote server's answer reaches the app through decodeWireValue and the
// JSON writer, once per result value: 10,000 vertices with five properties
// decoded (one arena per value, as the client does), then decoded and
// written as JSON, with a plain memcpy of the encoded bytes as the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory_resource>
#include <string>
#include <vector>

#include "engine/query/value.h"
#include "engine/query/value_json.h"
#include "engine/query/wire_value.h"
#include "bench/value_bench_support.h"

namespace {

using namespace ostrel;

constexpr int kVertices = 10'000;

// One encoded vertex per value frame body.
std::vector<std::string> encodedVertices() {
  std::vector<std::string> bodies;
  bodies.reserve(kVertices);
  auto* resource = std::pmr::new_delete_resource();
  for (int i = 0; i < kVertices; ++i) {
    std::string body;
    (void)encodeWireValue(body, bench::sampleVertex(i, resource));
    bodies.push_back(std::move(body));
  }
  return bodies;
}

std::size_t totalBytes(const std::vector<std::string>& bodies) {
  std::size_t total = 0;
  for (const auto& body : bodies) total += body.size();
  return total;
}

void BM_DecodeWireValueVertices(benchmark::State& state) {
  const auto bodies = encodedVertices();
  for (auto _ : state) {
    for (const auto& body : bodies) {
      std::pmr::monotonic_buffer_resource arena;
      std::string_view reader = body;
      auto value = decodeWireValue(reader, &arena);
      if (!value) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(value->kind());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(bodies)));
}
BENCHMARK(BM_DecodeWireValueVertices)->Unit(benchmark::kMillisecond);

void BM_RemoteAnswerJsonVertices(benchmark::State& state) {
  const auto bodies = encodedVertices();
  std::string json;
  for (auto _ : state) {
    json.clear();
    json += '[';
    for (const auto& body : bodies) {
      std::pmr::monotonic_buffer_resource arena;
      std::string_view reader = body;
      auto value = decodeWireValue(reader, &arena);
      if (!value) state.SkipWithError("decode failed");
      if (json.size() > 1) json += ',';
      (void)writeValueJson(*value, json);
    }
    json += ']';
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(bodies)));
}
BENCHMARK(BM_RemoteAnswerJsonVertices)->Unit(benchmark::kMillisecond);

void BM_MemcpyEncodedVerticesBaseline(benchmark::State& state) {
  const auto bodies = encodedVertices();
  std::string copy(totalBytes(bodies), '\0');
  for (auto _ : state) {
    std::size_t at = 0;
    for (const auto& body : bodies) {
      std::memcpy(copy.data() + at, body.data(), body.size());
      at += body.size();
    }
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * copy.size()));
}
BENCHMARK(BM_MemcpyEncodedVerticesBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

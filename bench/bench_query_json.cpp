// Every result of the C query functions leaves as JSON written by
// writeValueJson: MB/s for 10,000 vertices with five properties each, with
// the same document dumped by nlohmann::json beside it as the baseline.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <memory_resource>
#include <string>

#include "engine/query/value.h"
#include "engine/query/value_json.h"

namespace {

using namespace ostrel;

// Both benchmarks build their vertices once, before the timed loop, so the loop measures
// serialising alone. One writes an engine Value into a reused string, the other dumps a library
// document filled by the same formulas. A formula changed in one builder must change in the other,
// or the two rates no longer describe the same data.
constexpr int kVertices = 10'000;

Value vertices(std::pmr::memory_resource* resource) {
  ValueList items(resource);
  items.reserve(kVertices);
  for (int i = 0; i < kVertices; ++i) {
    VertexValue vertex(resource);
    // Ids start at 2^48, so vertex 0 is 281474976710656 and each id has 15 decimal digits.
    vertex.id = static_cast<std::uint64_t>(i) + (1ull << 48);
    vertex.label = ByteString("person", resource);
    vertex.properties.put("name", Value::makeString("person number " + std::to_string(i), resource));
    vertex.properties.put("age", Value::makeInt(20 + i % 50));
    vertex.properties.put("score", Value::makeDouble(i * 0.25));
    vertex.properties.put("active", Value::makeBoolean(i % 2 == 0));
    // Vertices 0, 3, 6 and so on get the name with a two-byte UTF-8 letter, so the input is not
    // pure ASCII.
    vertex.properties.put("city", Value::makeString(i % 3 ? "Lisboa" : "S\xC3\xA3o Paulo", resource));
    items.push_back(Value::makeVertex(std::move(vertex)));
  }
  return Value::makeList(std::move(items));
}

void BM_WriteValueJsonVertices(benchmark::State& state) {
  Value result = vertices(std::pmr::new_delete_resource());
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!writeValueJson(result, out)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Each pass writes the same value, so the size left by the last one stands for all of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteValueJsonVertices)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpVerticesBaseline(benchmark::State& state) {
  nlohmann::json document = nlohmann::json::array();
  for (int i = 0; i < kVertices; ++i) {
    document.push_back({{"id", i + (1ll << 48)},
                        {"label", "person"},
                        {"properties",
                         {{"name", "person number " + std::to_string(i)},
                          {"age", 20 + i % 50},
                          {"score", i * 0.25},
                          {"active", i % 2 == 0},
                          {"city", i % 3 ? "Lisboa" : "S\xC3\xA3o Paulo"}}}});
  }
  std::string out;
  for (auto _ : state) {
    // dump returns a new string each pass, so allocating the text is part of this time.
    out = document.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_NlohmannDumpVerticesBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

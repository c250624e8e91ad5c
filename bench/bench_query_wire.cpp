// Results of binary-protocol queries leave as wire values, and traversers
// copy elements constantly: encodeWireValue and cloneValue over 10,000
// vertices with five properties, with a plain memcpy of the encoded bytes
// as the floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory_resource>
#include <string>

#include "engine/query/value.h"
#include "engine/query/value_clone.h"
#include "engine/query/wire_value.h"
#include "bench/value_bench_support.h"

namespace {

using namespace ostrel;

// Each benchmark prepares the same vertex list outside its timed loop, then encodes it, copies its
// encoded bytes or clones it. The encoding and memcpy cases report bytes, the clone cases
// vertices. The two clone cases differ in where the copy's memory comes from and how it is given
// back.
constexpr int kVertices = 10'000;

Value vertices(std::pmr::memory_resource* resource) { return bench::sampleVertexList(kVertices, resource); }

void BM_EncodeWireValueVertices(benchmark::State& state) {
  Value result = vertices(std::pmr::new_delete_resource());
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    if (!encodeWireValue(buffer, result)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_EncodeWireValueVertices)->Unit(benchmark::kMillisecond);

void BM_MemcpyEncodedBytesBaseline(benchmark::State& state) {
  Value result = vertices(std::pmr::new_delete_resource());
  std::string encoded;
  (void)encodeWireValue(encoded, result);
  // Sized before the loop, so the timed part is the copy alone, without an allocation.
  std::string copy(encoded.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), encoded.data(), encoded.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_MemcpyEncodedBytesBaseline)->Unit(benchmark::kMillisecond);

void BM_CloneVerticesIntoArena(benchmark::State& state) {
  Value result = vertices(std::pmr::new_delete_resource());
  std::pmr::monotonic_buffer_resource arena;
  for (auto _ : state) {
    {
      // The inner block destroys the copy before the arena is released; otherwise its destructor
      // would run on memory already given back.
      auto copy = cloneValue(result, &arena);
      if (!copy) state.SkipWithError("clone failed");
      benchmark::DoNotOptimize(copy);
    }
    // The arena has no buffer of its own, so release returns its blocks upstream and the next pass
    // obtains them again within the timed loop.
    arena.release();
  }
  // Counts vertices, not lists: 3 iterations report 30,000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kVertices);
}
BENCHMARK(BM_CloneVerticesIntoArena)->Unit(benchmark::kMillisecond);

void BM_CloneVerticesIntoHeap(benchmark::State& state) {
  Value result = vertices(std::pmr::new_delete_resource());
  for (auto _ : state) {
    // The copy dies at the end of each pass, so freeing its separate allocations is timed too.
    auto copy = cloneValue(result, std::pmr::new_delete_resource());
    if (!copy) state.SkipWithError("clone failed");
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kVertices);
}
BENCHMARK(BM_CloneVerticesIntoHeap)->Unit(benchmark::kMillisecond);

}  // namespace

// The label and property-key check runs on every write of a label or key.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/base/names.h"

namespace {

void BM_CheckNameAscii(benchmark::State& state) {
  std::string name(static_cast<std::size_t>(state.range(0)), 'k');
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::checkName(name));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CheckNameAscii)->Arg(8)->Arg(64)->Arg(500);

void BM_CheckNameMultibyte(benchmark::State& state) {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xc3\xa9";
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::checkName(name));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_CheckNameMultibyte);

}  // namespace

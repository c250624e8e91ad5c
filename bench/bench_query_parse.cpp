// Every script that reaches the engine is compiled by the Gremlin parser:
// nanoseconds per parse of a typical ten-step script, into a query arena
// (the engine's way) and into the general heap, with lexing alone beside it
// as the floor.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <memory_resource>
#include <string_view>

#include "engine/query/gremlin_lexer.h"
#include "engine/query/gremlin_parser.h"

namespace {

using namespace ostrel;

constexpr std::string_view kScript =
    "g.V().hasLabel('person').has('age', P.gt(29)).out('knows')"
    ".has('name', within('josh', 'vadas', 'peter')).where(__.outE('created').count().is(gt(1)))"
    ".order().by('age', desc).limit(10).values('name')";

void BM_LexTypicalScript(benchmark::State& state) {
  for (auto _ : state) {
    GremlinLexer lexer(kScript);
    std::size_t tokens = 0;
    while (lexer.nextToken().kind != TokenKind::eof) ++tokens;
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kScript.size()));
}
BENCHMARK(BM_LexTypicalScript);

void BM_ParseTypicalScriptArena(benchmark::State& state) {
  alignas(std::max_align_t) static std::array<std::byte, 64 * 1024> buffer;
  std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size(), std::pmr::null_memory_resource());
  for (auto _ : state) {
    {
      auto bytecode = parseTraversal(kScript, &arena);
      if (!bytecode || bytecode->steps.size() != 10) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(bytecode);
    }
    arena.release();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseTypicalScriptArena);

void BM_ParseTypicalScriptHeap(benchmark::State& state) {
  for (auto _ : state) {
    auto bytecode = parseTraversal(kScript, std::pmr::new_delete_resource());
    if (!bytecode || bytecode->steps.size() != 10) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(bytecode);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseTypicalScriptHeap);

}  // namespace

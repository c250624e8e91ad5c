// The Markdown sectioner runs on a document's whole text in every call of
// rag_begin_document, rag_read_sections and rag_submit_concepts. Its
// figure stands beside a floor measured in the same run: one memchr pass
// over the same 2 MiB counting line feeds, the least any line walk costs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "engine/assistant/markdown_sectioner.h"

namespace {

// 2 MiB of Markdown: headings, paragraphs, fenced code and a few long
// sections that must be cut into parts.
const std::string& markdown() {
  static const std::string text = [] {
    std::string out;
    for (int n = 0; out.size() < (2u << 20); ++n) {
      out += "## Section " + std::to_string(n) + "\n\n";
      const int paragraphs = n % 17 == 0 ? 120 : 4;
      for (int p = 0; p < paragraphs; ++p) {
        out += "Some prose about the topic, with a number 42 and a date 2024-05-01 in it.\n";
        out += "A second line of the paragraph that goes on a little further.\n\n";
      }
      if (n % 5 == 0) out += "```cpp\n# not a heading\nint x = 1;\n```\n\n";
    }
    out.resize(2u << 20);
    return out;
  }();
  return text;
}

void BM_SplitMarkdownSections(benchmark::State& state) {
  const std::string& text = markdown();
  std::size_t sections = 0;
  for (auto _ : state) {
    auto result = ostrel::splitMarkdownSections(text);
    sections = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["sections"] = static_cast<double>(sections);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SplitMarkdownSections);

// Floor: one pass finding every line feed.
void BM_LineFeedScanFloor(benchmark::State& state) {
  const std::string& text = markdown();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (const void* next = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
      ++lines;
      at = static_cast<const char*>(next) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LineFeedScanFloor);

}  // namespace

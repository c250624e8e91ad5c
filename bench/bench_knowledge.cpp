// The document knowledge tools on the engine.
//
// - The Markdown sectioner runs on a document's whole text in every call of
//   rag_begin_document, rag_read_sections and rag_submit_concepts; beside
//   it, one memchr pass over the same 2 MiB counting line feeds, the least
//   any line walk costs.
// - A Markdown document of nearly 2 MiB taken through rag_begin_document,
//   rag_read_sections for every section and rag_submit_concepts for every
//   section, printing hook runs and time per section; beside it, the floor:
//   one bare Section write per section through the same hook.
// - rag_search over 1,000 concepts and 10,000 sections with limits 6 and
//   20, printing hook runs per call; beside it, the floor: the two element
//   map reads every search with terms makes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engine/assistant/concept_index.h"
#include "engine/assistant/document_tools.h"
#include "engine/assistant/markdown_sectioner.h"
#include "engine/base/log.h"
#include "engine/host/engine_handle.h"
#include "engine/host/query_entry.h"

namespace {

using namespace ostrel;

// 2 MiB of Markdown: headings, paragraphs, fenced code and a few long
// sections that must be cut into parts.
const std::string& markdown() {
  static const std::string text = [] {
    std::string out;
    // The size is tested only before a section starts, so the text overshoots; the resize after
    // the loop cuts it to exactly 2 MiB, possibly in the middle of a line.
    for (int n = 0; out.size() < (2u << 20); ++n) {
      out += "## Section " + std::to_string(n) + "\n\n";
      // A paragraph is 137 bytes, so sections 0, 17, 34 and so on hold about 16 KB of prose and
      // the others about 550 bytes.
      const int paragraphs = n % 17 == 0 ? 120 : 4;
      for (int p = 0; p < paragraphs; ++p) {
        out += "Some prose about the topic, with a number 42 and a date 2024-05-01 in it.\n";
        out += "A second line of the paragraph that goes on a little further.\n\n";
      }
      // The "#" line inside the fence is code, not a heading, so a splitter has to keep track of
      // fences to get this right.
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
    auto result = splitMarkdownSections(text);
    // Kept outside the loop so the count can be reported afterwards; the text is the same in each
    // iteration, and so is the count.
    sections = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["sections"] = static_cast<double>(sections);
  // Reported as bytes per second over the same text as the floor, so the two rates can be compared
  // directly.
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
    // memchr returns null once no line feed is left, which ends the loop. Starting one byte after
    // each hit keeps a line feed from being counted twice.
    while (const void* next = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
      ++lines;
      at = static_cast<const char*>(next) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LineFeedScanFloor);

// Shared by all benchmarks in the process, so each one that reports it sets it to zero after its
// setup and before its loop.
std::size_t gHookRuns = 0;
// Has the signature of the query hook, so it can take that hook's place in the table: it counts
// the run and passes the arguments on unchanged.
Result<std::pmr::string> countedQuery(const HookContext& context, std::pmr::memory_resource* resource,
                                      std::string_view database, std::string_view script) {
  ++gHookRuns;
  return hookQuery(context, resource, database, script);
}
// Only queries are counted; the execute hook goes into the table as it is.
constexpr EngineHooks kCountedHooks{&countedQuery, &hookExecute};

// A fresh engine and a chosen folder, removed at the end.
struct Brain {
  // context points at the engine and rag.brain points at context, so a copied Brain would still
  // refer to the original's members. Deleting the copy also rules out moves, which is why
  // searchBrain keeps its Brain behind a pointer.
  Brain(const Brain&) = delete;
  Brain& operator=(const Brain&) = delete;
  std::filesystem::path directory;
  std::unique_ptr<EngineHandle> engine;
  HookContext context;
  RagContext rag;
  std::string folder;

  Brain() {
    // The empty sink drops log lines, so writing them does not count in the timings.
    setLogSink([](LogLevel, std::string_view) {});
    // An array rather than a pointer to a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/ostrel-bench-knowledge-XXXXXX";
    directory = ::mkdtemp(pattern);
    engine = std::move(*EngineHandle::open((directory / "data").string(), 4ull << 30));
    context = HookContext{engine.get(), false, false};
    folder = (directory / "docs").string();
    std::filesystem::create_directories(folder);
    // Tool calls reach the engine through this pair, which is how countedQuery gets to see them.
    // The database named next must be the one searchBrain fills.
    rag.brain = BrainHooks{&context, &kCountedHooks};
    rag.brainDatabase = "brain";
    rag.folders = {folder};
  }
  ~Brain() {
    // The engine goes first, as its data lies inside the directory removed next.
    engine.reset();
    std::filesystem::remove_all(directory);
  }
  // Returns the tool's answer as JSON. A failed call becomes an object with "failed" and "detail",
  // so a caller can tell by looking for a key it expects; an answer that does not parse becomes
  // null.
  Json call(std::string_view tool, const Json& arguments) {
    std::string detail;
    auto answer = runRagTool(rag, arguments, tool, detail, systemClock());
    if (!answer) return Json{{"failed", std::string(errorName(answer.error()))}, {"detail", detail}};
    auto parsed = readJson(answer->text);
    return parsed ? *parsed : Json();
  }
};

// Just under the 2 MiB a plain document may hold: chapters of about
// 5.5 KiB, so about 375 sections, fewer than the 400 a document may have.
const std::string& bigDocument() {
  static const std::string text = [] {
    // 8 KiB below 2 MiB. The inner loop tests the limit as well, so the text passes it by less
    // than 100 bytes and stays under the full size.
    constexpr std::size_t kLimit = (2u << 20) - 8192;
    std::string out;
    for (int n = 0; out.size() < kLimit; ++n) {
      out += fmt::format("## Chapter {}\n\n", n);
      // A line is 88 bytes, so a full chapter has 63 * 88 = 5,544 bytes of prose; the last one
      // stops early at the limit.
      for (int line = 0; line < 63 && out.size() < kLimit; ++line) {
        out += "The walled garden keeps its roses behind an old stone wall, and the gate opens at dawn.\n";
      }
      out += "\n";
    }
    return out;
  }();
  return text;
}

void BM_DocumentBeginReadSubmit(benchmark::State& state) {
  Brain brain;
  const std::string path = brain.folder + "/big.md";
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the tools read it.
  std::ofstream(path, std::ios::binary) << bigDocument();
  // Counted with the same splitter the tools use, so the indexes sent below match their sections.
  const std::size_t sections = splitMarkdownSections(bigDocument()).size();
  gHookRuns = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Json ready = brain.call("rag_begin_document", {{"path", path}, {"force", true}});
    // Without a hash there is nothing to submit against; the error text then shows the "failed"
    // and "detail" that call() returned.
    if (!ready.contains("hash")) {
      state.SkipWithError(jsonText(ready).c_str());
      return;
    }
    const std::string hash = ready["hash"];
    // The loop has no step of its own: each answer's "next" says where to go on, and null means
    // the last section has been read. The tool may therefore return fewer than the 20 asked for.
    for (std::size_t from = 0; from < sections;) {
      const Json read = brain.call("rag_read_sections", {{"path", path}, {"from", from}, {"count", 20}});
      from = read["next"].is_null() ? sections : read["next"].get<std::size_t>();
    }
    for (std::size_t from = 0; from < sections; from += 20) {
      Json reports = Json::array();
      // The last batch is cut at the section count; with 376 sections it would hold 16.
      for (std::size_t i = from; i < std::min(sections, from + 20); ++i) {
        // i % 100 gives 100 different "Concept n" names that come round again every 100 sections,
        // while the other two concepts occur in each one. The submissions thus both introduce
        // concepts and name known ones.
        reports.push_back({{"index", i},
                           {"summary", "A part of the garden chapter."},
                           {"facts", {fmt::format("Chapter part {} names the wall", i)}},
                           {"questions", {"What keeps the roses?", "When does the gate open?"}},
                           {"concepts", {fmt::format("Concept {}", i % 100), "Walled Garden", "Stone Wall"}}});
      }
      brain.call("rag_submit_concepts",
                 {{"path", path}, {"hash", hash}, {"extractor", "bench"}, {"sections", std::move(reports)}});
    }
    // Timed by hand because the per-section counter needs the sum in seconds. It spans begin, all
    // reads and all submissions, including building the reports.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double calls = static_cast<double>(state.iterations());
  state.counters["sections"] = static_cast<double>(sections);
  // Averages over iterations first, then sections: 3,760 runs in 2 iterations over 376 sections
  // would give 5.
  state.counters["hook_runs_per_section"] = static_cast<double>(gHookRuns) / calls / static_cast<double>(sections);
  state.counters["us_per_section"] = seconds * 1e6 / calls / static_cast<double>(sections);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bigDocument().size()));
}
// Fixed at two iterations, since each one already takes a whole document through the tools.
BENCHMARK(BM_DocumentBeginReadSubmit)->Unit(benchmark::kMillisecond)->Iterations(2);

// Floor: one bare Section write per section, through the same hook.
void BM_Floor_SectionWrites(benchmark::State& state) {
  Brain brain;
  const std::size_t sections = splitMarkdownSections(bigDocument()).size();
  // Made from the same RagContext the tools get, so these writes pass through the counted hook as
  // well.
  NoteToolContext context = ragToolContext(brain.rag);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < sections; ++i) {
      (void)runGremlinChecked(context, fmt::format("g.addV('Section').property('pid', 'p').property('sidx', {})"
                                                   ".property('summary', 'A part of the garden chapter.').id()",
                                                   i));
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Removes the sections untimed, so each iteration writes into a graph without Section
    // vertices. The sum in seconds was taken before this point and leaves the clean-up out too.
    state.PauseTiming();
    (void)runGremlinChecked(context, "g.V().hasLabel('Section').drop()");
    state.ResumeTiming();
  }
  state.counters["us_per_section"] = seconds * 1e6 / static_cast<double>(state.iterations()) /
                                     static_cast<double>(sections);
}
BENCHMARK(BM_Floor_SectionWrites)->Unit(benchmark::kMillisecond)->Iterations(2);

// 1,000 concepts and 10,000 sections of one document, written once.
Brain& searchBrain() {
  // The data is written straight through the engine rather than the hooks, so seeding adds nothing
  // to the hook count.
  static const std::unique_ptr<Brain> brain = [] {
    auto made = std::make_unique<Brain>();
    (void)runQueryScript(*made->engine, "brain",
                         "g.addV('Document').property('pid', 'p').property('dpath', '/docs/garden.md')", false);
    for (int start = 0; start < 1000; start += 100) {
      std::string script = "g";
      for (int i = start; i < start + 100; ++i) {
        // Every tenth key starts with "garden", 100 of the 1,000. The list-like values here and in
        // the sections are single strings with a bar around each entry.
        script += fmt::format(".addV('Concept').property('ckey', '{} {}').property('cname', 'C{}')"
                              ".property('aliases', '|alias {}|')",
                              i % 10 == 0 ? "garden" : "topic", i, i, i);
      }
      (void)runQueryScript(*made->engine, "brain", script, false);
    }
    // Of the 10,000 sections, those divisible by 50 mention the garden, 200 in all, while every
    // section's first fact contains "wall". The query "garden wall" thus has one rare term and one
    // found everywhere.
    for (int start = 0; start < 10000; start += 200) {
      std::string script = "g";
      for (int i = start; i < start + 200; ++i) {
        script += fmt::format(".addV('Section').property('pid', 'p').property('sidx', {})"
                              ".property('summary', 'Part {} of the {}')"
                              ".property('facts', '|The {} has a wall|A fact {}|')"
                              ".property('questions', '|What is in part {}?|Who keeps it?|')",
                              i, i, i % 50 == 0 ? "garden" : "field", i % 50 == 0 ? "garden" : "field", i, i);
      }
      (void)runQueryScript(*made->engine, "brain", script, false);
    }
    return made;
  }();
  return *brain;
}

void BM_RagSearch(benchmark::State& state) {
  Brain& brain = searchBrain();
  const Json arguments = {{"query", "garden wall"}, {"limit", state.range(0)}};
  // Set to zero after searchBrain(), so only the searches below are counted.
  gHookRuns = 0;
  std::size_t listed = 0;
  for (auto _ : state) {
    const Json found = brain.call("rag_search", arguments);
    // Both lists together, taken from the last iteration; the arguments and the data stay the same
    // throughout.
    listed = found["concepts"].size() + found["sections"].size();
  }
  state.counters["hook_runs_per_call"] = static_cast<double>(gHookRuns) / static_cast<double>(state.iterations());
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_RagSearch)->Arg(6)->Arg(20)->Unit(benchmark::kMillisecond);

// Floor: the element maps of every Concept and every Section, read once.
void BM_Floor_SearchReads(benchmark::State& state) {
  // The same Brain as the search uses, so both read identical data.
  Brain& brain = searchBrain();
  for (auto _ : state) {
    auto concepts = runQueryScript(*brain.engine, "brain", "g.V().hasLabel('Concept').elementMap()", true);
    auto sections = runQueryScript(*brain.engine, "brain", "g.V().hasLabel('Section').elementMap()", true);
    // Using both sizes keeps the two reads from being optimised away.
    benchmark::DoNotOptimize(concepts->size() + sections->size());
  }
}
BENCHMARK(BM_Floor_SearchReads)->Unit(benchmark::kMillisecond);

}  // namespace

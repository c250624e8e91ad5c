// The kit's documents and patterns at size:
// - the page map of a 300-page PDF drawn here with cairo, cold (extracted
//   each time) beside the floor of poppler's page texts alone, and through
//   the cache beside the floor of the stat call the cache makes;
// - a 6-vertex pattern on a 100,000-vertex graph: compiling it, and
//   compiling plus running it, beside running the same traversal text
//   written by hand (the floor).
#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <poppler.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "kit/documents/pdf_text.h"
#include "kit/engine/engine.h"
#include "kit/engine/wait.h"
#include "kit/patterns/prototype.h"

// Fontconfig, which cairo's text drawing loads, keeps its configuration for
// the life of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by name at run time, which is why it has C linkage and
  // default visibility. Each line of the returned text is one rule, and a leak whose stack passes
  // through the named library is left out of the report.
  return "leak:libfontconfig.so\n";
}

namespace {

namespace kit = ostrel::kit;

// The labels printed at the end of main spell out 300 pages and 100k vertices, so they have to
// change together with these two numbers.
constexpr int kPages = 300;
constexpr int kVertices = 100'000;
// Vertices created by one script. kVertices must stay a multiple of it, because the inner loop in
// Graph() writes a full batch each time: 100,000 / 500 gives 200 scripts.
constexpr int kBatch = 500;
constexpr const char* kDatabase = "bench";

// mkdtemp replaces the six X's in the string's own buffer, so pattern holds the real folder name
// afterwards. The result is empty if the folder could not be made.
std::string makeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// --- PDF ----------------------------------------------------------------------

struct Pdf {
  std::string folder = makeFolder();
  // Built from folder, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string path = folder + "/book.pdf";

  Pdf() {
    // Cairo measures PDF pages in points, 1/72 inch, so this is an A4 page in portrait.
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, "Benchmark Book");
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 10);
    int chapter = 0;
    for (int page = 0; page < kPages; ++page) {
      // Pages 0, 10, ... 290 open a chapter, which gives 30 outline entries, "Chapter 1" to
      // "Chapter 30".
      if (page % 10 == 0) {
        const std::string title = fmt::format("Chapter {}", ++chapter);
        // Link targets count pages from 1 while the loop counts from 0, so chapter 2, drawn at
        // page 10, links to "page=11".
        cairo_pdf_surface_add_outline(surface, CAIRO_PDF_OUTLINE_ROOT, title.c_str(),
                                      fmt::format("page={}", page + 1).c_str(),
                                      static_cast<cairo_pdf_outline_flags_t>(0));
        cairo_move_to(cr, 50, 50);
        cairo_show_text(cr, title.c_str());
      }
      // The label belongs to the current page, so it has to be set before cairo_show_page moves on
      // to the next one.
      cairo_pdf_surface_set_page_label(surface, fmt::format("{}", page + 1).c_str());
      for (int line = 0; line < 40; ++line) {
        // Baselines run from 80 to 80 + 39 * 18 = 782, so all 40 lines fit on the 842-point page.
        cairo_move_to(cr, 50, 80 + line * 18);
        cairo_show_text(cr, fmt::format("Page {} line {}: the quick brown fox jumps over the lazy dog.", page + 1, line).c_str());
      }
      cairo_show_page(cr);
    }
    cairo_destroy(cr);
    // Finishing writes out the rest of the document and closes it, so the file is complete before
    // a benchmark opens it.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
  }
  ~Pdf() { std::filesystem::remove_all(folder); }
};

// Drawn on first use and shared by the PDF benchmarks, so a run filtered to the pattern benchmarks
// never draws it. The folder goes when the static is destroyed at exit.
Pdf& pdf() {
  static Pdf instance;
  return instance;
}

void BM_PageMapCold(benchmark::State& state) {
  const std::string& path = pdf().path;
  for (auto _ : state) {
    auto map = kit::PDFText::pageMap(path);
    if (!map) return state.SkipWithError("no page map");
    benchmark::DoNotOptimize(map->text.data());
  }
}
// Wall-clock time decides the iteration count here, and it is also the time Recorder keeps for the
// ratios.
BENCHMARK(BM_PageMapCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// Floor: opening the document and taking every page's text, nothing more.
void BM_PopplerPageTexts(benchmark::State& state) {
  // Poppler opens a URI, not a path. Converting once outside the loop keeps that work out of the
  // floor.
  gchar* uri = g_filename_to_uri(pdf().path.c_str(), nullptr, nullptr);
  for (auto _ : state) {
    PopplerDocument* document = poppler_document_new_from_file(uri, nullptr, nullptr);
    if (document == nullptr) return state.SkipWithError("poppler could not open the file");
    std::size_t bytes = 0;
    for (int i = 0; i < poppler_document_get_n_pages(document); ++i) {
      PopplerPage* page = poppler_document_get_page(document, i);
      // The text is a fresh allocation and the page a reference of its own, so both are released
      // in each round; otherwise memory would grow by 300 pages per iteration.
      gchar* text = poppler_page_get_text(page);
      bytes += std::strlen(text);
      g_free(text);
      g_object_unref(page);
    }
    g_object_unref(document);
    benchmark::DoNotOptimize(bytes);
  }
  g_free(uri);
}
BENCHMARK(BM_PopplerPageTexts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageMapCached(benchmark::State& state) {
  const std::string& path = pdf().path;
  (void)kit::PDFText::cachedPageMap(path);
  // The untimed call above fills the cache, and nothing rewrites the file after Pdf() has finished
  // it, so the timed calls measure the cached path.
  for (auto _ : state) {
    auto map = kit::PDFText::cachedPageMap(path);
    benchmark::DoNotOptimize(map->text.data());
  }
}
BENCHMARK(BM_PageMapCached)->UseRealTime();

// Floor: the stat call that every cached request makes.
void BM_Stat(benchmark::State& state) {
  const std::string& path = pdf().path;
  for (auto _ : state) {
    struct stat info {};
    benchmark::DoNotOptimize(::stat(path.c_str(), &info));
  }
}
BENCHMARK(BM_Stat)->UseRealTime();

// --- Patterns -----------------------------------------------------------------

struct Graph {
  std::string folder = makeFolder();
  // Null when the engine could not be opened or a batch failed. The benchmarks that run queries
  // test it before calling query().
  std::shared_ptr<kit::Engine> engine;
  kit::Prototype pattern;

  Graph() {
    // Engine::open reports through a callback; waitFor blocks until that callback has delivered
    // the engine or an error.
    auto opened = kit::waitFor<std::shared_ptr<kit::Engine>>(
        [&](auto done) { kit::Engine::open(folder + "/data", 1ull << 32, std::move(done)); });
    if (!opened) return;
    engine = *opened;
    // Chains of people: each knows the next, every tenth works at a company.
    for (int start = 0; start < kVertices; start += kBatch) {
      std::string script = "g";
      for (int i = start; i < start + kBatch; ++i) {
        script += fmt::format(".addV('{}').property('n', {}).property('age', {}).as('v{}')",
                              i % 10 == 9 ? "Company" : "Person", i, 20 + i % 50, i);
        // The as() names exist only within one script, so a batch's first vertex gets no incoming
        // edge. Each batch is a separate chain of 500 vertices and 499 edges. The edge into vertex
        // 9 is "worksAt", the one from 9 to 10 is "knows" again.
        if (i > start) script += fmt::format(".addE('{}').from('v{}').to('v{}')", i % 10 == 9 ? "worksAt" : "knows", i - 1, i);
      }
      // Ending in count() makes the answer one number instead of an element.
      script += ".count()";
      // One failed batch gives up the whole graph, so no query is measured on a partly filled one.
      if (!query(script)) {
        engine.reset();
        return;
      }
    }
    // Person(n < 2000) -knows-> Person -knows-> Person(age >= 30) -knows-> Person
    //   -knows-> Person -worksAt-> Company
    pattern.vertices.push_back(kit::Prototype::Vertex::make(
        "Person", {kit::Prototype::Condition::make("n", kit::Prototype::ValueKind::number, kit::Prototype::Test::less, "2000")}));
    kit::Uuid at = pattern.vertices[0].id;
    // A match must start at an n ending in 4, so that the fifth edge is the "worksAt" one: 14, 15,
    // 16, 17, 18, then Company 19. Vertex 16 has age 36 and passes; starting at 4, vertex 6 has
    // age 26 and fails. Of the 200 such starts below 2000, 160 match.
    for (int hop = 1; hop < 5; ++hop) {
      // connect returns the id of the vertex it adds, which is the starting point of the next hop.
      // The new vertex is also the last in the list, which the age condition relies on.
      at = pattern.connect(at, "Person", "knows", false);
      if (hop == 2)
        pattern.vertices.back().conditions.push_back(kit::Prototype::Condition::make(
            "age", kit::Prototype::ValueKind::number, kit::Prototype::Test::atLeast, "30"));
    }
    pattern.connect(at, "Company", "worksAt", false);
  }
  ~Graph() {
    // Waits until the engine has closed, because its data lies in the folder removed next.
    if (engine) kit::waitForDone([&](auto done) { engine->close(std::move(done)); });
    std::filesystem::remove_all(folder);
  }
  kit::Result<std::string> query(const std::string& script) {
    // The lambda may capture by reference because waitFor does not return before the answer is
    // there. The engine must not be null.
    return kit::waitFor<std::string>([&](auto done) { engine->query(script, kDatabase, std::move(done)); });
  }
};

Graph& graph() {
  static Graph instance;
  return instance;
}

void BM_PatternCompile(benchmark::State& state) {
  const auto& pattern = graph().pattern;
  for (auto _ : state) {
    // The argument 100 must be the same in all three pattern benchmarks, or they would no longer
    // work with the same traversal text.
    auto compiled = pattern.compile(100);
    benchmark::DoNotOptimize(compiled->gremlin.data());
  }
}
BENCHMARK(BM_PatternCompile)->UseRealTime();

void BM_PatternCompileAndRun(benchmark::State& state) {
  Graph& g = graph();
  if (!g.engine) return state.SkipWithError("the graph could not be made");
  for (auto _ : state) {
    auto compiled = g.pattern.compile(100);
    auto answer = g.query(compiled->gremlin);
    if (!answer) return state.SkipWithError(answer.error().describe().c_str());
    // Mapping the answer back to the pattern's vertices is timed here but not in the floor, so the
    // ratio covers compiling and this step.
    auto matched = kit::Prototype::matchedVertices(*answer, compiled->names);
    benchmark::DoNotOptimize(matched.size());
  }
}
BENCHMARK(BM_PatternCompileAndRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// Floor: the same traversal text, written once, only run.
void BM_HandWrittenRun(benchmark::State& state) {
  Graph& g = graph();
  if (!g.engine) return state.SkipWithError("the graph could not be made");
  // The text is kept in a string of its own, since the compiled result is a temporary that ends
  // with this statement.
  const std::string text = g.pattern.compile(100)->gremlin;
  for (auto _ : state) {
    auto answer = g.query(text);
    benchmark::DoNotOptimize(answer.has_value());
  }
}
BENCHMARK(BM_HandWrittenRun)->Unit(benchmark::kMillisecond)->UseRealTime();

class Recorder : public benchmark::ConsoleReporter {
 public:
  // Real time per iteration, keyed by the benchmark's function name. If a benchmark is repeated,
  // the last repetition's value stays.
  std::map<std::string, double> nanoseconds;

  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregate rows such as means are skipped, and so are runs without iterations, which would
    // divide by zero. Accumulated time is in seconds: 0.6 s over 200 iterations is stored as
    // 3,000,000 ns.
    for (const Run& run : runs)
      if (run.iterations > 0 && run.run_type == Run::RT_Iteration)
        nanoseconds[run.run_name.function_name] = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  // The unit is given in nanoseconds: with 1e6, a stored 3,000,000 prints as 3.000 ms. The ratio
  // is taken from the raw values, so it does not depend on the unit.
  void compare(const char* what, const char* measured, const char* floor, double unit, const char* unitName) const {
    auto a = nanoseconds.find(measured), b = nanoseconds.find(floor);
    // Prints nothing when either side did not run, for example because a filter left it out.
    if (a == nanoseconds.end() || b == nanoseconds.end() || b->second <= 0) return;
    std::printf("%s: %.3f %s, floor (%s) %.3f %s, ratio %.2f\n", what, a->second / unit, unitName, floor,
                b->second / unit, unitName, a->second / b->second);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  // The names must match the registered function names exactly, and the comparisons must follow
  // the run that fills the recorder.
  recorder.compare("300-page page map, cold", "BM_PageMapCold", "BM_PopplerPageTexts", 1e6, "ms");
  recorder.compare("300-page page map, cached", "BM_PageMapCached", "BM_Stat", 1e3, "us");
  recorder.compare("6-vertex pattern on 100k vertices, compile + run", "BM_PatternCompileAndRun", "BM_HandWrittenRun", 1e6, "ms");
  return 0;
}

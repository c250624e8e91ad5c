#pragma once
// Runs Gremlin text end to end on a real layout-B store in a fresh
// temporary directory, the way the query executor will: parse, rewrite the
// step list (rewriteStepList, top level), choose the transaction
// (containsMutatingStep: write, else read), run interpretTraversal with a
// fresh TraversalContext in an arena, commit on success and abort on
// failure. The answer is the JSON array of the finished traversers'
// elements ("[3,2,1]"), or the engine's error answer ("[\"ERROR:Name\"]").
// No single-value unwrapping: count() answers "[0]".
//
//   GremlinRunner gremlin;
//   VertexId ann = gremlin.addVertex("person", {{"age", PropertyValue::integer(31)}});
//   EXPECT_EQ(gremlin.run("g.V().count()"), "[1]");
//   GremlinRunner::Options options;
//   options.config.timeoutMs = 0;
//   options.config.clock = &manualClock;
//   EXPECT_EQ(gremlin.run("g.inject(1)", options), R"(["ERROR:TraversalTimeout"])");
//
// Graph building goes straight through GraphStore calls in a write
// transaction of its own, so a test's graph does not depend on the
// writing steps.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/interpreter/interpreter.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/property_value.h"
#include "tests/support/temp_dir.h"

namespace ostrel::test {

// How one script is run (see GremlinRunner).
struct GremlinOptions {
  // Refuse a writing script with ReadOnlySession before any transaction,
  // as a read-only session does.
  bool readOnlySession = false;
  // Run every script in a read transaction, writing ones included (to
  // show that the interpreter itself refuses to write there).
  bool forceReadTransaction = false;
  // Limits, clock, paging, shutdown flag, step table; `store` is filled
  // in by the runner.
  InterpreterConfig config;
  // Profile the top-level steps; with `profile` set, it receives the
  // profile table (one entry per top-level step index).
  bool profiling = false;
  std::vector<ProfileEntry>* profile = nullptr;
};

class GremlinRunner {
 public:
  using Options = GremlinOptions;

  using Property = std::pair<std::string_view, PropertyValue>;

  GremlinRunner();
  ~GremlinRunner();

  std::string run(std::string_view script);
  std::string run(std::string_view script, const Options& options);
  // The same on any store (a layout A database, the modern graph, ...).
  static std::string runOn(GraphStore& store, std::string_view script, const Options& options = Options());
  // The kinds of the result elements, joined by ",", e.g. "long" or
  // "double,double" (JSON cannot tell a long from an int); the error
  // answer on failure.
  std::string kinds(std::string_view script, const Options& options = Options());
  // The bulks of the result traversers on `store`, joined by ",", e.g.
  // "1,2" (the answer of run() shows each element once, whatever its bulk).
  static std::string bulksOn(GraphStore& store, std::string_view script, const Options& options = Options());

  // Graph building, each in a write transaction of its own.
  VertexId addVertex(std::string_view label, std::initializer_list<Property> properties = {});
  EdgeId addEdge(VertexId out, VertexId in, std::string_view label, std::initializer_list<Property> properties = {});

  GraphStore& store() { return *store_; }
  const std::string& directory() const { return directory_.path(); }

 private:
  template <class Answer>
  static std::string runWith(GraphStore& store, std::string_view script, const Options& options, Answer&& answer);

  TempDir directory_;
  std::unique_ptr<LayoutBStore> store_;
};

}  // namespace ostrel::test

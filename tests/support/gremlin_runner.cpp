/*
 * Runs Gremlin scripts against a store in a temporary directory and returns the outcome as text
 * that tests can compare. A script is parsed, rewritten and checked for mutating steps, then
 * interpreted in a transaction of the fitting kind; after the commit a callback turns the finished
 * traversers into JSON, kind names or bulk numbers. Failures along that path come back as an error
 * text in place of the answer. The helpers that add vertices and edges skip the query path and
 * write to the runner's own store.
 */
#include "tests/support/gremlin_runner.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <vector>

#include "engine/query/gremlin_parser.h"
#include "engine/query/step_analysis.h"
#include "engine/query/value_json.h"

namespace ostrel::test {
namespace {

// Shaped like a result list with one string, so tests compare errors and results alike. The error
// name is inserted without JSON escaping.
std::string errorAnswer(Error error) { return "[\"ERROR:" + std::string(errorName(error)) + "\"]"; }

}  // namespace

GremlinRunner::GremlinRunner() {
  auto opened = LayoutBStore::open(directory_.path() + "/db", 64ull << 20, false);
  if (!opened) {
    // A failed open marks the test as failed but does not throw. The methods that dereference
    // store_ need a successful open.
    ADD_FAILURE() << "opening the store failed: " << errorName(opened.error());
    return;
  }
  store_ = std::move(*opened);
}

GremlinRunner::~GremlinRunner() = default;

std::string GremlinRunner::run(std::string_view script) { return run(script, Options()); }

// Runs the script and hands the finished elements to `answer`.
template <class Answer>
std::string GremlinRunner::runWith(GraphStore& store, std::string_view script, const Options& options,
                                   Answer&& answer) {
  // Declared first and so destroyed last: bytecode, steps and traversers take their memory from
  // it. The answer must therefore be a string of its own.
  std::pmr::monotonic_buffer_resource arena;
  auto bytecode = parseTraversal(script, &arena);
  if (!bytecode) return errorAnswer(bytecode.error());
  auto steps = rewriteStepList(&arena, bytecode->steps, true);
  if (!steps) return errorAnswer(steps.error());

  // Decided on the rewritten steps, since those are the ones that run.
  bool writes = containsMutatingStep(*steps);
  if (writes && options.readOnlySession) return errorAnswer(Error::ReadOnlySession);
  // forceReadTransaction sends a mutating script into a read transaction on purpose, so a test can
  // see how it fares there.
  bool write = writes && !options.forceReadTransaction;
  auto txn = write ? store.beginWriteTxn() : store.beginReadTxn();
  if (!txn) return errorAnswer(txn.error());

  InterpreterConfig config = options.config;
  // Replaces whatever store the options named. The clock comes from the options and must be set,
  // because it is dereferenced below.
  config.store = &store;
  TraversalContext context(&arena);
  context.profiling = options.profiling;
  TraverserList traversers(&arena);
  auto ran = interpretTraversal(config, &arena, *steps, traversers, config.clock->monotonicNanos(), *txn, context);
  // Copied before the error check, so a failed run still hands over the profile gathered so far.
  // Earlier contents are replaced.
  if (options.profile != nullptr) options.profile->assign(context.profile.begin(), context.profile.end());
  if (!ran) {
    txn->abort();
    return errorAnswer(ran.error());
  }
  // Read transactions are committed too. If the commit fails, its error replaces the result.
  if (auto committed = txn->commit(); !committed) return errorAnswer(committed.error());
  return answer(traversers, &arena);
}

std::string GremlinRunner::run(std::string_view script, const Options& options) {
  return runOn(*store_, script, options);
}

std::string GremlinRunner::runOn(GraphStore& store, std::string_view script, const Options& options) {
  return runWith(store, script, options, [](TraverserList& traversers, std::pmr::memory_resource* arena) {
    ValueList elements(arena);
    // The bulk is dropped here: a traverser with bulk 3 gives one element. bulksOn shows the
    // numbers.
    for (Traverser& traverser : traversers) elements.push_back(std::move(traverser.element));
    std::string json;
    if (auto written = writeValueJson(Value::makeList(std::move(elements)), json); !written) {
      return errorAnswer(written.error());
    }
    return json;
  });
}

std::string GremlinRunner::kinds(std::string_view script, const Options& options) {
  // Without traversers the result is an empty string, while an error still arrives in the JSON
  // form of errorAnswer.
  return runWith(*store_, script, options, [](TraverserList& traversers, std::pmr::memory_resource*) {
    std::string names;
    for (const Traverser& traverser : traversers) {
      if (!names.empty()) names += ',';
      names += valueKindName(traverser.element.kind());
    }
    return names;
  });
}

std::string GremlinRunner::bulksOn(GraphStore& store, std::string_view script, const Options& options) {
  return runWith(store, script, options, [](TraverserList& traversers, std::pmr::memory_resource*) {
    std::string bulks;
    for (const Traverser& traverser : traversers) {
      if (!bulks.empty()) bulks += ',';
      bulks += std::to_string(traverser.bulk);
    }
    return bulks;
  });
}

VertexId GremlinRunner::addVertex(std::string_view label, std::initializer_list<Property> properties) {
  // Commits in a transaction of its own on store_, so a wrapper passed to runOn does not see this
  // setup.
  auto txn = store_->beginWriteTxn();
  if (!txn) {
    ADD_FAILURE() << "beginWriteTxn: " << errorName(txn.error());
    return 0;
  }
  auto id = store_->addVertex(*txn, label);
  if (!id) {
    ADD_FAILURE() << "addVertex: " << errorName(id.error());
    return 0;
  }
  for (const auto& [key, value] : properties) {
    // A failed property is recorded as a test failure, but the loop goes on and the rest is still
    // committed.
    if (auto set = store_->setProperty(*txn, *id, key, value); !set) {
      ADD_FAILURE() << "setProperty: " << errorName(set.error());
    }
  }
  if (auto committed = txn->commit(); !committed) ADD_FAILURE() << "commit: " << errorName(committed.error());
  return *id;
}

EdgeId GremlinRunner::addEdge(VertexId out, VertexId in, std::string_view label,
                              std::initializer_list<Property> properties) {
  auto txn = store_->beginWriteTxn();
  if (!txn) {
    ADD_FAILURE() << "beginWriteTxn: " << errorName(txn.error());
    return 0;
  }
  std::vector<PropertyEntry> entries;
  // The entry keeps the address of the value, so the loop must bind by reference; a copy would be
  // gone before addEdge reads it. The caller's list lives until the call ends.
  for (const auto& [key, value] : properties) entries.push_back(PropertyEntry{key, &value});
  auto id = store_->addEdge(*txn, out, in, label, entries);
  if (!id) {
    ADD_FAILURE() << "addEdge: " << errorName(id.error());
    return 0;
  }
  if (auto committed = txn->commit(); !committed) ADD_FAILURE() << "commit: " << errorName(committed.error());
  return *id;
}

}  // namespace ostrel::test

// Small write transactions with the write-ahead log on and off (the
// registry's no-log setting), and the time to recover 10k logged records.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <cstdlib>
#include <string>

#include "engine/base/system.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/registry.h"

namespace {

using namespace ostrel;

// mkdtemp fills in the X characters within the string itself, so the returned pattern names the
// new directory. The caller has to remove it.
std::string freshDirectory() {
  std::string pattern = "/tmp/ostrel-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

RegistrySettings settingsFor(const std::string& root, bool noWal) {
  RegistrySettings settings;
  settings.rootPath = root;
  settings.defaultMapSize = 1ull << 30;
  settings.layoutBOpener = openLayoutB;
  settings.noWal = noWal;
  return settings;
}

// One vertex and one property per transaction. A failed commit aborts, since a timing that
// included it would mean nothing.
void commitOne(GraphStore& graph, std::int64_t i) {
  auto txn = graph.beginWriteTxn();
  auto v = graph.addVertex(*txn, "person");
  (void)graph.setProperty(*txn, *v, "n", PropertyValue::integer(i));
  if (!txn->commit()) std::abort();
}

void BM_SmallCommits(benchmark::State& state) {
  // Argument 0 turns the log off and 1 leaves it on.
  const bool noWal = state.range(0) == 0;
  std::string root = freshDirectory();
  {
    // The enclosing block destroys the service and the registry before the directory is removed.
    auto registry = Registry::init(settingsFor(root, noWal));
    auto service = registry->openService("bench").value();
    std::int64_t i = 0;
    for (auto _ : state) commitOne(service->graph(), ++i);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(noWal ? "log off" : "log on");
  }
  (void)removeTree(root);
}
BENCHMARK(BM_SmallCommits)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Recover10kRecords(benchmark::State& state) {
  std::string root = freshDirectory();
  // Lies beside the bench directory, not in it, so clearing that directory between iterations
  // leaves these copies alone.
  std::string pristine = root + "/pristine";
  {
    // A database with an empty store and 10k logged transactions: keep the
    // store from before the commits, then the log from after them.
    auto registry = Registry::init(settingsFor(root, false));
    auto service = registry->openService("bench").value();
    registry->closeAll();
  }
  (void)makeDirectories(pristine);
  // O_TRUNC matters when the target exists: without it a longer old file would keep its tail.
  auto copy = [](const std::string& from, const std::string& to) {
    auto bytes = readWholeFile(from).value();
    auto file = File::open(to, O_RDWR | O_CREAT | O_TRUNC).value();
    (void)file.writeAllAt(bytes, 0);
  };
  // Taken before the commits, so that the log copied later holds 10,000 transactions this store
  // lacks and each opening has them to recover.
  copy(root + "/bench/data.mdb", pristine + "/data.mdb");
  {
    auto registry = Registry::init(settingsFor(root, false));
    auto service = registry->openService("bench").value();
    for (int i = 0; i < 10000; ++i) commitOne(service->graph(), i);
  }
  copy(root + "/bench/wal.log", pristine + "/wal.log");
  for (auto _ : state) {
    // Recovery changes the files, so each iteration starts from fresh copies, with the copying
    // left out of the time.
    state.PauseTiming();
    (void)removeTree(root + "/bench");
    (void)makeDirectories(root + "/bench");
    copy(pristine + "/data.mdb", root + "/bench/data.mdb");
    copy(pristine + "/wal.log", root + "/bench/wal.log");
    state.ResumeTiming();
    // Both objects live to the end of the iteration, so closing them is timed too, and is done
    // before the next iteration deletes their files.
    auto registry = Registry::init(settingsFor(root, false));
    auto service = registry->openService("bench");
    if (!service) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  (void)removeTree(root);
}
// A fixed count stops the library from calling the function again to find one, which would repeat
// the 10,000 commits of the setup.
BENCHMARK(BM_Recover10kRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

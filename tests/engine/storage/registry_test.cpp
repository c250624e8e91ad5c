/*
 * Runs a registry over a temporary root directory and follows databases from first opening to
 * deletion. A name maps to a directory under the root; the registry opens one store per directory
 * and can put a service on top of it, and later requests get the same objects back. Log lines are
 * caught through a global sink that refers to a local vector, so each test resets the sink before
 * the vector ends. The last test opens one directory twice in a row, first normally and then as a
 * standby.
 */
#include "engine/storage/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/storage/layout_b_store.h"
#include "tests/engine/storage/layout_b_fixture.h"
#include "tests/support/deep_tree.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using test::must;

RegistrySettings settingsFor(const std::string& root) {
  RegistrySettings settings;
  settings.rootPath = root;
  settings.defaultMapSize = 64ull << 20;
  // The registry creates layout-B databases through this function pointer. Without it, opening a
  // new name fails, as a test below shows.
  settings.layoutBOpener = openLayoutB;
  return settings;
}

TEST(Registry, OpensOnFirstUseAndCreatesALayoutBDatabase) {
  test::TempDir dir;
  auto registry = Registry::init(settingsFor(dir / "data"));
  EXPECT_TRUE(isDirectory(dir / "data"));
  EXPECT_EQ(registry->findService("people"), nullptr);

  DatabaseSelection selection(*registry);
  // Before a database is chosen, current() reports an error, not a null service.
  EXPECT_EQ(selection.current().error(), Error::NoDatabaseSelected);
  ASSERT_TRUE(selection.switchDatabase("people"));
  auto service = must(selection.current());
  EXPECT_EQ(service, registry->findService("people"));
  EXPECT_EQ(service->graph().storageFormat(), StorageFormat::layoutB);
  EXPECT_EQ(must(detectStorageFormat(dir / "data/people")), StorageFormat::layoutB);
  ASSERT_TRUE(selection.switchDatabase("people"));  // selecting it again is a no-op
  EXPECT_EQ(must(selection.current()), service);
}

TEST(Registry, RefusesNamesThatAreNotOnePlainDirectory) {
  test::TempDir dir;
  auto registry = Registry::init(settingsFor(dir / "data"));
  // Each name is empty, refers to a directory itself, or contains a separator. Joined to the root,
  // "../x" would land beside "data", which is why dir / "x" is checked as well.
  for (const char* name : {"../x", "a/b", "", "..", ".", "a\\b"}) {
    auto opened = registry->openService(name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error(), Error::InvalidDatabaseName);
    EXPECT_EQ(registry->deleteDatabase(name).error(), Error::InvalidDatabaseName);
  }
  // Opening and deleting both refuse the name before touching the disk, so the root stays empty.
  EXPECT_TRUE(must(listDirectory(dir / "data")).empty());
  EXPECT_FALSE(pathExists(dir / "x"));
}

TEST(Registry, ReadOnlyOpenDoesNotCreate) {
  test::TempDir dir;
  auto registry = Registry::init(settingsFor(dir / "data"));
  // The last argument forbids creation, so a missing name is an error and no directory appears.
  EXPECT_EQ(registry->openService("missing", std::nullopt, false).error(), Error::DatabaseNotFound);
  EXPECT_FALSE(pathExists(dir / "data/missing"));
}

TEST(Registry, TwoThreadsOpeningOneNameGetOneService) {
  test::TempDir dir;
  auto registry = Registry::init(settingsFor(dir / "data"));
  std::shared_ptr<Service> first, second;
  // A failed open becomes a null pointer, which the main thread checks after both joins. Reading
  // first or second any earlier would race with the threads.
  std::thread a([&] { first = registry->openService("shared").value_or(nullptr); });
  std::thread b([&] { second = registry->openService("shared").value_or(nullptr); });
  a.join();
  b.join();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(registry->openStoreCount(), 1u);
}

TEST(Registry, NoLayoutBOpenerLeavesTheDirectoryEmpty) {
  test::TempDir dir;
  auto settings = settingsFor(dir / "data");
  settings.layoutBOpener = nullptr;
  auto registry = Registry::init(settings);
  // The directory is made before the missing opener is noticed, so it remains, but without files.
  EXPECT_EQ(registry->openService("db").error(), Error::StorageFormatUnsupported);
  EXPECT_TRUE(must(listDirectory(dir / "data/db")).empty());
}

TEST(Registry, DeleteKeepsAHeldServiceAliveAndItsStoreClosed) {
  test::TempDir dir;
  auto registry = Registry::init(settingsFor(dir / "data"));
  auto held = must(registry->openService("doomed"));
  std::vector<std::string> lines;
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(registry->deleteDatabase("doomed"));
  setLogSink(nullptr);
  EXPECT_FALSE(pathExists(dir / "data/doomed"));
  EXPECT_EQ(registry->findService("doomed"), nullptr);
  // The held pointer keeps the service object valid, but its environment is closed. A late caller
  // gets EnvClosed and does not touch freed memory.
  EXPECT_EQ(held->graph().beginReadTxn().error(), Error::EnvClosed);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "info (registry): Database 'doomed' deleted.");
  // Deleting is idempotent: a name without a directory counts as deleted.
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  EXPECT_TRUE(registry->deleteDatabase("doomed"));
  setLogSink(nullptr);
  EXPECT_EQ(lines.back(), "info (registry): Database 'doomed' deleted.");
}

TEST(Registry, DeleteReportsATreeThatCannotBeRemoved) {
  test::TempDir dir;
  auto registry = Registry::init(settingsFor(dir / "data"));
  must(registry->openService("stuck"));
  // The nested tree is planted while the database is open, so that removing the directory fails
  // later with NameTooLong.
  test::makeTreeTooDeepForPaths(dir / "data/stuck");
  std::vector<std::string> lines;
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  auto deleted = registry->deleteDatabase("stuck");
  setLogSink(nullptr);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), Error::NameTooLong);
  EXPECT_EQ(registry->findService("stuck"), nullptr);  // closed and forgotten all the same
  EXPECT_TRUE(pathExists(dir / "data/stuck"));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("warning (registry): deleteDatabase: could not remove directory '"));
  // The ordinary removal has just failed on this depth, so the matching helper clears the tree.
  test::removeDeepTree(dir / "data/stuck");
}

TEST(Registry, ServiceForRequestOpensTheStoreOnceWithoutAService) {
  test::TempDir dir;
  auto registry = Registry::init(settingsFor(dir / "data"));
  // This call takes a path rather than a name and returns the backend alone. The open store is
  // counted, while findService still knows nothing of it.
  auto first = must(registry->serviceForRequest(registry->databasePath("fresh")));
  auto second = must(registry->serviceForRequest(registry->databasePath("fresh")));
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(registry->findService("fresh"), nullptr);
  EXPECT_EQ(registry->openStoreCount(), 1u);
  EXPECT_TRUE(isDirectory(dir / "data/fresh"));
  // A service opened later shares the store.
  auto service = must(registry->openService("fresh"));
  // The addresses are equal: the service is put on the store already open instead of opening the
  // directory a second time.
  EXPECT_EQ(&service->backend(), first.get());
}

TEST(Registry, PruneForgetsOnlyDatabasesWhoseDirectoryIsGone) {
  test::TempDir dir;
  auto registry = Registry::init(settingsFor(dir / "data"));
  ASSERT_TRUE(registry->openService("kept"));
  ASSERT_TRUE(registry->openService("gone"));
  // The directory vanishes behind the registry's back, so its entry for "gone" stays until the
  // prune.
  ASSERT_TRUE(removeTree(dir / "data/gone"));
  std::vector<std::string> lines;
  setLogSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  registry->pruneStaleRegistryEntries();
  setLogSink(nullptr);
  EXPECT_EQ(registry->findService("gone"), nullptr);
  EXPECT_NE(registry->findService("kept"), nullptr);
  EXPECT_EQ(registry->openStoreCount(), 1u);
  // Exactly one line is logged, so the database that was kept is passed over in silence.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "info (registry): Pruned stale registry entry for 'gone' (directory removed externally).");
}

TEST(Service, StandbyRefusesWritesAndBackfillNeedsPermission) {
  test::TempDir dir;
  {
    auto registry = Registry::init(settingsFor(dir / "data"));
    auto service = must(registry->openService("db"));
    auto& graph = service->graph();
    auto txn = must(graph.beginWriteTxn());
    must(graph.addVertex(txn, "person"));
    must(txn.commit());
    // A person vertex already exists, so the new index would have to be filled from stored data,
    // and the false argument withholds permission for that.
    EXPECT_EQ(service->registerIndex("vertex", "person", "name", false).error(), Error::IndexBackfillRequired);
  }
  auto settings = settingsFor(dir / "data");
  settings.standby = true;
  auto registry = Registry::init(settings);
  auto service = must(registry->openService("db"));
  EXPECT_EQ(service->relabelVertex(1, "x").error(), Error::StandbyReadOnly);
  // Permission to backfill does not help on a standby, where the write is refused all the same.
  EXPECT_EQ(service->registerIndex("vertex", "", "name", true).error(), Error::StandbyReadOnly);
}

}  // namespace
}  // namespace ostrel

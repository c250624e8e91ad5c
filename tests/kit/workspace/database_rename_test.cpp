/*
 * Runs renaming, snapshots and restoring against a real engine in a temporary folder and checks
 * which databases, counts and indexes remain. HookedOperations sits between the code under test
 * and the engine: it logs some of the calls, can refuse an index or a delete, and runs a hook
 * after an export or a query. With it the tests step into a rename at chosen moments and check
 * that a copy which failed or differs is removed and that the original survives. Each test gets
 * its own folder and engine through the fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "kit/workspace/database_rename.h"
#include "kit/workspace/ndjson_check.h"
#include "tests/kit/workspace/c_engine_operations.h"
#include "tests/kit/workspace/workspace_test_support.h"

namespace ostrel::kit {
namespace {
namespace fs = std::filesystem;
using testing::CEngineOperations;
using testing::TempFolder;
using testing::TestEngineError;

using Failure = RenameFailure<TestEngineError>;

// The real engine with hooks that run after chosen operations: how the
// tests make an import fail or write to a database in the middle of a copy.
class HookedOperations : public CEngineOperations {
 public:
  using CEngineOperations::CEngineOperations;

  // Runs after the engine's export and before the caller gets the result, so a hook can change the
  // file or the database ahead of the import. It runs after a failed export too.
  std::function<void(const fs::path&)> afterExport;
  std::function<void(std::string_view script, std::string_view database)> afterQuery;
  // Holds query, databases and addIndex calls in order. Exports, imports, creations and deletions
  // are not logged.
  std::vector<std::string> calls;

  std::expected<std::string, TestEngineError> query(std::string_view script, std::string_view database) override {
    calls.push_back("query " + std::string(database) + " " + std::string(script));
    auto answer = CEngineOperations::query(script, database);
    // The answer is already taken, so a write made by the hook does not alter what this query
    // returns.
    if (afterQuery) afterQuery(script, database);
    return answer;
  }
  std::expected<std::vector<std::string>, TestEngineError> databases() override {
    calls.push_back("databases");
    return CEngineOperations::databases();
  }
  std::expected<void, TestEngineError> addIndex(std::string_view database, std::string_view elementType,
                                                std::string_view label, std::string_view propertyKey,
                                                bool allowBackfill) override {
    calls.push_back("addIndex " + std::string(database) + " " + std::string(elementType) + " '" +
                    std::string(label) + "' " + std::string(propertyKey) + (allowBackfill ? " backfill" : ""));
    // Refuses after logging and without reaching the engine, so the attempt still shows in calls.
    if (refuseIndexes) return std::unexpected(TestEngineError{TestEngineError::Kind::indexBackfillRequired, ""});
    return CEngineOperations::addIndex(database, elementType, label, propertyKey, allowBackfill);
  }
  std::expected<void, TestEngineError> deleteDatabase(std::string_view name) override {
    if (name == refuseDeleting) return std::unexpected(TestEngineError{TestEngineError::Kind::adminFailed, "refused"});
    return CEngineOperations::deleteDatabase(name);
  }
  // The one database whose deletion fails. Others are still deleted, so a test can block the end
  // of a rename but not the removal of its copy.
  std::string refuseDeleting;
  bool refuseIndexes = false;

  std::expected<void, TestEngineError> exportDatabase(std::string_view name, const fs::path& file) override {
    auto exported = CEngineOperations::exportDatabase(name, file);
    if (afterExport) afterExport(file);
    return exported;
  }
};

class DatabaseRename : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so no test runs on a null
  // engine.
  void SetUp() override { ASSERT_TRUE(engine.isOpen()); }

  // Makes a graph of two vertices and one edge, ann knows bob. The query comes first and
  // createDatabase follows on the same name; the later counts of 2 and 1 show that it keeps data
  // already there. A failed ASSERT leaves this helper, not the calling test.
  void fill(std::string_view database) {
    ASSERT_TRUE(engine.query("g.addV('Person').property('name','ann').as('a')"
                             ".addV('Person').property('name','bob').as('b')"
                             ".addE('knows').from('a').to('b')",
                             database));
    ASSERT_TRUE(engine.createDatabase(database));
  }
  // The name rules refuse "?", so a failed listing shows up as a mismatch instead of passing for
  // an empty list.
  std::vector<std::string> names() { return engine.databases().value_or(std::vector<std::string>{"?"}); }

  // Declared before engine, which takes its data path from it. Members are destroyed in reverse
  // order, so the engine closes while the folder object still exists.
  TempFolder folder;
  HookedOperations engine{folder / "data"};
};

TEST(DatabaseNameProblem, Rules) {
  struct Case {
    std::string name;
    std::optional<std::string> problem;
  };
  // The pairs of 64 and 65 characters mark the limit. Length is judged before the characters: 65
  // letters and a blank get the length message. The name with a null byte needs an explicit size,
  // or the string would end after the a.
  const Case cases[] = {
      {"", "Enter a name."},
      {std::string(65, 'a'), "Use 64 characters or fewer."},
      {std::string(64, 'Z'), std::nullopt},
      {"-", std::nullopt},
      {"9_lives-A", std::nullopt},
      {"with blank", "Use letters, digits, _ and - only."},
      {"dot.ted", "Use letters, digits, _ and - only."},
      {".", "Use letters, digits, _ and - only."},
      {"..", "Use letters, digits, _ and - only."},
      {"a/b", "Use letters, digits, _ and - only."},
      {std::string("a\0b", 3), "Use letters, digits, _ and - only."},
      {"caf\u00e9", "Use letters, digits, _ and - only."},
      {std::string(65, 'a') + " ", "Use 64 characters or fewer."},
  };
  for (const Case& c : cases) EXPECT_EQ(databaseNameProblem(c.name), c.problem) << c.name;
}

TEST_F(DatabaseRename, CopiesDataAndIndexesThenDeletesTheOld) {
  fill("people");
  // Backfill is allowed because the database already holds vertices.
  ASSERT_TRUE(engine.addIndex("people", "vertex", "Person", "name", true));
  fs::path file = folder / "copy.ndjson";
  auto before = countSummary<TestEngineError>(engine, "people");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, "2 vertices, 1 edges");

  auto renamed = renameDatabase<TestEngineError>(engine, "people", "persons", file);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(names(), std::vector<std::string>{"persons"});
  EXPECT_EQ(countSummary<TestEngineError>(engine, "persons"), before);
  // Walks from bob back along the incoming edge to ann, so it proves that properties, label and
  // direction of the edge came through, which the counts alone would not.
  EXPECT_EQ(engine.query("g.V().has('name','bob').in('knows').values('name')", "persons"), R"(["ann"])");
  auto indexes = engine.indexes("persons");
  ASSERT_TRUE(indexes.has_value());
  ASSERT_EQ(indexes->size(), 1u);
  EXPECT_EQ((*indexes)[0].propertyKey, "name");
  // The index was made with the label Person, but indexes() returns no label, so the rename has
  // none to pass on.
  EXPECT_NE(std::find(engine.calls.begin(), engine.calls.end(), "addIndex persons vertex '' name backfill"),
            engine.calls.end())
      << "re-created indexes carry an empty label and allow backfill";
  EXPECT_TRUE(fs::exists(file)) << "the copy's file stays where the caller put it";
  // The result is nested: value() is about whether the check ran, and the optional inside it holds
  // the first problem found.
  EXPECT_EQ(NDJSONCheck::firstProblem(file, 4096).value(), std::nullopt) << "an engine export passes the check";
}

TEST_F(DatabaseRename, AnEmptyDatabaseWithoutIndexesIsRenamed) {
  ASSERT_TRUE(engine.createDatabase("empty"));
  // The names differ only in case and still count as two databases, so the target is free.
  ASSERT_TRUE(renameDatabase<TestEngineError>(engine, "empty", "Empty", folder / "e.ndjson").has_value());
  EXPECT_EQ(names(), std::vector<std::string>{"Empty"});
  EXPECT_TRUE(std::none_of(engine.calls.begin(), engine.calls.end(),
                           [](const std::string& call) { return call.starts_with("addIndex"); }));
}

TEST_F(DatabaseRename, RefusalsBeforeAnyCopy) {
  fill("people");
  // A second database that differs only in case lets the cases below show that names are matched
  // exactly: PEOPLE is missing, and People is taken.
  fill("People");
  struct Case {
    std::string from, to;
    RenameError error;
  };
  // A missing error carries the old name, an exists error the new one. Renaming to the same name
  // is refused as taken.
  const Case cases[] = {
      {"people", "a b", {RenameError::Kind::invalidName, "Use letters, digits, _ and - only.", {}, {}}},
      {"people", "..", {RenameError::Kind::invalidName, "Use letters, digits, _ and - only.", {}, {}}},
      {"ghost", "other", {RenameError::Kind::missing, "ghost", {}, {}}},
      {"PEOPLE", "other", {RenameError::Kind::missing, "PEOPLE", {}, {}}},
      {"people", "people", {RenameError::Kind::exists, "people", {}, {}}},
      {"people", "People", {RenameError::Kind::exists, "People", {}, {}}},
  };
  for (const Case& c : cases) {
    engine.calls.clear();
    auto renamed = renameDatabase<TestEngineError>(engine, c.from, c.to, folder / "x.ndjson");
    ASSERT_FALSE(renamed.has_value()) << c.to;
    EXPECT_EQ(renamed.error(), Failure(c.error)) << c.to;
    // A bad name is known without the engine, so the log must be empty. Whether a database is
    // missing or taken can only be learned by asking, so the other kinds are not held to that.
    if (c.error.kind == RenameError::Kind::invalidName) {
      EXPECT_TRUE(engine.calls.empty()) << "nothing sent";
    }
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"People", "people"}));
  EXPECT_FALSE(fs::exists(folder / "x.ndjson"));
}

TEST_F(DatabaseRename, AFailedImportRemovesTheCopyAndKeepsTheOriginal) {
  fill("people");
  // The export itself succeeds; cutting 5 bytes off the file's end leaves its last line
  // incomplete, which makes the import fail.
  engine.afterExport = [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) - 5); };
  auto renamed = renameDatabase<TestEngineError>(engine, "people", "persons", folder / "cut.ndjson");
  ASSERT_FALSE(renamed.has_value());
  // Index 0 of the failure is a RenameError, index 1 an engine error. Below, only the kind is
  // compared, since the text is the engine's own.
  ASSERT_EQ(renamed.error().index(), 1u) << "the engine's failure is passed on";
  EXPECT_EQ(std::get<1>(renamed.error()).kind, TestEngineError::Kind::adminFailed);
  EXPECT_EQ(names(), std::vector<std::string>{"people"});
  EXPECT_EQ(countSummary<TestEngineError>(engine, "people"), "2 vertices, 1 edges");
}

TEST_F(DatabaseRename, AFailedIndexRemovesTheCopyAndAFailedFinalDeleteKeepsBoth) {
  fill("people");
  ASSERT_TRUE(engine.addIndex("people", "vertex", "Person", "name", true));
  engine.refuseIndexes = true;
  auto renamed = renameDatabase<TestEngineError>(engine, "people", "persons", folder / "i.ndjson");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), Failure(TestEngineError{TestEngineError::Kind::indexBackfillRequired, ""}));
  // The index is refused after the data was copied, so persons existed by then and has been
  // removed again.
  EXPECT_EQ(names(), std::vector<std::string>{"people"});

  engine.refuseIndexes = false;
  engine.refuseDeleting = "people";
  // The same target name is free again only because the first attempt deleted its copy.
  renamed = renameDatabase<TestEngineError>(engine, "people", "persons", folder / "d.ndjson");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error(), Failure(TestEngineError{TestEngineError::Kind::adminFailed, "refused"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"people", "persons"})) << "both remain, the copy complete";
  EXPECT_EQ(countSummary<TestEngineError>(engine, "persons"), "2 vertices, 1 edges");
}

TEST_F(DatabaseRename, AWriteDuringTheCopyIsCaughtBeforeTheOriginalIsDeleted) {
  fill("people");
  // A writer adds a vertex to the old database right after the export:
  // the copy matches the first count, but not the old database any more.
  engine.afterExport = [&](const fs::path&) {
    engine.afterExport = nullptr;
    ASSERT_TRUE(engine.CEngineOperations::query("g.addV('Person').property('name','cy')", "people"));
  };
  auto renamed = renameDatabase<TestEngineError>(engine, "people", "persons", folder / "race.ndjson");
  ASSERT_FALSE(renamed.has_value());
  // The first count and the export both see 2 vertices, then the write makes 3. Counting the old
  // database again gives 3 against the copy's 2. The third field is the old database's count, the
  // fourth the copy's.
  EXPECT_EQ(renamed.error(),
            Failure(RenameError{RenameError::Kind::copyDiffers, {}, "3 vertices, 1 edges", "2 vertices, 1 edges"}));
  EXPECT_EQ(names(), std::vector<std::string>{"people"}) << "the copy is deleted, the original kept with its write";
  EXPECT_EQ(countSummary<TestEngineError>(engine, "people"), "3 vertices, 1 edges");
}

TEST_F(DatabaseRename, ACopyThatDiffersFromTheFirstCountIsDeleted) {
  fill("people");
  // A vertex added after the first count but before the export reaches
  // the copy: before and after differ.
  engine.afterQuery = [&](std::string_view script, std::string_view database) {
    // The edge count ends the first summary. The vertices were read before it, so the summary
    // still says 2 although the export will find 3.
    if (database == "people" && script == "g.E().count()") {
      engine.afterQuery = nullptr;
      // The qualified call goes straight to the base class, so this write is neither logged nor
      // followed by the hook.
      ASSERT_TRUE(engine.CEngineOperations::query("g.addV('Person')", "people"));
    }
  };
  auto renamed = renameDatabase<TestEngineError>(engine, "people", "persons", folder / "r.ndjson");
  ASSERT_FALSE(renamed.has_value());
  // Here the copy is the larger one: 2 vertices counted at first, 3 exported and imported.
  EXPECT_EQ(renamed.error(),
            Failure(RenameError{RenameError::Kind::copyDiffers, {}, "2 vertices, 1 edges", "3 vertices, 1 edges"}));
  EXPECT_EQ(names(), std::vector<std::string>{"people"});
}

TEST_F(DatabaseRename, TakeSnapshotExportsProtectsAndPrunes) {
  fill("people");
  fs::path backups = folder / "w" / "backups";
  // One fixed moment for each snapshot forces the stamps to collide, which real time would do only
  // by chance.
  auto moment = std::chrono::system_clock::from_time_t(1741010709);
  std::vector<fs::path> taken;
  for (int i = 0; i < 7; ++i) {
    auto file = takeSnapshot<TestEngineError>(engine, "people", backups, moment);
    ASSERT_TRUE(file.has_value());
    taken.push_back(*file);
  }
  auto kept = Snapshots::existing("people", backups);
  // Seven snapshots were taken and five remain, so taking one also prunes the oldest. The list
  // starts with the newest.
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept.front(), taken.back()) << "same second, later stamp: never overwritten";
  struct stat status {};
  ASSERT_EQ(::stat(kept.front().c_str(), &status), 0);
  // The mask keeps the permission bits and drops the file type. The file is for its owner alone,
  // and so is the folder checked below, which takeSnapshot had to create along with its parent.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_GT(status.st_size, 0);
  ASSERT_EQ(::stat(backups.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  auto failed = takeSnapshot<TestEngineError>(engine, "ghost", backups, moment);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(Snapshots::existing("ghost", backups).size(), 0u) << "a failed export leaves no reserved file";
}

}  // namespace
}  // namespace ostrel::kit

namespace ostrel::kit {
namespace {

// An import that stopped part way is undone from the snapshot taken before
// it: the database holds what it held, with its indexes.
TEST_F(DatabaseRename, RestoringFromTheSnapshotUndoesAnImportThatStopped) {
  fill("people");
  ASSERT_TRUE(engine.addIndex("people", "vertex", "Person", "name", true));
  const fs::path backups = folder / "backups";
  auto snapshot = takeSnapshot<TestEngineError>(engine, "people", backups, std::chrono::system_clock::now());
  ASSERT_TRUE(snapshot.has_value());

  std::string lines;
  for (int id = 1; id <= 5000; ++id) {
    lines += "{\"type\":\"V\",\"id\":" + std::to_string(id) + ",\"label\":\"Extra\"}\n";
  }
  // The id is a string where the lines before it have numbers, so the import fails at the very
  // last line.
  lines += "{\"type\":\"V\",\"id\":\"oops\",\"label\":\"Extra\"}\n";
  const fs::path bad = folder / "bad.ndjson";
  testing::writeFile(bad, lines);
  auto imported = engine.importDatabase("people", bad);
  ASSERT_FALSE(imported.has_value());
  // The import is not undone by itself: 4000 of the 5000 good vertices stayed beside the original
  // 2, giving 4002. This partial state is what the restore has to clear.
  EXPECT_EQ(countSummary<TestEngineError>(engine, "people"), "4002 vertices, 1 edges");

  ASSERT_TRUE(restoreDatabase<TestEngineError>(engine, "people", *snapshot).has_value());
  EXPECT_EQ(countSummary<TestEngineError>(engine, "people"), "2 vertices, 1 edges");
  EXPECT_EQ(engine.query("g.V().has('name','bob').in('knows').values('name')", "people"), R"(["ann"])");
  auto indexes = engine.indexes("people");
  ASSERT_TRUE(indexes.has_value());
  ASSERT_EQ(indexes->size(), 1u);
  EXPECT_EQ((*indexes)[0].propertyKey, "name");
  EXPECT_TRUE(fs::exists(*snapshot)) << "the snapshot stays";
}

// A database that was empty before the import had no snapshot: restoring
// empties it again.
TEST_F(DatabaseRename, RestoringWithoutASnapshotEmptiesTheDatabase) {
  fill("people");
  // Without a snapshot there is nothing to import, so the database ends up empty but still listed
  // under its name.
  ASSERT_TRUE(restoreDatabase<TestEngineError>(engine, "people", std::nullopt).has_value());
  EXPECT_EQ(countSummary<TestEngineError>(engine, "people"), "0 vertices, 0 edges");
  EXPECT_EQ(names(), std::vector<std::string>{"people"});
}

}  // namespace
}  // namespace ostrel::kit

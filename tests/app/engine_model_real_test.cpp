// EngineModel over the real engine in a temporary data folder.
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/engine_model.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::waitUntil;

// Listening on port 0 lets the system pick a free port. The number is read before `probe` is
// destroyed, and its destruction closes the socket so that the server under test can bind there.
// Returns 0 if listening fails, which the caller checks.
quint16 freeLoopbackPort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  return probe.serverPort();
}

// One database life in order, each step resting on the one before: the graph written to "default"
// is exported, imported into "people" and counted there, and the server is started last so that
// shutdown has a port to release. The folder is declared before the model and so is removed after
// the model is gone.
TEST(EngineModelRealEngine, OpensRunsAdministersServesAndCloses) {
  QTemporaryDir folder;
  kit::MemorySettingsStore settings;
  settings.setValue("serveOnLaunch", false);
  SteadyClock clock;
  EngineModel model(settings, kitEngineOpener(), clock);

  bool opened = false;
  model.open(folder.filePath("data"), true, [&] { opened = true; });
  ASSERT_TRUE(waitUntil([&] { return opened; }));
  // The callback carries no result and only says that opening ended; the state tells whether it
  // worked.
  ASSERT_EQ(model.engineState(), EngineModel::EngineState::open) << model.engineMessage().toStdString();
  EXPECT_TRUE(model.databases().contains("default"));
  EXPECT_EQ(model.serverState(), EngineModel::ServerState::stopped);

  // Runs one statement and waits for its outcome, failed or not, so that statements reach the
  // engine one after another.
  auto run = [&](const QString& statement) {
    std::optional<QueryOutcome> outcome;
    model.run(statement, "default", true, [&](QueryOutcome o) { outcome = std::move(o); });
    EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    return std::move(*outcome);
  };
  // After the second `addV` the traversal stands on the new vertex, so `addE` runs from x to it.
  // That makes two vertices and one edge, the {2, 1} expected of the totals below.
  ASSERT_TRUE(run("g.addV('person').property('name','a').as('x').addV('person').addE('knows').from('x')").result);
  const auto failed = run("g.V().nosuchstep()");
  EXPECT_FALSE(failed.result.has_value());
  // The failed statement is kept too: two runs, two entries.
  EXPECT_EQ(model.history().size(), 2);

  bool created = false;
  model.createDatabase("people", [&](auto r) { created = r.has_value(); });
  // Waits for the list rather than the callback. `created` is checked with no further wait, so the
  // callback must have run by the time the new name shows.
  ASSERT_TRUE(waitUntil([&] { return model.databases().contains("people"); }));
  EXPECT_TRUE(created);

  // The outer optional says whether the callback came, the inner one whether it brought totals. An
  // empty inner value compares unequal to {2, 1}, so a failed count fails the check below.
  std::optional<std::optional<EngineModel::Totals>> totals;
  model.totals("default", [&](auto t) { totals = t; });
  ASSERT_TRUE(waitUntil([&] { return totals.has_value(); }));
  EXPECT_EQ(*totals, (EngineModel::Totals{2, 1}));

  const QString file = folder.filePath("default.ndjson");
  std::optional<kit::Result<void>> exported;
  model.exportDatabase("default", file, [&](auto r) { exported = r; });
  ASSERT_TRUE(waitUntil([&] { return exported.has_value(); }));
  ASSERT_TRUE(exported->has_value()) << exported->error().describe();
  std::optional<kit::Result<kit::ImportCounts>> imported;
  // "people" was just created and nothing was written to it, so whatever it holds afterwards came
  // from the file.
  model.importDatabase("people", file, [&](auto r) { imported = r; });
  ASSERT_TRUE(waitUntil([&] { return imported.has_value(); }));
  ASSERT_TRUE(imported->has_value()) << imported->error().describe();
  std::optional<std::optional<EngineModel::Totals>> copied;
  model.totals("people", [&](auto t) { copied = t; });
  ASSERT_TRUE(waitUntil([&] { return copied.has_value(); }));
  EXPECT_EQ(*copied, (EngineModel::Totals{2, 1}));

  bool deleted = false;
  model.deleteDatabase("people", [&](auto r) { deleted = r.has_value(); });
  ASSERT_TRUE(waitUntil([&] { return !model.databases().contains("people"); }));
  EXPECT_TRUE(deleted);

  const quint16 port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  // The port is set while the server is stopped, before the start that uses it.
  ASSERT_TRUE(model.setPort(port));
  bool started = false;
  model.startServer([&] { started = true; });
  ASSERT_TRUE(waitUntil([&] { return started; }));
  ASSERT_EQ(model.serverState(), EngineModel::ServerState::serving) << model.serverStatusText().toStdString();
  EXPECT_EQ(model.serverStatus().port, port);

  bool closed = false;
  model.shutdown([&] { closed = true; });
  ASSERT_TRUE(waitUntil([&] { return closed; }));
  EXPECT_EQ(model.serverState(), EngineModel::ServerState::stopped);
  // Binding the same port again succeeds only if the server's socket is really closed, which the
  // reported state alone would not prove.
  QTcpServer again;
  EXPECT_TRUE(again.listen(QHostAddress::LocalHost, port)) << "closing the engine freed the port";
}

TEST(EngineModelRealEngine, TheSampleGraphLoadsAndRecountsLabels) {
  QTemporaryDir folder;
  kit::MemorySettingsStore settings;
  settings.setValue("serveOnLaunch", false);
  SteadyClock clock;
  EngineModel model(settings, kitEngineOpener(), clock);
  bool opened = false;
  model.open(folder.filePath("data"), true, [&] { opened = true; });
  ASSERT_TRUE(waitUntil([&] { return opened; }));

  // Asks for the label counts of one element kind and waits for them; used before and after the
  // load to show the change.
  auto counts = [&](EngineModel::ElementKind kind) {
    std::optional<EngineModel::LabelCountsOutcome> outcome;
    model.labelCounts(kind, "default", [&](auto o) { outcome = std::move(o); });
    EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    return *outcome;
  };
  EXPECT_TRUE(counts(EngineModel::ElementKind::vertex).counts.empty());

  std::optional<kit::Result<void>> loaded;
  model.loadSampleGraph("default", [&](auto r) { loaded = r; });
  ASSERT_TRUE(waitUntil([&] { return loaded.has_value(); }));
  ASSERT_TRUE(loaded->has_value()) << loaded->error().describe();
  // The whole load counts as one data change, however many elements it writes.
  EXPECT_EQ(model.dataRevision(), 1);
  // The vertex labels were already counted while the database was empty. With no cached entry
  // left, the counts below have to be read afresh.
  EXPECT_EQ(model.labelCacheEntry("default"), nullptr);

  using Counts = std::vector<EngineModel::LabelCount>;
  // Vectors compare in order, so this also fixes the sorting: the largest count first, and equal
  // counts by name, as with city before team.
  EXPECT_EQ(counts(EngineModel::ElementKind::vertex).counts, (Counts{{"person", 4}, {"city", 2}, {"team", 2}}));
  EXPECT_EQ(counts(EngineModel::ElementKind::edge).counts,
            (Counts{{"knows", 4}, {"member_of", 4}, {"based_in", 2}, {"lives_in", 2}}));

  std::optional<std::optional<kit::LabelSchema>> schema;
  model.schema("member_of", kit::LabelSchema::Kind::edge, "default", [&](auto s) { schema = std::move(s); });
  ASSERT_TRUE(waitUntil([&] { return schema.has_value(); }));
  ASSERT_TRUE(schema->has_value());
  EXPECT_EQ((*schema)->label, "member_of");

  bool closed = false;
  model.shutdown([&] { closed = true; });
  ASSERT_TRUE(waitUntil([&] { return closed; }));
}

// Follows one small graph through a rename, then reads its surroundings and a note from the
// renamed database, so the later steps also show that the copy is usable. The last rename is tried
// after shutdown.
TEST(EngineModelRealEngine, RenamesCopyThroughAFileAndNotesAndNeighbourhoodsRead) {
  QTemporaryDir folder;
  kit::MemorySettingsStore settings;
  settings.setValue("serveOnLaunch", false);
  SteadyClock clock;
  EngineModel model(settings, kitEngineOpener(), clock);
  bool opened = false;
  model.open(folder.filePath("data"), true, [&] { opened = true; });
  ASSERT_TRUE(waitUntil([&] { return opened; }));

  bool created = false;
  model.createDatabase("src", [&](auto r) { created = r.has_value(); });
  ASSERT_TRUE(waitUntil([&] { return model.databases().contains("src"); }));
  ASSERT_TRUE(created);
  std::optional<QueryOutcome> outcome;
  model.run("g.addV('person').property('name','a').as('x').addV('person').property('name','b').addE('knows').from('x')",
            "src", false, [&](QueryOutcome o) { outcome = std::move(o); });
  ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
  ASSERT_TRUE(outcome->result.has_value());

  // The file the copy passes through is named after the old database. The error has two
  // alternatives: the first for a rename refused by its own rules, the second for an error from
  // the engine.
  auto rename = [&](const QString& from, const QString& to) {
    std::optional<EngineModel::RenameResult> result;
    model.renameDatabase(from, to, folder.filePath(from + ".ndjson"), [&](auto r) { result = std::move(r); });
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
    return std::move(*result);
  };
  // The slash makes the name invalid.
  const auto refused = rename("src", "bad/name");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(std::get<0>(refused.error()).kind, kit::RenameError::Kind::invalidName);
  EXPECT_TRUE(model.databases().contains("src")) << "a refused rename changes nothing";

  ASSERT_TRUE(rename("src", "dst").has_value());
  EXPECT_TRUE(model.databases().contains("dst"));
  EXPECT_FALSE(model.databases().contains("src"));
  std::optional<std::optional<EngineModel::Totals>> totals;
  model.totals("dst", [&](auto t) { totals = t; });
  ASSERT_TRUE(waitUntil([&] { return totals.has_value(); }));
  // Both vertices and the edge between them arrived, so the copy carries connections as well as
  // elements.
  EXPECT_EQ(*totals, (EngineModel::Totals{2, 1}));

  // The neighbourhood of the first person: both people and the edge.
  std::optional<std::string> ids;
  // The engine chooses the ids, so the person's is asked for by name. A failed answer becomes "?",
  // which still ends the wait and is then rejected as JSON below.
  model.answer("ids", "g.V().has('name','a').id()", "dst", [&](auto a) { ids = a.value_or("?"); });
  ASSERT_TRUE(waitUntil([&] { return ids.has_value(); }));
  // With exceptions turned off, bad text parses to a discarded value. That is not an array, so the
  // next check fails and prints the text instead of throwing.
  const auto json = nlohmann::json::parse(*ids, nullptr, false);
  ASSERT_TRUE(json.is_array() && !json.empty() && json.front().is_number_integer()) << *ids;
  const std::int64_t person = json.front().get<std::int64_t>();
  std::optional<std::optional<kit::GraphData>> graph;
  model.expand(person, "dst", true, [&](auto g) { graph = std::move(g); });
  ASSERT_TRUE(waitUntil([&] { return graph.has_value(); }));
  ASSERT_TRUE(graph->has_value());
  EXPECT_EQ((*graph)->nodes().size(), 2u);
  ASSERT_EQ((*graph)->edges().size(), 1u);

  // A note added the way the views add one, then read back and counted.
  const auto now = kit::NoteTime{std::chrono::duration<double>(1000)};
  const auto create = kit::NoteScript::create("hello", kit::Note::Author::user, person, std::nullopt, now);
  // Creating the script can give no value, so it is checked before being dereferenced.
  ASSERT_TRUE(create.has_value());
  std::optional<bool> added;
  model.answer("add note", QString::fromStdString(*create), "dst", [&](auto a) { added = a.has_value(); });
  ASSERT_TRUE(waitUntil([&] { return added.has_value(); }));
  ASSERT_TRUE(*added);
  std::optional<std::vector<kit::Note>> notes;
  model.notes(person, "dst", [&](auto n) { notes = std::move(n); });
  ASSERT_TRUE(waitUntil([&] { return notes.has_value(); }));
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ(notes->front().text, "hello");
  std::optional<std::map<std::int64_t, std::int64_t>> counts;
  model.noteCounts("dst", [&](auto c) { counts = std::move(c); });
  ASSERT_TRUE(waitUntil([&] { return counts.has_value(); }));
  // The note is counted under the id of the person it was attached to, and the other person has no
  // entry rather than a zero.
  EXPECT_EQ(*counts, (std::map<std::int64_t, std::int64_t>{{person, 1}}));

  bool closed = false;
  model.shutdown([&] { closed = true; });
  ASSERT_TRUE(waitUntil([&] { return closed; }));
  // "other" is a valid name, so this gets past the name check that stopped "bad/name" and fails
  // with the engine's closed error, the second alternative.
  const auto afterClose = rename("dst", "other");
  ASSERT_FALSE(afterClose.has_value());
  EXPECT_EQ(std::get<1>(afterClose.error()).kind(), kit::Error::Kind::closed);
}

}  // namespace
}  // namespace ostrel::app

// The Find section's model: settings, loads with generations, pattern files,
// card edits, conditions, link suggestions, canvas geometry, and the search
// on the real engine.
#include "app/models/pattern_section_model.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QUndoStack>
#include <nlohmann/json.hpp>

#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using kit::Prototype;
using testing::FakeOpener;
using testing::waitUntil;
using Suggestion = FindSectionModel::Suggestion;

// Wires a section to a fake engine that logs its calls as text lines and answers from a table
// keyed by query. Members stand in dependency order, so the section is destroyed before the find
// model, the engine and the settings it was built from.
struct FakeFixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> engine;
  std::unique_ptr<FindModel> find;
  QUndoStack stack;
  std::unique_ptr<FindSectionModel> section;

  // Tests about servers pass their own opener here, to hold back or answer a dial themselves; the
  // others take the kit's.
  explicit FakeFixture(RemoteOpener remotes = kitRemoteOpener()) {
    settings.setValue("serveOnLaunch", false);
    engine = std::make_unique<EngineModel>(settings, opener.opener(), clock, nullptr, std::move(remotes));
    bool opened = false;
    // The open reports through a callback, so the constructor waits for it and a test body starts
    // on an open engine.
    engine->open("/data", true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
    // Drops what the open itself logged, so that a test counts and finds just the calls it caused.
    opener.engine->calls.clear();
    find = std::make_unique<FindModel>(settings, clock);
    find->setUndoStack(&stack);
    section = std::make_unique<FindSectionModel>(*engine, *find, settings, nullptr);
  }
  std::vector<std::string>& calls() { return opener.engine->calls; }
  // Compares the whole line, database and query included. "query default X" is therefore not found
  // when the same query went to "people".
  bool called(const std::string& line) const {
    return std::ranges::find(opener.engine->calls, line) != opener.engine->calls.end();
  }
};

TEST(FindSection, SettingsHaveDefaultsAndAreKept) {
  FakeFixture f;
  EXPECT_EQ(f.section->database(), "default");
  EXPECT_EQ(f.section->limit(), 100);
  EXPECT_EQ(f.section->resultView(), FindSectionModel::ResultView::graph);
  EXPECT_EQ(f.section->editorStyle(), FindSectionModel::EditorStyle::list);
  f.section->setEditorStyle(FindSectionModel::EditorStyle::canvas);
  f.section->setResultView(FindSectionModel::ResultView::edges);
  // A second section on the same store plays the part of the next launch: it can know the two
  // choices only through the settings.
  FindSectionModel again(*f.engine, *f.find, f.settings);
  EXPECT_EQ(again.editorStyle(), FindSectionModel::EditorStyle::canvas);
  EXPECT_EQ(again.resultView(), FindSectionModel::ResultView::edges);
  // Stored text that names no known choice falls back to the default, here list and graph, and
  // does not stop the section from being built.
  f.settings.setValue("find.editorStyle", std::string("sideways"));
  f.settings.setValue("find.resultView", std::string("json"));
  FindSectionModel odd(*f.engine, *f.find, f.settings);
  EXPECT_EQ(odd.editorStyle(), FindSectionModel::EditorStyle::list);
  EXPECT_EQ(odd.resultView(), FindSectionModel::ResultView::graph);
}

TEST(FindSection, ASupersededLabelLoadAppliesNothingAndTheNewOneLoadsEverything) {
  FakeFixture f;
  // The table is keyed by the query alone, so "default" and "people" would get the same answers.
  // The log lines carry the database, and that is how the expectations below tell the two loads
  // apart.
  f.opener.engine->answers["g.V().groupCount().by(label)"] = std::string(R"({"Person":2})");
  f.opener.engine->answers["g.E().groupCount().by(label)"] = std::string(R"({"knows":1})");
  f.find->edit([](Prototype& p) {
    p.vertices[0].label = "Person";
    p.connect(p.vertices[0].id, "Person", "", false);
  });
  f.section->start();
  f.section->setDatabase("people");  // before the first load got any answer
  ASSERT_TRUE(waitUntil([&] { return !f.section->loading(); }));
  // The vertex labels may already have been asked of the old database. The edge labels are asked
  // after them, so the absence of this line shows that the old load stopped once it was overtaken.
  EXPECT_FALSE(f.called("query default g.E().groupCount().by(label)")) << "the stale load went no further";
  EXPECT_TRUE(f.called("query people g.E().groupCount().by(label)"));
  EXPECT_TRUE(f.section->labelsLoaded());
  ASSERT_EQ(f.section->labels().size(), 1u);
  EXPECT_EQ(f.section->labels()[0].label, "Person");
  // Two vertices labelled Person: one schema request.
  EXPECT_EQ(std::ranges::count(f.calls(), std::string("query people g.V().hasLabel('Person').limit(200).elementMap()")),
            1);
  // The one loaded label takes slot 0. The empty label has a slot of its own, 8, so a card without
  // a label still gets a valid number.
  EXPECT_EQ(f.section->slot("Person"), 0);
  EXPECT_EQ(f.section->slot(""), 8);

  f.calls().clear();
  f.section->setDatabase("nowhere");
  ASSERT_TRUE(waitUntil([&] { return !f.section->loading(); }));
  // A load that brings no labels still ends, and it takes back the labelsLoaded that the load of
  // "people" had set.
  EXPECT_FALSE(f.section->labelsLoaded());
}

TEST(FindSection, ACardSchemaLoadOvertakenByAReloadAppliesNothing) {
  FakeFixture f;
  f.opener.engine->answers["g.V().hasLabel('City').limit(200).elementMap()"] =
      std::string(R"([{"id":1,"label":"City","name":"Oslo"}])");
  f.section->start();
  ASSERT_TRUE(waitUntil([&] { return !f.section->loading(); }));
  // The request belongs to the load that is current now. The change of database on the next line
  // starts a newer one, so this answer is out of date when it arrives.
  f.section->loadVertexSchema("City");
  f.section->setDatabase("people");  // before the schema came back
  ASSERT_TRUE(waitUntil([&] { return !f.section->loading(); }));
  // No card of the pattern is labelled City, so the reload has no reason of its own to fetch this
  // schema. An entry here could only come from the overtaken request.
  EXPECT_FALSE(f.section->schemas().contains("City"));
  // The same request with no reload in between does fill the entry, which shows that the absence
  // above was not due to a missing answer.
  f.section->loadVertexSchema("City");
  ASSERT_TRUE(waitUntil([&] { return !f.section->loading(); }));
  EXPECT_TRUE(f.section->schemas().contains("City"));
}

TEST(FindSection, HoveringACardNumbersItAndLeavingAnotherKeepsIt) {
  FakeFixture f;
  const auto root = f.find->prototype().vertices[0].id;
  f.section->cardEntered(root);
  EXPECT_EQ(f.section->hoveredCard(), 1) << "one vertex: no badge, yet a number";
  f.find->edit([&](Prototype& p) { p.connect(root, "", "", false); });
  const auto child = f.find->prototype().vertices[1].id;
  f.section->cardEntered(child);
  // When the pointer moves between cards, the new card's enter can come before the old card's
  // leave. The leave of card 1 finds card 2 hovered and must clear nothing; only the leave of card
  // 2 empties the number.
  f.section->cardLeft(root);
  EXPECT_EQ(f.section->hoveredCard(), 2);
  f.section->cardLeft(child);
  EXPECT_FALSE(f.section->hoveredCard().has_value());
}

TEST(FindModelLike, BuildsAPatternFromAVertexAndAsksForFocus) {
  FakeFixture f;
  f.opener.engine->answers["g.V().hasLabel('Person').limit(200).elementMap()"] =
      std::string(R"([{"id":1,"label":"Person","name":"Ada","age":36,"alive":true}])");
  // The first round has a schema that types the values. In the second, "Ghost" has no answer in
  // the table, and each value stays text.
  for (const bool withSchema : {true, false}) {
    // Reset in each round, so that the second one can't pass on the request for focus left by the
    // first.
    f.find->setWantsFocus(false);
    bool done = false;
    // The properties come in as plain text. With the schema's sample, "36" becomes a number and
    // "true" a boolean; nothing is guessed from the text itself, as the round without a schema
    // shows.
    f.find->findVerticesLike(withSchema ? "Person" : "Ghost", {{"name", "Ada"}, {"age", "36"}, {"alive", "true"}},
                             "default", *f.engine, [&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_TRUE(f.find->wantsFocus());
    const auto& v = f.find->prototype().vertices;
    // Still one vertex after the second round: the new pattern replaces the former one and is not
    // added to it.
    ASSERT_EQ(v.size(), 1u);
    ASSERT_EQ(v[0].conditions.size(), 3u);
    EXPECT_EQ(v[0].conditions[0].key, "age");  // sorted by key
    EXPECT_FALSE(v[0].conditions[0].isOn);
    using K = Prototype::ValueKind;
    EXPECT_EQ(v[0].conditions[0].kind, withSchema ? K::number : K::text);
    EXPECT_EQ(v[0].conditions[1].kind, withSchema ? K::boolean : K::text);
    EXPECT_EQ(v[0].conditions[2].kind, K::text);
  }
}

TEST(FindSection, LoadsAndSearchesOutlivingTheSectionChangeNothing) {
  FakeFixture f;
  f.find->edit([](Prototype& p) { p.vertices[0].label = "Person"; });
  f.section->start();
  f.section->loadVertexSchema("City");
  f.section->search();
  // The section goes while a label load, a schema load and a search are under way. Their callbacks
  // may still run later and must not touch the destroyed section.
  f.section.reset();
  std::optional<EngineModel::LabelCountsOutcome> after;
  // Asked last and directly on the engine model, which lives on. Waiting for this answer keeps
  // events running, so the earlier answers have time to come in without a section.
  f.engine->labelCounts(EngineModel::ElementKind::edge, "default", [&](auto o) { after = std::move(o); });
  ASSERT_TRUE(waitUntil([&] { return after.has_value(); }));
}

TEST(FindSection, TheReloadKeyNamesTheDatabaseRevisionFullTargetAndDatabases) {
  // The dials are kept and never completed, so the connection stays pending for the whole test.
  std::vector<kit::Completion<std::shared_ptr<RemoteTarget>>> dials;
  FakeFixture f([&](kit::RemoteOptions, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
    dials.push_back(std::move(done));
  });
  // The four fields are the database, the revision, the target and the list of databases, joined
  // with '#'. A change in one of them gives another key.
  EXPECT_EQ(f.section->reloadKey(), "default#0#local#default,people");
  const SavedConnection lab{QUuid::createUuid(), "Lab", "10.0.0.5", 8182, "", "default"};
  f.engine->connectTo(lab);
  ASSERT_TRUE(waitUntil([&] { return !dials.empty(); }));
  const QString id = lab.id.toString(QUuid::WithoutBraces).toUpper();
  // The key names the new target while its dial is still unanswered. The connection's id is in it,
  // in upper case and without braces, so two saved servers with equal names give different keys.
  EXPECT_TRUE(f.section->reloadKey().contains("#remote(" + id + ")#")) << f.section->reloadKey().toStdString();
}

TEST(FindSection, PatternFilesRoundTripWithSortedKeysAndUpperCaseIds) {
  FakeFixture f;
  f.find->edit([](Prototype& p) {
    p.vertices[0].label = "Person";
    p.vertices[0].x = 40;
    p.vertices[0].y = 60;
    // A between test fills both value and upTo, so the round trip below covers the second value as
    // well.
    p.vertices[0].conditions.push_back(
        Prototype::Condition::make("age", Prototype::ValueKind::number, Prototype::Test::between, "20", "30"));
    p.connect(p.vertices[0].id, "Company", "worksAt", false);
  });
  const auto saved = f.section->savePattern();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->suggestedName, "Person pattern.json");
  const auto stored = std::get<kit::SettingsData>(*f.settings.value(FindModel::kStoreKey)).bytes;
  // The saved file holds the same bytes as the find model's own entry in the settings; there is
  // one format for both.
  EXPECT_EQ(saved->text.toStdString(), std::string(stored.begin(), stored.end()));
  const std::string text = saved->text.toStdString();
  // find gives the first occurrence, so these two lines check alphabetical order on two levels:
  // "conditions" before "id" inside a vertex, and "links" before "vertices" at the top.
  EXPECT_LT(text.find("\"conditions\""), text.find("\"id\""));
  EXPECT_LT(text.find("\"links\""), text.find("\"vertices\""));
  const std::string id = f.find->prototype().vertices[0].id.upperString();
  EXPECT_NE(text.find(id), std::string::npos);
  EXPECT_EQ(id, QString::fromStdString(id).toUpper().toStdString());

  QTemporaryDir folder;
  const QString path = folder.filePath("Person pattern.json");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(saved->text.toUtf8());
  file.close();
  // A copy, because newPattern and openPatternFile both change the find model's prototype in
  // place.
  const Prototype before = f.find->prototype();
  f.section->newPattern();
  // A new pattern is never without a card: one vertex remains as the root.
  EXPECT_EQ(f.find->prototype().vertices.size(), 1u);
  EXPECT_EQ(f.stack.undoText(), "Remove Card");
  ASSERT_TRUE(f.section->openPatternFile(path));
  // The comparison covers the whole prototype, so ids, positions and conditions must survive the
  // file, not just labels.
  EXPECT_EQ(f.find->prototype(), before);

  // The first text is no JSON at all; the second is JSON of the wrong shape, a number where the
  // vertices belong. Both give the same message and leave the pattern as it was.
  for (const char* bad : {"hello", R"({"vertices": 3})"}) {
    QFile other(folder.filePath("bad.json"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly | QIODevice::Truncate));
    other.write(bad);
    other.close();
    EXPECT_FALSE(f.section->openPatternFile(folder.filePath("bad.json")));
    EXPECT_EQ(f.section->fileProblem(), QString("That file isn't a saved pattern."));
    EXPECT_EQ(f.find->prototype(), before);
    // Without this the second round could pass on the message of the first.
    f.section->clearFileProblem();
  }
  f.section->newPattern();
  // The name is made from the first vertex's label. With no label the word "pattern" takes its
  // place, hence the doubled word.
  EXPECT_EQ(f.section->savePattern()->suggestedName, "pattern pattern.json");
}

TEST(FindSection, TidyForgetsEveryPositionInOneStep) {
  FakeFixture f;
  // One vertex without a stored position leaves nothing to tidy.
  EXPECT_FALSE(f.section->canTidy());
  f.find->edit([](Prototype& p) {
    p.connect(p.vertices[0].id, "", "", false);
    p.vertices[0].x = 10;
    p.vertices[0].y = 20;
  });
  ASSERT_TRUE(f.section->canTidy());
  // Moves the manual clock on, so that the tidy is well apart in time from the setup edit. The
  // undo below must take back the tidy alone and leave the position that the setup stored.
  f.clock.current += std::chrono::seconds(2);
  f.section->tidy();
  EXPECT_EQ(f.stack.undoText(), "Tidy");
  // The position becomes absent, not zero; a zero would be a stored place in the corner of the
  // canvas.
  EXPECT_FALSE(f.find->prototype().vertices[0].x.has_value());
  f.stack.undo();
  EXPECT_EQ(f.find->prototype().vertices[0].x, 10.0);
}

TEST(FindSection, CardEditsNameTheirElementsByIdAndIgnoreGoneOnes) {
  FakeFixture f;
  const auto root = f.find->prototype().vertices[0].id;
  f.find->edit([&](Prototype& p) { p.connect(root, "Company", "worksAt", false); });
  const auto child = f.find->prototype().vertices[1].id;
  const auto link = f.find->prototype().links[0].id;
  // Card numbers count from 1 in the order of the vertices, so the vertex at index 1 is card 2.
  EXPECT_EQ(f.section->cardNumber(child), 2);

  f.section->addVertexCondition(child, FindSectionModel::newOtherCondition());
  const auto condition = f.find->prototype().vertices[1].conditions[0];
  EXPECT_EQ(condition.test, Prototype::Test::matches);
  // The copy keeps the id of its condition, and setVertexCondition uses that id to find which
  // condition to replace.
  auto edited = condition;
  edited.key = "name";
  f.section->setVertexCondition(child, edited);
  EXPECT_EQ(f.section->vertexCondition(child, condition.id).key, "name");

  f.section->reverseLink(link);
  // The link ran from the root to the child. Reversing swaps its ends and keeps its id, its label
  // and both cards' places in the list.
  EXPECT_EQ(f.find->prototype().links[0].from, child);
  f.section->removeVertex(root);
  EXPECT_EQ(f.find->prototype().vertices.size(), 2u) << "the first vertex stays";
  f.section->removeVertex(child);
  EXPECT_EQ(f.find->prototype().vertices.size(), 1u);
  // Removing a vertex takes its links with it, so no link is left that names a vertex which is
  // gone.
  EXPECT_TRUE(f.find->prototype().links.empty());

  // A card's view can still send an edit after its vertex was removed. The count of undo steps
  // shows that such an edit leaves no empty step behind.
  const int steps = f.stack.count();
  f.section->setVertexCondition(child, edited);
  EXPECT_EQ(f.stack.count(), steps) << "an edit of a removed vertex records nothing";
  EXPECT_TRUE(f.section->vertexCondition(child, condition.id).key.empty()) << "the placeholder";
}

TEST(FindSection, ConditionKindsAndTheAddMenu) {
  struct Case {
    Prototype::ValueKind from;
    Prototype::Test test;
    Prototype::ValueKind to;
    Prototype::Test expected;
  };
  using enum Prototype::Test;
  using K = Prototype::ValueKind;
  // Tests that make sense for the new kind stay: exists, missing and anyOf. Those tied to the old
  // kind turn into equals, for example between when a number becomes text, or matches when text
  // becomes a number.
  for (const auto& c : std::vector<Case>{{K::number, between, K::text, equals},
                                         {K::number, greater, K::boolean, equals},
                                         {K::text, matches, K::number, equals},
                                         {K::text, exists, K::boolean, exists},
                                         {K::number, missing, K::text, missing},
                                         {K::text, anyOf, K::number, anyOf}}) {
    auto condition = Prototype::Condition::make("k", c.from, c.test, "12", "20");
    // Changes the condition in place and touches the test alone. The "20" in upTo stays even where
    // the new test is equals, which has no use for a second value.
    FindSectionModel::conditionKindChanged(c.to, condition);
    EXPECT_EQ(condition.test, c.expected);
    EXPECT_EQ(condition.value, "12");
    EXPECT_EQ(condition.upTo, "20");
  }
  // The observed type decides what a new condition starts with: int gives a number with equals,
  // bool a boolean, and string a text with matches.
  kit::LabelSchema::Property age{"age", 3, {{"int", 3}}};
  kit::LabelSchema::Property alive{"alive", 3, {{"bool", 3}}};
  kit::LabelSchema::Property name{"name", 3, {{"string", 3}}};
  EXPECT_EQ(FindSectionModel::newCondition(age).kind, K::number);
  EXPECT_EQ(FindSectionModel::newCondition(age).test, equals);
  EXPECT_EQ(FindSectionModel::newCondition(alive).kind, K::boolean);
  EXPECT_EQ(FindSectionModel::newCondition(name).test, matches);
  // A property that already has a condition is not offered again, even when that condition has no
  // value yet. Of the three, alive and name are left, in their given order.
  const auto present = std::vector{Prototype::Condition::make("age", K::number, equals, "", "", false)};
  const auto offered = FindSectionModel::offeredProperties({age, alive, name}, present);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].key, "alive");
  EXPECT_EQ(FindSectionModel::valuePlaceholder(K::text, matches), "Eiff* or *contract*");
  EXPECT_EQ(FindSectionModel::valuePlaceholder(K::number, anyOf), "1, 2, 3");
}

TEST(FindSection, LinkSuggestionsComeFromEdgeSchemas) {
  auto schema = [](std::vector<kit::LabelSchema::Connection> connections) {
    kit::LabelSchema s;
    s.kind = kit::LabelSchema::Kind::edge;
    s.connections = std::move(connections);
    return s;
  };
  // "worksAt" is listed twice and "likes" has no schema. The first must not give a doubled
  // suggestion, and the second gives none, since its end labels are unknown.
  const std::vector<EngineModel::LabelCount> edges{{"worksAt", 50}, {"knows", 20}, {"likes", 5}, {"worksAt", 1}};
  const std::map<std::string, kit::LabelSchema> schemas{{"worksAt", schema({{"Person", "Company"}})},
                                                        {"knows", schema({{"Person", "Person"}})}};
  // The order follows the edge list. The last field is true for a link that comes in; an edge from
  // Person to Person fits both ways and so gives two suggestions, outgoing first.
  EXPECT_EQ(
      FindSectionModel::suggestions("Person", edges, schemas),
      (std::vector<Suggestion>{{"worksAt", "Company", false}, {"knows", "Person", false}, {"knows", "Person", true}}));
  EXPECT_EQ(FindSectionModel::suggestions("Company", edges, schemas),
            (std::vector<Suggestion>{{"worksAt", "Person", true}}));
  EXPECT_TRUE(FindSectionModel::suggestions("", edges, schemas).empty());
  // Labels are compared with their case, so "person" finds nothing.
  EXPECT_TRUE(FindSectionModel::suggestions("person", edges, schemas).empty());

  FakeFixture f;
  f.find->edit([](Prototype& p) { p.vertices[0].label = "Company"; });
  const auto company = f.find->prototype().vertices[0].id;
  // With the last field true the link points at the card it was made from: the new Person is its
  // start and the company its end.
  f.section->connect(company, {"worksAt", "Person", true});
  ASSERT_EQ(f.find->prototype().links.size(), 1u);
  EXPECT_EQ(f.find->prototype().links[0].to, company);
  EXPECT_EQ(f.find->prototype().vertices[1].label, "Person");
  // Connecting adds a vertex and a link in one edit, so a single undo is enough to get back to one
  // card.
  f.stack.undo();
  EXPECT_EQ(f.find->prototype().vertices.size(), 1u);
  f.section->connectAnyEdge(company);
  EXPECT_EQ(f.find->prototype().links[0].from, company);
  EXPECT_EQ(f.find->prototype().links[0].label, "");
}

TEST(PatternCanvas, FramesCurvesAndZoom) {
  Prototype p{{Prototype::Vertex::make()}, {}};
  auto sizes = canvas::makeSizes();
  auto frames = canvas::cardFrames(p, sizes, std::nullopt);
  // The first card stands 24 from both edges and measures 330 by 170 as long as no other size is
  // known for it.
  EXPECT_EQ(frames.at(p.vertices[0].id), QRectF(24, 24, 330, 170));
  // The content leaves 200 beyond the outermost card but is at least 600 by 400. One card ends at
  // (354, 194), which gives 554 by 394, so the minimum applies.
  EXPECT_EQ(canvas::contentSize(frames), QSizeF(600, 400));

  const auto first = p.connect(p.vertices[0].id, "", "", false);
  const auto second = p.connect(p.vertices[0].id, "", "", true);
  frames = canvas::cardFrames(p, sizes, std::nullopt);
  // The next column starts 70 to the right of the first card: 24 + 330 + 70 = 424. Within a column
  // the gap is 28: 24 + 170 + 28 = 222. The direction of the link plays no part.
  EXPECT_EQ(frames.at(first).topLeft(), QPointF(424, 24));
  EXPECT_EQ(frames.at(second).topLeft(), QPointF(424, 222));
  // The last card ends at (754, 392), and 200 more each way gives 954 by 592, now above the
  // minimum.
  EXPECT_EQ(canvas::contentSize(frames), QSizeF(954, 592));

  // A stored card at (450, 24) pushes the automatic card of its column down.
  Prototype q{{Prototype::Vertex::make()}, {}};
  const auto stored = q.connect(q.vertices[0].id, "", "", false);
  const auto automatic = q.connect(q.vertices[0].id, "", "", false);
  q.vertices[1].x = 450;
  q.vertices[1].y = 24;
  frames = canvas::cardFrames(q, sizes, std::nullopt);
  EXPECT_EQ(frames.at(stored).topLeft(), QPointF(450, 24));
  // The stored card ends at y 194, so the automatic one goes 28 below it, at 222. It keeps its
  // column's x of 424 and is not lined up with the stored 450.
  EXPECT_EQ(frames.at(automatic).topLeft(), QPointF(424, 222));

  // A drag moves only the dragged card, and ends stored never below 0.
  frames = canvas::cardFrames(q, sizes, canvas::Drag{q.vertices[0].id, QSizeF(-100, 10)});
  // During the drag the frame may be negative: 24 - 100 = -76. The limit of 0 is applied when
  // placedAt turns frames into stored positions, and y 34 passes unchanged.
  EXPECT_EQ(frames.at(q.vertices[0].id).topLeft(), QPointF(-76, 34));
  const auto placed = canvas::placedAt(q, frames);
  EXPECT_EQ(placed.vertices[0].x, 0.0);
  EXPECT_EQ(placed.vertices[0].y, 34.0);

  // The second box starts at x 95, which is 5 before the first one ends, and they are still joined
  // side to side, from the middle of the right edge to the middle of the left edge.
  const auto side = canvas::linkCurve(QRectF(0, 0, 100, 50), QRectF(95, 200, 100, 50));
  EXPECT_EQ(side.start, QPointF(100, 25));
  EXPECT_EQ(side.end, QPointF(95, 225));
  // Boxes straight above each other are joined from bottom middle to top middle instead. They are
  // just 50 apart, and the control point still lies 40 from the start, at y 90.
  const auto below = canvas::linkCurve(QRectF(0, 0, 100, 50), QRectF(0, 100, 100, 50));
  EXPECT_EQ(below.start, QPointF(50, 50));
  EXPECT_EQ(below.end, QPointF(50, 100));
  EXPECT_EQ(below.control1, QPointF(50, 90)) << "a short curve still bends 40 out";
  EXPECT_EQ(below.middle(), QPointF(50, 75));
  EXPECT_EQ(below.arrowHead().size(), 3u);

  // The scale is held between 0.25 and 2.5. One zoom step from 2.2 would give 2.75, and one step
  // down from 0.3 would give 0.24.
  EXPECT_EQ(canvas::clampScale(2.2 * 1.25), 2.5);
  EXPECT_EQ(canvas::clampScale(0.3 / 1.25), 0.25);
  auto one = canvas::makeFrames();
  one.insert_or_assign(p.vertices[0].id, QRectF(24, 24, 330, 170));
  // Fitting adds 24 on each side of the cards, so this one needs 378 by 218. The view has room to
  // enlarge it, but fitting stops at 1.
  EXPECT_EQ(canvas::fitScale(one, QSizeF(600, 300)), 1.0);
  // Width and height each give a ratio, 200 / 378 and 200 / 218, and the smaller one wins, so that
  // the whole card is in view.
  EXPECT_NEAR(*canvas::fitScale(one, QSizeF(200, 200)), 200.0 / 378, 1e-9);
  // The ratio 50 / 378 is about 0.13, so the lower bound of 0.25 holds. A view without width gives
  // no scale at all, which spares the caller a zero.
  EXPECT_EQ(canvas::fitScale(one, QSizeF(50, 50)), 0.25);
  EXPECT_FALSE(canvas::fitScale(one, QSizeF(0, 50)).has_value());
}

TEST(FindSection, CanvasDragDividesByTheScaleAndStoresEveryCard) {
  FakeFixture f;
  f.find->edit([](Prototype& p) { p.connect(p.vertices[0].id, "", "", false); });
  f.section->setCanvasScale(2);
  f.clock.current += std::chrono::seconds(2);
  const auto root = f.find->prototype().vertices[0].id;
  // The drag is given in view pixels. At scale 2 the 100 pixels are 50 on the canvas, so the card
  // goes from x 24 to 74.
  f.section->dragCard(root, QSizeF(100, 0));
  EXPECT_EQ(f.section->cardFrames().at(root).topLeft(), QPointF(74, 24));
  f.section->endCardDrag();
  EXPECT_FALSE(f.section->drag().has_value());
  EXPECT_EQ(f.find->prototype().vertices[0].x, 74.0);
  // The child was not dragged and had no stored position. The end of the drag stores its automatic
  // place too, so that it doesn't shift later because the root moved.
  EXPECT_EQ(f.find->prototype().vertices[1].x, 424.0);
  EXPECT_EQ(f.stack.undoText(), "Move Card");
  f.section->finishPinch(4);
  EXPECT_EQ(f.section->canvasScale(), 2.5);
}

// --- the search on the real engine

struct RealFixture {
  // Declared first and so destroyed last: the engine's data lies in this folder and must stay
  // there until the engine is gone.
  QTemporaryDir folder;
  kit::MemorySettingsStore settings;
  SteadyClock clock;
  std::unique_ptr<EngineModel> engine;
  std::unique_ptr<FindModel> find;
  std::unique_ptr<FindSectionModel> section;

  RealFixture() {
    settings.setValue("serveOnLaunch", false);
    engine = std::make_unique<EngineModel>(settings, kitEngineOpener(), clock);
    bool opened = false;
    engine->open(folder.filePath("data"), true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
    find = std::make_unique<FindModel>(settings, clock);
    section = std::make_unique<FindSectionModel>(*engine, *find, settings);
  }
  // Runs one statement on "default" and waits for its outcome, so that the next statement or
  // search sees its data. A failure is reported with the statement's text.
  void run(const QString& statement) {
    bool done = false;
    engine->run(statement, "default", false, [&](QueryOutcome o) {
      EXPECT_TRUE(o.result.has_value()) << statement.toStdString();
      done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done; }));
  }
  void search() {
    bool done = false;
    section->search([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
  }
};

TEST(FindSearchRealEngine, RunsTheCompiledPatternAndBadgesTheMatchedVertices) {
  // The titles are compared as text below. A fixed default locale keeps anything formatted with it
  // the same on machines set to other languages.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  RealFixture f;
  // Two pairs of the same shape, Ada with Acme and Bob with Zeta, and a City without edges. The
  // shape alone would match twice, so the later condition on the name has to do the narrowing.
  f.run(
      "g.addV('Person').property('name','Ada').as('a').addV('Company').property('name','Acme').as('c')"
      ".addE('worksAt').from('a').to('c')");
  f.run(
      "g.addV('Person').property('name','Bob').as('b').addV('Company').property('name','Zeta').as('z')"
      ".addE('worksAt').from('b').to('z')");
  f.run("g.addV('City').property('name','Oslo')");

  f.section->start();
  // The suggestions are computed from the edge schemas, so the test waits for that of worksAt
  // besides the end of the load.
  ASSERT_TRUE(waitUntil([&] { return !f.section->loading() && f.section->edgeSchemas().contains("worksAt"); }));
  EXPECT_EQ(f.section->suggestions("Person"), (std::vector<Suggestion>{{"worksAt", "Company", false}}));
  EXPECT_EQ(f.section->suggestions("Company"), (std::vector<Suggestion>{{"worksAt", "Person", true}}));
  EXPECT_EQ(f.section->resultsTitle(), "Matches");

  // One vertex: no step names, no badges, the vertex part alone.
  f.find->edit([](Prototype& p) { p.vertices[0].label = "Person"; });
  f.search();
  ASSERT_TRUE(f.section->outcome()->result.has_value());
  EXPECT_TRUE(f.section->badges().empty());
  EXPECT_FALSE(f.section->matchCount().has_value());
  EXPECT_TRUE(f.section->resultsTitle().endsWith(" vertices")) << f.section->resultsTitle().toStdString();

  // Person(name matches A*) -worksAt-> Company.
  const auto person = f.find->prototype().vertices[0].id;
  f.section->connect(person, f.section->suggestions("Person").at(0));
  f.section->addVertexCondition(person, FindSectionModel::newOtherCondition());
  auto condition = f.find->prototype().vertices[0].conditions[0];
  condition.key = "name";
  condition.value = "A*";
  f.section->setVertexCondition(person, condition);
  const auto compiled = f.section->compiled();
  ASSERT_TRUE(compiled.has_value());
  EXPECT_NE(compiled->gremlin.find("worksAt"), std::string::npos) << compiled->gremlin;
  // Taken before the search: one answered search must advance the generation by exactly one.
  const int layout = f.section->layoutGeneration();
  f.search();
  ASSERT_TRUE(f.section->outcome()->result.has_value()) << f.section->outcome()->result.error().describe();
  EXPECT_EQ(f.section->layoutGeneration(), layout + 1);
  EXPECT_EQ(f.section->matchCount(), 1);
  ASSERT_TRUE(f.section->graph().has_value());
  // Badges are keyed by the ids that the engine gave out, which the test can't know. It goes
  // through the nodes and keys them by name instead.
  std::map<std::string, int> badgeByName;
  for (const auto& node : f.section->graph()->nodes()) {
    const auto badge = f.section->badges().find(node.id);
    if (badge != f.section->badges().end()) badgeByName[node.properties.at("name")] = badge->second;
  }
  // The numbers are those of the cards: Ada matched card 1 and Acme card 2. Bob and Zeta must not
  // appear here.
  EXPECT_EQ(badgeByName, (std::map<std::string, int>{{"Ada", 1}, {"Acme", 2}}));
  EXPECT_TRUE(f.section->resultsTitle().startsWith("1 match \u00b7 ")) << f.section->resultsTitle().toStdString();

  // Hovering a card highlights the nodes that carry its number. Card 2 has one, Acme.
  f.section->setHoveredCard(2);
  ASSERT_EQ(f.section->highlighted().size(), 1u);
  f.section->setHoveredCard(std::nullopt);
  EXPECT_TRUE(f.section->highlighted().empty());

  // Adding a vertex changes the outline: the badges go.
  f.section->connectAnyEdge(person);
  EXPECT_TRUE(f.section->badges().empty());
}

TEST(FindSection, AFailedSearchDropsTheGraph) {
  FakeFixture f;
  // The compiled text serves as the key in the answer table, so the fake recognises the section's
  // search whatever the exact query is.
  const std::string query = f.section->compiled()->gremlin;
  f.opener.engine->answers[query] = std::string(R"([{"id":1,"label":"a","properties":{"n":[{"value":1}]}}])");
  bool done = false;
  f.section->search([&] { done = true; });
  // Running is set before search returns, without waiting for an answer, so a view can show it at
  // once.
  EXPECT_TRUE(f.section->running());
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(f.section->running());
  ASSERT_TRUE(f.section->graph().has_value());
  f.opener.engine->answers[query] = std::unexpected(kit::Error::closed());
  done = false;
  f.section->search([&] { done = true; });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  // The outcome is there and holds the error, while the graph of the earlier success is gone. Old
  // matches must not stand beside a failed search.
  EXPECT_FALSE(f.section->outcome()->result.has_value());
  EXPECT_FALSE(f.section->graph().has_value());
  EXPECT_EQ(f.section->resultsTitle(), "No matches");
}

// A server's search answered after the user chose this computer: its
// matches are not shown beside this computer's data.
TEST(FindSection, AServersLateAnswerIsNotShownUnderAnotherConnection) {
  struct HeldServer final : RemoteTarget {
    // Queries are put aside unanswered, so the test picks the moment of the reply. Admin commands
    // and the close answer at once; otherwise connecting or leaving the server could not finish.
    explicit HeldServer(std::vector<kit::Completion<std::string>>& held) : held(held) {}
    void query(std::string, std::string, kit::Completion<std::string> done) override { held.push_back(std::move(done)); }
    void adminCommand(std::string, nlohmann::json, kit::Completion<std::optional<std::string>> done) override {
      done(std::optional<std::string>{R"(["default"])"});
    }
    void close(std::move_only_function<void()> done) override {
      if (done) done();
    }
    std::vector<kit::Completion<std::string>>& held;
  };
  // Declared before the fixture and so destroyed after it, because the server objects keep a
  // reference to this vector.
  std::vector<kit::Completion<std::string>> held;
  FakeFixture f([&](kit::RemoteOptions, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
    done(std::shared_ptr<RemoteTarget>(std::make_shared<HeldServer>(held)));
  });
  bool connected = false;
  f.engine->connectTo({QUuid::createUuid(), "Lab", "10.0.0.5", 8182, "", "default"}, [&] { connected = true; });
  ASSERT_TRUE(waitUntil([&] { return connected; }));
  bool done = false;
  f.section->search([&] { done = true; });
  // The search sends its query before it returns, and connecting sent none, so the one held
  // completion is the search's.
  ASSERT_EQ(held.size(), 1u);
  bool back = false;
  f.engine->useLocal([&] { back = true; });
  ASSERT_TRUE(waitUntil([&] { return back; }));
  // The late answer is a good one with a vertex in it. That it isn't shown must therefore come
  // from the change of connection and not from an error.
  held[0](std::string(R"([{"id":1,"label":"a","properties":{}}])"));
  // The caller's callback still runs for a dropped answer, and running is reset; otherwise the
  // section would look busy for good.
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(f.section->running());
  EXPECT_FALSE(f.section->outcome().has_value());
  EXPECT_FALSE(f.section->graph().has_value());
}

TEST(FindSearchRealEngine, ASearchKeepsTheDatabaseItStartedWith) {
  RealFixture f;
  f.run("g.addV('Person').property('name','Ada')");
  bool done = false;
  f.section->search([&] { done = true; });
  // The vertex was written to "default" alone, so finding it shows that the query went there. The
  // outcome must name that database and not the one selected by now.
  f.section->setDatabase("other");  // while the search runs
  ASSERT_TRUE(waitUntil([&] { return done; }));
  ASSERT_TRUE(f.section->outcome()->result.has_value()) << f.section->outcome()->result.error().describe();
  EXPECT_EQ(f.section->outcome()->database, "default");
  ASSERT_TRUE(f.section->graph().has_value());
  EXPECT_EQ(f.section->graph()->nodes().size(), 1u);
}

TEST(FindSection, OpenInConsoleStoresTheQueryAndAsksForTheConsole) {
  FakeFixture f;
  f.section->openInConsole();
  EXPECT_EQ(std::get<std::string>(*f.settings.value("console.query")), f.section->compiled()->gremlin);
  EXPECT_TRUE(f.find->wantsConsole());
  // Cleared by hand, so that the second half can show that the flag isn't set again.
  f.find->setWantsConsole(false);
  // "old" is no number, so a number condition with it can't be compiled. With no query to hand
  // over, openInConsole must not ask for the console.
  f.find->edit([](Prototype& p) {
    p.vertices[0].conditions.push_back(
        Prototype::Condition::make("age", Prototype::ValueKind::number, Prototype::Test::equals, "old"));
  });
  EXPECT_FALSE(f.section->compiled().has_value());
  f.section->openInConsole();
  EXPECT_FALSE(f.find->wantsConsole());
}

}  // namespace
}  // namespace ostrel::app

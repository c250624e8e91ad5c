// The Find section's widgets, offscreen: typing conditions, the list and
// canvas editors, the pattern menu, and a search on the real engine.
#include "app/views/find/pattern_find_view.h"

#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGraphicsView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QUndoStack>

#include "app/models/pattern_section_model.h"
#include "app/views/find/pattern_canvas_view.h"
#include "app/views/find/pattern_condition_row.h"
#include "app/views/find/pattern_list_editor.h"
#include "app/views/find/pattern_results_view.h"
#include "app/views/find/pattern_vertex_card.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using kit::Prototype;
using testing::FakeOpener;
using testing::waitUntil;

// Drives the Find section as a user would, with clicks, typed keys and menu actions, and then
// reads the result from the pattern, the section model and the widgets. An edit in a widget
// changes FindModel's prototype, from which the cards, the canvas and the footer's query follow.
// ViewFixture runs on a fake engine with prepared answers and a log of calls, and on a clock that
// tests move by hand; the last test uses a real engine in a temporary folder. action returns null
// when no menu entry has exactly the given text, and callers trigger the result directly, so the
// texts must match to the letter.
QAction* action(QMenu* menu, const QString& text) {
  for (auto* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

// A separator without text becomes "-", so an expected list can show the grouping. A separator
// that carries text is listed by that text.
QStringList actionTexts(QMenu* menu) {
  QStringList texts;
  for (auto* a : menu->actions())
    texts.append(a->isSeparator() && a->text().isEmpty() ? QStringLiteral("-") : a->text());
  return texts;
}

// The view is built on the engine, the find model and the settings, so it is created last and,
// being the last member, destroyed first.
struct ViewFixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> engine;
  std::unique_ptr<FindModel> find;
  QUndoStack stack;
  std::unique_ptr<FindView> view;

  ViewFixture() {
    // Stored before the EngineModel is built, so that the model finds it from the start.
    settings.setValue("serveOnLaunch", false);
    engine = std::make_unique<EngineModel>(settings, opener.opener(), clock);
    bool opened = false;
    engine->open("/data", true, [&] { opened = true; });
    // Opening finishes through a callback, so the wait has to come first. ASSERT macros can't be
    // used in a constructor because they return from the function, hence EXPECT.
    EXPECT_TRUE(waitUntil([&] { return opened; }));
    find = std::make_unique<FindModel>(settings, clock);
    find->setUndoStack(&stack);
    view = std::make_unique<FindView>(*engine, *find, settings);
    view->resize(1100, 700);
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // Waiting out the first load means its engine calls are over before a test begins.
    EXPECT_TRUE(waitUntil([&] { return !view->section().loading(); }));
  }
  FindSectionModel& section() { return view->section(); }
  // Cards are found by vertex id, so the index refers to the pattern's order. An index out of
  // range throws.
  VertexCard* card(std::size_t index) { return view->listEditor()->card(find->prototype().vertices.at(index).id); }
};

TEST(FindView, TypingAConditionKeyKeepsTheFieldUntilReturnAndFindRunsIt) {
  ViewFixture f;
  VertexCard* card = f.card(0);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(actionTexts(card->conditionButton()->menu()), QStringList{"Other Property"});
  EXPECT_EQ(card->conditionButton()->toolTip(), "Add what a property has to be");
  // "Other Property" adds a condition without a key, which is why the row opens with a field for
  // typing one.
  action(card->conditionButton()->menu(), "Other Property")->trigger();
  ASSERT_EQ(card->conditionRows().size(), 1u);
  ConditionRow* row = card->conditionRows()[0];
  ASSERT_TRUE(row->keyField()->isVisible());
  EXPECT_EQ(row->keyField()->placeholderText(), "property");

  row->keyField()->setFocus();
  // Each typed letter reaches the pattern at once, but the row must not swap the field for a label
  // as soon as the key is non-empty, or typing would stop after "n". Return makes the swap.
  QTest::keyClicks(row->keyField(), "name");
  EXPECT_TRUE(row->keyField()->isVisible()) << "the field stays while it is being typed in";
  EXPECT_EQ(row->keyField()->text(), "name");
  EXPECT_EQ(f.find->prototype().vertices[0].conditions[0].key, "name");
  QTest::keyClick(row->keyField(), Qt::Key_Return);
  EXPECT_FALSE(row->keyField()->isVisible());
  EXPECT_TRUE(row->keyLabel()->isVisible());
  EXPECT_EQ(row->keyLabel()->text(), "name");

  QTest::keyClicks(row->valueField(), "Ad*");
  EXPECT_EQ(f.find->prototype().vertices[0].conditions[0].value, "Ad*");
  // The pointer is compared, not the contents: a rebuilt row would lose the focus and the cursor
  // in the middle of typing.
  EXPECT_EQ(card->conditionRows()[0], row) << "the row outlives the edits";
  // The clock never moves in this test, so all the typing falls in the merge window of the step
  // that added the condition.
  EXPECT_EQ(f.stack.count(), 1) << "adding and typing within 1.5 s is one step";
  EXPECT_EQ(f.stack.undoText(), "Add Condition");

  const auto compiled = f.section().compiled();
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(f.view->footer()->queryText().toStdString(), compiled->gremlin);
  // Loading has already left calls in the log. Clearing it makes the first entry the search
  // itself.
  f.opener.engine->calls.clear();
  QTest::mouseClick(f.view->footer()->findButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return f.section().outcome().has_value(); }));
  EXPECT_EQ(f.opener.engine->calls.front(), "query default " + compiled->gremlin);
  EXPECT_NE(compiled->gremlin.find("name"), std::string::npos);
}

TEST(FindView, AKeyChosenFromTheMenuIsTextAtOnceAndKindsKeepValues) {
  ViewFixture f;
  // The fake looks up answers by the exact query text, and this one must be in place before the
  // label is set, because setting it sends the query.
  f.opener.engine->answers["g.V().hasLabel('Person').limit(200).elementMap()"] =
      std::string(R"([{"id":1,"label":"Person","name":"Ada","age":36}])");
  f.find->edit([](Prototype& p) { p.vertices[0].label = "Person"; });
  // The properties of a label arrive later than the edit that names it, and the condition menu
  // depends on them.
  ASSERT_TRUE(waitUntil([&] { return f.section().schemas().contains("Person"); }));
  VertexCard* card = f.card(0);
  // The answer lists name before age, the menu lists age first. The record's id and label are not
  // offered as properties.
  EXPECT_EQ(actionTexts(card->conditionButton()->menu()), (QStringList{"age", "name", "-", "Other Property"}));
  EXPECT_EQ(card->conditionButton()->toolTip(), "Add what a property of Person has to be");
  EXPECT_EQ(card->labelPicker()->currentText(), "Person") << "a label the database lacks is still offered";
  action(card->conditionButton()->menu(), "age")->trigger();
  ConditionRow* row = card->conditionRows().at(0);
  EXPECT_TRUE(row->keyLabel()->isVisible());
  EXPECT_FALSE(row->keyField()->isVisible());
  EXPECT_EQ(row->testPicker()->currentText(), "is");
  // The sampled value 36 makes age a number condition, so the field asks for a number.
  EXPECT_EQ(row->valueField()->placeholderText(), "number");
  // A property that already has a condition leaves the menu.
  EXPECT_EQ(actionTexts(card->conditionButton()->menu()), (QStringList{"name", "-", "Other Property"}));

  // "between" shows the second field; switching to text makes it "is" and keeps both values.
  row->testPicker()->setCurrentIndex(row->testPicker()->findText("between"));
  // setCurrentIndex doesn't emit activated, which Qt reserves for a choice by the user, so the
  // test emits it to reach the row's handler.
  emit row->testPicker()->activated(row->testPicker()->currentIndex());
  QTest::keyClicks(row->valueField(), "20");
  QTest::keyClicks(row->upToField(), "40");
  EXPECT_TRUE(row->upToField()->isVisible());
  action(row->kindMenu(), "Text")->trigger();
  const auto condition = f.find->prototype().vertices[0].conditions[0];
  EXPECT_EQ(condition.test, Prototype::Test::equals);
  EXPECT_EQ(condition.value, "20");
  EXPECT_EQ(condition.upTo, "40");
  EXPECT_FALSE(row->upToField()->isVisible());
  EXPECT_EQ(row->valueField()->placeholderText(), "value");

  // Unticking leaves the condition in the pattern and only sets isOn to false.
  QTest::mouseClick(row->checkBox(), Qt::LeftButton);
  EXPECT_FALSE(f.find->prototype().vertices[0].conditions[0].isOn);
  EXPECT_EQ(row->checkBox()->toolTip(), "Ignored. Tick to make it count.");
}

TEST(FindView, TheListIndentsTheOutlineAndTheCardsCarryTheirControls) {
  ViewFixture f;
  // connect returns the id of the vertex it adds, so the second call hangs the third card on the
  // second and makes a chain of three.
  f.find->edit([](Prototype& p) {
    const auto second = p.connect(p.vertices[0].id, "", "", false);
    p.connect(second, "", "", false);
  });
  const auto& entries = f.view->listEditor()->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].cardInset, 0);
  EXPECT_EQ(entries[0].linkRow, nullptr);
  // Each level moves a card in by 22, and its link row sits 12 to the left of the card: 22 and 10,
  // then 44 and 32.
  EXPECT_EQ(entries[1].cardInset, 22);
  EXPECT_EQ(entries[1].linkInset, 10);
  EXPECT_EQ(entries[2].cardInset, 44);
  EXPECT_EQ(entries[2].linkInset, 32);
  // The first card is the root of the outline and can't be removed.
  EXPECT_FALSE(entries[0].card->removeButton()->isVisible());
  EXPECT_TRUE(entries[1].card->removeButton()->isVisible());
  EXPECT_TRUE(entries[0].card->badge()->isVisible());
  EXPECT_EQ(entries[2].card->badge()->number(), 3);
  EXPECT_EQ(entries[2].card->labelMark()->slot(), 8);

  LinkRow* row = entries[1].linkRow;
  EXPECT_EQ(row->directionButton()->accessibleName(), "Edge points down");
  QTest::mouseClick(row->directionButton(), Qt::LeftButton);
  EXPECT_EQ(row->directionButton()->accessibleName(), "Edge points up");
  EXPECT_EQ(row->edgePicker()->currentText(), "Any edge");

  // Removing the middle card also removes the one that hangs from it, so three vertices become
  // one. The list's entries and the card are fetched again below, since the earlier ones are gone.
  QTest::mouseClick(entries[1].card->removeButton(), Qt::LeftButton);
  EXPECT_EQ(f.find->prototype().vertices.size(), 1u);
  EXPECT_EQ(f.view->listEditor()->entries().size(), 1u);
  EXPECT_EQ(actionTexts(f.card(0)->connectButton()->menu()), QStringList{"Any Edge, Any Label"});
  action(f.card(0)->connectButton()->menu(), "Any Edge, Any Label")->trigger();
  EXPECT_EQ(f.view->listEditor()->entries().size(), 2u);
}

TEST(FindView, TheCanvasPlacesCardsDrawsLinksAndZooms) {
  ViewFixture f;
  f.find->edit([](Prototype& p) { p.connect(p.vertices[0].id, "", "knows", false); });
  // Tidy is hidden while the list is shown. On the canvas it is visible, but disabled until some
  // card has a stored place.
  ASSERT_FALSE(f.view->tidyButton()->isVisible());
  f.view->editorStylePicker()->button(1)->click();
  EXPECT_EQ(f.section().editorStyle(), FindSectionModel::EditorStyle::canvas);
  EXPECT_TRUE(f.view->tidyButton()->isVisible());
  EXPECT_FALSE(f.view->tidyButton()->isEnabled());
  PatternCanvasView* canvas = f.view->canvas();
  // Lets pending layout work run before positions are read and the picture is taken.
  QCoreApplication::processEvents();
  const auto root = f.find->prototype().vertices[0].id, child = f.find->prototype().vertices[1].id;
  // Neither card has a stored place, so these are computed ones: the linked card goes 400 to the
  // right of the root, on the same level.
  EXPECT_EQ(canvas->cardPosition(root), QPointF(24, 24));
  EXPECT_EQ(canvas->cardPosition(child), QPointF(424, 24));
  ASSERT_NE(canvas->card(root)->moveHandle(), nullptr);
  QToolButton* badge = canvas->linkBadge(f.find->prototype().links[0].id);
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->text(), "knows");
  EXPECT_EQ(badge->toolTip(), "Click to choose the edge label, flip it, or add conditions");
  f.section().addLinkCondition(f.find->prototype().links[0].id, FindSectionModel::newOtherCondition());
  f.find->edit([](Prototype& p) { p.links[0].label.clear(); });
  // The badge was fetched before both edits and must still be the live one. An empty edge label
  // reads "any edge", and the added sign marks that the edge has conditions.
  EXPECT_EQ(badge->text(), "any edge \u29e9");
  EXPECT_EQ(badge->toolTip(), "1 condition on this edge. Click to change it.");

  // The link's curve: the to-card lies to the right.
  const QImage picture = canvas->view()->viewport()->grab().toImage();
  const auto frames = f.section().cardFrames();
  const auto curve = canvas::linkCurve(frames.at(root), frames.at(child));
  // A curve leaves its start towards the first control point, so with level cards the point
  // halfway between the two lies close to it. The loop below tries five rows of pixels to allow
  // for a small offset.
  const QPoint onCurve = (0.5 * curve.start + 0.5 * curve.control1).toPoint() + QPoint(1, 0);
  // A spot well below both cards stands for the background; one differing pixel near the curve is
  // enough to count as drawn.
  const QColor background = picture.pixelColor(300, 380);
  bool drawn = false;
  for (int dy = -2; dy <= 2; ++dy) drawn = drawn || picture.pixelColor(onCurve + QPoint(0, dy)) != background;
  EXPECT_TRUE(drawn);

  QTest::mouseClick(canvas->zoomInButton(), Qt::LeftButton);
  EXPECT_DOUBLE_EQ(f.section().canvasScale(), 1.25);
  // Back at scale 1, a mouse move of 30 points is also 30 on the canvas, which the drag below
  // relies on.
  QTest::mouseClick(canvas->actualSizeButton(), Qt::LeftButton);
  EXPECT_DOUBLE_EQ(f.section().canvasScale(), 1);

  badge->click();
  ASSERT_NE(canvas->linkPopup(), nullptr);
  EXPECT_TRUE(canvas->linkPopup()->isVisible());
  EXPECT_EQ(f.section().editingLink(), f.find->prototype().links[0].id);
  // The link being edited lasts as long as its popup, so hiding the popup must clear it.
  canvas->linkPopup()->hide();
  EXPECT_FALSE(f.section().editingLink().has_value());

  // A finished drag of the handle stores every card's place; Tidy forgets them.
  f.clock.current += std::chrono::seconds(2);
  QWidget* handle = canvas->card(child)->moveHandle();
  // The press point is the origin of the drag. The first move is 1 point from it, the second 30
  // and 40.
  QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(8, 8));
  QTest::mouseMove(handle, QPoint(9, 8));  // under the 2-point threshold: no drag yet
  EXPECT_FALSE(f.section().drag().has_value());
  QTest::mouseMove(handle, QPoint(38, 48));
  ASSERT_TRUE(f.section().drag().has_value());
  // The translation counts from the press, not from where the threshold was passed: 38 - 8 = 30
  // and 48 - 8 = 40.
  EXPECT_EQ(f.section().drag()->translation, QSizeF(30, 40));
  QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(38, 48));
  EXPECT_FALSE(f.section().drag().has_value());
  // The stored place is the computed one plus the translation: 424 + 30 = 454 and 24 + 40 = 64.
  EXPECT_EQ(f.find->prototype().vertices[1].x, 454.0);
  EXPECT_EQ(f.find->prototype().vertices[1].y, 64.0);
  EXPECT_TRUE(f.view->tidyButton()->isEnabled());
  // Two seconds is more than the 1.5 second merge window, so Tidy can't join the step of the drag.
  f.clock.current += std::chrono::seconds(2);
  QTest::mouseClick(f.view->tidyButton(), Qt::LeftButton);
  EXPECT_FALSE(f.find->prototype().vertices[1].x.has_value());
  EXPECT_EQ(f.stack.undoText(), "Tidy");
}

TEST(FindView, ThePatternMenuOpensAndSavesFiles) {
  ViewFixture f;
  QTemporaryDir folder;
  QString savedText, savedName;
  // saveText, showFileProblem and chooseFileToOpen are replaceable functions. Setting them keeps
  // dialogs from opening, and the test writes the file itself from the text it is handed.
  f.view->saveText = [&](QWidget*, const QString& text, const QString& name) {
    savedText = text;
    savedName = name;
  };
  QString problem;
  f.view->showFileProblem = [&](QWidget*, const QString& message) { problem = message; };
  f.find->edit([](Prototype& p) { p.vertices[0].label = "Person"; });
  action(f.view->patternMenuButton()->menu(), "Save Pattern\u2026")->trigger();
  // The proposed file name is made from the label of the pattern's card.
  EXPECT_EQ(savedName, "Person pattern.json");
  QFile file(folder.filePath("p.json"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(savedText.toUtf8());
  // Closing flushes the text to disk before the view opens the file by its path.
  file.close();
  const Prototype saved = f.find->prototype();

  action(f.view->patternMenuButton()->menu(), "New Pattern")->trigger();
  EXPECT_EQ(f.find->prototype().vertices[0].label, "");
  f.view->chooseFileToOpen = [&](QWidget*) { return folder.filePath("p.json"); };
  action(f.view->patternMenuButton()->menu(), "Open Pattern\u2026")->trigger();
  EXPECT_EQ(f.find->prototype(), saved);
  EXPECT_TRUE(problem.isEmpty());
  // A path that doesn't exist ends in the same message as a file that holds no pattern.
  f.view->chooseFileToOpen = [&](QWidget*) { return folder.filePath("missing.json"); };
  action(f.view->patternMenuButton()->menu(), "Open Pattern\u2026")->trigger();
  EXPECT_EQ(problem, "That file isn't a saved pattern.");
  // Once the message has been shown, the section forgets it, so the same problem isn't reported
  // twice.
  EXPECT_FALSE(f.section().fileProblem().has_value());
}

TEST(FindView, AnUncompilablePatternShowsWhyAndDisablesTheButtons) {
  ViewFixture f;
  f.find->edit([](Prototype& p) {
    p.vertices[0].conditions.push_back(
        Prototype::Condition::make("age", Prototype::ValueKind::number, Prototype::Test::equals, "old"));
  });
  // "old" is no number, so there is no query, and the footer shows a reason that names the value
  // instead.
  EXPECT_TRUE(f.view->footer()->queryText().contains("old"));
  EXPECT_FALSE(f.view->footer()->findButton()->isEnabled());
  EXPECT_FALSE(f.view->footer()->openInConsoleButton()->isEnabled());
  // A condition that is switched off is left out of the query, so its bad value no longer stands
  // in the way.
  f.find->edit([](Prototype& p) { p.vertices[0].conditions[0].isOn = false; });
  EXPECT_TRUE(f.view->footer()->findButton()->isEnabled());
  // The expected text is formatted through QLocale because the grouping of 1000 differs between
  // locales.
  EXPECT_EQ(f.view->footer()->limitPicker()->itemText(3), "Up to " + QLocale().toString(1000));
  // The fake's database has no labels: the empty-database prompt instead of the description.
  EXPECT_EQ(f.view->results()->body(), PatternResultsPane::Body::emptyDatabase);
  EXPECT_EQ(f.view->results()->title()->text(), "Matches");
}

TEST(FindViewRealEngine, FindShowsTheMatchesWithTheCardNumbers) {
  // Declared before the engine, so the folder is deleted only after the engine that keeps its data
  // there is gone.
  QTemporaryDir folder;
  kit::MemorySettingsStore settings;
  settings.setValue("serveOnLaunch", false);
  SteadyClock clock;
  EngineModel engine(settings, kitEngineOpener(), clock);
  bool opened = false;
  engine.open(folder.filePath("data"), true, [&] { opened = true; });
  ASSERT_TRUE(waitUntil([&] { return opened; }));
  bool written = false;
  // Writes one match: Ada, Acme and a worksAt edge from the first to the second. The flag is set
  // only when there is a result, so a failed write makes the wait below fail.
  engine.run(
      "g.addV('Person').property('name','Ada').as('a').addV('Company').property('name','Acme')"
      ".addE('worksAt').from('a')",
      "default", false, [&](QueryOutcome o) { written = o.result.has_value(); });
  ASSERT_TRUE(waitUntil([&] { return written; }));
  FindModel find(settings, clock);
  FindView view(engine, find, settings);
  view.resize(1100, 700);
  view.show();
  // The end of loading alone isn't enough: the connect menu is built from the edge schemas, so
  // worksAt must have arrived too.
  ASSERT_TRUE(waitUntil([&] { return !view.section().loading() && view.section().edgeSchemas().contains("worksAt"); }));

  VertexCard* card = view.listEditor()->card(find.prototype().vertices[0].id);
  card->labelPicker()->setCurrentIndex(card->labelPicker()->findText("Person"));
  emit card->labelPicker()->activated(card->labelPicker()->currentIndex());
  EXPECT_EQ(find.prototype().vertices[0].label, "Person");
  // The edge entry comes from the data just written, and its arrow points from Person to Company.
  EXPECT_EQ(actionTexts(card->connectButton()->menu()),
            (QStringList{"Edges from Person", "worksAt \u2192 Company", "-", "Any Edge, Any Label"}));
  action(card->connectButton()->menu(), "worksAt \u2192 Company")->trigger();
  ASSERT_EQ(find.prototype().vertices.size(), 2u);

  QTest::mouseClick(view.footer()->findButton(), Qt::LeftButton);
  // Both conditions are needed, so that the results are read only after the search has come to
  // rest.
  ASSERT_TRUE(waitUntil([&] { return view.section().outcome().has_value() && !view.section().running(); }));
  EXPECT_EQ(view.results()->body(), PatternResultsPane::Body::graph);
  // Only the beginning is compared; the text after the dot is left open.
  EXPECT_TRUE(view.results()->title()->text().startsWith("1 match \u00b7 "))
      << view.results()->title()->text().toStdString();
  // The database chooses the vertex ids, so only the card numbers are compared: Ada fills card 1
  // and Acme card 2.
  std::set<int> numbers;
  for (const auto& [id, number] : view.results()->resultGraph()->badges()) numbers.insert(number);
  EXPECT_EQ(numbers, (std::set<int>{1, 2}));
  EXPECT_EQ(view.listEditor()->card(find.prototype().vertices[1].id)->badge()->number(), 2);
  EXPECT_TRUE(view.listEditor()->card(find.prototype().vertices[1].id)->badge()->isVisible());

  // Card numbers start at 1, so 2 is the Company card, and Acme is the one vertex it lights up in
  // the graph.
  view.section().setHoveredCard(2);
  EXPECT_EQ(view.results()->resultGraph()->highlight().size(), 1u);
  // Changing the result view reuses the finished search: the two matched vertices become two table
  // rows.
  view.section().setResultView(FindSectionModel::ResultView::vertices);
  EXPECT_EQ(view.results()->body(), PatternResultsPane::Body::vertices);
  EXPECT_EQ(view.results()->table()->rowCount(), 2);
}

}  // namespace
}  // namespace ostrel::app

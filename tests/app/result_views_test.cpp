// The shared look and the small result views, offscreen: colours, cards,
// tiles and dots; the lazy result table; the error banner and the failure
// sentences; the elements tables with their label chips.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include <gtest/gtest.h>

#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/views/graph/elements_view.h"
#include "app/views/databases/empty_database_prompt.h"
#include "app/views/console/result_table_view.h"
#include "app/views/shared/theme.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;

// Only the window role is set and every other role keeps its default, so the tests below need the
// theme to tell dark from light by the window colour: 30,30,30 has to read as dark and 240,240,240
// as light.
QPalette paletteWithWindow(QColor window) {
  QPalette palette;
  palette.setColor(QPalette::Window, window);
  return palette;
}

// Compares channel by channel and ignores alpha. The bound is inclusive: with the default
// tolerance, 240 against 252 is near and 240 against 253 is not.
bool near(QColor a, QColor b, int tolerance = 12) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

TEST(Theme, DynamicColoursFollowTheAppearance) {
  const QPalette dark = paletteWithWindow(QColor(30, 30, 30));
  const QPalette light = paletteWithWindow(QColor(240, 240, 240));
  // These comparisons are exact, without the tolerance of near(), so a shade that is one step off
  // in one channel fails.
  EXPECT_EQ(Theme::warning(dark), QColor::fromRgbF(1.0f, 180 / 255.0f, 84 / 255.0f));
  EXPECT_EQ(Theme::danger(dark), QColor::fromRgbF(1.0f, 107 / 255.0f, 107 / 255.0f));
  EXPECT_EQ(Theme::warning(light), QColor::fromRgbF(178 / 255.0f, 94 / 255.0f, 0.0f));
  EXPECT_EQ(Theme::danger(light), QColor::fromRgbF(198 / 255.0f, 40 / 255.0f, 40 / 255.0f));
  for (const auto& colour : {Theme::warning(dark), Theme::danger(light), Theme::accent(dark)})
    EXPECT_EQ(colour.alphaF(), 1.0f);
  // The flag picks the first value when true and the second when false; 0x0A0B0C splits into red
  // 10, green 11 and blue 12.
  EXPECT_EQ(appearanceColor(false, 0x010203, 0x0A0B0C).rgb(), qRgb(10, 11, 12));
  EXPECT_EQ(appearanceColor(true, 0x010203, 0x0A0B0C).rgb(), qRgb(1, 2, 3));
  // The singular is for exactly one; zero takes the plural, as in "0 edges".
  EXPECT_EQ(graphCount(1, "vertex", "vertices"), "1 vertex");
  EXPECT_EQ(graphCount(0, "edge", "edges"), "0 edges");
}

TEST(Theme, TilesCardsAndDots) {
  // The locale is passed in so that the grouping commas expected below don't depend on the machine
  // that runs the test.
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  // A missing value and a zero must stay distinct: the dash says that nothing is known yet, "0" is
  // a real count.
  EXPECT_EQ(StatTile::formatValue(std::nullopt, english), QString::fromUtf8("–"));
  EXPECT_EQ(StatTile::formatValue(0, english), "0");
  EXPECT_EQ(StatTile::formatValue(1234567, english), "1,234,567");

  // A card without tint: surface inside, hairline border. With a tint: the
  // border is the tint at half opacity.
  auto* inside = new QLabel(" ");
  Card plain(inside);
  plain.resize(120, 60);
  const QImage plainImage = plain.grab().toImage();
  // The point is halfway across and 40 of 60 pixels down, clear of the border, and the label holds
  // only a blank, so the pixel is the card's fill and not a glyph.
  EXPECT_TRUE(near(plainImage.pixelColor(60, 40), Theme::surface(plain.palette())));
  Card tinted(new QLabel(" "), QColor(Qt::red));
  tinted.resize(120, 60);
  const QImage tintedImage = tinted.grab().toImage();
  // Row 0 is the top border, and halfway across keeps clear of the corners. Red at half opacity
  // over a grey g gives about (g + 255) / 2 for red and g / 2 for green, some 127 apart whatever g
  // is, so a gap of 60 leaves room for smoothing.
  const QColor border = tintedImage.pixelColor(60, 0);
  EXPECT_GT(border.red(), border.green() + 60) << "a red border";

  StatusDot steady(Qt::green, false);
  steady.show();
  EXPECT_EQ(steady.opacity(), 1.0);
  // Reduced motion wins over the request to pulse: the dot stays fully opaque, just like one that
  // never pulses.
  StatusDot calm(Qt::green, true, /*reduceMotion=*/true);
  calm.show();
  EXPECT_EQ(calm.opacity(), 1.0);
  EXPECT_FALSE(calm.dimmed());
  StatusDot pulsing(Qt::green, true);
  pulsing.show();
  // Read straight after show(), without a turn of the event loop, so the dot has to enter its
  // dimmed phase while it is being shown and not on a later timer tick.
  EXPECT_TRUE(pulsing.dimmed());
  StatusDot later(Qt::green, false);
  later.show();
  later.setPulsing(true);
  EXPECT_FALSE(later.dimmed()) << "the pulse starts only when the dot appears pulsing";
  EXPECT_EQ(later.opacity(), 1.0);
}

// What happened, what to do, and the engine's name after them to search
// for; the engine's words of where and what go with what happened.
TEST(FailureMessage, ExplainsTheEngineErrors) {
  // The query belongs to the case because the sentence depends on it as well as on the error: one
  // engine code can lead to different advice.
  struct Case {
    kit::Error error;
    QString query;
    QString message;
  };
  const QString curly = QString::fromUtf8(
      "The query has curly quotes (‘ ’ “ ”); Gremlin needs straight ' or \" quotes. Type them again as straight "
      "quotes, then run the query. (UnexpectedCharacter)");
  const QString notGremlin = QStringLiteral(
      "The query isn't written as Gremlin reads it. Correct it where it goes wrong, then run it again. "
      "(UnexpectedCharacter)");
  // The first three rows share a code and differ only in the query, where a single curly quote,
  // even an unclosed one, is enough for the curly sentence. A detail counts only when it begins
  // with the error's own code. Its "at position 6" then moves into the closing parentheses, its
  // words follow the explanation, and 4096 is shown grouped as 4,096. An empty code leaves no
  // parentheses at all.
  for (const auto& c : std::vector<Case>{
           {kit::Error::queryFailed("UnexpectedCharacter"), QString::fromUtf8("g.V().has('name', ‘x’)"), curly},
           {kit::Error::queryFailed("UnexpectedCharacter"), QString::fromUtf8("g.V().has(“x"), curly},
           {kit::Error::queryFailed("UnexpectedCharacter"), "g.V().has('name', 'x')", notGremlin},
           {kit::Error::queryFailed(""), "g.V()", "The engine couldn't run it (does the database exist?)"},
           {kit::Error::queryFailed("DatabaseNotFound"), "",
            "The database isn't there. Choose a database from the list; it may have been renamed or deleted. "
            "(DatabaseNotFound)"},
           // The engine's sentence of where and what, when it has one.
           {kit::Error::queryFailed("UnrecognizedGremlinStep",
                                    "UnrecognizedGremlinStep at position 6: no step named 'outt'"),
            "g.V().outt()",
            "There is no Gremlin step by that name: no step named 'outt'. Check the step's spelling (out, in, has, "
            "values, count, ...), then run the query again. (UnrecognizedGremlinStep at position 6)"},
           {kit::Error::queryFailed("QueryResultTooLarge",
                                    "QueryResultTooLarge: the query needed more than 4096 MiB of working memory"),
            "g.V().repeat(both()).times(9)",
            "The answer is larger than the engine lets one query hold: the query needed more than 4,096 MiB of "
            "working memory. Narrow the query: filter with has() or hasLabel(), take part of the answer with "
            "limit(n), or ask for count() instead of the elements. (QueryResultTooLarge)"},
           {kit::Error::queryFailed("NameTooLong"), "g.addV('x')",
            "A label or a property key is longer than the engine allows (128 characters, and no more than 500 "
            "bytes as UTF-8). Use a shorter name; long text belongs in a property value. (NameTooLong)"},
           {kit::Error::queryFailed("EmptyPropertyKey"), "g.addV('x').property('', 1)",
            "A property key is empty. Give every property a name of at least one character. (EmptyPropertyKey)"},
           {kit::Error::queryFailed("EmptyLabel"), "g.addV('')",
            "A vertex or edge label is empty. Give every vertex and edge a label of at least one character. "
            "(EmptyLabel)"},
           // A name without an explanation still says what happened, and
           // a detail of another error is not this one's.
           {kit::Error::queryFailed("SomethingNew", "Other: words"), "g.V()",
            "The engine couldn't run the query. Search for the code at the end to learn more. (SomethingNew)"},
           {kit::Error::closed(), "g.V()", "The engine is closed."},
           {kit::Error::adminFailed("no room"), "g.V()", "adminFailed(message: \"no room\")"},
       })
    EXPECT_EQ(ConsoleModel::failureMessage(c.error, c.query), c.message) << c.query.toStdString();
}

TEST(ResultTable, ShowsRowsLazilyAndKeepsItselfForTheSameColumns) {
  ResultTableView view;
  view.resize(500, 300);
  view.show();
  // The second row has one cell for three columns, so the model must answer for cells that the row
  // doesn't hold.
  view.setTable(kit::ResultTable({"a", "b", "c"}, {{0, {"1", "2", "3"}}, {1, {"only"}}}));
  EXPECT_FALSE(view.showsEmpty());
  // The pointer is taken once and read again after the second setTable, so that call has to fill
  // this same model with the new rows.
  auto* model = view.model();
  EXPECT_EQ(model->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "b");
  EXPECT_EQ(model->index(1, 0).data().toString(), "only");
  EXPECT_EQ(model->index(1, 1).data().toString(), "") << "a short row shows empty cells";
  EXPECT_EQ(model->index(1, 2).data().toString(), "");
  // 300 characters don't fit across a 500-pixel view, so the tooltip has to come from the cell's
  // data and not from the shortened text on screen.
  const QString longText(300, 'x');
  view.setTable(kit::ResultTable({"a", "b", "c"}, {{0, {longText.toStdString(), "2", "3"}}}));
  EXPECT_EQ(model->index(0, 0).data(Qt::ToolTipRole).toString(), longText) << "the tooltip is the whole cell";
  EXPECT_EQ(view.rebuilds(), 1) << "the same columns keep the table";
  view.setTable(kit::ResultTable({"id", "label"}, {{0, {"1", "p"}}}));
  // The first table counted as one rebuild, the second with equal columns added none, and the
  // change to id and label makes it two.
  EXPECT_EQ(view.rebuilds(), 2);
  // Emptiness is decided by the rows alone: the two column names are still given here.
  view.setTable(kit::ResultTable({"id", "label"}, {}));
  EXPECT_TRUE(view.showsEmpty()) << "no rows: \"No results\"";
}

TEST(ResultTable, AHundredThousandRowsAreOneModel) {
  std::vector<kit::ResultTable::Row> rows;
  for (int i = 0; i < 100000; ++i) rows.push_back({i, {std::to_string(i), "v"}});
  ResultTableView view;
  view.resize(400, 300);
  view.show();
  // The rows are moved into the table, so the local vector must not be read after this line.
  view.setTable(kit::ResultTable({"id", "value"}, std::move(rows)));
  EXPECT_EQ(view.model()->rowCount(), 100000);
  view.tableView()->scrollToBottom();
  EXPECT_EQ(view.tableView()->indexAt(QPoint(5, 5)).isValid(), true);
  // indexAt takes viewport coordinates, so this is the topmost visible row. A view 300 pixels high
  // shows a few dozen rows at most: at 20 pixels each that is about 15, which puts the top row
  // near 99985, well past the bound.
  EXPECT_GT(view.tableView()->indexAt(QPoint(5, 5)).row(), 99000);
}

TEST(ErrorBanner, CopiesTheMessageOnlyAndIsRed) {
  ErrorBanner banner("The query failed", "The engine is closed.");
  banner.resize(400, 80);
  banner.show();
  // The clipboard gets other text first, so that a click that copies nothing can't pass on what
  // was there before.
  QApplication::clipboard()->setText("something else");
  QTest::mouseClick(banner.copyButton(), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), "The engine is closed.");
  const QImage image = banner.grab().toImage();
  // The point is four pixels above the bottom edge of the 80-pixel banner. On a neutral grey red
  // and blue would be equal, so more red than blue shows the tint.
  const QColor wash = image.pixelColor(200, 76);
  EXPECT_GT(wash.red(), wash.blue()) << "a red wash";
}

TEST(ElementsView, ChipsFilterByLabelAndANewGraphOpensOnAll) {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  EngineModel engine(settings, opener.opener(), clock);
  // Five vertices under two labels and one edge, which is recognised by its outV and inV. The
  // third Person has an age and no name, so the vertices of one label needn't share their keys.
  auto graph = kit::GraphData::fromJson(
      R"([{"id":1,"label":"Person","name":"a"},{"id":2,"label":"Person","name":"b"},{"id":3,"label":"Person","age":3},)"
      R"({"id":4,"label":"City","name":"x"},{"id":5,"label":"City","name":"y"},)"
      R"({"id":9,"label":"knows","outV":1,"inV":2,"since":1999}])");
  ASSERT_TRUE(graph);
  ElementsView view(engine, ElementsView::Kind::vertices);
  view.resize(600, 300);
  view.show();
  view.setGraph(*graph, "default");
  // The view prepares its chips and rows asynchronously. Each change of graph, label or kind below
  // needs this wait before anything is read, or the checks would see the previous state.
  ASSERT_TRUE(waitUntil([&] { return !view.preparing(); }));
  QStringList chips;
  for (auto* chip : view.chips()) chips << chip->text();
  EXPECT_EQ(chips, (QStringList{"All (5)", "Person (3)", "City (2)"}));
  EXPECT_TRUE(view.chips()[0]->selected());
  EXPECT_FALSE(view.chips()[0]->slot().has_value());
  // City sorts before Person, so City has slot 0 and Person slot 1 although Person's chip stands
  // first. The slot follows the label's rank and not the chip's position.
  EXPECT_EQ(view.chips()[1]->slot(), 1) << "slots go to the labels in ascending order";
  EXPECT_EQ(view.chips()[2]->slot(), 0);

  QTest::mouseClick(view.chips()[2], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !view.preparing(); }));
  EXPECT_EQ(view.label(), "City");
  EXPECT_TRUE(view.chips()[2]->selected());
  // Later checks read the rows under All and the edge headers through this pointer, so the table
  // must keep one model even when its columns change.
  auto* model = view.table()->model();
  EXPECT_EQ(model->rowCount(), 2);
  QStringList columns;
  for (int i = 0; i < model->columnCount(); ++i) columns << model->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString();
  EXPECT_EQ(columns, (QStringList{"id", "label", "name"})) << "only the keys of the City vertices";
  QTest::mouseClick(view.chips()[0], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !view.preparing(); }));
  EXPECT_EQ(model->rowCount(), 5);

  QTest::mouseClick(view.chips()[1], Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !view.preparing(); }));
  // A chosen label is set first, because with All selected a view that resets on every setGraph
  // would pass unnoticed.
  view.setGraph(*graph, "default");
  ASSERT_TRUE(waitUntil([&] { return !view.preparing(); }));
  EXPECT_EQ(view.label(), "Person") << "the same graph again keeps the chosen label";
  // merge changes the same object in place, and the database name stays the same too, so the view
  // can recognise a new graph only by its contents.
  graph->merge(*kit::GraphData::fromJson(R"([{"id":6,"label":"City","name":"z"}])"));
  view.setGraph(*graph, "default");
  ASSERT_TRUE(waitUntil([&] { return !view.preparing(); }));
  EXPECT_FALSE(view.label().has_value()) << "a new graph opens on All";

  // No graph is given again: the view has to keep the one it holds and build the edge chips from
  // it.
  view.setKind(ElementsView::Kind::edges);
  ASSERT_TRUE(waitUntil([&] { return !view.preparing(); }));
  chips.clear();
  for (auto* chip : view.chips()) chips << chip->text();
  EXPECT_EQ(chips, (QStringList{"All (1)", "knows (1)"}));
  EXPECT_FALSE(view.chips()[1]->slot().has_value()) << "edge chips carry no mark";
  columns.clear();
  for (int i = 0; i < model->columnCount(); ++i) columns << model->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString();
  // Only the first four columns are compared, since the edges' own property keys, here "since",
  // come in addition to these fixed ones.
  EXPECT_EQ(columns.mid(0, 4), (QStringList{"id", "label", "from", "to"}));

  ElementsView empty(engine, ElementsView::Kind::vertices);
  empty.setGraph(kit::GraphData(), "default");
  ASSERT_TRUE(waitUntil([&] { return !empty.preparing(); }));
  // Even a graph without vertices has the All chip. The size is asserted first because the next
  // line indexes into the list.
  ASSERT_EQ(empty.chips().size(), 1);
  EXPECT_EQ(empty.chips()[0]->text(), "All (0)");
  EXPECT_TRUE(empty.table()->showsEmpty());
}

TEST(ElementsView, ALabelBeyondThePaletteShowsTheNeutralMark) {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  EngineModel engine(settings, opener.opener(), clock);
  std::string json = "[";
  // Builds nine vertices with the ids 1 to 9 and the labels L0 to L8, one each. The first gets no
  // comma before it: {"id":1,"label":"L0","k":1}.
  for (int i = 0; i < 9; ++i) json += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i + 1) +
                                      R"(,"label":"L)" + std::to_string(i) + R"(","k":1})";
  json += "]";
  ElementsView view(engine, ElementsView::Kind::vertices);
  view.setGraph(*kit::GraphData::fromJson(json), "default");
  ASSERT_TRUE(waitUntil([&] { return !view.preparing(); }));
  ASSERT_EQ(view.chips().size(), 10);
  // Ten chips are All and nine labels. L8 is the ninth in ascending order and keeps slot 8: the
  // number neither wraps round to a used slot nor goes missing.
  EXPECT_EQ(view.chips()[9]->slot(), 8);
}

TEST(EmptyDatabasePrompt, FailedLoadsAreShownAndARemoteTargetHasNoSample) {
  kit::MemorySettingsStore settings;
  // Written before the EngineModel is built over the same store, so the model finds it there from
  // the start.
  settings.setValue("serveOnLaunch", false);
  ManualClock clock;
  FakeOpener opener;
  EngineModel engine(settings, opener.opener(), clock);
  EmptyDatabasePrompt prompt(engine, "default");
  prompt.resize(600, 400);
  prompt.show();
  EXPECT_EQ(prompt.titleLabel()->text(), "Welcome. Your database is empty.");
  EXPECT_TRUE(prompt.sampleButton()->isVisible());
  EXPECT_EQ(prompt.sampleButton()->text(), "Load Sample Graph");
  // Every line of the wrapped message fits: it is not cut at the bottom.
  QLabel* message = prompt.messageLabel();
  EXPECT_GE(message->height(), message->heightForWidth(message->width()));
  // Guards the check above, which a message of a single line would pass without showing anything
  // about wrapping.
  EXPECT_GT(message->heightForWidth(message->width()), message->fontMetrics().height()) << "the text wraps";

  // Without an open engine the load fails with the closed engine's sentence.
  QTest::mouseClick(prompt.sampleButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !prompt.loading(); }));
  // Only the start is fixed here; the reason after it is the engine's sentence. The button must be
  // enabled again afterwards so that the load can be retried.
  EXPECT_TRUE(prompt.failure().startsWith("Couldn't load the sample: ")) << prompt.failure().toStdString();
  EXPECT_TRUE(prompt.failureLabel()->isVisible());
  EXPECT_TRUE(prompt.sampleButton()->isEnabled());
  const QColor red = prompt.failureLabel()->palette().color(QPalette::WindowText);
  // Compared with the danger colour for the prompt's own palette, so the check holds on a dark
  // desktop as well as on a light one.
  EXPECT_EQ(red, Theme::danger(prompt.palette()));

  SavedConnection saved;
  saved.name = "Office";
  saved.host = "127.0.0.1";
  saved.port = 1;
  engine.saveConnection(saved, std::nullopt);
  bool tried = false;
  // The callback only tells that the attempt has ended. The prompt was built before it, so it has
  // to follow the engine's new target by itself, changing its title, message and buttons.
  engine.connectTo(saved, [&] { tried = true; });
  ASSERT_TRUE(waitUntil([&] { return tried; }));
  EXPECT_EQ(prompt.titleLabel()->text(), "This database is empty");
  EXPECT_EQ(prompt.messageLabel()->text(),
            "Nothing in \"default\" on Office yet. Write to it from the Console, or switch to another database.");
  EXPECT_FALSE(prompt.sampleButton()->isVisible());
  EXPECT_TRUE(prompt.connectButton()->isVisible());
}

}  // namespace
}  // namespace ostrel::app

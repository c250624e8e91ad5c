// The documents browser: its model over the fake engine, and its view
// offscreen.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/engine_model.h"
#include "app/views/documents/documents_view.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::waitUntil;
using Browser = DocumentsBrowserModel;

// Runs the browser model, and then the view on top of it, against answers scripted by exact
// request text. The fixture opens an EngineModel over the fake engine and fills in the collection
// counts and each page. Tests then page, select, find or switch database, and wait with waitUntil
// wherever an answer has to arrive first. Changing an entry in answers() affects later reads, so a
// test changes it before it triggers a reload.
constexpr const char* kCountScript = "g.V().groupCount().by(label)";

// A page answer: `count` rows from `first`, each with five fields.
std::string pageOf(std::int64_t first, std::int64_t count) {
  // Ids run from first to first + count - 1, so pageOf(101, 20) gives 101 to 120. The fifth field,
  // e, is there to go past the browser's limit of four field columns.
  nlohmann::json rows = nlohmann::json::array();
  for (std::int64_t id = first; id < first + count; ++id)
    rows.push_back({{"t.id", id}, {"t.label", "Person"}, {"a", id}, {"b", "x"}, {"c", "y"}, {"d", "z"}, {"e", "w"}});
  return rows.dump();
}

// The model is declared last of the members, so it is destroyed before the settings, clock and
// opener it was built from.
struct BrowserFixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  testing::FakeOpener opener;
  std::unique_ptr<EngineModel> model;

  BrowserFixture() {
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(
        settings, opener.opener(), clock, nullptr,
        [](kit::RemoteOptions, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
          // Completes a remote connection inside the call, whatever options it is given, so
          // connectTo can succeed in a test.
          done(std::shared_ptr<RemoteTarget>(std::make_shared<testing::QuietServer>(R"(["elsewhere"])")));
        });
    bool opened = false;
    model->open("/data", true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
    // 120 gives two full pages and a short one; 50 fills exactly one page, the edge case for
    // paging forward.
    answers()[kCountScript] = std::string(R"({"Person":120,"Team":50})");
    // The last page is cut to what remains: at offset 100 it holds min(50, 120 - 100) = 20 rows,
    // with ids 101 to 120.
    for (std::int64_t offset : {0, 50, 100})
      answers()[EngineModel::documentPageScript("Person", offset)->toStdString()] =
          pageOf(offset + 1, std::min<std::int64_t>(50, 120 - offset));
    // Ids from 1000 cannot be mistaken for Person's 1 to 120, so the first row's id tells which
    // collection has arrived.
    answers()[EngineModel::documentPageScript("Team", 0)->toStdString()] = pageOf(1000, 50);
  }
  std::map<std::string, kit::Result<std::string>>& answers() { return opener.engine->answers; }
  std::vector<std::string> documentCalls() const {
    std::vector<std::string> out;
    for (const auto& call : opener.engine->calls)
      if (call.starts_with("document ")) out.push_back(call);
    return out;
  }
};

TEST(DocumentsBrowserFind, WhatAFindTextAsksFor) {
  struct Case {
    QString text;
    Browser::FindQuery query;
  };
  // Spaces, tabs and no-break spaces are trimmed but a newline is not, so "\n" is invalid where
  // blanks mean nothing to find. The text splits at its first equals sign, which makes "a=b=c" the
  // key a with the value "b=c". The twenty nines do not fit in 64 bits and are refused instead of
  // wrapped.
  const std::vector<Case> cases = {
      {"42", Browser::FindID{42}},
      {"+42", Browser::FindID{42}},
      {" \t42\u00A0 ", Browser::FindID{42}},
      {"007", Browser::FindID{7}},
      {"-7", Browser::FindID{-7}},
      {"99999999999999999999", Browser::FindInvalid{}},
      {"+-4", Browser::FindInvalid{}},
      {"name = Ann", Browser::FindKeyValue{"name", "Ann"}},
      {"a=b=c", Browser::FindKeyValue{"a", "b=c"}},
      {"=x", Browser::FindKeyValue{"", "x"}},
      {"age=42", Browser::FindKeyValue{"age", "42"}},
      {"", Browser::FindNothing{}},
      {"  \t ", Browser::FindNothing{}},
      {"\n", Browser::FindInvalid{}},
      {"just words", Browser::FindInvalid{}},
  };
  for (const auto& c : cases) EXPECT_EQ(Browser::parseFind(c.text), c.query) << c.text.toStdString();
}

TEST(DocumentsBrowser, PagesOfFiftyThroughACollection) {
  BrowserFixture f;
  Browser browser(*f.model, f.settings);
  EXPECT_EQ(browser.rangeText(), "") << "no collection, no range";
  EXPECT_FALSE(browser.canPageBack());
  EXPECT_FALSE(browser.canPageForward());
  browser.start();
  ASSERT_TRUE(waitUntil([&] { return browser.rows().size() == 50; }));
  EXPECT_EQ(browser.collection(), "Person") << "the largest collection comes first";
  EXPECT_EQ(browser.rangeText(), "1\u201350 of 120");
  EXPECT_EQ(browser.columns(), (QStringList{"a", "b", "c", "d"})) << "at most four field columns";
  EXPECT_FALSE(browser.canPageBack());
  browser.nextPage();
  // The size cannot tell the pages apart, since the first two both hold 50 rows. The first id can,
  // and the check for empty rows protects front() while a page is loading.
  ASSERT_TRUE(waitUntil([&] { return !browser.rows().empty() && browser.rows().front().id == 51; }));
  EXPECT_EQ(browser.rangeText(), "51\u2013100 of 120");
  browser.nextPage();
  ASSERT_TRUE(waitUntil([&] { return browser.rows().size() == 20; }));
  EXPECT_EQ(browser.rangeText(), "101\u2013120 of 120");
  EXPECT_FALSE(browser.canPageForward());
  browser.previousPage();
  // The offset moves at once, before the rows of that page arrive, so there is no wait here.
  EXPECT_EQ(browser.offset(), 50);

  // No document answer is scripted for 60, so the selection ends in a problem that belongs to the
  // selected row.
  browser.select(60);
  ASSERT_TRUE(waitUntil([&] { return browser.problem().has_value(); }));
  browser.selectCollection("Team");
  ASSERT_TRUE(waitUntil([&] { return !browser.rows().empty() && browser.rows().front().id == 1000; }));
  EXPECT_EQ(browser.offset(), 0);
  EXPECT_EQ(browser.rangeText(), "1\u201350 of 50");
  EXPECT_FALSE(browser.canPageBack());
  // Offset 0 plus 50 rows reaches the total of 50, so a full page alone must not enable paging
  // forward.
  EXPECT_FALSE(browser.canPageForward());
  EXPECT_FALSE(browser.selectedID());
  EXPECT_FALSE(browser.problem()) << "clearing a selection clears its failure";

  // This problem comes from the find text and not from a selected row, so changing collection has
  // no selection to clear and the message stays.
  browser.find("no id here");
  browser.selectCollection("Person");
  EXPECT_EQ(browser.problem(), "Type a document id, or key=value.")
      << "with no row selected, another collection leaves the failure";
}

TEST(DocumentsBrowser, FindsByIdAndByKeyWithAJsonRequest) {
  BrowserFixture f;
  Browser browser(*f.model, f.settings);
  // The key is the whole request text, with op before id, so the request has to be written in that
  // order to find this answer.
  f.opener.engine->documentAnswers[R"({"op":"retrieve","id":42})"] = std::string(R"({"name":"Ann","url":"a/b"})");
  browser.find(" +42 ");
  ASSERT_TRUE(waitUntil([&] { return browser.documentText().has_value(); }));
  EXPECT_EQ(*browser.documentText(), "{\n    \"name\": \"Ann\",\n    \"url\": \"a/b\"\n}");

  // Nothing is scripted for 7. The miss must also clear the document shown for 42, or the old text
  // would stand beside the new problem.
  browser.find("7");
  ASSERT_TRUE(waitUntil([&] { return browser.problem().has_value(); }));
  EXPECT_EQ(*browser.problem(), "No document has the id 7");
  EXPECT_FALSE(browser.documentText());

  browser.find("   ");
  EXPECT_EQ(*browser.problem(), "No document has the id 7") << "a blank find changes nothing";
  browser.find("words");
  EXPECT_EQ(*browser.problem(), "Type a document id, or key=value.");

  // A key and a value that would break a hand-built request travel as JSON strings.
  const QString key = "na\"me\\";
  const QString value = "A\"nn\n}";
  f.opener.engine->calls.clear();
  browser.find(key + " = " + value);
  // A problem is already set from the find before, so waiting for any problem would end at once.
  // The wait looks for the new message's start.
  ASSERT_TRUE(waitUntil([&] { return browser.problem() && browser.problem()->startsWith("No document has na"); }));
  ASSERT_EQ(f.documentCalls().size(), 1u);
  const std::string call = f.documentCalls().front();
  // "document " takes nine characters, so the search from index 9 finds the space after the
  // database name. In "document default {...}" that space is at 16 and the JSON starts at 17.
  // Parsing without exceptions turns bad JSON into a value that fails the next check, which prints
  // the call.
  const auto request = nlohmann::json::parse(call.substr(call.find(' ', 9) + 1), nullptr, false);
  ASSERT_TRUE(request.is_object()) << call;
  EXPECT_EQ(request["op"], "retrieve");
  EXPECT_EQ(request["key"], key.toStdString());
  EXPECT_EQ(request["value"], value.toStdString());

  f.opener.engine->calls.clear();
  browser.find("age=42");
  ASSERT_TRUE(waitUntil([&] { return f.documentCalls().size() == 1u; }));
  EXPECT_NE(f.documentCalls().front().find(R"("value":"42")"), std::string::npos) << "a value is always text";
}

TEST(DocumentsBrowser, ADataChangeReadsTheSamePageAgain) {
  BrowserFixture f;
  Browser browser(*f.model, f.settings);
  browser.start();
  ASSERT_TRUE(waitUntil([&] { return browser.rows().size() == 50; }));
  browser.nextPage();
  ASSERT_TRUE(waitUntil([&] { return !browser.rows().empty() && browser.rows().front().id == 51; }));

  // A write from the console moves the data revision.
  std::optional<QueryOutcome> ran;
  f.model->run("g.addV('Person')", "default", false, [&](QueryOutcome o) { ran = std::move(o); });
  ASSERT_TRUE(waitUntil([&] { return ran.has_value(); }));
  // The write makes the browser read its collections again. The offset is checked after that
  // reload, when a wrong reset to the first page would show.
  ASSERT_TRUE(waitUntil([&] { return !browser.loadingCollections(); }));
  EXPECT_EQ(browser.offset(), 50) << "the same page of the same collection";

  // Person is gone from the counts, so the browser cannot stay on it and falls to the first page
  // of Team.
  f.answers()[kCountScript] = std::string(R"({"Team":50})");
  browser.loadCollections();
  ASSERT_TRUE(waitUntil([&] { return browser.collection() == "Team"; }));
  EXPECT_EQ(browser.offset(), 0);

  f.answers()[kCountScript] = std::string(R"({})");
  browser.setDatabase("people");
  ASSERT_TRUE(waitUntil([&] { return !browser.loadingCollections() && browser.collections().empty(); }));
  EXPECT_EQ(browser.noDocumentsText(), "The database people has no documents yet.");
  EXPECT_EQ(std::get<std::string>(*f.settings.value("console.database")), "people");
}

TEST(DocumentsView, TableDetailAndPagingOffscreen) {
  BrowserFixture f;
  f.opener.engine->documentAnswers[R"({"op":"retrieve","id":3})"] = std::string(R"({"a":3})");
  DocumentsView view(*f.model, f.settings);
  view.resize(1100, 600);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.table()->rowCount() == 50; }));
  EXPECT_EQ(view.bodyState(), "browser");
  EXPECT_EQ(view.collectionsHeader()->text(), "Collections");
  ASSERT_EQ(view.collectionList()->count(), 2);
  EXPECT_TRUE(view.collectionList()->item(0)->text().startsWith("Person"));
  // The id column comes first, followed by the four field columns.
  EXPECT_EQ(view.table()->columnCount(), 5);
  EXPECT_EQ(view.table()->horizontalHeaderItem(0)->text(), "id");
  EXPECT_EQ(view.rangeLabel()->text(), "1\u201350 of 120");
  EXPECT_FALSE(view.previousButton()->isEnabled());
  EXPECT_TRUE(view.nextButton()->isEnabled());
  EXPECT_EQ(view.detailState(), "empty");

  // Row 2 is the third row, which holds id 3, the one document scripted above.
  view.table()->selectRow(2);
  ASSERT_TRUE(waitUntil([&] { return view.detailState() == "document"; }));
  EXPECT_EQ(view.documentView()->toPlainText(), "{\n    \"a\": 3\n}");

  view.nextButton()->click();
  ASSERT_TRUE(waitUntil([&] { return view.rangeLabel()->text() == "51\u2013100 of 120"; }));
  EXPECT_EQ(view.detailState(), "document") << "paging keeps the shown document";

  view.findField()->setText("what");
  QTest::keyClick(view.findField(), Qt::Key_Return);
  // Text that cannot be parsed is refused without asking the engine, so the state is checked
  // straight after the key press.
  EXPECT_EQ(view.detailState(), "problem");
  EXPECT_EQ(view.problemText()->text(), "Type a document id, or key=value.");
}

TEST(DocumentsView, RemoteTargetShowsThePlaceholderAndEmptyDatabaseTheNotice) {
  BrowserFixture f;
  // Has to be replaced before the view is built, or the view could load the fixture's two
  // collections first.
  f.answers()[kCountScript] = std::string(R"({})");
  DocumentsView view(*f.model, f.settings);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.collectionsPlaceholder() == "No documents"; }));
  EXPECT_EQ(view.tablePlaceholder(), "");

  bool connected = false;
  f.model->connectTo(SavedConnection{QUuid::createUuid(), "Lab", "10.0.0.5", 8182, "", ""}, [&] { connected = true; });
  ASSERT_TRUE(waitUntil([&] { return connected; }));
  EXPECT_EQ(view.bodyState(), "remote");
  EXPECT_FALSE(view.findField()->isEnabled());
  EXPECT_FALSE(view.reloadButton()->isEnabled());
  // The picker stays usable on a remote target, while finding and reloading are switched off.
  EXPECT_TRUE(view.databasePicker()->isEnabled());
}

// The toolbar's database control is the shared picker: choosing a database
// there moves the browser and the setting every section reads.
TEST(DocumentsView, ThePickerMovesTheBrowserAndTheSharedSetting) {
  BrowserFixture f;
  DocumentsView view(*f.model, f.settings);
  EXPECT_EQ(view.databasePicker()->database(), "default");
  view.databasePicker()->setDatabase("people");
  EXPECT_EQ(f.settings.value("console.database"), kit::SettingsValue(std::string("people")));
  EXPECT_EQ(view.databasePicker()->currentText(), "people");
}

}  // namespace
}  // namespace ostrel::app

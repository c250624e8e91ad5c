// EngineModel's stored documents, over the fake engine.
#include <gtest/gtest.h>

#include "app/models/engine_model.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeEngine;
using testing::FakeOpener;
using testing::waitUntil;

// The model is declared last so that it is destroyed before the settings, clock and opener it was
// built over. It gets no secret store and no remote opener, so the local engine is its target.
struct DocumentsFixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> model;

  DocumentsFixture() {
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(settings, opener.opener(), clock);
    bool opened = false;
    model->open("/data", true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
    // Opening sends calls of its own. Dropping them lets a test compare the whole list with the
    // statements it caused.
    opener.engine->calls.clear();
  }
  FakeEngine& engine() { return *opener.engine; }
  // Waits for the answer and returns it, error or value, so the tests read as if the lookup were
  // synchronous.
  kit::Result<std::string> byId(std::int64_t id) {
    std::optional<kit::Result<std::string>> out;
    model->document(id, "default", [&](auto r) { out = std::move(r); });
    EXPECT_TRUE(waitUntil([&] { return out.has_value(); }));
    return *out;
  }
  // Uses the overload that finds a document by a key and its value instead of by id.
  kit::Result<std::string> byKey(const QString& key, const QString& value) {
    std::optional<kit::Result<std::string>> out;
    model->document(key, value, "default", [&](auto r) { out = std::move(r); });
    EXPECT_TRUE(waitUntil([&] { return out.has_value(); }));
    return *out;
  }
};
// A page is 50 long and the second number of the range is its end, so an offset of 100 gives
// range(100,150). An apostrophe switches the literal to double quotation marks, and a backslash
// goes through as it is: the C++ text holds a single one.
TEST(EngineModelDocuments, PageScriptsQuoteTheCollectionSafely) {
  EXPECT_EQ(EngineModel::documentPageScript("person", 0), "g.V().hasLabel('person').range(0,50).elementMap()");
  EXPECT_EQ(EngineModel::documentPageScript("O'Brien", 100), "g.V().hasLabel(\"O'Brien\").range(100,150).elementMap()");
  EXPECT_EQ(EngineModel::documentPageScript("a\\b", 0), "g.V().hasLabel('a\\b').range(0,50).elementMap()");
  EXPECT_FALSE(EngineModel::documentPageScript("it's \"x\"", 0).has_value()) << "both quotes: no statement";
}

TEST(EngineModelDocuments, CollectionsAndPagesOnlyForAListedDatabase) {
  DocumentsFixture f;
  f.engine().answers["g.V().groupCount().by(label)"] = std::string(R"({"b":1,"a":4})");
  // The fake matches whole statements, so this answer is found only if offset 50 becomes
  // range(50,100).
  f.engine().answers["g.V().hasLabel('a').range(50,100).elementMap()"] = std::string(R"([{"t.id":7,"t.label":"a","k":"v"}])");
  std::optional<std::vector<kit::DocumentCollection>> collections;
  f.model->documentCollections("default", [&](auto c) { collections = std::move(c); });
  ASSERT_TRUE(waitUntil([&] { return collections.has_value(); }));
  EXPECT_EQ(*collections, (std::vector<kit::DocumentCollection>{{"a", 4}, {"b", 1}}));
  std::optional<std::vector<kit::DocumentSummary>> page;
  f.model->documentPage("a", 50, "default", [&](auto p) { page = std::move(p); });
  ASSERT_TRUE(waitUntil([&] { return page.has_value(); }));
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().id, 7);

  f.engine().calls.clear();
  collections.reset();
  page.reset();
  f.model->documentCollections("unlisted", [&](auto c) { collections = std::move(c); });
  f.model->documentPage("a", 0, "unlisted", [&](auto p) { page = std::move(p); });
  // Checked without a wait: for a database that is not listed, both completions run inside the
  // call, with empty lists and no statement sent.
  ASSERT_TRUE(collections && page);
  EXPECT_TRUE(collections->empty());
  EXPECT_TRUE(page->empty());
  EXPECT_TRUE(f.engine().calls.empty());
}

TEST(EngineModelDocuments, ByIdFallsBackToTheCollectionAndCounter) {
  DocumentsFixture f;
  // The fake finds document answers by the exact request text, so the order of the JSON keys
  // matters in these strings.
  f.engine().documentAnswers[R"({"op":"retrieve","id":42})"] = std::string(R"({"_id":42,"k":1})");
  EXPECT_EQ(f.byId(42).value(), R"({"_id":42,"k":1})");
  EXPECT_EQ(f.engine().calls, (std::vector<std::string>{R"(document default {"op":"retrieve","id":42})"}))
      << "found at once: no label statement";

  // The low 48 bits hold a counter and the bits above them something else: 3 * 2^48 + 5 is
  // 844424930131973, and the counter cut out of it is 5.
  const std::int64_t id = (std::int64_t{3} << 48) | 5;
  f.engine().calls.clear();
  // The label arrives as a list of one text with a line break after it, and has to be unpacked
  // before it can go into the second request.
  f.engine().answers["g.V(" + std::to_string(id) + ").label()"] = std::string("[\"person\"]\n");
  f.engine().documentAnswers[R"({"id":{"_id":5,"_label":"person"},"op":"retrieve"})"] = std::string(R"({"name":"x"})");
  EXPECT_EQ(f.byId(id).value(), R"({"name":"x"})");
  // The three calls are the lookup by the whole id, the label statement, and the lookup by label
  // and counter.
  EXPECT_EQ(f.engine().calls.size(), 3u);

  const auto missing = f.byId(99);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), kit::Error::Kind::documentFailed);
  EXPECT_EQ(missing.error().text(), "No document has the id 99");

  // A failed label statement must not turn into a message that no document has the id, since that
  // was never established.
  f.engine().answers["g.V(98).label()"] = std::unexpected(kit::Error::queryFailed("boom"));
  EXPECT_EQ(f.byId(98).error().kind(), kit::Error::Kind::queryFailed) << "the label failure is passed on";
}

TEST(EngineModelDocuments, ByKeySendsTextsAndNamesWhatWasMissing) {
  DocumentsFixture f;
  f.engine().documentAnswers[R"({"key":"n","op":"retrieve","value":"12"})"] = std::string(R"({"n":"12"})");
  EXPECT_EQ(f.byKey("n", "12").value(), R"({"n":"12"})") << "a number-like value is sent as a string";
  const auto missing = f.byKey("title", "Intro");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No document has title = Intro");
  // An error from the engine keeps its own kind; the sentence about a missing document is for an
  // answer that found nothing.
  f.engine().documentAnswers[R"({"key":"a","op":"retrieve","value":"b"})"] = std::unexpected(kit::Error::closed());
  EXPECT_EQ(f.byKey("a", "b").error().kind(), kit::Error::Kind::closed);
}

TEST(EngineModelDocuments, NothingWithoutALocalEngine) {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  // Never opened, so there is no engine to ask. Both overloads answer with closed before they
  // return, which is why nothing waits here.
  EngineModel model(settings, opener.opener(), clock);
  std::optional<kit::Result<std::string>> out;
  model.document(1, "default", [&](auto r) { out = std::move(r); });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->error().kind(), kit::Error::Kind::closed);
  // Without the reset, the second check would pass on the first call's answer.
  out.reset();
  model.document("k", "v", "default", [&](auto r) { out = std::move(r); });
  EXPECT_EQ(out->error().kind(), kit::Error::Kind::closed);
  EXPECT_TRUE(opener.engine->calls.empty());
}

}  // namespace
}  // namespace ostrel::app

// EngineModel's label counts, their cache and label schemas, over the fake.
#include <gtest/gtest.h>

#include "app/models/engine_model.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::waitUntil;
using Kind = EngineModel::ElementKind;

// The model is declared last so that it is destroyed before the objects it uses. The answers are
// put in the fake before opening, and the calls that opening makes are cleared afterwards.
struct LabelFixture {
  kit::MemorySettingsStore settings;
  ManualClock clock;
  FakeOpener opener;
  std::unique_ptr<EngineModel> model;

  LabelFixture() {
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(settings, opener.opener(), clock);
    auto& answers = opener.engine->answers;
    answers["g.V().count()"] = std::string("3");
    // The totals come in two shapes, a bare 3 and a list holding 1, and both have to be read as
    // numbers.
    answers["g.E().count()"] = std::string("[1]");
    // The labels t and n have no numeric count and must be left out without spoiling the rest. The
    // other three include a tie, to show the second sort key.
    answers["g.V().groupCount().by(label)"] = std::string(R"({"b":3,"a":3,"c":5,"t":"x","n":null})");
    bool opened = false;
    model->open("/data", true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
    opener.engine->calls.clear();
  }
  // Waits for the outcome, which holds either counts or a failure sentence, and returns it by
  // value so that two runs can be compared.
  EngineModel::LabelCountsOutcome counts(Kind kind = Kind::vertex, const QString& database = "default") {
    std::optional<EngineModel::LabelCountsOutcome> outcome;
    model->labelCounts(kind, database, [&](auto o) { outcome = std::move(o); });
    EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    return *outcome;
  }
  std::vector<std::string>& calls() { return opener.engine->calls; }
};

TEST(EngineModelLabels, CountsAreOrderedAndCachedWhileTotalsStay) {
  LabelFixture f;
  const auto first = f.counts();
  ASSERT_FALSE(first.failure.has_value());
  // Highest count first; a and b both have 3 and are then ordered by label.
  EXPECT_EQ(first.counts, (std::vector<EngineModel::LabelCount>{{"c", 5}, {"a", 3}, {"b", 3}}));
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"query default g.V().count()", "query default g.E().count()",
                                                 "query default g.V().groupCount().by(label)"}));
  f.calls().clear();
  EXPECT_EQ(f.counts(), first);
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"query default g.V().count()", "query default g.E().count()"}))
      << "a cached count costs the two totals only";

  // The total goes from 3 to 4 while the cached entry was made at 3. The totals serve as the sign
  // that the cache is outdated, so the grouped count is asked for again.
  f.opener.engine->answers["g.V().count()"] = std::string("4");  // a vertex was added
  f.calls().clear();
  f.counts();
  EXPECT_EQ(f.calls().back(), "query default g.V().groupCount().by(label)") << "new totals count again";
}

TEST(EngineModelLabels, FailuresAreSentencesAndNeverCached) {
  LabelFixture f;
  // A list where an object belongs: the engine did answer, so the sentence has to say that and not
  // report a failed query.
  f.opener.engine->answers["g.V().groupCount().by(label)"] = std::string("[1,2]");
  auto outcome = f.counts();
  EXPECT_EQ(outcome.failure, "The engine answered for default but the answer was not a list of label counts.");
  EXPECT_TRUE(outcome.counts.empty());
  // The entry itself exists, but it holds no vertex counts, so the next request asks again instead
  // of repeating the failure.
  ASSERT_NE(f.model->labelCacheEntry("default"), nullptr);
  EXPECT_FALSE(f.model->labelCacheEntry("default")->vertex.has_value());

  f.calls().clear();
  outcome = f.counts(Kind::vertex, "missing");
  EXPECT_EQ(outcome.failure, "The database missing is not in this workspace's data folder.");
  // An unlisted database must not reach the costly grouped count, whatever else was asked before.
  for (const auto& call : f.calls()) EXPECT_EQ(call.find("groupCount"), std::string::npos) << call;

  // One failing total is enough: without both there is nothing to compare a cached count with
  // later, so the good answer below may be shown but not kept.
  f.opener.engine->answers["g.E().count()"] = std::unexpected(kit::Error::queryFailed("Broken"));
  f.opener.engine->answers["g.V().groupCount().by(label)"] = std::string(R"({"a":1})");
  // Removes the entry left by the first part of the test; otherwise the check for no entry at the
  // end would find that one.
  f.model->invalidateLabelCache("default");
  f.counts();
  f.calls().clear();
  f.counts();
  EXPECT_EQ(f.calls().back(), "query default g.V().groupCount().by(label)") << "no totals: every call counts";
  EXPECT_EQ(f.model->labelCacheEntry("default"), nullptr);
}

TEST(EngineModelLabels, LabelsInScriptsUseTheQuoteChoosingLiteral) {
  struct Case {
    const char* label;
    // No value means that the label cannot be written as a literal, so no script may be produced.
    std::optional<const char*> script;
  };
  // The fourth label tries to end the literal and append steps. Since it contains an apostrophe,
  // it is put in double quotation marks and stays one text. A label with both marks fits in
  // neither form.
  const Case cases[] = {
      {"Person", "g.V().hasLabel('Person')"},
      {"O'Brien", R"(g.V().hasLabel("O'Brien"))"},
      {R"(a\b)", R"(g.V().hasLabel('a\b'))"},
      {"x').drop().V().hasLabel('y", R"(g.V().hasLabel("x').drop().V().hasLabel('y"))"},
      {R"(both ' and ")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto script = EngineModel::hasLabelScript(Kind::vertex, QString::fromUtf8(c.label));
    ASSERT_EQ(script.has_value(), c.script.has_value()) << c.label;
    if (script) {
      EXPECT_EQ(script->toStdString(), *c.script) << c.label;
    }
  }
}

TEST(EngineModelLabels, SchemasAreSampledOnceKeptBesideCountsAndDroppedByWrites) {
  LabelFixture f;
  // At most 200 elements are sampled, and the label is quoted the same way as in the count
  // scripts.
  const std::string sample = R"(g.V().hasLabel("O'Brien").limit(200).elementMap())";
  f.opener.engine->answers[sample] = std::string(R"([{"id":1,"label":"O'Brien","name":"x"}])");
  auto schema = [&] {
    std::optional<std::optional<kit::LabelSchema>> result;
    f.model->schema("O'Brien", kit::LabelSchema::Kind::vertex, "default", [&](auto s) { result = std::move(s); });
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
    return *result;
  };
  ASSERT_TRUE(schema().has_value());
  EXPECT_EQ(f.calls().back(), "query default " + sample);
  f.calls().clear();
  schema();
  EXPECT_EQ(f.calls().size(), 1u) << "no count entry yet: sampled every time, kept nowhere";

  // Counting creates the entry a schema can be stored in. The next call samples once more and
  // fills it, and the one after that is the first to be served from it.
  f.counts();
  schema();
  f.calls().clear();
  const auto cached = schema();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->label, "O'Brien");
  EXPECT_TRUE(f.calls().empty()) << "served from the cache";

  std::optional<QueryOutcome> run;
  // The statement changes a property, so the sampled schemas may be wrong afterwards. The vertex
  // counts are kept, because a later request checks them against the totals anyway.
  f.model->run("g.V(1).property('name','y')", "default", false, [&](auto o) { run = std::move(o); });
  ASSERT_TRUE(waitUntil([&] { return run.has_value(); }));
  EXPECT_TRUE(f.model->labelCacheEntry("default")->schemas.empty());
  EXPECT_TRUE(f.model->labelCacheEntry("default")->vertex.has_value()) << "counts stay";

  f.calls().clear();
  std::optional<std::optional<kit::LabelSchema>> none;
  f.model->schema(R"(both ' and ")", kit::LabelSchema::Kind::vertex, "default", [&](auto s) { none = std::move(s); });
  ASSERT_TRUE(waitUntil([&] { return none.has_value(); }));
  // The completion still runs, with nothing in it, so a caller is not left waiting.
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(f.calls().empty()) << "a label with both quotation marks gives no query";
}

}  // namespace
}  // namespace ostrel::app

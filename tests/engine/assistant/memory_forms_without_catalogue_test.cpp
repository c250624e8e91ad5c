// The memory tools without a catalogue (the reads walk the brain): a type
// or relation stored in another Unicode form than NFC is found by either
// form, and memory_search puts the memory named exactly the query first
// among its case twins. Each reply is compared with what the brain holds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/assistant/memory_tools.h"
#include "engine/host/engine_handle.h"
#include "engine/host/query_entry.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

// The same word in two encodings: NFC ends in the single code point U+00E9 (5 bytes in UTF-8), NFD
// in a plain e followed by the combining accent U+0301 (6 bytes). A bytewise comparison tells them
// apart, so a match between them needs normalization.
constexpr std::string_view kNfcCafe = "Caf\u00e9";
constexpr std::string_view kNfdCafe = "Cafe\u0301";
constexpr std::string_view kNfcLie = "li\u00e9";
constexpr std::string_view kNfdLie = "lie\u0301";

class MemoryFormsWithoutCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = EngineHandle::open(dir_ / "data", 64ull << 20);
    ASSERT_TRUE(opened.has_value());
    engine_ = std::move(*opened);
    // The context borrows the engine and the hooks are built on the address of context_, so both
    // are set only after the engine has opened.
    context_ = HookContext{engine_.get(), false, false};
    hooks_ = BrainHooks{&context_, &kEngineHooks};
    clock_.advanceMillis(1'000'000'000'000);
  }

  // The tool's answer as "<text>" or "error:<text>".
  std::string tool(std::string_view name, const Json& arguments) {
    auto answer = runMemoryTool(clock_, hooks_, "brain", name, arguments);
    // Both a failed call and an empty answer end up as this marker.
    if (!answer || !*answer) return "(failed)";
    return ((*answer)->isError ? "error:" : "") + (*answer)->text;
  }
  Json toolJson(std::string_view name, const Json& arguments) {
    // Neither "(failed)" nor an "error:" text parses as JSON, so such answers come back as a null
    // Json.
    auto parsed = readJson(tool(name, arguments));
    return parsed ? *parsed : Json();
  }
  // Goes to the engine without the memory tools, so a test can store NFD text as it stands and see
  // which form a tool wrote.
  std::string query(std::string_view script) {
    auto answer = runQueryScript(*engine_, "brain", script, false);
    return answer ? *answer : "(failed)";
  }

  // Members are destroyed in reverse order, so the engine goes before its directory.
  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
  HookContext context_;
  BrainHooks hooks_;
  ManualClock clock_;
};

TEST_F(MemoryFormsWithoutCatalogueTest, TypesAndRelationsOfEitherFormAreOne) {
  // As an older program left them: a type and a relation in NFD.
  ASSERT_EQ(query(fmt::format("g.addV('Root').property('name','a').property('type','{}').count()", kNfdCafe)), "1");
  ASSERT_EQ(query("g.addV('Root').property('name','b').property('type','Place').count()"), "1");
  // The weight of 0.5 differs from the 1.0 that memory_relate falls back to below, which makes the
  // reset visible in its message.
  ASSERT_EQ(query(fmt::format("g.V().has('name','a').addE('{}').to(__.V().has('name','b')).property('weight', 0.5)"
                              ".count()",
                              kNfdLie)),
            "1");
  EXPECT_EQ(tool("memory_save", {{"name", "c"}, {"type", std::string(kNfdCafe)}}), R"({"message": "Entity saved."})");
  EXPECT_EQ(query("g.V().has('name','c').values('type')"), fmt::format(R"(["{}"])", kNfcCafe));
  for (std::string_view type : {kNfcCafe, kNfdCafe}) {
    const Json listed = toolJson("memory_list", {{"type", std::string(type)}});
    // Two are a, still stored in NFD, and c, saved as NFC; b is a Place and stays out.
    EXPECT_EQ(listed["total"], 2) << jsonText(listed);
  }
  EXPECT_EQ(toolJson("memory_edges", {{"name", "a"}, {"relation", std::string(kNfcLie)}})["total"], 1);
  EXPECT_EQ(tool("memory_relate", {{"source", "a"}, {"target", "b"}, {"relation", std::string(kNfcLie)}}),
            R"({"message": "Relationship updated: it already existed, and its properties were replaced by those )"
            R"(given; 'weight' was not given, so it is 1.0 again (it was 0.5)."})");
  // One label is left, now in NFC: the update replaced the NFD edge instead of adding a second
  // beside it.
  EXPECT_EQ(query("g.E().label()"), fmt::format(R"(["{}"])", kNfcLie));
  EXPECT_EQ(tool("memory_unrelate", {{"source", "a"}, {"target", "b"}, {"relation", std::string(kNfdLie)}}),
            R"({"message": "Relationship removed."})");
  EXPECT_EQ(query("g.E().count()"), "0");
}

TEST_F(MemoryFormsWithoutCatalogueTest, TheExactNameComesFirstAmongItsTwins) {
  for (std::string_view name : {"ALPHA", "Alpha", "alpha", "file", "\ufb01le", "STRASSE", "Stra\u00dfe"}) {
    ASSERT_EQ(tool("memory_save", {{"name", std::string(name)}, {"type", "T"}}), R"({"message": "Entity saved."})");
  }
  struct Case {
    std::string_view query, first;
  };
  // Each twin takes its turn as the query, so no fixed order could pass: in order of saving,
  // "Alpha" would find ALPHA first.
  constexpr Case kCases[] = {{"Alpha", "Alpha"},   {"ALPHA", "ALPHA"},   {"alpha", "alpha"},
                             {"\ufb01le", "\ufb01le"}, {"file", "file"},  {"Stra\u00dfe", "Stra\u00dfe"},
                             {"STRASSE", "STRASSE"}};
  for (const Case& c : kCases) {
    const Json found = toolJson("memory_search", {{"query", std::string(c.query)}});
    ASSERT_TRUE(found["results"].is_array() && !found["results"].empty()) << c.query;
    EXPECT_EQ(found["results"][0]["name"], std::string(c.first)) << c.query << ": " << jsonText(found);
  }
}

}  // namespace
}  // namespace ostrel

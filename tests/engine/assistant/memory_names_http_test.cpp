// Memory names as the tools take them, through tools/call over the
// assistant server's HTTP transport: names that show nothing are refused,
// a name is one memory in every Unicode form it comes in, and a search
// finds a name by the parts of its words and by its symbols. Every reply
// is held against what the brain shows afterwards.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "engine/documents/document_json.h"
#include "engine/host/include/ostreldb.h"
#include "tests/engine/assistant/tool_call_fixture.h"

namespace ostrel {
namespace {

class MemoryNamesHttpTest : public test::ToolCallTest {
 protected:
  // The brain's answer to a script, as JSON.
  Json query(const std::string& script) {
    char* out = ostreldb_query(engine_, "brain", script.c_str());
    auto value = readJson(out != nullptr ? out : "null");
    ostreldb_free(out);
    return value ? *value : Json();
  }
  // The names of the Roots the brain holds, in its order.
  Json storedNames() { return query("g.V().hasLabel('Root').values('name')"); }
  std::vector<std::string> resultNames(const Json& answer) {
    std::vector<std::string> names;
    for (const Json& result : answer["results"]) names.push_back(result["name"]);
    return names;
  }
};

// "Café" composed (NFC) and decomposed (NFD); "Zoë" likewise.
const std::string kCafeNfc = "Caf\u00e9", kCafeNfd = "Cafe\u0301";
const std::string kZoeNfc = "Zo\u00eb", kZoeNfd = "Zoe\u0308";

// A name, type or relation with no visible character is refused as a blank
// one is, by every tool that refuses blank ones; nothing is written. Names
// with something to see, however little, are kept.
TEST_F(MemoryNamesHttpTest, NamesThatOnlyLookBlankAreRefused) {
  ASSERT_FALSE(call("memory_save", {{"name", "a"}, {"type", "T"}}).second);
  ASSERT_FALSE(call("memory_save", {{"name", "b"}, {"type", "T"}}).second);
  const std::string kInvisible[] = {
      "\u00a0",         // no-break space
      "\u3000",         // ideographic space
      "\u200b",         // zero width space
      "\u2060",         // word joiner
      "\ufeff",         // zero width no-break space (byte order mark)
      "\u200f",         // right-to-left mark
      "\u00ad",         // soft hyphen
      "\u180e",         // Mongolian vowel separator
      "\u3164",         // Hangul filler
      "\ufe0f",         // variation selector
      "\u2800",         // blank braille cell
      " \u200b\u00a0\t\u2028\u202e\u0007",
  };
  for (const std::string& blank : kInvisible) {
    struct Case {
      std::string tool;
      Json arguments;
      std::string refused;
    };
    const Case kCases[] = {
        {"memory_save", {{"name", blank}, {"type", "T"}, {"body", "x"}}, "name"},
        {"memory_save", {{"name", "c"}, {"type", blank}}, "type"},
        {"memory_supersede", {{"name", "a"}, {"type", blank}}, "type"},
        {"memory_relate", {{"source", "a"}, {"target", "b"}, {"relation", blank}}, "relation"},
        {"memory_unrelate", {{"source", "a"}, {"target", "b"}, {"relation", blank}}, "relation"},
        {"memory_save_batch", {{"entities", {{{"name", "c"}, {"type", "T"}}, {{"name", blank}, {"type", "T"}}}}},
         "entities[1].name"},
        {"memory_save_batch", {{"entities", {{{"name", "c"}, {"type", blank}}}}}, "entities[0].type"},
        {"memory_save_batch",
         {{"entities", {{{"name", "c"}, {"type", "T"}}}},
          {"relations", {{{"source", "a"}, {"target", "c"}, {"relation", blank}}}}},
         "relations[0].relation"},
    };
    for (const Case& c : kCases) {
      auto [answer, isError] = call(c.tool, c.arguments);
      EXPECT_TRUE(isError) << c.tool << " " << jsonText(c.arguments);
      EXPECT_EQ(answer["error"], fmt::format("'{}' must not be empty or blank; nothing was written.", c.refused))
          << c.tool << " " << jsonText(c.arguments);
    }
  }
  // Read back: the two memories as they were, no edge.
  EXPECT_EQ(storedNames(), Json({"a", "b"}));
  EXPECT_EQ(query("g.V().hasLabel('Root').values('type')"), Json({"T", "T"}));
  EXPECT_EQ(query("g.E().count()"), Json(0));
  EXPECT_EQ(call("memory_list", Json::object()).first["total"], 2);

  // Something visible among the invisible, a lone combining mark, a
  // symbol: saved, and read back under the name given.
  const std::string kVisible[] = {"\u200bA", "\u00a0x\u00a0", "\u0301", "\U0001F6A2", "\u2800x"};
  for (const std::string& name : kVisible) {
    auto [saved, isError] = call("memory_save", {{"name", name}, {"type", "T"}, {"body", "seen"}});
    EXPECT_FALSE(isError) << jsonText(saved);
    auto [context, contextError] = call("memory_context", {{"name", name}});
    EXPECT_FALSE(contextError) << jsonText(context);
    EXPECT_EQ(context["entity"]["name"], name);
    EXPECT_EQ(context["entity"]["body"], "seen");
  }
  EXPECT_EQ(query("g.V().hasLabel('Root').count()"), Json(7));
}

// A name in its two Unicode forms is one memory: a save of the other form
// updates it and says so, every read finds it by either form, and a new
// memory is stored under the composed form.
TEST_F(MemoryNamesHttpTest, ANameInEitherUnicodeFormIsOneMemory) {
  struct Save {
    std::string name, body, message;
  };
  const Save kSaves[] = {
      {kCafeNfc, "composed", "Entity saved."},
      {kCafeNfd, "decomposed",
       "Entity saved; a name given in another Unicode form was taken as 'Caf\u00e9' (the existing memory)."},
      {kZoeNfd, "new",
       "Entity saved; a name given in another Unicode form was taken as 'Zo\u00eb' (a new memory, stored in NFC)."},
      {kZoeNfd, "again",
       "Entity saved; a name given in another Unicode form was taken as 'Zo\u00eb' (the existing memory)."},
  };
  for (const Save& save : kSaves) {
    auto [answer, isError] = call("memory_save", {{"name", save.name}, {"type", "Place"}, {"body", save.body}});
    EXPECT_FALSE(isError);
    EXPECT_EQ(answer["message"], save.message) << save.body;
  }
  // Read back: two memories, both under their composed names, with the
  // last bodies.
  EXPECT_EQ(storedNames(), Json({kCafeNfc, kZoeNfc}));
  EXPECT_EQ(query(fmt::format("g.V().has('name', '{}').values('access_count')", kCafeNfc)), Json({2}));

  // Every read by either form finds the one memory, under its stored name.
  for (const std::string& name : {kCafeNfc, kCafeNfd}) {
    auto [context, isError] = call("memory_context", {{"name", name}});
    ASSERT_FALSE(isError) << jsonText(context);
    EXPECT_EQ(context["entity"]["name"], kCafeNfc);
    EXPECT_EQ(context["entity"]["body"], "decomposed");
    auto [edges, edgesError] = call("memory_edges", {{"name", name}});
    EXPECT_EQ(edges["entity"], kCafeNfc);
    EXPECT_EQ(edges["found"], true);
  }
  for (const std::string& query : {kCafeNfc, kCafeNfd, std::string("cafe\u0301"), std::string("CAF\u00c9")}) {
    auto [found, isError] = call("memory_search", {{"query", query}});
    EXPECT_EQ(resultNames(found), std::vector<std::string>{kCafeNfc}) << query;
    EXPECT_EQ(found["results"][0]["match"], "name") << query;
  }
  // Words of a body in the other form are found too.
  ASSERT_FALSE(call("memory_save", {{"name", "menu"}, {"type", "Doc"}, {"body", "cr\u00e8me br\u00fbl\u00e9e"}}).second);
  EXPECT_EQ(resultNames(call("memory_search", {{"query", "cre\u0300me"}}).first), std::vector<std::string>{"menu"});

  // Relations, supersede and forget by the other form reach the same memory.
  EXPECT_FALSE(call("memory_relate", {{"source", kCafeNfd}, {"target", kZoeNfd}, {"relation", "serves"}}).second);
  EXPECT_EQ(query(fmt::format("g.V().has('name', '{}').out('serves').values('name')", kCafeNfc)), Json({kZoeNfc}));
  EXPECT_EQ(call("memory_supersede", {{"name", kCafeNfd}, {"type", "Bistro"}}).first["message"], "Entity superseded.");
  EXPECT_EQ(query(fmt::format("g.V().has('name', '{}').values('type')", kCafeNfc)), Json({"Bistro"}));
  EXPECT_EQ(call("memory_unrelate", {{"source", kCafeNfc}, {"target", kZoeNfd}, {"relation", "serves"}}).first["message"],
            "Relationship removed.");
  EXPECT_EQ(query("g.E().count()"), Json(0));
  EXPECT_EQ(call("memory_forget", {{"name", kZoeNfd}}).first["message"], "Entity forgotten.");
  EXPECT_EQ(storedNames(), Json({kCafeNfc, "menu"}));

  // A batch: the entity given decomposed, its relation's end composed: one
  // memory, composed, with its relation.
  auto [batch, batchError] = call(
      "memory_save_batch",
      {{"entities", {{{"name", "\u00c5sa"}, {"type", "Person"}}, "{\"name\":\"A\u030asa\",\"type\":\"Person\"}"}},
       {"relations", {{{"source", "A\u030asa"}, {"target", kCafeNfc}, {"relation", "visits"}}}}});
  EXPECT_FALSE(batchError);
  const std::string said = batch["message"];
  EXPECT_TRUE(said.starts_with("2 of 2 entities saved, 1 of 1 relations created")) << said;
  EXPECT_TRUE(said.ends_with("'\u00c5sa' (2 times) (1 memories written); a name given in another Unicode form was "
                             "taken as '\u00c5sa' (a new memory, stored in NFC)."))
      << said;
  EXPECT_EQ(query("g.V().has('name', '\u00c5sa').out('visits').values('name')"), Json({kCafeNfc}));
  EXPECT_EQ(query("g.V().hasLabel('Root').count()"), Json(3));

  // A note about a memory named in the other form is attached to it; the C
  // reader finds it by either form.
  auto [note, noteError] = call("note_add", {{"text", "Book a table"}, {"about", {{"memory", kCafeNfd}}}});
  EXPECT_FALSE(noteError) << jsonText(note);
  EXPECT_EQ(jsonText(note["attached_to"]), jsonText(Json{{"kind", "memory"}, {"name", kCafeNfc}}));
  char* text = ostreldb_memory_context(engine_, "brain", kCafeNfd.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(readJson(text)->at("entity")["body"], "decomposed");
  ostreldb_free(text);

  // An entity given as JSON text that spells its name with escapes is the
  // same memory.
  auto [escaped, escapedError] =
      call("memory_save_batch", {{"entities", {R"({"name":"Cafe\u0301","type":"Bistro","body":"escaped"})"}}});
  EXPECT_FALSE(escapedError);
  EXPECT_EQ(escaped["message"],
            "1 of 1 entities saved; a name given in another Unicode form was taken as 'Caf\u00e9' (the existing "
            "memory).");
  EXPECT_EQ(query("g.V().hasLabel('Root').count()"), Json(3));
  EXPECT_EQ(query(fmt::format("g.V().has('name', '{}').values('type')", kCafeNfc)), Json({"Bistro"}));
}

// Memories an older program stored under a decomposed name keep it, and
// are found, updated and forgotten by either form: right after the write
// (the server looks the name up in the brain) and once its catalogue is
// current again. Twins it made (one name in both forms) stay two memories,
// each reached by its own form.
TEST_F(MemoryNamesHttpTest, NamesStoredDecomposedEarlierStayReachable) {
  auto storeAsBefore = [&](const std::string& name, const std::string& base64Body) {
    ASSERT_TRUE(ostreldb_execute(engine_, "brain",
                                 fmt::format("g.addV('Root').property('name', '{}').property('type', 'Person')"
                                             ".property('body', '{}').property('chunk_count', 1)"
                                             ".property('access_count', 1).property('last_accessed', 1)",
                                             name, base64Body)
                                     .c_str()));
  };
  const std::string emileNfd = "E\u0301mile", emileNfc = "\u00c9mile";
  const std::string noelNfd = "Noe\u0308l", noelNfc = "No\u00ebl";
  ASSERT_FALSE(call("memory_save", {{"name", "anchor"}, {"type", "T"}}).second);
  storeAsBefore(emileNfd, "b2xk");  // "old"
  storeAsBefore(kZoeNfd, "b2xk");

  // Straight after the outside write, then with the catalogue current.
  struct Case {
    std::string stored, given;
  };
  const Case kCases[] = {{emileNfd, emileNfc}, {kZoeNfd, kZoeNfc}};
  for (int at = 0; at < 2; ++at) {
    const Case& c = kCases[at];
    if (at == 1) {
      ASSERT_FALSE(call("memory_list", Json::object()).second);  // the catalogue read whole
    }
    auto [saved, isError] = call("memory_save", {{"name", c.given}, {"type", "Person"}, {"body", "new"}});
    EXPECT_FALSE(isError);
    EXPECT_EQ(saved["message"], fmt::format("Entity saved; a name given in another Unicode form was taken as '{}' "
                                            "(the existing memory).",
                                            c.stored));
    EXPECT_EQ(query(fmt::format("g.V().has('name', '{}').count()", c.given)), Json(0)) << "no twin made";
    auto [context, contextError] = call("memory_context", {{"name", c.given}});
    EXPECT_EQ(context["entity"]["name"], c.stored);
    EXPECT_EQ(context["entity"]["body"], "new");
    auto [found, foundError] = call("memory_search", {{"query", c.given}});
    EXPECT_EQ(resultNames(found), std::vector<std::string>{c.stored});
  }
  EXPECT_EQ(storedNames(), Json({"anchor", emileNfd, kZoeNfd}));
  char* text = ostreldb_memory_search(engine_, "brain", "\u00c9mi");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(readJson(text)->at("results")[0]["name"], Json({emileNfd}));
  ostreldb_free(text);
  EXPECT_EQ(call("memory_forget", {{"name", emileNfc}}).first["message"], "Entity forgotten.");
  EXPECT_EQ(storedNames(), Json({"anchor", kZoeNfd}));

  // A name forgotten, by the tools or by a write from elsewhere, is free
  // again in every form: a save makes a new memory, stored in NFC.
  EXPECT_EQ(call("memory_save", {{"name", emileNfc}, {"type", "Person"}}).first["message"], "Entity saved.");
  ASSERT_TRUE(ostreldb_execute(engine_, "brain", fmt::format("g.V().has('name', '{}').drop()", kZoeNfd).c_str()));
  EXPECT_EQ(call("memory_save", {{"name", kZoeNfc}, {"type", "Person"}}).first["message"], "Entity saved.");
  EXPECT_EQ(storedNames(), Json({"anchor", emileNfc, kZoeNfc}));
  for (const std::string& name : {emileNfc, kZoeNfc}) {
    ASSERT_FALSE(call("memory_forget", {{"name", name}}).second);
  }

  // Twins: each form reaches its own memory; a search finds both.
  storeAsBefore(noelNfc, "Y29tcG9zZWQ=");      // "composed"
  storeAsBefore(noelNfd, "ZGVjb21wb3NlZA==");  // "decomposed"
  for (const auto& [name, body] : {std::pair{noelNfc, "composed"}, std::pair{noelNfd, "decomposed"}}) {
    auto [context, isError] = call("memory_context", {{"name", name}});
    EXPECT_EQ(context["entity"]["name"], name);
    EXPECT_EQ(context["entity"]["body"], body);
  }
  auto [twins, twinsError] = call("memory_search", {{"query", "no\u00ebl"}});
  EXPECT_EQ(twins["total"], 2);
}

// A search finds a name by each part of its words (between the
// punctuation inside them) as well as by the whole, the whole name first;
// a query of symbols or emoji only finds the names holding them.
TEST_F(MemoryNamesHttpTest, SearchFindsPartsOfWordsAndSymbols) {
  Json entities = Json::array();
  for (std::string_view name : {"path.basename", "path.basename.js", "basename", "src/main", "domain notes",
                                "ship \U0001F6A2 fleet", "\U0001F6A2", "c++ notes", "user@example.com",
                                "node.js notes", "snake_case", "team-3"}) {
    entities.push_back({{"name", name}, {"type", "Thing"}, {"body", "plain words"}});
  }
  ASSERT_FALSE(call("memory_save_batch", {{"entities", entities}}).second);
  struct Case {
    std::string query;
    std::vector<std::string> names;  // in the search's order
    std::string firstMatch;
  };
  const Case kCases[] = {
      {"basename", {"basename", "path.basename", "path.basename.js"}, "name"},
      {"path.basename", {"path.basename", "path.basename.js"}, "name"},
      {"basename.js", {"path.basename.js"}, "name words"},
      {"main", {"src/main"}, "name words"},
      {"src/main", {"src/main"}, "name"},
      {"\U0001F6A2", {"\U0001F6A2", "ship \U0001F6A2 fleet"}, "name"},
      {"++", {"c++ notes"}, "name words"},
      {"c++", {"c++ notes"}, "name words"},
      {"example", {"user@example.com"}, "name words"},
      {"js", {"node.js notes", "path.basename.js"}, "name words"},
      {"case", {"snake_case"}, "name words"},
      {"team", {"team-3"}, "name words"},
      {"3", {"team-3"}, "name words"},
  };
  for (const Case& c : kCases) {
    auto [answer, isError] = call("memory_search", {{"query", c.query}});
    ASSERT_FALSE(isError) << c.query << ": " << jsonText(answer);
    EXPECT_EQ(resultNames(answer), c.names) << c.query;
    EXPECT_EQ(answer["total"], c.names.size()) << c.query;
    if (!c.names.empty()) {
      EXPECT_EQ(answer["results"][0]["match"], c.firstMatch) << c.query;
    }
    // Read back: each name found is a memory of the brain.
    for (const std::string& name : c.names) {
      EXPECT_EQ(query(fmt::format("g.V().hasLabel('Root').has('name', '{}').count()", name)), Json(1)) << name;
    }
  }
  // Punctuation alone is still no word.
  auto [refused, isError] = call("memory_search", {{"query", "... - :"}});
  EXPECT_TRUE(isError);
  EXPECT_EQ(refused["error"], "'query' holds no word to search for; memory_list lists every memory");
}

}  // namespace
}  // namespace ostrel

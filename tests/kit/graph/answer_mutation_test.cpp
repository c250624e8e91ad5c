// Engine answers from a remote server are outside input: every reader must
// take any text, keep its invariants and never fail unsafely. A bounded,
// seeded set of mutated answers runs through all of them (under the
// sanitizers in CI).

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kit/graph/graph_data.h"
#include "kit/graph/label_schema.h"
#include "kit/graph/result_table.h"

namespace ostrel::kit {
namespace {

// Feeds each seed to the readers as it is and then in 400 mutated forms, 8 × 401 = 3208 texts in
// all. Each mutation starts from the seed, not from the previous result, so the texts stay close
// to real answers. A single generator with a fixed start value runs through everything, which
// makes a failure repeatable; adding a seed or another random() call changes the texts that come
// after it.
const std::vector<std::string> kSeeds = {
    R"([{"id":1,"label":"person","properties":{"name":"Ada","age":36}},{"id":2,"label":"tool"}])",
    R"([{"id":7,"label":"knows","inV":2,"outV":1},{"id":8,"label":"made","inV":3,"outV":1}])",
    R"([{"t.id":9,"t.label":"made","OUT":{"id":1,"label":"person"},"IN":{"id":3,"label":"tool"},"w":0.4}])",
    R"([{"a":{"id":1,"label":"x"},"b":{"id":2,"label":"y"},"n":3}])",
    R"([{"name":["Ada"],"pair":[1,2.5e3],"none":[],"m":{"k":null,"s":"x/y"}}])",
    R"(["ERROR:UnknownStep"])",
    R"([1,-2.5,true,null,"caf\u00e9",[[[]]]])",
    R"({"id":"+12","outV":"-0","inV":"9223372036854775807","label":"\u2028"})",
};

std::string mutate(std::string text, std::mt19937& random) {
  // Structure characters, keys the readers look for, and values at the edges: 1e400 is too large
  // for a double, 9223372036854775808 is one past the largest int64, and a lone \xC3 is an
  // unfinished UTF-8 sequence.
  static const std::string kPieces[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "id", "\"outV\":", "\"inV\":",
                                        "null", "1e400", "-", "9223372036854775808", "\xC3", "\xE2\x80\xA8",
                                        "\"t.id\":", "{\"id\":1}", "0.5"};
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int e = 0; e < edits; ++e) {
    // May equal the size, so pieces can also be added at the end. Erasing or replacing there does
    // nothing, so an edit can leave the text unchanged.
    const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    switch (random() % 4) {
      case 0:
        if (!text.empty() && at < text.size()) text.erase(at, 1 + random() % 3);
        break;
      case 1:
        text.insert(at, kPieces[random() % std::size(kPieces)]);
        break;
      case 2:
        if (at < text.size()) text[at] = static_cast<char>(random() % 256);
        break;
      default: {
        const std::size_t length = random() % 12;
        // Doubles a stretch of up to 11 bytes, which can repeat keys or brackets. substr makes a
        // copy first, so the text is not inserted from itself.
        if (at + length <= text.size()) text.insert(at, text.substr(at, length));
      }
    }
  }
  return text;
}

// A reader may turn a text down; the checks apply only to what it accepts.
void checkReaders(const std::string& text) {
  if (std::optional<ResultTable> table = ResultTable::fromJson(text)) {
    const std::set<std::string> distinct(table->columns().begin(), table->columns().end());
    EXPECT_EQ(distinct.size(), table->columns().size());
    for (std::size_t i = 0; i < table->rows().size(); ++i) {
      EXPECT_EQ(table->rows()[i].id, static_cast<std::int64_t>(i));
      EXPECT_EQ(table->rows()[i].cells.size(), table->columns().size());
    }
    EXPECT_FALSE(table->csv().empty());
  }
  // Text that is not valid JSON must still show as something.
  EXPECT_FALSE(ResultTable::prettyPrinted(text).empty() && !text.empty());

  if (std::optional<GraphData> graph = GraphData::fromJson(text)) {
    EXPECT_FALSE(graph->nodes().empty() && graph->edges().empty());
    const auto& incomplete = graph->incompleteVertexIds();
    // Finds a neighbour pair that does not rise, such as 5,3 or 3,3, so the ids must be sorted and
    // free of duplicates.
    EXPECT_TRUE(std::adjacent_find(incomplete.begin(), incomplete.end(), std::greater_equal<>()) == incomplete.end());
    std::set<std::int64_t> ids;
    for (const GraphNode& node : graph->nodes()) {
      EXPECT_TRUE(ids.insert(node.id).second);
      (void)node.caption();
    }
    // Merges the same text back in as vertices and as edges, whatever it holds. The copy leaves
    // *graph unchanged for the last merge.
    GraphData merged = *graph;
    merged.mergeVerticesJson(text);
    merged.mergeEdgesJson(text);
    merged.merge(*graph);
    (void)merged.vertexTable();
    (void)merged.edgeTable();
    (void)merged.verticesMatching("a");
    (void)merged.colorIndices(8);
  }
  (void)LabelSchema::sampled("x", LabelSchema::Kind::edge, text, {{1, "a"}, {2, "b"}, {3, "c"}});
  (void)LabelSchema::endIds(text);
}

TEST(AnswerMutationTest, EveryReaderTakesMutatedAnswers) {
  std::mt19937 random(31);
  for (const std::string& seed : kSeeds) {
    checkReaders(seed);
    for (int i = 0; i < 400; ++i) {
      const std::string text = mutate(seed, random);
      SCOPED_TRACE(text);
      checkReaders(text);
      // Stops at the first bad text, so the trace shows one culprit and not thousands.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace ostrel::kit

/*
 * Builds graphs in a store, each in a single write transaction, and turns a store back into sorted
 * lines. A round-trip test can fill one store, export it, import the file into another and compare
 * the two line vectors. Edges are identified there by the names of their ends, so the builders
 * give each vertex a distinct name. The small graph gathers awkward values by hand, while the
 * generated one gives volume and repeats exactly from run to run.
 */
#pragma once
// Graphs the NDJSON tests build through GraphStore calls, and a canonical
// form of a whole database that ignores engine ids (an import gives every
// vertex a new one): each vertex is named by its "name" property.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/documents/ndjson.h"
#include "engine/storage/layout_b_store.h"
#include "tests/engine/storage/layout_b_fixture.h"
#include "tests/support/temp_dir.h"

namespace ostrel::test {

// Opens with a size of 268435456 bytes (256 MiB). A failure is recorded in the running test and
// null is returned, so the caller has to expect null.
inline std::unique_ptr<LayoutBStore> openLayoutBStore(const std::string& directory) {
  auto store = LayoutBStore::open(directory, 256ull << 20, false);
  if (!store) {
    ADD_FAILURE() << "open failed: " << errorName(store.error());
    return nullptr;
  }
  return std::move(*store);
}

// Owns its key and value, so lists of properties can be written inline or built up in a loop.
struct Prop {
  std::string key;
  PropertyValue value;
};

// Creates the vertex first, since setting a property needs its id. The caller owns the transaction
// and commits it.
inline VertexId addVertex(GraphStore& store, Transaction& txn, std::string_view label, const std::vector<Prop>& props) {
  VertexId id = must(store.addVertex(txn, label), "addVertex");
  for (const auto& prop : props) must(store.setProperty(txn, id, prop.key, prop.value), "setProperty");
  return id;
}

inline EdgeId addEdge(GraphStore& store, Transaction& txn, VertexId out, VertexId in, std::string_view label,
                      const std::vector<Prop>& props) {
  // The entries point at the values inside props, so they hold just as long as that list does,
  // which covers the call below. Unlike a vertex, an edge receives its properties when it is
  // created.
  std::vector<PropertyEntry> entries;
  for (const auto& prop : props) entries.push_back({prop.key, &prop.value});
  return must(store.addEdge(txn, out, in, label, entries), "addEdge");
}

// The graph every graph engine's tutorial starts from, with a few more
// property kinds.
inline void buildModernGraph(GraphStore& store) {
  auto txn = must(store.beginWriteTxn());
  using P = PropertyValue;
  VertexId marko = addVertex(store, txn, "person", {{"name", P::string("marko")}, {"age", P::integer(29)}});
  VertexId vadas = addVertex(store, txn, "person", {{"name", P::string("vadas")}, {"age", P::integer(27)}});
  VertexId lop = addVertex(store, txn, "software", {{"name", P::string("lop")}, {"lang", P::string("java")}});
  // This age is a long while the others are integers, so both tags occur under one key.
  VertexId josh = addVertex(store, txn, "person",
                            {{"name", P::string("josh")}, {"age", P::longValue(32)}, {"active", P::boolean(true)}});
  // A null property is stored, which differs from having no such key.
  VertexId ripple = addVertex(store, txn, "software",
                              {{"name", P::string("ripple")}, {"lang", P::string("java")}, {"stars", P::null()}});
  // The motto mixes quotes, a backslash, a tab, a line feed, a two-byte character and 0x7F, so it
  // exercises both escaped and unescaped output.
  VertexId peter = addVertex(store, txn, "person",
                             {{"name", P::string("peter")}, {"age", P::integer(35)},
                              {"motto", P::string("say \"hi\"\\\tthen\nleave \xC3\xA9\x7F")}});
  addEdge(store, txn, marko, vadas, "knows", {{"weight", P::doubleValue(0.5)}});
  // A whole double, which the export writes without a fraction.
  addEdge(store, txn, marko, josh, "knows", {{"weight", P::doubleValue(1.0)}});
  addEdge(store, txn, marko, lop, "created", {{"weight", P::doubleValue(0.4)}});
  addEdge(store, txn, josh, ripple, "created", {{"weight", P::doubleValue(1.0)}, {"since", P::longValue(2009)}});
  addEdge(store, txn, josh, lop, "created", {{"weight", P::doubleValue(0.4)}});
  addEdge(store, txn, peter, lop, "created", {{"weight", P::doubleValue(0.2)}, {"ok", P::boolean(false)}});
  must(txn.commit());
}

// A deterministic graph of `vertices` vertices over five labels and
// `edges` edges between them, with properties of several kinds.
inline void buildGeneratedGraph(GraphStore& store, std::uint64_t vertices, std::uint64_t edges) {
  using P = PropertyValue;
  // Maps a vertex's position to the id the store gave it; the edge loop draws positions, not ids.
  std::vector<VertexId> ids;
  ids.reserve(vertices);
  auto txn = must(store.beginWriteTxn());
  for (std::uint64_t i = 0; i < vertices; ++i) {
    // The uid starts at -5000 and turns positive after i = 5000, so a small graph has negative
    // numbers only. Scores run 0.1, 0.35, 0.6 and so on.
    std::vector<Prop> props = {{"name", P::string("v" + std::to_string(i))},
                               {"uid", P::integer(static_cast<std::int64_t>(i) - 5000)},
                               {"score", P::doubleValue(static_cast<double>(i) * 0.25 + 0.1)}};
    // Every third vertex has a flag: true for 0, false for 3, true for 6. Together with the note
    // on every seventh, this gives vertices different sets of keys.
    if (i % 3 == 0) props.push_back({"flag", P::boolean(i % 2 == 0)});
    if (i % 7 == 0) props.push_back({"note", P::string("line\nbreak \"" + std::to_string(i) + "\"")});
    ids.push_back(addVertex(store, txn, "L" + std::to_string(i % 5), props));
  }
  // The fixed start value makes each run draw the same sequence, so two stores built with equal
  // counts hold the same graph.
  std::uint64_t state = 12345;
  auto next = [&] {
    // A linear congruential step whose unsigned arithmetic wraps at 64 bits by design. The low
    // bits of such a generator repeat quickly, so the shift by 33 drops them and leaves a 31-bit
    // number.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (std::uint64_t i = 0; i < edges; ++i) {
    // Asking for edges needs at least one vertex, or this divides by zero. The order of the draws
    // (out, in, weight) is part of the result: swapping them changes the graph. Both ends may fall
    // on the same vertex, and a pair may repeat.
    VertexId out = ids[next() % ids.size()];
    VertexId in = ids[next() % ids.size()];
    // Eighths from 0 to 124.875 are exact in binary; a draw of 16 gives 2.0, a whole double.
    std::vector<Prop> props = {{"weight", P::doubleValue(static_cast<double>(next() % 1000) / 8.0)}};
    // Every fourth edge has a year: i = 28 gives 2018 and i = 32 gives 1992.
    if (i % 4 == 0) props.push_back({"since", P::longValue(static_cast<std::int64_t>(1990 + i % 30))});
    addEdge(store, txn, out, in, i % 2 == 0 ? "knows" : "likes", props);
  }
  must(txn.commit());
}

// The database as sorted lines without engine ids: vertices as
// "V <label> {props}" and edges as "E <label> <out name> -> <in name>
// {props}", property values in their export form (so a whole double and
// the integer it imports as read the same).
inline std::vector<std::string> canonicalGraph(GraphStore& store) {
  std::vector<std::string> lines;
  auto txn = must(store.beginReadTxn());
  std::pmr::unsynchronized_pool_resource memory;
  // Filled by the vertex loop and read by the edge loop, so the vertices must come first.
  std::map<VertexId, std::string> names;
  auto vertices = must(store.allVertices(txn, nullptr));
  VertexId id = 0;
  while (must(vertices->next(id))) {
    std::map<std::string, std::string> props;
    auto keys = must(store.vertexPropertyIterator(txn, id));
    // The keys are copied out before the values are read, so the key views need not outlast a step
    // of the iterator.
    std::vector<std::string> keyNames;
    std::string_view key;
    while (must(keys->next(key))) keyNames.emplace_back(key);
    for (const auto& name : keyNames) {
      auto value = must(store.getVertexProperty(txn, id, name, &memory));
      std::string text;
      if (value) writeNdjsonValue(text, *value);
      props[name] = text;
    }
    // The name is kept in export form, quotes included. For a vertex without one, this lookup adds
    // an empty entry, so its line shows "name:,".
    names[id] = props["name"];
    std::string line = "V " + std::string(std::string_view(must(store.getVertexLabel(txn, id, &memory)).label)) + " {";
    for (const auto& [k, v] : props) line += k + ":" + v + ",";
    // Marko of the small graph gives V person {age:29,name:"marko",}, with the keys in map order
    // and a comma after each pair.
    lines.push_back(line + "}");
  }
  auto edges = must(store.allEdges(txn, nullptr));
  EdgeView edge;
  while (must(edges->next(edge))) {
    // The first edge of that graph gives E knows "marko" -> "vadas" {weight:0.5,}.
    std::string line = "E " + std::string(edge.label) + " " + names[edge.out] + " -> " + names[edge.in] + " {";
    std::map<std::string, std::string> props;
    auto entries = must(store.edgePropertyEntries(txn, edge.id, &memory));
    PropertyEntry entry;
    while (must(entries->next(entry))) {
      std::string text;
      writeNdjsonValue(text, *entry.value);
      props[std::string(entry.key)] = text;
    }
    for (const auto& [k, v] : props) line += k + ":" + v + ",";
    lines.push_back(line + "}");
  }
  // Sorting hides the order of ids but keeps repeated lines, so losing one of two equal edges
  // still changes the result.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The read transaction ends with the function, after the count has been taken.
inline std::uint64_t vertexCount(GraphStore& store) {
  auto txn = must(store.beginReadTxn());
  return must(store.vertexCount(txn));
}

inline std::uint64_t edgeCount(GraphStore& store) {
  auto txn = must(store.beginReadTxn());
  return must(store.edgeCount(txn));
}

}  // namespace ostrel::test

// The APOC JSON loader: node and relationship lines, ids, labels, and what
// counts as a skipped line.

#include "engine/documents/apoc_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/documents/import_fixture.h"

namespace ostrel {
namespace {

using ApocLoader = test::ImportTest;

// The relationship line stands before the nodes it joins, so it can only be attached if all nodes
// are loaded in an earlier pass.
TEST_F(ApocLoader, NodesAndRelationshipsInAnyOrder) {
  std::string path = writeFile(
      "apoc.json",
      R"({"type":"relationship","id":"0","label":"KNOWS","start":{"id":"1","labels":["Person"]},"end":{"id":2,"labels":["Person"]},"properties":{"since":2010,"weight":0.5,"tags":["a"]}})"
      "\n"
      R"({"type":"node","id":"1","labels":["Person","Admin"],"properties":{"name":"Ann","age":41,"ok":true,"none":null,"list":[1],"map":{"a":1}}})"
      "\r\n"
      R"({"type":"node","id":2,"labels":"Person","properties":{"name":"Bob","big":18446744073709551615}})"
      "\n"
      R"({"type":"node","id":"3","labels":[],"properties":{"name":"Cy"}})"
      "\n"
      R"({"type":"node","id":"4","properties":{"name":"Di"}})"
      "\n");
  auto summary = loadApoc(options(), path);
  ASSERT_TRUE(summary) << errorName(summary.error());
  // Four nodes and one relationship: both kinds count as records.
  EXPECT_EQ(summary->totalRecords, 5u);
  EXPECT_EQ(summary->errors, 0u);
  EXPECT_EQ(summary->batches, 2u);
  // Only the first label is kept, so "Admin" is gone, and a missing or empty label list gives
  // "node". Lists and maps are dropped while null stays. 18446744073709551615 is past the signed
  // 64-bit range and comes back as a real.
  EXPECT_EQ(vertices(), (std::vector<std::string>{
                            "Person{age=int:41,name=str:Ann,none=null,ok=bool:true}",
                            "Person{big=real:1.8446744073709552e+19,name=str:Bob}",
                            "node{name=str:Cy}",
                            "node{name=str:Di}",
                        }));
  // The "tags" list is dropped here as lists are on nodes.
  EXPECT_EQ(edges(), std::vector<std::string>{"KNOWS(Ann->Bob){since=int:2010,weight=real:0.5}"});
}

TEST_F(ApocLoader, RelationshipChecksInOrder) {
  struct Case {
    std::string line;
    Error error;
  };
  // The row with two empty endpoints lacks both ids and must name the start, which fixes the order
  // of the checks.
  const Case cases[] = {
      {R"({"start":{"id":1},"end":{"id":2}})", Error::MissingLabel},
      {R"({"label":5,"start":{"id":1},"end":{"id":2}})", Error::InvalidLabel},
      {R"({"label":"L","end":{"id":2}})", Error::MissingStart},
      {R"({"label":"L","start":"1","end":{"id":2}})", Error::InvalidStart},
      {R"({"label":"L","start":{"id":1}})", Error::MissingEnd},
      {R"({"label":"L","start":{"id":1},"end":"2"})", Error::InvalidEnd},
      {R"({"label":"L","start":{},"end":{}})", Error::MissingStartId},
      {R"({"label":"L","start":{"id":1},"end":{}})", Error::MissingEndId},
      {R"({"label":"L","start":{"id":1.5},"end":{"id":2}})", Error::InvalidId},
      {R"({"label":"L","start":{"id":9},"end":{"id":2}})", Error::UnknownStartNode},
      {R"({"label":"L","start":{"id":1},"end":{"id":9}})", Error::UnknownEndNode},
  };
  // The map is keyed by id text, so the number 1 in a line finds "1". Id 9 is absent on purpose,
  // for the two unknown-node rows.
  IdMap ids{{"1", 11}, {"2", 12}};
  for (const Case& test : cases) {
    auto json = ImportJson::parse(test.line);
    ASSERT_TRUE(json) << test.line;
    auto edge = readApocRelationship(*json, ids);
    ASSERT_FALSE(edge) << test.line;
    EXPECT_EQ(edge.error(), test.error) << test.line;
  }
}

TEST_F(ApocLoader, NodeIds) {
  struct Case {
    std::string json;
    std::string text;  // empty: InvalidId
  };
  // A whole number is kept as its digits, so 7 and "7" are the same id, and the 24-digit one
  // neither overflows nor is rounded.
  const Case cases[] = {
      {"7", "7"},           {R"("7")", "7"}, {"-3", "-3"}, {"123456789012345678901234", "123456789012345678901234"},
      {"3.5", ""},          {"true", ""},    {"{}", ""},   {"null", ""},
  };
  for (const Case& test : cases) {
    auto json = ImportJson::parse(test.json);
    ASSERT_TRUE(json);
    auto text = apocEndpointId(*json);
    if (test.text.empty()) {
      EXPECT_EQ(text.error(), Error::InvalidId) << test.json;
    } else {
      // The fallback "?" equals no expected text, so a refused id shows up as a mismatch.
      EXPECT_EQ(text.value_or("?"), test.text) << test.json;
    }
  }
  // A node with no id at all has its own error, apart from an id of the wrong kind.
  auto missing = ImportJson::parse(R"({"type":"node"})");
  EXPECT_EQ(readApocNode(*missing).error(), Error::MissingId);
}

TEST_F(ApocLoader, DuplicateIdsAttachToTheFirstNodeAndLongIdsMatchWhole) {
  std::string longId(100, 'n');
  std::string path = writeFile(
      "dup.json", R"({"type":"node","id":"7","properties":{"name":"first"}})"
                  "\n"
                  R"({"type":"node","id":7,"properties":{"name":"second"}})"
                  "\n"
                  R"({"type":"node","id":")" + longId + R"(","properties":{"name":"long"}})" + "\n" +
                  R"({"type":"relationship","label":"R","start":{"id":7},"end":{"id":")" + longId + "\"}}\n");
  // The string "7" and the number 7 are one id here. The second node is not counted as an error,
  // and the relationship must still start at the first.
  auto summary = loadApoc(options(), path);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->errors, 0u);
  EXPECT_EQ(edges(), std::vector<std::string>{"R(first->long){}"});
}

TEST_F(ApocLoader, WhatCountsAsSkipped) {
  struct Case {
    std::string name;
    std::string line;
    std::uint64_t errors;
  };
  // Both passes parse every line, so text that is not JSON is counted twice. A line that parses
  // but is unusable is counted once, whether it is a node, a relationship or of no known type.
  const Case cases[] = {
      {"not JSON counts in both passes", "nope", 2},
      {"a node without id", R"({"type":"node","labels":["X"]})", 1},
      {"a node with a fractional id", R"({"type":"node","id":3.5})", 1},
      {"a node with an object id", R"({"type":"node","id":{}})", 1},
      {"a relationship without label", R"({"type":"relationship","start":{"id":"1"},"end":{"id":"1"}})", 1},
      {"a relationship whose end is a string", R"({"type":"relationship","label":"R","start":{"id":"1"},"end":"1"})", 1},
      {"an unknown type", R"({"type":"path","id":"9"})", 1},
      {"no type at all", R"({"id":"9"})", 1},
      {"a bare string", R"("node")", 1},
      {"a label too long", R"({"type":"node","id":"8","labels":[")" + std::string(501, 'x') + R"("]})", 1},
  };
  int index = 0;
  for (const Case& test : cases) {
    // Each case gets a database of its own, so the node "Ann" from one run cannot show up in the
    // next one's vertex list.
    std::string dbName = "skip" + std::to_string(index);
    auto service = registry_->openService(dbName);
    ASSERT_TRUE(service);
    LoaderOptions run = options();
    run.store = &(*service)->graph();
    run.service = service->get();
    std::string path = writeFile("skip" + std::to_string(index++),
                                 R"({"type":"node","id":"1","labels":["P"],"properties":{"name":"Ann"}})"
                                 "\n" +
                                     test.line + "\n");
    auto summary = loadApoc(run, path);
    ASSERT_TRUE(summary) << test.name;
    EXPECT_EQ(summary->errors, test.errors) << test.name;
    // Only the good node counts as a record; the skipped line adds to errors alone.
    EXPECT_EQ(summary->totalRecords, 1u) << test.name;
    // The fixture's readers look at its own service, so the case's service is swapped in for the
    // checks and back out afterwards. The checks in between are EXPECT, which does not return
    // early, so the second swap is reached even when one fails.
    std::swap(service_, *service);
    EXPECT_EQ(vertices(), std::vector<std::string>{"P{name=str:Ann}"}) << test.name;
    EXPECT_EQ(edgeCount(), 0u) << test.name;
    std::swap(service_, *service);
  }
}

TEST_F(ApocLoader, SeventyRelationshipPropertiesKeepTheFirstSixtyFour) {
  std::string properties;
  for (int i = 0; i < 70; ++i) properties += std::string(i ? "," : "") + "\"p" + std::to_string(i) + "\":" + std::to_string(i);
  std::string path = writeFile("wide.json", R"({"type":"node","id":"a"})"
                                            "\n"
                                            R"({"type":"relationship","label":"R","start":{"id":"a"},"end":{"id":"a"},"properties":{)" +
                                                properties + "}}\n");
  // The relationship runs from node "a" to itself, so one node line is enough.
  ASSERT_TRUE(loadApoc(options(), path));
  auto found = edges();
  ASSERT_EQ(found.size(), 1u);
  // Each property prints as name=type:value, so counting the equals signs counts the properties.
  EXPECT_EQ(std::count(found[0].begin(), found[0].end(), '='), 64);
  // Numbering starts at p0, so the 64 kept are p0 to p63 and p64 is the first one dropped.
  EXPECT_EQ(found[0].find("p64="), std::string::npos);
}

TEST_F(ApocLoader, LogsPassesInItsScope) {
  captureLog();
  // An empty file is still a successful load, and both passes run and log their line.
  std::string path = writeFile("log.json", "");
  ASSERT_TRUE(loadApoc(options(), path));
  EXPECT_TRUE(logged("info (apoc_loader): pass 1/2: nodes \u2014 " + path));
  EXPECT_TRUE(logged("info (apoc_loader): pass 2/2: relationships \u2014 " + path));
}

}  // namespace
}  // namespace ostrel

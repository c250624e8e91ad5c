// The GraphSON loader: wrapped-element lines with typed values, the two
// passes, ids, and what counts as a skipped line.

#include "engine/documents/graphson_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/documents/import_fixture.h"

namespace ostrel {
namespace {

using GraphsonLoader = test::ImportTest;

// `id` and `properties` are inserted as raw JSON, so the caller chooses between the number 7 and
// the string "7"; only the label is put in quotes here. The closing newline lets several lines be
// joined directly.
std::string vertexLine(const std::string& id, const std::string& label, const std::string& properties) {
  return R"({"@type":"g:Vertex","@value":{"id":)" + id + R"(,"label":")" + label + R"(","properties":{)" +
         properties + "}}}\n";
}

TEST_F(GraphsonLoader, TypedValuesAndAnEdgeBeforeItsVertices) {
  std::string path = writeFile(
      "g.json",
      // The edge comes first: the second pass finds both ends.
      R"({"@type":"g:Edge","@value":{"id":{"@type":"g:Int64","@value":9},"label":"knows","outV":{"@type":"g:Int64","@value":1},"inV":"2","properties":{"since":{"@type":"g:Int32","@value":2010},"w":{"@type":"g:Double","@value":2},"note":[1]}}})"
      "\n" +
          vertexLine(R"({"@type":"g:Int64","@value":1})", "person",
                     R"("name":[{"@type":"g:VertexProperty","@value":{"id":{"@type":"g:Int64","@value":0},"value":"Ann","label":"name"}}],)"
                     R"("age":{"@type":"g:Int32","@value":5000000000},)"
                     R"("born":{"@type":"g:Date","@value":-1.9},)"
                     R"("height":{"@type":"g:Float","@value":1.5},)"
                     R"("cut":{"@type":"g:Int64","@value":1.9},)"
                     R"("alive":true,"nothing":null,"plain":7,"real":0.25,"huge":18446744073709551616,)"
                     R"("skipped":[],"list":{"@type":"g:List","@value":[1,2]},"untyped":{"a":1})") +
          vertexLine("2.7", "person", R"("name":"Bob")") +
          R"({"@type":"g:Vertex","@value":{"properties":{"name":"Loner"}}})"
          "\r\n");
  // Three vertices and one edge make 4 records. Values that cannot be converted, such as the
  // lists, the empty array and the untyped object, are left out without counting as errors.
  auto summary = loadGraphson(options(), path);
  ASSERT_TRUE(summary) << errorName(summary.error());
  EXPECT_EQ(summary->totalRecords, 4u);
  EXPECT_EQ(summary->errors, 0u);
  EXPECT_EQ(summary->batches, 2u);
  // Integers are not held to the declared width, so 5000000000 passes as a g:Int32. Fractions are
  // cut towards zero, which turns -1.9 into -1 and 1.9 into 1. The plain number
  // 18446744073709551616 is too large for a 64-bit integer and becomes a real.
  EXPECT_EQ(vertices(), (std::vector<std::string>{
                            "person{age=int:5000000000,alive=bool:true,born=int:-1,cut=int:1,height=real:1.5,"
                            "huge=real:1.8446744073709552e+19,name=str:Ann,nothing=null,plain=int:7,real=real:0.25}",
                            "person{name=str:Bob}",
                            "vertex{name=str:Loner}",
                        }));
  // The edge names "2" as its target and Bob's id is 2.7. They meet because the fraction is cut
  // and ids are compared as text.
  EXPECT_EQ(edges(), std::vector<std::string>{"knows(Ann->Bob){since=int:2010,w=real:2}"});
}

// These conversions need no database, so this is a plain TEST without the fixture.
TEST(GraphsonValue, ConvertsScalarsAndTypedValues) {
  struct Case {
    std::string json;
    std::string value;  // empty: not converted
  };
  // A plain integer beyond 64 bits becomes a double, but a g:Int64 out of range is not converted
  // at all. Text inside a numeric type is refused, "NaN" included. Type names are case-sensitive,
  // so "g:int64" is unknown. A vertex property is unwrapped first and its inner value converted by
  // the same rules, which gives 4 for the nested g:Int64.
  const Case cases[] = {
      {"null", "null"},
      {"false", "bool:false"},
      {"-3", "int:-3"},
      {"9223372036854775808", "double:9.223372036854776e+18"},
      {"2.5", "double:2.5"},
      {R"("x")", "str:x"},
      {"[1]", ""},
      {R"({"@type":"g:Int32","@value":5000000000})", "int:5000000000"},
      {R"({"@type":"g:Long","@value":-2.9})", "int:-2"},
      {R"({"@type":"g:Int64","@value":1e30})", ""},
      {R"({"@type":"g:Int64","@value":"7"})", ""},
      {R"({"@type":"g:Date","@value":1700000000000})", "int:1700000000000"},
      {R"({"@type":"g:Double","@value":2})", "double:2"},
      {R"({"@type":"g:Float","@value":0.5})", "double:0.5"},
      {R"({"@type":"g:Double","@value":"NaN"})", ""},
      {R"({"@type":"g:VertexProperty","@value":{"value":{"@type":"g:Int64","@value":4}}})", "int:4"},
      {R"({"@type":"g:Property","@value":{"key":"k","value":"v"}})", "str:v"},
      {R"({"@type":"g:Property","@value":"v"})", ""},
      {R"({"@type":"g:int64","@value":4})", ""},
      {R"({"@type":"g:Int64"})", ""},
      {R"({"@value":4})", ""},
  };
  for (const Case& test : cases) {
    auto json = ImportJson::parse(test.json);
    ASSERT_TRUE(json) << test.json;
    auto value = readGraphsonValue(*json);
    // An absent value is shown as an empty text, which matches the rows that must not convert.
    EXPECT_EQ(value ? test::describeValue(*value) : "", test.value) << test.json;
  }
}

TEST_F(GraphsonLoader, IdTexts) {
  struct Case {
    std::string json;
    std::string text;  // empty: InvalidId
  };
  // Every accepted id is reduced to text, so 7, "7" and 7.9 all name the same vertex. Nested
  // "@value" wrappers are opened one after the other, and a "@type" is not needed for that.
  // Numbers beyond the signed 64-bit range are refused, starting with 9223372036854775808.
  const Case cases[] = {
      {"7", "7"},
      {"-7", "-7"},
      {R"("7")", "7"},
      {"7.9", "7"},
      {"-7.9", "-7"},
      {"1e3", "1000"},
      {R"({"@type":"g:Int64","@value":7})", "7"},
      {R"({"@type":"g:UUID","@value":"a-b"})", "a-b"},
      {R"({"@value":{"@value":5}})", "5"},
      {R"({"@type":"g:Int64"})", ""},
      {"null", ""},
      {"true", ""},
      {"[7]", ""},
      {"9223372036854775808", ""},
      {"1e19", ""},
  };
  for (const Case& test : cases) {
    auto json = ImportJson::parse(test.json);
    ASSERT_TRUE(json) << test.json;
    auto text = graphsonVertexId(*json);
    if (test.text.empty()) {
      EXPECT_EQ(text.error(), Error::InvalidId) << test.json;
    } else {
      EXPECT_EQ(text.value_or("?"), test.text) << test.json;
    }
  }
}

TEST_F(GraphsonLoader, IdsMatchAcrossFormsAndTheFirstVertexKeepsAnId) {
  // The other id is the first 99 of these 100 characters, so a comparison that cut off long ids
  // would mix up the two vertices.
  std::string longId(100, 'k');
  std::string path = writeFile("ids.json",
                               vertexLine("7", "a", R"("name":"first")") + vertexLine("\"7\"", "a", R"("name":"second")") +
                                   vertexLine("\"" + longId + "\"", "a", R"("name":"long")") +
                                   vertexLine("\"" + longId.substr(0, 99) + "\"", "a", R"("name":"shorter")") +
                                   R"({"@type":"g:Edge","@value":{"label":"e","outV":"7","inV":")" + longId +
                                   "\"}}\n" +
                                   R"({"@type":"g:Edge","@value":{"outV":{"@type":"g:Int64","@value":7},"inV":7}})"
                                   "\n");
  auto summary = loadGraphson(options(), path);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->errors, 0u);
  // The second vertex with id 7 is stored and counts as no error, but the id stays with the first.
  // That is why both edges below begin at "first".
  EXPECT_EQ(vertexCount(), 4u);
  // The second edge line has no label and gets "edge" as its default.
  EXPECT_EQ(edges(), (std::vector<std::string>{"e(first->long){}", "edge(first->first){}"}));
}

TEST_F(GraphsonLoader, WhatCountsAsSkipped) {
  struct Case {
    std::string name;
    std::string line;
    std::uint64_t errors;
  };
  // Each line is parsed in both passes, so one that is not valid JSON counts twice, while a line
  // that parses but cannot be used counts once. The last row cuts its text to 200 characters,
  // which is exactly its length with the newline: 63 characters before the properties, 133 for the
  // key and value, 4 after. A longer vertexLine() would lose its end here and count twice.
  const Case cases[] = {
      {"not JSON counts in both passes", "{not json", 2},
      {"a duplicate member counts in both passes", R"({"@type":"g:Vertex","@type":"g:Vertex","@value":{}})", 2},
      {"a vertex without @value", R"({"@type":"g:Vertex"})", 1},
      {"a vertex whose @value is no object", R"({"@type":"g:Vertex","@value":3})", 1},
      {"a vertex with a bad id", R"({"@type":"g:Vertex","@value":{"id":true}})", 1},
      {"an edge without outV", R"({"@type":"g:Edge","@value":{"inV":1}})", 1},
      {"an edge to an unknown vertex", R"({"@type":"g:Edge","@value":{"outV":1,"inV":404}})", 1},
      {"an edge whose @value is no object", R"({"@type":"g:Edge","@value":[]})", 1},
      {"a bare number", "42", 1},
      {"an array", "[1,2]", 1},
      {"another element type", R"({"@type":"g:Property","@value":{"key":"k","value":1}})", 1},
      {"the adjacency-list form", R"({"id":{"@type":"g:Int64","@value":1},"label":"person","outE":{}})", 1},
      {"a @type that is no string", R"({"@type":5,"@value":{}})", 1},
      {"a property key too long", vertexLine("5", "v", "\"" + std::string(129, 'k') + "\":1").substr(0, 200), 1},
  };
  int index = 0;
  for (const Case& test : cases) {
    std::string dbName = "skip" + std::to_string(index);
    // A database of its own for each case keeps the checks on vertices and edges below independent
    // of the other rows.
    auto service = registry_->openService(dbName);
    ASSERT_TRUE(service);
    LoaderOptions run = options();
    // options() is set up for the fixture's database, so the store and the service both have to be
    // pointed at the new one.
    run.store = &(*service)->graph();
    run.service = service->get();
    std::string line = test.line;
    if (!line.ends_with("\n")) line += "\n";
    // Ann comes first, which gives the edge cases a real vertex with id 1. The two blank lines at
    // the end, one of them with a carriage return, must count neither as records nor as errors.
    std::string path = writeFile("skip" + std::to_string(index++),
                                 vertexLine("1", "person", R"("name":"Ann")") + line + "\n\r\n");
    auto summary = loadGraphson(run, path);
    ASSERT_TRUE(summary) << test.name;
    EXPECT_EQ(summary->errors, test.errors) << test.name;
    EXPECT_EQ(summary->totalRecords, 1u) << test.name;
    // vertices() and edgeCount() read through service_, so this case's service is swapped in for
    // the checks and swapped out again before the next round.
    std::swap(service_, *service);
    EXPECT_EQ(vertices(), std::vector<std::string>{"person{name=str:Ann}"}) << test.name;  // nothing half-written
    EXPECT_EQ(edgeCount(), 0u) << test.name;
    std::swap(service_, *service);
  }
}

TEST_F(GraphsonLoader, AFailedVertexLeavesNothingAndKeepsNoId) {
  // The second vertex fails on its property name after its label and id
  // were read: neither the vertex nor its id may remain, so the edge that
  // names it is skipped too.
  std::string path = writeFile("half.json", vertexLine("1", "person", R"("name":"Ann")") +
                                                vertexLine("2", "person", "\"" + std::string(600, 'k') + "\":1") +
                                                R"({"@type":"g:Edge","@value":{"outV":1,"inV":2}})"
                                                "\n");
  auto summary = loadGraphson(options(), path);
  ASSERT_TRUE(summary);
  // One error is the vertex in the first pass, the other the edge in the second. If the id 2 had
  // been kept, the edge would have found a target and the count would be 1.
  EXPECT_EQ(summary->errors, 2u);
  EXPECT_EQ(summary->totalRecords, 1u);
  EXPECT_EQ(vertices(), std::vector<std::string>{"person{name=str:Ann}"});
  EXPECT_EQ(edgeCount(), 0u);
}

TEST_F(GraphsonLoader, SeventyEdgePropertiesKeepTheFirstSixtyFour) {
  std::string properties;
  for (int i = 0; i < 70; ++i) {
    if (i > 0) properties += ",";
    // Property p5 is an array and does not convert. The limit counts converted properties, so p0
    // to p64 without p5 make up the 64.
    properties += "\"p" + std::to_string(i) + "\":" + (i == 5 ? "[1]" : std::to_string(i));
  }
  std::string path = writeFile("wide.json", vertexLine("1", "v", R"("name":"a")") + vertexLine("2", "v", R"("name":"b")") +
                                                R"({"@type":"g:Edge","@value":{"outV":1,"inV":2,"properties":{)" +
                                                properties + "}}}\n");
  ASSERT_TRUE(loadGraphson(options(), path));
  auto found = edges();
  ASSERT_EQ(found.size(), 1u);
  // Each listed property contains one equals sign and nothing else in the text does, so counting
  // the signs counts the properties.
  EXPECT_EQ(std::count(found[0].begin(), found[0].end(), '='), 64);
  EXPECT_NE(found[0].find("p64=int:64"), std::string::npos);  // p5 did not convert, so p64 is the 64th
  EXPECT_EQ(found[0].find("p65="), std::string::npos);
}

TEST_F(GraphsonLoader, EmptyFileCommitsOneBatchPerPass) {
  std::string path = writeFile("empty.json", "");
  auto summary = loadGraphson(options(), path);
  ASSERT_TRUE(summary);
  // The elapsed time cannot be predicted and is copied from the result, which leaves the other
  // fields to be compared. The 2 batches are the last commit of each pass, made even when there
  // was nothing to write.
  EXPECT_EQ(*summary, (ImportSummary{0, 0, 2, summary->elapsedNanos, {}}));
}

TEST_F(GraphsonLoader, ProgressRestartsInEachPassAndLogsUseTheLoadersScope) {
  std::string content;
  for (int i = 0; i < 5; ++i) content += vertexLine(std::to_string(i), "v", "");
  // Edges run from vertex 0 to vertices 1 to 4, so the second pass has 4 records to the first
  // pass's 5.
  for (int i = 1; i < 5; ++i) {
    content += R"({"@type":"g:Edge","@value":{"outV":0,"inV":)" + std::to_string(i) + "}}\n";
  }
  // This line is longer than the reader's buffer. It is skipped with a warning in each pass,
  // without ending the run.
  content += std::string(600000, 'x') + "\n";
  std::string path = writeFile("progress.json", content);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  // At a batch size of 2, the 5 vertices give commits at 2 and 4 and a last one for the fifth. The
  // 4 edges give commits at 2 and 4 and a last one with nothing left.
  LoaderOptions run = options(2);
  run.progress = [&](std::uint64_t records, std::uint64_t batches) { reports.emplace_back(records, batches); };
  captureLog();
  auto summary = loadGraphson(run, path);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->totalRecords, 9u);
  EXPECT_EQ(summary->errors, 2u);   // the over-long line, once per pass
  EXPECT_EQ(summary->batches, 6u);  // 2 + last in pass 1, 2 + last in pass 2
  // The record and batch counts start again in the second pass, so progress can go backwards
  // within one import. The last commit of a pass is not reported.
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 1}, {4, 2}, {2, 1}, {4, 2}}));
  EXPECT_TRUE(logged("info (graphson_loader): pass 1/2: vertices \u2014 " + path));
  EXPECT_TRUE(logged("info (graphson_loader): pass 2/2: edges \u2014 " + path));
  EXPECT_TRUE(logged("info (graphson_loader):   committed batch 2 (4 records)"));
  EXPECT_TRUE(logged("warning (graphson_loader): line too long for buffer \u2014 skipping (increase buffer_size)"));
}

TEST_F(GraphsonLoader, AMissingFileFailsTheRun) {
  EXPECT_EQ(loadGraphson(options(), dir_ / "absent.json").error(), Error::FileNotFound);
}

TEST_F(GraphsonLoader, AStandbyDatabaseRefusesTheFirstBatch) {
  RegistrySettings settings;
  settings.rootPath = dir_ / "standby";
  settings.layoutBOpener = openLayoutB;
  settings.defaultMapSize = 64ull << 20;
  settings.standby = true;
  auto registry = Registry::init(std::move(settings));
  auto service = registry->openService("graph");
  // The standby database opens without error; the refusal comes from the loader once it tries to
  // write.
  ASSERT_TRUE(service);
  LoaderOptions run = options();
  // Both pointers must lead to the standby database. Otherwise the load would go to the fixture's
  // writable one and succeed.
  run.store = &(*service)->graph();
  run.service = service->get();
  std::string path = writeFile("s.json", vertexLine("1", "v", ""));
  EXPECT_EQ(loadGraphson(run, path).error(), Error::StandbyReadOnly);
}

}  // namespace
}  // namespace ostrel

// The CSV loader: splitting and unquoting, field values, the header, and
// vertex and edge files loaded into a database.

#include "engine/documents/csv_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/documents/import_fixture.h"

namespace ostrel {
namespace {

using Fields = std::vector<std::string>;

TEST(CsvRecordSplit, FieldsQuotesAndDelimiters) {
  struct Case {
    std::string line;
    char delimiter;
    Fields fields;
  };
  // A trailing delimiter opens one more, empty field, so "a,b," gives three. In the last row the
  // second field reads q, then a doubled quote that yields one, then the closing quote, which
  // leaves q followed by a single quote mark.
  const Case cases[] = {
      {"a,b,c", ',', {"a", "b", "c"}},
      {"a,,c", ',', {"a", "", "c"}},
      {"a,b,", ',', {"a", "b", ""}},
      {",", ',', {"", ""}},
      {"x", ',', {"x"}},
      {" a , b ", ',', {" a ", " b "}},                     // unquoted fields are taken unchanged
      {R"("a,b",c)", ',', {"a,b", "c"}},                    // a delimiter inside quotes is content
      {R"("say ""hi""",x)", ',', {R"(say "hi")", "x"}},     // a doubled quote stands for one
      {R"("ab"c,d)", ',', {"ab", "c", "d"}},                // after the closing quote a new field starts
      {R"("open,rest)", ',', {"open,rest"}},                // an unclosed quote takes the rest
      {R"("a",)", ',', {"a", ""}},
      {R"("")", ',', {""}},
      {R"(a"b,c)", ',', {R"(a"b)", "c"}},                   // a quote inside an unquoted field stays
      {"a\tb,c\td", '\t', {"a", "b,c", "d"}},
      {"a;b,c;d", ';', {"a", "b,c", "d"}},
      {R"("x;y";"q""";z)", ';', {"x;y", "q\"", "z"}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(splitCsvRecord(test.line, test.delimiter), test.fields) << test.line;
  }
}

TEST(CsvFieldValue, IntegersFloatsAndStrings) {
  struct Case {
    std::string field;
    std::string value;
  };
  // The whole field has to read as a decimal number, otherwise it stays a string with its spaces
  // kept: "12abc", " 41" and "1e" are strings. Integers are tried within the signed 64-bit range
  // and larger ones turn into floats, with some loss of digits. The words inf and nan stay strings
  // too, though common number parsers accept them.
  const Case cases[] = {
      {"41", "int:41"},
      {"-7", "int:-7"},
      {"+7", "int:7"},
      {"007", "int:7"},
      {"9223372036854775807", "int:9223372036854775807"},
      {"-9223372036854775808", "int:-9223372036854775808"},
      {"9223372036854775808", "float:9.223372036854776e+18"},  // one past the 64-bit range
      {"2.5", "float:2.5"},
      {"-.5", "float:-0.5"},
      {"1e3", "float:1000"},
      {"3.", "float:3"},
      {"12abc", "str:12abc"},
      {" 41", "str: 41"},
      {"1e", "str:1e"},
      {"inf", "str:inf"},
      {"nan", "str:nan"},
      {"-", "str:-"},
      {"+-1", "str:+-1"},
      {"0x10", "str:0x10"},
      {"Ann", "str:Ann"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(test::describeValue(csvFieldValue(test.field)), test.value) << test.field;
  }
}

// Only the word "tab" or a single byte picks a delimiter. An absent, empty or longer setting falls
// back to the comma without an error.
TEST(CsvDelimiter, TabOneByteOrComma) {
  EXPECT_EQ(csvDelimiter(std::nullopt), ',');
  EXPECT_EQ(csvDelimiter("tab"), '\t');
  EXPECT_EQ(csvDelimiter(";"), ';');
  EXPECT_EQ(csvDelimiter("|"), '|');
  EXPECT_EQ(csvDelimiter(""), ',');
  EXPECT_EQ(csvDelimiter(";;"), ',');
}

using CsvLoader = test::ImportTest;

TEST_F(CsvLoader, HeaderCellsAreUnquotedAndTrimmed) {
  // The last header cell has spaces around it and a carriage return behind it, and the quoted
  // third cell holds a comma that must not split it.
  std::string path = writeFile("h.csv", "\"id\",\"full name\",\"a,b\", age \r\n1,x,y,2\n");
  auto plan = readCsvHeader(path, "person", CsvEntityKind::vertices, ',');
  ASSERT_TRUE(plan) << errorName(plan.error());
  // Four header cells give three properties, because column 0 holds the id. The column numbers
  // still count from the start of the row, so "full name" is column 1 and "age" column 3.
  ASSERT_EQ(plan->properties.size(), 3u);
  EXPECT_EQ(plan->properties[0].name, "full name");
  EXPECT_EQ(plan->properties[0].column, 1u);
  EXPECT_EQ(plan->properties[1].name, "a,b");
  EXPECT_EQ(plan->properties[2].name, "age");
  EXPECT_EQ(plan->properties[2].column, 3u);
}

TEST_F(CsvLoader, HeaderRefusals) {
  struct Case {
    std::string content;
    CsvEntityKind kind;
    std::string label;
    Error error;
  };
  // Each case trips a different check: no header at all, an edge header without a target column, a
  // header line of 70000 bytes, a label of 501 bytes and a property name of 129. The length checks
  // run on the header and label alone, before a data row is loaded.
  const Case cases[] = {
      {"", CsvEntityKind::vertices, "v", Error::EmptyFile},
      {"source\n1\n", CsvEntityKind::edges, "e", Error::TooFewColumns},
      {std::string(70000, 'x') + "\n", CsvEntityKind::vertices, "v", Error::StreamTooLong},
      {"id,name\n", CsvEntityKind::vertices, std::string(501, 'l'), Error::NameTooLong},
      {"id," + std::string(129, 'k') + "\n", CsvEntityKind::vertices, "v", Error::NameTooLong},
  };
  int index = 0;
  for (const Case& test : cases) {
    std::string path = writeFile("bad" + std::to_string(index++), test.content);
    auto plan = readCsvHeader(path, test.label, test.kind, ',');
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), test.error);
  }
  EXPECT_EQ(readCsvHeader(dir_ / "absent.csv", "v", CsvEntityKind::vertices, ',').error(), Error::FileNotFound);
}

TEST_F(CsvLoader, VertexFileWithQuotedFieldsAndCrlf) {
  // Five lines follow the header and two of them are blank. Bob has an empty age and a score one
  // past the 64-bit range; Cy's row stops after the name.
  std::string path = writeFile("people.csv",
                               "id,name,age,score,note\r\n"
                               "7,Ann,41,2.5,\"likes \"\"tea\"\", and cake\"\r\n"
                               "\r\n"
                               "8,Bob,,9223372036854775808,12abc\r\n"
                               "9,\"Cy\"\r\n"
                               "\r\n");
  auto plan = readCsvHeader(path, "person", CsvEntityKind::vertices, ',');
  ASSERT_TRUE(plan);
  auto summary = importCsv(options(), path, *plan);
  ASSERT_TRUE(summary) << errorName(summary.error());
  // Blank lines count neither as records nor as errors, which leaves three records. A row with
  // fewer fields than the header is no error either.
  EXPECT_EQ(summary->totalRecords, 3u);
  EXPECT_EQ(summary->errors, 0u);
  EXPECT_EQ(summary->batches, 1u);
  // Empty and absent fields create no property at all, so Bob has no age and Cy only a name. The
  // id column is not stored as a property, and properties are listed by name, not in column order.
  EXPECT_EQ(vertices(), (std::vector<std::string>{
                            R"(person{age=int:41,name=str:Ann,note=str:likes "tea", and cake,score=real:2.5})",
                            "person{name=str:Bob,note=str:12abc,score=real:9.223372036854776e+18}",
                            "person{name=str:Cy}",
                        }));
}

TEST_F(CsvLoader, TabAndSemicolonDelimiters) {
  struct Case {
    std::string content;
    char delimiter;
    std::string vertex;
  };
  const Case cases[] = {
      {"id\tname\tcity\n1\tAnn\tParis, France\n", '\t', "place{city=str:Paris, France,name=str:Ann}"},
      {"id;name;city\n1;Ann;\"Oslo;Norway\"\n", ';', "place{city=str:Oslo;Norway,name=str:Ann}"},
      {"id,name,city\n1,Ann;x,Rome\n", ',', "place{city=str:Rome,name=str:Ann;x}"},
  };
  int index = 0;
  for (const Case& test : cases) {
    std::string dbName = "delimiters" + std::to_string(index);
    // Each case loads into a database of its own, so that the list of vertices read back holds
    // only the one from this case.
    auto service = registry_->openService(dbName);
    ASSERT_TRUE(service);
    LoaderOptions run = options();
    // The store and the service must belong to the same database; both are redirected from the
    // fixture's default to the one just opened.
    run.store = &(*service)->graph();
    run.service = service->get();
    std::string path = writeFile("d" + std::to_string(index++), test.content);
    auto plan = readCsvHeader(path, "place", CsvEntityKind::vertices, test.delimiter);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(importCsv(run, path, *plan));
    // The fixture's vertices() has to look at this case's database, so the two services trade
    // places for the check and are swapped back after it. The check between them is an EXPECT,
    // which does not return early; an ASSERT there could leave the fixture holding the wrong
    // service.
    std::swap(service_, *service);
    EXPECT_EQ(vertices(), std::vector<std::string>{test.vertex}) << test.content;
    std::swap(service_, *service);
  }
}

// Vertex ids of the people loaded by a vertex file, by name.
class CsvEdges : public test::ImportTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the files, options and graph used below come from
    // it.
    ImportTest::SetUp();
    std::string people = writeFile("people.csv", "id,name\n1,Ann\n2,Bob\n3,Cy\n");
    auto plan = readCsvHeader(people, "person", CsvEntityKind::vertices, ',');
    ASSERT_TRUE(plan);
    ASSERT_TRUE(importCsv(options(), people, *plan));
    auto txn = graph().beginReadTxn();
    std::pmr::unsynchronized_pool_resource memory;
    auto all = graph().allVertices(*txn, nullptr);
    VertexId id = 0;
    // A failed step ends the walk just like the end of the vertices, because value_or turns the
    // error into false.
    while ((*all)->next(id).value_or(false)) {
      auto name = graph().getVertexProperty(*txn, id, "name", &memory);
      // The name is copied into a string of its own, so the map does not depend on the memory pool
      // or the transaction, which both end with this function.
      ids_[std::string((*name)->bytes())] = id;
    }
    // The iterator was opened on this read transaction, so it is released before the transaction
    // ends.
    all->reset();
    (void)txn->commit();
  }
  // Edge rows refer to vertices by the id the store gave them, so tests look it up by name and do
  // not assume it equals the id column of people.csv. An unknown name throws from at().
  std::string id(const std::string& name) { return std::to_string(ids_.at(name)); }

  std::map<std::string, VertexId> ids_;
};

TEST_F(CsvEdges, EdgeFileCreatesEdgesWithProperties) {
  // The second row ends in two empty fields, so its edge must come out with no properties. The
  // header and the first row carry a quoted comma and doubled quotes, which shows that edge files
  // go through the same unquoting as vertex files.
  std::string path = writeFile("knows.csv", "source,target,since,\"how, really\"\n" + id("Ann") + "," + id("Bob") +
                                                ",2010,\"at \"\"work\"\"\"\n" + id("Bob") + "," + id("Cy") + ",,\n");
  auto plan = readCsvHeader(path, "knows", CsvEntityKind::edges, ',');
  ASSERT_TRUE(plan);
  auto summary = importCsv(options(), path, *plan);
  ASSERT_TRUE(summary) << errorName(summary.error());
  EXPECT_EQ(summary->totalRecords, 2u);
  EXPECT_EQ(edges(), (std::vector<std::string>{
                         R"(knows(Ann->Bob){how, really=str:at "work",since=int:2010})",
                         "knows(Bob->Cy){}",
                     }));
}

TEST_F(CsvEdges, TwentyPropertyColumnsKeepTheFirstSixteenFilled) {
  std::string header = "s,t";
  std::string row = id("Ann") + "," + id("Bob");
  for (int i = 0; i < 20; ++i) {
    header += ",p" + std::to_string(i);
    row += i == 3 ? "," : "," + std::to_string(i);  // p3 is empty and does not count
  }
  std::string path = writeFile("wide.csv", header + "\n" + row + "\n");
  auto plan = readCsvHeader(path, "wide", CsvEntityKind::edges, ',');
  ASSERT_TRUE(plan);
  ASSERT_TRUE(importCsv(options(), path, *plan));
  auto found = edges();
  ASSERT_EQ(found.size(), 1u);
  // Counting only filled fields, p0 to p2 give three and p4 to p16 thirteen, together sixteen. So
  // p16 is the last one kept and p17 the first one dropped; if the empty p3 used up a place, p16
  // would be missing.
  EXPECT_NE(found[0].find("p16=int:16"), std::string::npos) << found[0];
  EXPECT_EQ(found[0].find("p17="), std::string::npos) << found[0];
  EXPECT_EQ(found[0].find("p3="), std::string::npos) << found[0];
  // Neither the names nor the values contain an equals sign, so counting them counts the
  // properties.
  EXPECT_EQ(std::count(found[0].begin(), found[0].end(), '='), 16);
}

TEST_F(CsvEdges, MissingTargetIdStopsTheLoadAndEarlierBatchesStay) {
  // The fourth row has the name Cy where a vertex id is expected. The third row is valid but
  // shares a batch with it, and the fifth is there to show that loading does not go on after the
  // failure.
  std::string path = writeFile("bad.csv", "s,t\n" + id("Ann") + "," + id("Bob") + "\n" + id("Bob") + "," + id("Cy") +
                                              "\n" + id("Cy") + "," + id("Ann") + "\n" + id("Ann") + ",Cy\n" +
                                              id("Cy") + "," + id("Bob") + "\n");
  auto plan = readCsvHeader(path, "knows", CsvEntityKind::edges, ',');
  ASSERT_TRUE(plan);
  auto summary = importCsv(options(2), path, *plan);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), Error::MissingTargetId);
  // The first batch of two committed; the third row's batch was aborted.
  EXPECT_EQ(edges(), (std::vector<std::string>{"knows(Ann->Bob){}", "knows(Bob->Cy){}"}));

  // A source that is not a number gets an error of its own, distinct from the one for the target.
  // A row with a single field has a readable source and so fails on the target.
  std::string noSource = writeFile("nosource.csv", "s,t\nAnn," + id("Bob") + "\n");
  plan = readCsvHeader(noSource, "knows", CsvEntityKind::edges, ',');
  EXPECT_EQ(importCsv(options(), noSource, *plan).error(), Error::MissingSourceId);
  std::string oneField = writeFile("onefield.csv", "s,t\n" + id("Ann") + "\n");
  plan = readCsvHeader(oneField, "knows", CsvEntityKind::edges, ',');
  EXPECT_EQ(importCsv(options(), oneField, *plan).error(), Error::MissingTargetId);
}

TEST_F(CsvEdges, AnUnknownEndpointStopsTheLoadWithTheStoresError) {
  // The id 999999 is well formed, so it passes the row checks and is refused only when the edge is
  // created, because no such vertex exists.
  std::string path = writeFile("ghost.csv", "s,t\n" + id("Ann") + ",999999\n");
  auto plan = readCsvHeader(path, "knows", CsvEntityKind::edges, ',');
  ASSERT_TRUE(plan);
  EXPECT_EQ(importCsv(options(), path, *plan).error(), Error::EndpointNotFound);
  EXPECT_EQ(edgeCount(), 0u);
}

TEST_F(CsvLoader, OverLongRowsAreCountedAndSkipped) {
  // The row of 300000 bytes sits between two short ones, so the check on Cy shows that reading
  // resumes at the next line and not in the middle of the long one.
  std::string path = writeFile("long.csv", "id,name\n1,Ann\n2," + std::string(300000, 'x') + "\n3,Cy\n");
  auto plan = readCsvHeader(path, "person", CsvEntityKind::vertices, ',');
  ASSERT_TRUE(plan);
  LoaderOptions run = options();
  // The outcome depends on the long row not fitting into the read buffer, so the size is set here
  // explicitly.
  run.bufferSize = kCsvImportBufferBytes;
  auto summary = importCsv(run, path, *plan);
  ASSERT_TRUE(summary);
  // The skipped row adds to errors and not to totalRecords, and the load as a whole still
  // succeeds.
  EXPECT_EQ(summary->totalRecords, 2u);
  EXPECT_EQ(summary->errors, 1u);
  EXPECT_EQ(vertices(), (std::vector<std::string>{"person{name=str:Ann}", "person{name=str:Cy}"}));
}

TEST_F(CsvLoader, HeaderOnlyCommitsOneEmptyBatchAndLogsDone) {
  captureLog();
  std::string path = writeFile("empty.csv", "id,name\n");
  auto plan = readCsvHeader(path, "person", CsvEntityKind::vertices, ',');
  ASSERT_TRUE(plan);
  auto summary = importCsv(options(), path, *plan);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->totalRecords, 0u);
  // The batch open at the end of the file is committed even when it holds nothing, so a file
  // without rows still reports one.
  EXPECT_EQ(summary->batches, 1u);
  EXPECT_TRUE(logged("info (loader): loading vertices: " + path + " (person)"));
  EXPECT_TRUE(logged("info (loader): Loading file: " + path));
  // Only the start of the line is compared; what follows the batch count is left open.
  EXPECT_TRUE(std::any_of(logLines_.begin(), logLines_.end(), [](const std::string& line) {
    return line.starts_with("info (loader):   done: 0 records, 0 errors, 1 batches, ");
  }));
}

TEST_F(CsvLoader, BatchesCommitAndReportProgress) {
  std::string content = "id,n\n";
  for (int i = 0; i < 25; ++i) content += std::to_string(i) + "," + std::to_string(i) + "\n";
  std::string path = writeFile("many.csv", content);
  auto plan = readCsvHeader(path, "row", CsvEntityKind::vertices, ',');
  ASSERT_TRUE(plan);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  // With 25 rows and batches of 10, commits come after rows 10 and 20, and a last one at the end
  // of the file takes the remaining 5.
  LoaderOptions run = options(10);
  run.progress = [&](std::uint64_t records, std::uint64_t batches) { reports.emplace_back(records, batches); };
  captureLog();
  auto summary = importCsv(run, path, *plan);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->totalRecords, 25u);
  EXPECT_EQ(summary->batches, 3u);
  // Progress is reported for full batches only: the closing commit raises the batch count to 3 but
  // makes no call, so a caller must take the final totals from the summary.
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 1}, {20, 2}}));
  EXPECT_TRUE(logged("info (loader): Committed batch 2, total records:20"));
  EXPECT_EQ(vertexCount(), 25u);
}

TEST_F(CsvLoader, ExactlyOneBatchOfRecordsCommitsTwice) {
  std::string path = writeFile("ten.csv", "id\n1\n2\n3\n4\n");
  auto plan = readCsvHeader(path, "row", CsvEntityKind::vertices, ',');
  ASSERT_TRUE(plan);
  auto summary = importCsv(options(4), path, *plan);
  ASSERT_TRUE(summary);
  // The fourth row fills the first batch, and the end of the file then commits a second, empty
  // one. When the row count is a multiple of the batch size, the count is therefore one higher
  // than the division gives.
  EXPECT_EQ(summary->batches, 2u);
  EXPECT_EQ(vertexCount(), 4u);
}

TEST_F(CsvLoader, AFileWrittenByPythonsCsvModuleLoads) {
  std::string path = dir_ / "python.csv";
  // Python's writer ends rows with a carriage return and line feed, and newline='' stops the file
  // object from translating them. The header has every cell quoted, while the rows quote only
  // where needed, so both styles meet in one file.
  const std::string script =
      "import csv, sys\n"
      "with open(sys.argv[1], 'w', newline='') as f:\n"
      "    header = csv.writer(f, quoting=csv.QUOTE_ALL)\n"
      "    header.writerow(['id', 'name', 'motto, in full', 'age'])\n"
      "    rows = csv.writer(f)\n"
      "    rows.writerow([1, 'Ann', 'say \"hi\", then go', 41])\n"
      "    rows.writerow([2, 'O\\'Brien', '', 2.5])\n"
      "    rows.writerow([3, 'Zoë', 'plain', ''])\n";
  auto child = ChildProcess::spawn({"/usr/bin/python3", "-c", script, path}, false, false);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  // A script that failed would leave no usable file, so its exit status is checked before the
  // loader runs.
  ASSERT_EQ(*status, 0);
  auto plan = readCsvHeader(path, "person", CsvEntityKind::vertices, ',');
  ASSERT_TRUE(plan) << errorName(plan.error());
  auto summary = importCsv(options(), path, *plan);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->totalRecords, 3u);
  EXPECT_EQ(summary->errors, 0u);
  // The empty motto of the second row and the empty age of the third are written as empty fields
  // and so leave no property.
  EXPECT_EQ(vertices(), (std::vector<std::string>{
                            R"(person{age=int:41,motto, in full=str:say "hi", then go,name=str:Ann})",
                            R"(person{age=real:2.5,name=str:O'Brien})",
                            "person{motto, in full=str:plain,name=str:Zoë}",
                        }));
}

}  // namespace
}  // namespace ostrel

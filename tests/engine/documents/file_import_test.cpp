// The import_file command body: replies, the database it opens, progress
// reports ahead of the final reply.

#include "engine/documents/file_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/endian.h"
#include "tests/engine/documents/import_fixture.h"
#include "tests/support/buffer_frame_sink.h"

namespace ostrel {
namespace {

class FileImport : public test::ImportTest {
 protected:
  // Refusals come back as reply text too, so a missing value fails the test even where an error
  // reply is expected. The empty fallback lets the caller's comparison fail with a readable
  // difference.
  std::string run(const FileImportRequest& request, const ImportProgressReporter& progress = {}) {
    auto reply = runFileImport(*registry_, request, progress, clock_);
    EXPECT_TRUE(reply);
    return reply.value_or("");
  }

  FileImportRequest request(std::string_view type, std::string_view file) {
    FileImportRequest request;
    request.databaseName = "graph";
    request.importType = type;
    request.file = file;
    return request;
  }

  // No test moves this clock, which is why the expected summaries can state "elapsed_ns":0
  // exactly.
  ManualClock clock_;
};

// The message is inserted without JSON escaping, so it must not contain quotes or backslashes.
std::string errorReply(std::string_view message) {
  return R"({"status":"error","message":")" + std::string(message) + "\"}";
}

TEST_F(FileImport, GraphsonApocAndCsvAnswerTheSummary) {
  std::string graphson = writeFile("g.json", R"({"@type":"g:Vertex","@value":{"id":1,"properties":{"name":"a"}}})"
                                             "\n");
  // One record still gives 2 batches, because GraphSON is read in two passes and each commits its
  // own last batch. The APOC import below also reports 2, while the CSV import reports 1.
  EXPECT_EQ(run(request("graphson", graphson)),
            R"({"status":"ok","result":{"total_records":1,"errors":0,"batches":2,"elapsed_ns":0}})");
  std::string apoc = writeFile("a.json", R"({"type":"node","id":1})"
                                         "\n"
                                         R"({"type":"relationship","label":"R","start":{"id":1},"end":{"id":1}})"
                                         "\n");
  EXPECT_EQ(run(request("apoc", apoc)),
            R"({"status":"ok","result":{"total_records":2,"errors":0,"batches":2,"elapsed_ns":0}})");
  std::string csv = writeFile("c.csv", "id,name\n1,x\n2,y\n");
  FileImportRequest vertices = request("csv", csv);
  vertices.label = "row";
  vertices.entityType = "vertex";
  EXPECT_EQ(run(vertices), R"({"status":"ok","result":{"total_records":2,"errors":0,"batches":1,"elapsed_ns":0}})");
  // All three imports went into the same database: 1 GraphSON vertex, 1 APOC node and 2 CSV rows.
  // The edge is the APOC relationship from node 1 to itself.
  EXPECT_EQ(vertexCount(), 4u);
  EXPECT_EQ(edgeCount(), 1u);
}

TEST_F(FileImport, RefusalsAnswerTheirMessages) {
  // The file has a single column, which is enough for vertices but not for edges, as those need
  // both a source and a target column.
  std::string csv = writeFile("c.csv", "s\n1\n");
  const std::string absent = dir_ / "absent";
  struct Case {
    std::string name;
    FileImportRequest request;
    std::string reply;
  };
  auto csvRequest = [&](std::optional<std::string_view> label, std::optional<std::string_view> entity) {
    FileImportRequest r = request("csv", csv);
    r.label = label;
    r.entityType = entity;
    return r;
  };
  FileImportRequest zeroBatch = request("graphson", csv);
  // The file behind this request is CSV, not GraphSON. The expected "InvalidNumber" shows that the
  // batch size is refused before skipped lines could decide the reply.
  zeroBatch.batchSize = 0;
  FileImportRequest badName = request("graphson", csv);
  badName.databaseName = "../x";
  // With both label and entity type absent the reply names the label, so the label is checked
  // first.
  std::vector<Case> cases = {
      {"capitalised type", request("GraphSON", csv), errorReply("unknown import_type; use csv, graphson, or apoc")},
      {"empty type", request("", csv), errorReply("unknown import_type; use csv, graphson, or apoc")},
      {"no label, no entity", csvRequest(std::nullopt, std::nullopt), errorReply("csv import requires label")},
      {"empty label", csvRequest("", "vertex"), errorReply("csv import label must not be empty")},
      {"no entity type", csvRequest("v", std::nullopt), errorReply("csv import requires entity_type")},
      {"edge header too short", csvRequest("e", "edge"), errorReply("TooFewColumns")},
      {"batch size 0", zeroBatch, errorReply("InvalidNumber")},
      {"missing file", request("apoc", absent), errorReply("FileNotFound")},
      {"missing csv", csvRequest("v", "vertex"), ""},
      {"bad database name", badName, errorReply("Failed to open database")},
  };
  // Index 8 is the "missing csv" row, completed here because csvRequest() fills in the existing
  // file. Adding or removing a row above it means changing this index.
  cases[8].request.file = absent;
  cases[8].reply = errorReply("FileNotFound");
  for (const Case& test : cases) EXPECT_EQ(run(test.request), test.reply) << test.name;
  // None of the refusals may leave a vertex in the fixture's database.
  EXPECT_EQ(vertexCount(), 0u);
}

TEST_F(FileImport, TheDatabaseIsCreatedBeforeTheTypeIsExamined) {
  FileImportRequest r = request("GraphSON", "whatever");
  r.databaseName = "fresh";
  EXPECT_EQ(registry_->findService("fresh"), nullptr);
  EXPECT_EQ(run(r), errorReply("unknown import_type; use csv, graphson, or apoc"));
  // The import is refused, yet the database it named now exists, both in the registry and as a
  // directory on disk.
  EXPECT_NE(registry_->findService("fresh"), nullptr);
  EXPECT_TRUE(isDirectory(dir_ / "data/fresh"));
}

TEST_F(FileImport, SkippedRecordsFailTheImportAndLoadedOnesStay) {
  captureLog();
  std::string path = writeFile("g.json", R"({"@type":"g:Vertex","@value":{"properties":{"name":"a"}}})"
                                         "\n"
                                         R"({"@type":"g:Vertex"})"
                                         "\n"
                                         R"({"id":1,"label":"person","outE":{}})"
                                         "\n"
                                         R"({"@type":"g:Edge","@value":{"outV":1,"inV":2}})"
                                         "\n"
                                         R"({"@type":"g:Vertex","@value":{"properties":{"name":"b"}}})"
                                         "\n");
  // The three skipped lines are the vertex without "@value", the line without "@type", and the
  // edge. The edge fails because the first vertex was written without an id, so nothing answers to
  // id 1.
  EXPECT_EQ(run(request("graphson", path)), errorReply("Import failed: 3 record(s) were skipped"));
  EXPECT_TRUE(logged("error (server_admin): import_file: 3 records failed"));
  // The two good vertices stay although the reply is an error, so an error reply does not mean
  // that the database is unchanged.
  EXPECT_EQ(vertices(), (std::vector<std::string>{"vertex{name=str:a}", "vertex{name=str:b}"}));
}

TEST_F(FileImport, NothingUnderstoodNeverReportsSuccess) {
  // GraphSON in its adjacency-list form: valid JSON, no wrapped elements.
  std::string path = writeFile("adjacency.json",
                               R"({"id":{"@type":"g:Int64","@value":1},"label":"person","outE":{},"properties":{}})"
                               "\n"
                               R"({"id":{"@type":"g:Int64","@value":2},"label":"person","inE":{},"properties":{}})"
                               "\n");
  EXPECT_EQ(run(request("graphson", path)), errorReply("Import failed: 2 record(s) were skipped"));
  // Both lines are valid JSON, but neither is an APOC node or relationship, so both are skipped.
  std::string csvAsApoc = writeFile("not-apoc.json", "[1,2]\n{\"a\":1}\n");
  EXPECT_EQ(run(request("apoc", csvAsApoc)), errorReply("Import failed: 2 record(s) were skipped"));
  EXPECT_EQ(vertexCount(), 0u);
}

TEST_F(FileImport, CsvMissingTargetIdIsTheReply) {
  std::string people = writeFile("p.csv", "id\n1\n");
  FileImportRequest vertices = request("csv", people);
  vertices.label = "p";
  vertices.entityType = "vertex";
  // The first 15 characters end just after "ok", so the check covers the status and ignores the
  // counts.
  ASSERT_EQ(run(vertices).substr(0, 15), R"({"status":"ok",)");
  // The source 1 was imported above, but no vertex has the id "x". Unlike a skipped GraphSON line,
  // this ends the CSV import with the error's own name as the message.
  std::string edges = writeFile("e.csv", "s,t\n1,x\n");
  FileImportRequest edgeRequest = request("csv", edges);
  edgeRequest.label = "e";
  edgeRequest.entityType = "edge";
  EXPECT_EQ(run(edgeRequest), errorReply("MissingTargetId"));
}

TEST_F(FileImport, CsvDelimiters) {
  struct Case {
    std::optional<std::string_view> delimiter;
    std::string content;
    std::string vertex;
  };
  // The word "tab" stands for the tab character. A delimiter of two characters is not used: with
  // ";;" the fields are still split at commas and "x;y" stays whole. The last row leaves the
  // delimiter out, ends its lines in CRLF, and holds a quoted field in which a doubled quote
  // stands for one.
  const Case cases[] = {
      {"tab", "id\ta\tb\n1\tx,y\tz\n", "v{a=str:x,y,b=str:z}"},
      {";", "id;a;b\n1;x,y;z\n", "v{a=str:x,y,b=str:z}"},
      {";;", "id,a,b\n1,x;y,z\n", "v{a=str:x;y,b=str:z}"},
      {std::nullopt, "id,a\r\n1,\"q\"\"\"\r\n", "v{a=str:q\"}"},
  };
  int index = 0;
  for (const Case& test : cases) {
    // A database per case keeps the vertices of one delimiter out of the next comparison.
    std::string name = "d" + std::to_string(index++);
    const std::string path = writeFile(name, test.content);
    FileImportRequest r = request("csv", path);
    r.databaseName = name;
    r.label = "v";
    r.entityType = "vertex";
    r.delimiter = test.delimiter;
    ASSERT_EQ(run(r).substr(0, 15), R"({"status":"ok",)") << test.content;
    // vertices() reads from service_, so it has to point at this case's database first.
    service_ = registry_->findService(name);
    EXPECT_EQ(vertices(), std::vector<std::string>{test.vertex}) << test.content;
  }
}

// The texts of the value frames in a reply buffer, as the C interface walks
// it: complete frames only.
std::vector<std::string> frameTexts(std::string_view buffer) {
  std::vector<std::string> texts;
  // A frame is a 28-byte header, one byte, a 4-byte text length and the text. Bytes 24 to 27 hold
  // the length of everything after the header, so a 10-byte text has a body of 15 and a frame of
  // 43 bytes.
  while (buffer.size() >= 28) {
    std::uint32_t body = loadBig<std::uint32_t>(buffer.data() + 24);
    // An incomplete frame ends the walk, and so does a body too short for the byte and the length.
    // This check must come before the read at offset 29.
    if (buffer.size() < 28 + body || body < 5) break;
    std::uint32_t length = loadBig<std::uint32_t>(buffer.data() + 29);
    if (length + 5 > body) break;
    texts.emplace_back(buffer.substr(33, length));
    buffer.remove_prefix(28 + body);
  }
  return texts;
}

TEST_F(FileImport, ProgressFramesComeAfterEachBatchAndBeforeTheFinalReply) {
  std::string content = "id,n\n";
  // With a batch size of 10,000, the 25,000 rows give two full batches and a last one of 5,000.
  // Only the full batches are reported as progress; the third appears in the final summary alone.
  for (int i = 0; i < 25000; ++i) content += std::to_string(i) + "," + std::to_string(i % 7) + "\n";
  const std::string path = writeFile("big.csv", content);
  FileImportRequest r = request("csv", path);
  r.label = "row";
  r.entityType = "vertex";
  r.batchSize = 10000;

  test::BufferFrameSink sink;
  RequestId id{};
  id[0] = 0x42;
  auto reporter = [&](std::uint64_t records, std::uint64_t batches) {
    (void)writeImportProgressFrame(sink, id, records, batches);
  };
  auto reply = runFileImport(*registry_, r, reporter, clock_);
  ASSERT_TRUE(reply);
  // The executor writes the final reply as one more frame on the same sink.
  std::string finalFrame(28 + 5 + reply->size(), '\0');
  // The frame is laid out as frameTexts() reads it. The body length is the text plus 5, for the
  // byte at offset 28 and the 4-byte length at 29, which puts the text at 33.
  writeOstrHeader(finalFrame.data(), kOstrValueFrame, id, 0, static_cast<std::uint32_t>(5 + reply->size()));
  finalFrame[28] = 5;
  storeBig(finalFrame.data() + 29, static_cast<std::uint32_t>(reply->size()));
  reply->copy(finalFrame.data() + 33, reply->size());
  ASSERT_TRUE(sink.writeAll(finalFrame));

  // Progress frames and the final reply share one sink, so the order of the texts is the order in
  // which they were written.
  auto texts = frameTexts(sink.bytesWritten);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"progress":true,"records":10000,"batches":1})",
                       R"({"progress":true,"records":20000,"batches":2})",
                       R"({"status":"ok","result":{"total_records":25000,"errors":0,"batches":3,"elapsed_ns":0}})",
                   }));
  // The C interface answers the last complete frame only: the final reply.
  EXPECT_EQ(texts.back(), *reply);
  EXPECT_EQ(vertexCount(), 25000u);
}

}  // namespace
}  // namespace ostrel

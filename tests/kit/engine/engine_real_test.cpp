// The bridge against the real engine in a temporary folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "kit/engine/engine.h"
#include "kit/engine/wait.h"
#include "kit/graph/graph_data.h"
#include "kit/graph/result_table.h"
#include "tests/kit/engine/kit_test_support.h"

namespace ostrel::kit {
namespace {

// A loopback port that was free a moment ago.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the system to choose one. getsockname then tells which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order. The socket is closed by now, so nothing reserves the
  // number for the caller.
  return ntohs(address.sin_port);
}

// Turns the engine's callback calls into blocking ones that return a Result, so tests read from
// top to bottom. Each test gets an engine of its own on the folder "data". If opening fails,
// engine_ is null, which is why the tests check it before anything else.
class EngineRealTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = openEngine(dir_ / "data"); }
  void TearDown() override { close(engine_); }

  // Static, so that a test can open a second engine or open the same folder again after a close.
  static std::shared_ptr<Engine> openEngine(const std::string& path) {
    auto opened = waitFor<std::shared_ptr<Engine>>(
        [&](auto done) { Engine::open(path, 64ull << 20, std::move(done)); });
    // An EXPECT, because ASSERT can only be used in functions that return void. The error is read
    // only when opening failed.
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().describe());
    return opened ? *opened : nullptr;
  }
  // Does nothing for a null engine, so TearDown also works after a failed open.
  static void close(const std::shared_ptr<Engine>& engine) {
    if (engine) waitForDone([&](auto done) { engine->close(std::move(done)); });
  }
  // The lambda may refer to the parameters because waitFor returns only once the answer is there.
  Result<std::string> query(std::string script, std::string database = "people") {
    return waitFor<std::string>([&](auto done) { engine_->query(script, database, std::move(done)); });
  }
  Result<std::string> queryReadOnly(std::string script, std::string database = "people") {
    return waitFor<std::string>([&](auto done) { engine_->queryReadOnly(script, database, std::move(done)); });
  }
  // T appears only in the return type, so callers have to name it. The call receives the engine
  // and the callback that it must pass on.
  template <class T, class Call>
  Result<T> run(Call call) {
    return waitFor<T>([&](auto done) { call(*engine_, std::move(done)); });
  }

  test::TempDir dir_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(EngineRealTest, QueriesReadOnlyQueriesAndScriptsWithoutAnswer) {
  ASSERT_TRUE(engine_);
  EXPECT_EQ(engine_->dataDirectory(), dir_ / "data");
  // A count comes back as a bare value, while the values below come as a JSON list, even for one.
  EXPECT_EQ(query("g.addV('person').property('name', 'Ada').count()"), Result<std::string>("1"));
  EXPECT_EQ(query("g.V().values('name')"), Result<std::string>(R"(["Ada"])"));
  // The error's text is the engine's error name, not a sentence.
  EXPECT_EQ(query("g.V("), Result<std::string>(std::unexpected(Error::queryFailed("UnexpectedToken"))));
  EXPECT_EQ(queryReadOnly("g.V().count()"), Result<std::string>("1"));
  EXPECT_EQ(queryReadOnly("g.addV('x')"), Result<std::string>(std::unexpected(Error::queryFailed("ReadOnlySession"))));
  // A database the read-only entry may not create answers nothing.
  EXPECT_EQ(queryReadOnly("g.V().count()", "absent"), Result<std::string>(std::unexpected(Error::queryFailed(""))));
  EXPECT_TRUE(run<void>([](Engine& e, auto done) { e.execute("g.addV('person')", "people", std::move(done)); }));
  // Execute reports just success or failure, so this error names no cause, unlike the same kind of
  // mistake in a query.
  EXPECT_EQ(run<void>([](Engine& e, auto done) { e.execute("g.inject(", "people", std::move(done)); }),
            Result<void>(std::unexpected(Error::executeFailed())));
  // Two vertices, Ada and the one added by execute: neither the refused write nor the broken
  // scripts left anything behind.
  EXPECT_EQ(query("g.V().count()"), Result<std::string>("2"));
}

// A failed query's error carries where in the script and what failed, so
// the app can point at it; the error name stays the text.
TEST_F(EngineRealTest, FailedQueriesCarryWhereAndWhat) {
  ASSERT_TRUE(engine_);
  struct Case {
    std::string script;
    std::string name;
    std::string detail;
  };
  // Positions count from 0. The part up to the first closing parentheses is 24 characters long, so
  // the surplus one is at 24. In the second case "g.inject(1)." takes 12, so outt starts at 12.
  const Case cases[] = {
      {"g.V().has('name', 'Ada')).out('knows')", "UnexpectedToken",
       "UnexpectedToken at position 24: ')' after the end of the traversal"},
      {"g.inject(1).outt('knows')", "UnrecognizedGremlinStep",
       "UnrecognizedGremlinStep at position 12: no step named 'outt'"},
      {"x.V().drop()", "UnexpectedToken", "UnexpectedToken at position 0: a traversal starts with g, not 'x'"},
      // Nothing more to say than the name: no detail.
      {"g.inject(1).fail()", "GremlinFail", ""},
  };
  for (const Case& c : cases) {
    auto answer = query(c.script);
    ASSERT_FALSE(answer) << c.script;
    // Comparing errors leaves the detail out: two cases with the same name but different details
    // both equal this one. The detail therefore needs its own check.
    EXPECT_EQ(answer.error(), Error::queryFailed(c.name)) << c.script;
    EXPECT_EQ(answer.error().detail(), c.detail) << c.script;
  }
}

// Vertices come with their properties: the graph captions them by name and
// the table shows their property map, with no second query.
TEST_F(EngineRealTest, AnsweredVerticesCarryTheirPropertiesIntoGraphAndTable) {
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(run<void>([](Engine& e, auto done) {
    // The mark on Ada lets the last step draw the edge from her to Bob, so both vertices and the
    // edge come from one script.
    e.execute("g.addV('person').property('name', 'Ada').property('born', 1815).as('a')"
              ".addV('person').property('name', 'Bob').addE('knows').from('a')",
              "people", std::move(done));
  }));
  struct Case {
    std::string script;
    std::vector<std::string> captions;  // in answer order
    std::size_t edges;
  };
  // The three shapes are a plain list of vertices, a map holding two vertices and the edge between
  // them, and a map with one vertex. The graph has to find the vertices inside the maps as well.
  const std::vector<Case> cases = {
      {"g.V().order().by('name')", {"Ada", "Bob"}, 0},
      {"g.V().has('name', 'Ada').as('a').outE().as('e').inV().as('b').select('a', 'e', 'b')", {"Ada", "Bob"}, 1},
      {"g.V().has('name', 'Bob').project('who').by()", {"Bob"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto answer = query(c.script);
    ASSERT_TRUE(answer);
    auto graph = GraphData::fromJson(*answer);
    ASSERT_TRUE(graph);
    std::vector<std::string> captions;
    for (const GraphNode& node : graph->nodes()) captions.push_back(node.caption());
    EXPECT_EQ(captions, c.captions);
    EXPECT_EQ(graph->edges().size(), c.edges);
    // Every vertex is known in full: nothing is left to fetch.
    EXPECT_TRUE(graph->incompleteVertexIds().empty());
  }

  auto answer = query("g.V().has('name', 'Ada')");
  ASSERT_TRUE(answer);
  auto graph = GraphData::fromJson(*answer);
  ASSERT_TRUE(graph);
  ASSERT_EQ(graph->nodes().size(), 1u);
  // The graph holds property values as text, so the number 1815 is "1815" here. The table cell
  // below shows the property map as JSON, where it stays a number.
  EXPECT_EQ(graph->nodes()[0].properties, (PropertyMap{{"born", "1815"}, {"name", "Ada"}}));
  auto table = ResultTable::fromJson(*answer);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->columns(), (std::vector<std::string>{"id", "label", "properties"}));
  ASSERT_EQ(table->rows().size(), 1u);
  EXPECT_EQ(table->rows()[0].cells[1], "person");
  EXPECT_EQ(table->rows()[0].cells[2], R"({"born":1815,"name":"Ada"})");
  auto vertices = graph->vertexTable();
  // The vertex table gives each property a column, where the result table puts them all into one.
  EXPECT_EQ(vertices.columns(), (std::vector<std::string>{"id", "label", "born", "name"}));
}

TEST_F(EngineRealTest, DocumentCommandsGiveTheMessageOrTheirFailure) {
  ASSERT_TRUE(engine_);
  auto stored = run<std::string>([](Engine& e, auto done) {
    e.document(R"({"op":"store","label":"Person","entity":{"name":"Ada"}})", "docs", std::move(done));
  });
  // The message is built only if the check fails, so error() is not read on a success.
  EXPECT_TRUE(stored) << stored.error().describe();
  // A key alone does not name the entity. The engine says what is missing, whereas the database
  // name below that leads out of the folder is refused without a reason.
  EXPECT_EQ(run<std::string>([](Engine& e, auto done) { e.document(R"({"op":"retrieve","key":"k"})", "docs", std::move(done)); }),
            Result<std::string>(std::unexpected(Error::documentFailed("MissingId"))));
  EXPECT_EQ(run<std::string>([](Engine& e, auto done) { e.document(R"({"op":"ls"})", "../escape", std::move(done)); }),
            Result<std::string>(std::unexpected(Error::documentFailed(""))));
}

TEST_F(EngineRealTest, AdministrationThroughTheEngine) {
  ASSERT_TRUE(engine_);
  EXPECT_TRUE(run<void>([](Engine& e, auto done) { e.createDatabase("sales", std::move(done)); }));
  EXPECT_TRUE(run<void>([](Engine& e, auto done) { e.createDatabase("Archive", std::move(done)); }));
  // An administration error carries a general sentence for the user, not an error name as queries
  // do.
  EXPECT_EQ(run<void>([](Engine& e, auto done) { e.createDatabase("../x", std::move(done)); }),
            Result<void>(std::unexpected(Error::adminFailed("The engine could not run the command."))));
  auto names = run<std::vector<std::string>>([](Engine& e, auto done) { e.databases(std::move(done)); });
  ASSERT_TRUE(names) << names.error().describe();
  // The list is sorted, since sales was created first.
  EXPECT_EQ(*names, (std::vector<std::string>{"Archive", "sales"}));

  // Stores a vertex before the index is added, which is what makes the backfill necessary.
  ASSERT_EQ(query("g.addV('person').property('name', 'Ada').count()", "sales"), Result<std::string>("1"));
  // The last argument allows existing vertices to be indexed. With false the call is refused with
  // an error of its own, so the caller can ask and try again with true.
  EXPECT_EQ(run<void>([](Engine& e, auto done) { e.addIndex("sales", "vertex", "person", "name", false, std::move(done)); }),
            Result<void>(std::unexpected(Error::indexBackfillRequired())));
  EXPECT_TRUE(run<void>([](Engine& e, auto done) { e.addIndex("sales", "vertex", "person", "name", true, std::move(done)); }));
  auto indexes = run<std::vector<IndexEntry>>([](Engine& e, auto done) { e.indexes("sales", std::move(done)); });
  ASSERT_TRUE(indexes) << indexes.error().describe();
  // The entry names the element kind and the property, but not the label the index was added for.
  EXPECT_EQ(*indexes, (std::vector<IndexEntry>{{"vertex", "name"}}));

  // The space and the accented letter check that the path survives its way into the engine's
  // command.
  const std::string file = dir_ / "sales export é.ndjson";
  EXPECT_TRUE(run<void>([&](Engine& e, auto done) { e.exportDatabase("sales", file, std::move(done)); }));
  EXPECT_TRUE(std::ifstream(file).good());
  // No call created "copy" before, so the import itself brings the database into being.
  EXPECT_TRUE(run<void>([&](Engine& e, auto done) { e.importDatabase("copy", file, std::move(done)); }));
  EXPECT_EQ(query("g.V().values('name')", "copy"), Result<std::string>(R"(["Ada"])"));
  auto missing = run<void>([&](Engine& e, auto done) { e.importDatabase("copy", dir_ / "absent.ndjson", std::move(done)); });
  ASSERT_FALSE(missing);
  // Only the kind of error is checked, not its wording.
  EXPECT_EQ(missing.error().kind(), Error::Kind::adminFailed);

  EXPECT_TRUE(run<void>([](Engine& e, auto done) { e.deleteDatabase("Archive", std::move(done)); }));
  names = run<std::vector<std::string>>([](Engine& e, auto done) { e.databases(std::move(done)); });
  ASSERT_TRUE(names);
  EXPECT_EQ(std::count(names->begin(), names->end(), "Archive"), 0);
}

TEST_F(EngineRealTest, ServingMapsTheEnginesCodes) {
  ASSERT_TRUE(engine_);
  const std::uint16_t port = freePort();
  // Takes the engine as a parameter, because two engines try to serve in this test.
  const auto serve = [&](Engine& engine, std::uint16_t on) {
    return waitFor<void>([&](auto done) { engine.serve(on, "127.0.0.1", "people", std::move(done)); });
  };
  // Stopping when nothing is served is no error: the answer is false. Later, true says that a
  // running server was stopped.
  EXPECT_EQ(waitFor<bool>([&](auto done) { engine_->stopServing(std::move(done)); }), Result<bool>(false));
  // Port 0 is refused with code 2 and no reason, so the caller must choose a port.
  EXPECT_EQ(serve(*engine_, 0), Result<void>(std::unexpected(Error::serveFailed(2, ""))));
  ASSERT_TRUE(serve(*engine_, port));
  EXPECT_TRUE(serve(*engine_, port));  // already serving this engine: code 1
  EXPECT_EQ(waitFor<bool>([&](auto done) { engine_->isServing(std::move(done)); }), Result<bool>(true));
  // This engine lives beside the first one in the same process. TearDown closes only engine_, so
  // the test closes this one itself.
  auto other = openEngine(dir_ / "other");
  ASSERT_TRUE(other);
  // It asks for a port of its own, so the refusal comes from the first engine still serving and
  // not from a clash of ports.
  EXPECT_EQ(serve(*other, freePort()), Result<void>(std::unexpected(Error::anotherEngineServing())));
  close(other);
  EXPECT_EQ(waitFor<bool>([&](auto done) { engine_->stopServing(std::move(done)); }), Result<bool>(true));
  EXPECT_EQ(waitFor<bool>([&](auto done) { engine_->isServing(std::move(done)); }), Result<bool>(false));
  // A port that is taken: the engine's reason comes along with code 3.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  auto taken = serve(*engine_, ntohs(address.sin_port));
  ::close(holder);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), Error::Kind::serveFailed);
  EXPECT_EQ(taken.error().code(), 3);
  // The reason's wording is left open. It only has to be there.
  EXPECT_FALSE(taken.error().text().empty());
}

TEST_F(EngineRealTest, AssistantServerStartAndStop) {
  ASSERT_TRUE(engine_);
  McpStartOptions options;
  options.port = freePort();
  options.token = "0123456789abcdef0123";
  options.ragDatabase = "brain";
  options.workspace = "Kit test";
  auto started = waitFor<void>([&](auto done) { engine_->startMCP(options, std::move(done)); });
  // Both outcomes are accepted, and each has its own expectations. After a failed start there is
  // nothing to stop, so stopMCP answers false.
  if (started) {
    EXPECT_EQ(waitFor<bool>([&](auto done) { engine_->isMCPRunning(std::move(done)); }), Result<bool>(true));
    EXPECT_EQ(waitFor<bool>([&](auto done) { engine_->stopMCP(std::move(done)); }), Result<bool>(true));
  } else {
    // The assistant server is not part of every engine build yet.
    EXPECT_EQ(started.error(), Error::mcpFailed(3, "NotImplemented"));
    EXPECT_EQ(waitFor<bool>([&](auto done) { engine_->stopMCP(std::move(done)); }), Result<bool>(false));
  }
  // The token is checked before the server is started, so a short one gives code 2 even in a build
  // that answers NotImplemented above.
  options.token = "short";
  EXPECT_EQ(waitFor<void>([&](auto done) { engine_->startMCP(options, std::move(done)); }),
            Result<void>(std::unexpected(Error::mcpFailed(2, ""))));
}

TEST_F(EngineRealTest, OpeningOverAFileFailsAndAClosedEngineRefusesEverything) {
  ASSERT_TRUE(engine_);
  // A plain file stands where the data folder would be. The braces close the stream, so the file
  // is complete before the engine tries to open it.
  const std::string file = dir_ / "plain";
  { std::ofstream(file) << "x"; }
  auto overFile = waitFor<std::shared_ptr<Engine>>([&](auto done) { Engine::open(file, 1 << 20, std::move(done)); });
  ASSERT_FALSE(overFile);
  EXPECT_EQ(overFile.error().kind(), Error::Kind::fileSystem);

  // The query is sent without waiting and the engine is closed right after it. The answer still
  // has to be "1": close lets work that was accepted earlier finish. The callback refers to the
  // promise, so the promise must live until the answer has come.
  std::promise<Result<std::string>> early;
  engine_->query("g.addV('a').count()", "people", [&](Result<std::string> r) { early.set_value(std::move(r)); });
  close(engine_);
  EXPECT_EQ(early.get_future().get(), Result<std::string>("1"));
  // From here on calls answer with the closed error through their callback, so no caller is left
  // waiting.
  EXPECT_EQ(query("g.V().count()"), Result<std::string>(std::unexpected(Error::closed())));
  EXPECT_EQ(run<void>([](Engine& e, auto done) { e.serve(1, "127.0.0.1", "people", std::move(done)); }),
            Result<void>(std::unexpected(Error::closed())));
  // Closing a second time must still report back, or this wait would not end.
  close(engine_);
  // The data survived the shutdown.
  engine_ = openEngine(dir_ / "data");
  // The one vertex is that of the early query, so its write reached the disk before the engine
  // shut down. TearDown closes the reopened engine.
  EXPECT_EQ(query("g.V().count()"), Result<std::string>("1"));
}

}  // namespace
}  // namespace ostrel::kit

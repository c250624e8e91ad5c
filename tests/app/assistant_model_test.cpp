/*
 * Checks how AssistantModel keeps its token and folders, starts and stops the assistant server,
 * counts documents and probes their freshness. The fixture tests open an EngineModel through a
 * FakeOpener, script the fake engine's answers and compare the calls it recorded; two more tests
 * open the kit's own engine and run its server on loopback. Model and engine share one settings
 * store, while the token goes to a separate secret store. Asynchronous work reports through a
 * callback, so a test waits for that callback before it looks at the model's state. A workspace
 * has to be loaded before the server can start.
 */
#include "app/models/assistant_model.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <cairo-pdf.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/models/engine_model.h"
#include "app/platform/clock.h"
#include "app/platform/secret_store.h"
#include "kit/documents/pdf_text.h"
#include "kit/workspace/workspace_registry.h"
#include "tests/app/app_test_support.h"

// Fontconfig, which cairo's text drawing loads, keeps its configuration for
// the life of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its unmangled name. The line is a kind and a pattern: leaks
  // whose stack passes through a matching module are dropped from the report, and leaks elsewhere
  // still count.
  return "leak:libfontconfig.so\n";
}

namespace ostrel::app {
namespace {

using testing::FakeOpener;
using testing::freePort;
using testing::waitUntil;

// The anchors make the whole text count, so 63 digits or an upper case letter fail, as the cases
// of the first test show. The expression is static and is compiled once.
bool isTokenForm(const QString& token) {
  static const QRegularExpression form(QStringLiteral("^[0-9a-f]{64}$"));
  return form.match(token).hasMatch();
}

// Creates the workspace on disk with "brain" as its knowledge database, the name the start tests
// look for in the engine's calls. With `rag` false the server stays down even when it is enabled.
// The check is an EXPECT because ASSERT needs a function that returns void.
kit::Workspace makeWorkspace(const QString& folder, bool rag = true) {
  auto made = kit::Workspace::create("Research", folder.toStdString(), rag, "brain");
  EXPECT_TRUE(made);
  return *made;
}

// Opens an engine on a temporary folder and waits until it is there, so a test body can script
// `opener.engine` at once. Each test gets its own stores and can't see another test's settings or
// token.
struct AssistantFixture : ::testing::Test {
  AssistantFixture() : engine(settings, opener.opener(), clock) {
    // Set before open(), so the setting already holds when the engine comes up.
    engine.setServeOnLaunch(false);
    engine.open(dir.filePath(QStringLiteral("data")), true);
    EXPECT_TRUE(waitUntil([&] { return engine.hasEngine(); }));
  }
  // Runs an asynchronous call and waits for its callback, which may also come before the call
  // returns. A timeout fails the test, but the ASSERT leaves just this helper: the test body goes
  // on with its next line.
  template <class Call>
  void wait(Call call) {
    bool done = false;
    call([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
  }

  // The order of the members matters. They are destroyed in reverse, so the folder outlives the
  // engine that has its data in it, and the settings, opener and clock that the engine was built
  // with outlive it too.
  QTemporaryDir dir;
  kit::MemorySettingsStore settings;
  FakeOpener opener;
  ManualClock clock;
  EngineModel engine;
  MemorySecretStore secrets;
};

// Each case plants a value in a new store, builds a model on it and asks whether that value became
// the token. A refused or absent value must still leave the model with a token of the right form,
// made by itself.
TEST_F(AssistantFixture, AStoredTokenIsKeptOnlyInItsOwnForm) {
  const struct {
    std::optional<QString> stored;
    bool kept;
  } cases[] = {
      {QString(64, QLatin1Char('a')), true},
      {QString(64, QLatin1Char('A')), false},
      {QStringLiteral("0123456789abcdef0123"), false},  // long enough for the engine, not our form
      {QString(63, QLatin1Char('0')), false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    MemorySecretStore store;
    if (c.stored) store.items[{QStringLiteral("ostrel.desktop.secret"), QStringLiteral("mcp-token")}] = *c.stored;
    AssistantModel model(settings, engine, &store);
    ASSERT_TRUE(isTokenForm(model.token()));
    if (c.kept) {
      EXPECT_EQ(model.token(), *c.stored);
    } else {
      EXPECT_NE(model.token(), c.stored.value_or(QString()));
    }
    // Nothing is written at launch: a token made here is kept once the
    // endpoint first starts (or a new one is asked for).
    const std::pair<QString, QString> account{QStringLiteral("ostrel.desktop.secret"), QStringLiteral("mcp-token")};
    const auto held = store.items.find(account);
    // A refused value is still in the store afterwards, and a store that began empty has no entry:
    // building the model replaced neither.
    EXPECT_EQ(held == store.items.end() ? std::nullopt : std::optional<QString>(held->second), c.stored);
  }
}

TEST_F(AssistantFixture, TheCommandLineQuotesTheHeaderAndIsShownMasked) {
  AssistantModel model(settings, engine, &secrets);
  const QString line = model.commandLine();
  // The two commands are joined by a semicolon and the first one's error output is dropped, so the
  // add runs even when there was no entry to remove. The quotes keep the header, which contains
  // spaces, as one shell argument.
  EXPECT_EQ(line, QStringLiteral("claude mcp remove --scope user ostreldb 2>/dev/null; claude mcp add --scope user "
                                 "--transport http ostreldb http://127.0.0.1:8765 --header \"Authorization: Bearer ") +
                      model.token() + QStringLiteral("\""));
  EXPECT_FALSE(model.maskedCommandLine().contains(model.token()));
  // "Bearer " has 7 characters, so the masked line must equal the real one up to and including
  // that space. What is hidden starts where the token starts.
  EXPECT_TRUE(model.maskedCommandLine().startsWith(line.left(line.indexOf(QStringLiteral("Bearer ")) + 7)));
  // The app never runs it.
  QFile source(QStringLiteral(OSTREL_SOURCE_DIR "/app/models/assistant_model.cpp"));
  // Reads the model's source from the source tree, so the test needs that tree at the path it was
  // built with.
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(source.readAll());
  EXPECT_FALSE(text.contains(QStringLiteral("QProcess")) || text.contains(QStringLiteral("system(")));
}

TEST_F(AssistantFixture, StartPassesTheSettingsAndLeavesOutEntriesThatWouldBreakTheEngineLists) {
  AssistantModel model(settings, engine, &secrets);
  auto workspace = makeWorkspace(dir.filePath(QStringLiteral("ws")));
  // Written straight to the store under the workspace's own key, before load(). startIfEnabled()
  // starts the server below because of it.
  settings.setValue(kit::WorkspaceRegistry::settingsKey("mcpEnabled", workspace.id()), true);
  model.load(workspace);
  const QString plain = dir.filePath(QStringLiteral("notes"));
  const QString odd = dir.filePath(QStringLiteral("bad\nname"));
  // A line feed is legal in a POSIX file name, so the folder really exists and is refused for its
  // name alone.
  ASSERT_TRUE(QDir().mkpath(plain) && QDir().mkpath(odd));
  model.addFolder(plain);
  model.addFolder(odd);
  EXPECT_EQ(model.folders().size(), 1u) << "a path with a line feed is refused";
  // The notice spells the line feed as a backslash and an n, so it stays on one line.
  EXPECT_TRUE(model.skippedNotice().contains(QStringLiteral("bad\\nname")));
  model.setDetail(FolderDetail::light, model.folders()[0].id);
  // Three kinds of source: a plain one, the workspace's own knowledge database, and one with a
  // tab. Just "people" should reach the engine as a data source.
  model.setDataSources({QStringLiteral("people"), QStringLiteral("brain"), QStringLiteral("evil\tsource")});
  // The list has no "brain", which makes the model add that database before it starts the server.
  opener.engine->adminAnswers["list_databases"] = std::optional<std::string>{R"(["default","people"])"};
  wait([&](auto done) { model.startIfEnabled(done); });
  EXPECT_EQ(model.mcpStatus().state, AssistantModel::MCPStatus::State::running);
  EXPECT_EQ(model.mcpStatus().port, 8765);
  EXPECT_EQ(opener.engine->lastToken, model.token().toStdString());
  EXPECT_EQ(opener.engine->lastTextExtractor, &pdfTextExtractor) << "the assistant can read PDF files";
  EXPECT_EQ(opener.engine->lastHost, "OstrelDB Desktop") << "the server's texts name the app";
  const auto& calls = opener.engine->calls;
  EXPECT_NE(std::ranges::find(calls, R"(admin add_database {"db_name":"brain"})"), calls.end())
      << "the missing brain is made first";
  // The recorded call holds the port, the knowledge database, the data sources, the folders and
  // the workspace name. A folder entry is its detail, a tab and its path, so a tab or line feed
  // inside a value would be taken for structure. Being the last call, it also proves that
  // add_database came earlier.
  EXPECT_EQ(calls.back(), "startMCP 8765 brain people light\t" + plain.toStdString() + " Research");
  EXPECT_TRUE(model.skippedNotice().contains(QStringLiteral("evil\\tsource")));
  // A second start does nothing; stop, then a port taken elsewhere.
  const auto count = calls.size();
  wait([&](auto done) { model.startMCP(done); });
  EXPECT_EQ(calls.size(), count);
  wait([&](auto done) { model.stopMCP(done); });
  EXPECT_EQ(model.mcpStatus().state, AssistantModel::MCPStatus::State::stopped);
  // The fake engine now refuses to start. The model has to turn the engine's error name into a
  // sentence that tells the user which port is taken.
  opener.engine->mcpResult = std::unexpected(kit::Error::mcpFailed(3, "AddressInUse"));
  wait([&](auto done) { model.startMCP(done); });
  EXPECT_EQ(model.mcpStatus().message, QStringLiteral("Port 8765 is already in use. Choose another port."));
}

TEST_F(AssistantFixture, FoldersAreStoredPerWorkspaceSortedAndReadBack) {
  AssistantModel model(settings, engine, &secrets);
  auto workspace = makeWorkspace(dir.filePath(QStringLiteral("ws")));
  model.load(workspace);
  // "b" and "B" must be two folders here, so the test needs a file system that tells case apart.
  for (const char* name : {"b", "B", "a"}) ASSERT_TRUE(QDir().mkpath(dir.filePath(QLatin1String(name))));
  for (const char* name : {"b", "B", "a"}) model.addFolder(dir.filePath(QLatin1String(name)));
  model.addFolder(dir.filePath(QStringLiteral("a")));  // listed already
  ASSERT_EQ(model.folders().size(), 3u);
  // The order goes by character code: B is 66, a is 97 and b is 98, which gives B, a, b whatever
  // order they were added in.
  EXPECT_EQ(*model.folders()[0].path, dir.filePath(QStringLiteral("B"))) << "upper case first";
  EXPECT_EQ(*model.folders()[1].path, dir.filePath(QStringLiteral("a")));
  const auto stored = settings.value(kit::WorkspaceRegistry::settingsKey("folders", workspace.id()));
  ASSERT_TRUE(stored && std::holds_alternative<kit::SettingsData>(*stored));
  // A fresh model reads the same folders with new ids.
  AssistantModel again(settings, engine, &secrets);
  again.load(workspace);
  ASSERT_EQ(again.folders().size(), 3u);
  EXPECT_NE(again.folders()[0].id, model.folders()[0].id);
  EXPECT_EQ(again.folders()[0].path, model.folders()[0].path);
  // One element that is not an object: nothing is read.
  const std::string bad = R"([{"bookmark":"L2E=","detail":"Light"},7])";
  // Replaces the good list under the same key. The models above have already read theirs, so a
  // third one is built to read this.
  settings.setValue(kit::WorkspaceRegistry::settingsKey("folders", workspace.id()),
                    kit::SettingsData{{bad.begin(), bad.end()}});
  AssistantModel third(settings, engine, &secrets);
  third.load(workspace);
  EXPECT_TRUE(third.folders().empty());
}

TEST_F(AssistantFixture, CountsReadBareIntegersAndTheResetRunsItsScripts) {
  // Blanks around the number are accepted and a sign is kept. A bracketed list or a number too
  // large for 64 bits gives 0, so a count of 0 can mean none or unreadable.
  EXPECT_EQ(AssistantModel::readCount(" 42\n"), 42);
  EXPECT_EQ(AssistantModel::readCount("[42]"), 0);
  EXPECT_EQ(AssistantModel::readCount("-3"), -3);
  EXPECT_EQ(AssistantModel::readCount("99999999999999999999"), 0);
  EXPECT_EQ(AssistantModel::probeBody().size(), 100);
  AssistantModel model(settings, engine, &secrets);
  model.load(makeWorkspace(dir.filePath(QStringLiteral("ws"))));
  // Answers are looked up by the full query text. The query for memory nodes gets no answer here,
  // and that is what the last count checks.
  opener.engine->answers["g.V().hasLabel('Document').count()"] = std::string("3");
  opener.engine->answers["g.V().hasLabel('Document').has('status', 'complete').count()"] = std::string("1");
  wait([&](auto done) { model.refreshMemoryCounts(done); });
  ASSERT_TRUE(model.memoryCounts());
  EXPECT_EQ(model.memoryCounts()->documents, 3);
  EXPECT_EQ(model.memoryCounts()->complete, 1);
  EXPECT_EQ(model.memoryCounts()->memoryNodes, 0) << "an unreadable answer counts 0";

  // The first script succeeds and the second fails. The reset must then report failure and run
  // nothing further, so the list below ends with the failed script.
  opener.engine->executeFailures.emplace("g.V().hasLabel('Section').drop()", kit::Error::executeFailed());
  std::optional<AssistantModel::Outcome> outcome;
  model.resetKnowledge([&](AssistantModel::Outcome o) { outcome = o; });
  ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
  // The star reaches the outcome itself. Without it the check would ask whether an outcome had
  // arrived, which the line above has settled.
  EXPECT_FALSE(*outcome);
  std::vector<std::string> executed;
  // `calls` also holds the admin calls and the count queries, so the loop keeps those that begin
  // with "execute". rfind with position 0 tests just the start of the text.
  for (const auto& call : opener.engine->calls)
    if (call.rfind("execute", 0) == 0) executed.push_back(call);
  EXPECT_EQ(executed, (std::vector<std::string>{"execute brain g.V().hasLabel('Document').drop()",
                                                "execute brain g.V().hasLabel('Section').drop()"}));
}

TEST_F(AssistantFixture, TheProbeIsNotSentUnlessRunning) {
  AssistantModel model(settings, engine, &secrets);
  bool done = false;
  // Called without wait(), because the callback must have run by the time probeFreshness()
  // returns.
  model.probeFreshness([&] { done = true; });
  EXPECT_TRUE(done) << "answered at once: nothing sent";
  EXPECT_FALSE(model.freshness());
}

TEST_F(AssistantFixture, WithoutAWorkspaceOrKnowledgeNothingStartsAndSettingsStayPut) {
  AssistantModel model(settings, engine, &secrets);
  // A copy, not a reference, so that calls recorded later show up as a difference.
  const auto calls = opener.engine->calls;
  wait([&](auto done) { model.startMCP(done); });
  EXPECT_EQ(model.mcpStatus().state, AssistantModel::MCPStatus::State::stopped);
  EXPECT_FALSE(model.usesDatabase(QStringLiteral("brain")));
  EXPECT_EQ(opener.engine->calls, calls) << "nothing asked of the engine";
  auto off = makeWorkspace(dir.filePath(QStringLiteral("off")), false);
  // A name other than the default proves that the model takes the database from the manifest.
  off.manifest.brainDatabase = "memory";
  ASSERT_TRUE(off.save());
  const auto before = QFileInfo(dir.filePath(QStringLiteral("off/workspace.json"))).lastModified();
  model.load(off);
  EXPECT_EQ(model.ragDatabase(), QStringLiteral("memory"));
  EXPECT_EQ(QFileInfo(dir.filePath(QStringLiteral("off/workspace.json"))).lastModified(), before)
      << "loading does not rewrite the manifest";
  // Enabling the server is one condition and document knowledge is another. With the first met and
  // the second not, the start must still do nothing.
  model.setMcpEnabled(true);
  wait([&](auto done) { model.startIfEnabled(done); });
  EXPECT_EQ(model.mcpStatus().state, AssistantModel::MCPStatus::State::stopped) << "document knowledge is off";
  // With the server already enabled, turning knowledge on also starts it and saves the flag, which
  // is read back from disk below. Turning it off stops the server again.
  wait([&](auto done) { model.setRAGEnabled(true, done); });
  EXPECT_EQ(model.mcpStatus().state, AssistantModel::MCPStatus::State::running);
  EXPECT_TRUE(kit::Workspace::load(off.folder())->manifest.ragEnabled);
  wait([&](auto done) { model.setRAGEnabled(false, done); });
  EXPECT_EQ(model.mcpStatus().state, AssistantModel::MCPStatus::State::stopped);
  const auto old = model.token();
  wait([&](auto done) { model.makeNewToken(done); });
  EXPECT_NE(model.token(), old);
  // The new token is stored at once, even with the server stopped. The extra parentheses keep the
  // macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ((secrets.items[{QStringLiteral("ostrel.desktop.secret"), QStringLiteral("mcp-token")}]), model.token());
  EXPECT_EQ(model.mcpStatus().state, AssistantModel::MCPStatus::State::stopped) << "nothing starts";
}

// The same rule keeps "bad\nname" and "evil\tsource" out of the engine's lists in the start test.
// Spaces and a written-out backslash sequence are ordinary text.
TEST(AssistantEntries, LineBreaksTabsAndNulBreakAnEntryList) {
  const struct {
    QString text;
    bool breaks;
  } cases[] = {
      {QStringLiteral("/home/ann/notes"), false},
      {QStringLiteral("people db"), false},
      {QStringLiteral("a\\nb"), false},  // a backslash and an n
      {QStringLiteral("a\nb"), true},
      {QStringLiteral("a\rb"), true},
      {QStringLiteral("a\tb"), true},
      {QString(QStringLiteral("a")) + QChar(u'\0') + QStringLiteral("b"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(AssistantModel::breaksEntryList(c.text), c.breaks) << c.text.toStdString();
}

// A stand-in for the running endpoint: answers one HTTP request with a
// tool result listing documents, and keeps what it was sent.
TEST_F(AssistantFixture, TheProbeAsksLoopbackAtTheRunningPortAndReadsTheDocumentList) {
  QTcpServer server;
  // Port 0 lets the system pick a free port, which the model is given through serverPort(). The
  // server lives on the test's own thread and answers while wait() is waiting.
  ASSERT_TRUE(server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
  QByteArray received;
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    QTcpSocket* socket = server.nextPendingConnection();
    // The socket pointer is captured by value, since the local variable is gone when data arrives.
    // The rest outlives the connection and is captured by reference.
    QObject::connect(socket, &QTcpSocket::readyRead, [&, socket] {
      received += socket->readAll();
      const auto headerEnd = received.indexOf("\r\n\r\n");
      // TCP may deliver the request in pieces, so nothing is answered until the headers, their
      // blank line of 4 bytes and the 100 body bytes are in. With the header end found at 200,
      // that takes 304 bytes.
      if (headerEnd < 0 || received.size() < headerEnd + 4 + 100) return;
      const QByteArray text =
          R"({"documents":[{"status":"new"},{"status":"ingested"},{"status":"changed"},{"status":"odd"}]})";
      // The document list travels as JSON text inside a JSON string, so the model has to parse
      // twice: the reply first, then the text of its first content item.
      QJsonObject item{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), QString::fromUtf8(text)}};
      QJsonObject result{{QStringLiteral("content"), QJsonArray{item}}};
      const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                                                        {QStringLiteral("id"), 1},
                                                        {QStringLiteral("result"), result}})
                                  .toJson(QJsonDocument::Compact);
      socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    QByteArray::number(body.size()) + "\r\n\r\n" + body);
      // Closes after the pending bytes have been written, so the reply is not cut short.
      socket->disconnectFromHost();
    });
  });
  AssistantModel model(settings, engine, &secrets);
  model.setMcpPort(server.serverPort());
  model.load(makeWorkspace(dir.filePath(QStringLiteral("ws"))));
  wait([&](auto done) { model.startMCP(done); });  // the fake engine accepts; the probe follows
  ASSERT_EQ(model.mcpStatus().state, AssistantModel::MCPStatus::State::running);
  ASSERT_TRUE(model.freshness());
  // Four documents were listed and three are counted: the status "odd" falls in none of the
  // groups. New and changed make up the pending 2, and ingested is left out.
  EXPECT_EQ(model.freshness()->newCount, 1);
  EXPECT_EQ(model.freshness()->changed, 1);
  EXPECT_EQ(model.freshness()->ingested, 1);
  EXPECT_EQ(model.freshness()->pending(), 2);
  EXPECT_TRUE(received.startsWith("POST / HTTP/1.1\r\n"));
  EXPECT_TRUE(received.contains("Authorization: Bearer " + model.token().toUtf8() + "\r\n"));
  EXPECT_TRUE(received.contains("Host: 127.0.0.1:" + QByteArray::number(server.serverPort())));
  EXPECT_TRUE(received.endsWith(AssistantModel::probeBody()));
  // The port setting changed without a restart: the probe still asks the running port.
  received.clear();
  // Takes a port that differs from the running one: 1, or 2 should the server itself be on 1.
  model.setMcpPort(static_cast<quint16>(server.serverPort() == 1 ? 2 : 1));
  wait([&](auto done) { model.probeFreshness(done); });
  EXPECT_FALSE(received.isEmpty());
  // Stopping forgets the freshness.
  wait([&](auto done) { model.stopMCP(done); });
  EXPECT_FALSE(model.freshness());
}

// Against the engine's real assistant server on a free loopback port.
TEST(AssistantRealServer, StartStopAndRestartWithANewToken) {
  QTemporaryDir dir;
  kit::MemorySettingsStore settings;
  ManualClock clock;
  EngineModel engine(settings, kitEngineOpener(), clock);
  engine.setServeOnLaunch(false);
  engine.open(dir.filePath(QStringLiteral("ws/data")), true);
  // Waits for the opening to end rather than to succeed, so a failed open shows at the next line
  // and not as a timeout.
  ASSERT_TRUE(waitUntil([&] { return engine.engineState() != EngineModel::EngineState::opening; }));
  ASSERT_EQ(engine.engineState(), EngineModel::EngineState::open);
  MemorySecretStore secrets;
  AssistantModel model(settings, engine, &secrets);
  model.setMcpPort(freePort());
  model.load(makeWorkspace(dir.filePath(QStringLiteral("ws"))));
  // Unlike the fixture's wait(), this one returns the result, so the ASSERT stands in the test
  // body and a timeout ends the test.
  auto wait = [&](auto call) {
    bool done = false;
    call([&] { done = true; });
    return waitUntil([&] { return done; });
  };
  ASSERT_TRUE(wait([&](auto done) { model.startMCP(done); }));
  if (model.mcpStatus().state == AssistantModel::MCPStatus::State::failed &&
      model.mcpStatus().message.contains(QStringLiteral("NotImplemented")))
    GTEST_SKIP() << "this engine build has no assistant server";
  ASSERT_EQ(model.mcpStatus().state, AssistantModel::MCPStatus::State::running) << model.mcpStatus().message.toStdString();
  // Nothing here made this database by hand; starting the server added it to the engine.
  EXPECT_TRUE(engine.databases().contains(QStringLiteral("brain")));
  const auto old = model.token();
  // With the server running, a new token must leave it running once the callback comes. In the
  // fixture test the same call left a stopped server stopped.
  ASSERT_TRUE(wait([&](auto done) { model.makeNewToken(done); }));
  EXPECT_NE(model.token(), old);
  EXPECT_EQ(model.mcpStatus().state, AssistantModel::MCPStatus::State::running);
  ASSERT_TRUE(wait([&](auto done) { model.stopMCP(done); }));
  EXPECT_EQ(model.mcpStatus().state, AssistantModel::MCPStatus::State::stopped);
  bool closed = false;
  // The engine shuts down while its folder and stores still exist, and the test waits for the end
  // before they are destroyed.
  engine.shutdown([&] { closed = true; });
  ASSERT_TRUE(waitUntil([&] { return closed; }));
}

// A one-page PDF whose text is `lines`, drawn with cairo.
void writePdf(const std::string& path, const std::vector<std::string>& lines) {
  // Cairo measures PDF pages in points, so this is an A4 page. The lines are placed at heights 60,
  // 90 and so on, counted from the top.
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  double y = 60;
  for (const std::string& line : lines) {
    cairo_move_to(cr, 50, y);
    cairo_show_text(cr, line.c_str());
    y += 30;
  }
  cairo_show_page(cr);
  cairo_destroy(cr);
  // Finishing the surface writes the end of the PDF. Readers need that, so it has to happen before
  // the path is used.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

// One tools/call to the assistant server on loopback, as a client sends
// it: the tool's answer text parsed ("isError" added), or an empty object.
QJsonObject callTool(quint16 port, const QString& token, const QString& tool, const QJsonObject& arguments) {
  const QByteArray body = QJsonDocument(QJsonObject{{"jsonrpc", "2.0"},
                                                    {"id", 1},
                                                    {"method", "tools/call"},
                                                    {"params", QJsonObject{{"name", tool}, {"arguments", arguments}}}})
                              .toJson(QJsonDocument::Compact);
  const QByteArray request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                             "\r\nAuthorization: Bearer " + token.toUtf8() +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             QByteArray::number(body.size()) + "\r\n\r\n" + body;
  // A plain blocking socket: this thread stands still until the reply is in, so the server has to
  // answer from a thread of its own.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  QByteArray reply;
  // MSG_NOSIGNAL turns a connection closed by the server into an error result; otherwise SIGPIPE
  // would end the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.constData(), static_cast<std::size_t>(request.size()), MSG_NOSIGNAL) == request.size()) {
    char buffer[65536];
    // Collects the reply until recv() gives 0, when the server has closed the connection, or a
    // negative value on an error.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, got);
  }
  ::close(fd);
  // After a failed connection `reply` is empty, and each step from here on yields an empty value
  // instead of failing. "isError" then reads as false, so callers also have to check the content
  // they expect.
  const auto result = QJsonDocument::fromJson(reply.mid(reply.indexOf("\r\n\r\n") + 4)).object()["result"].toObject();
  QJsonObject answer =
      QJsonDocument::fromJson(result["content"].toArray().at(0).toObject()["text"].toString().toUtf8()).object();
  answer["isError"] = result["isError"];
  return answer;
}

// A PDF of a chosen folder begun end to end the way the app starts its
// assistant server: the model hands the engine the kit's PDF reader, and
// the assistant lists the file, begins it and reads its text.
TEST(AssistantRealServer, BeginsAPdfOfAChosenFolder) {
  QTemporaryDir dir;
  kit::MemorySettingsStore settings;
  ManualClock clock;
  EngineModel engine(settings, kitEngineOpener(), clock);
  engine.setServeOnLaunch(false);
  engine.open(dir.filePath(QStringLiteral("ws/data")), true);
  ASSERT_TRUE(waitUntil([&] { return engine.engineState() != EngineModel::EngineState::opening; }));
  ASSERT_EQ(engine.engineState(), EngineModel::EngineState::open);
  const QString papers = dir.filePath(QStringLiteral("papers"));
  ASSERT_TRUE(QDir().mkpath(papers));
  // The server's path is compared letter for letter below, and the temporary folder may be reached
  // through a symbolic link, so the canonical path is used.
  const QString pdf = QFileInfo(papers).canonicalFilePath() + QStringLiteral("/garden.pdf");
  writePdf(pdf.toStdString(), {"The hidden garden lies behind an old stone wall.", "The gate is painted green."});

  MemorySecretStore secrets;
  AssistantModel model(settings, engine, &secrets);
  model.setMcpPort(freePort());
  model.load(makeWorkspace(dir.filePath(QStringLiteral("ws"))));
  // Added before the start, because the folders are handed to the engine when the server starts.
  model.addFolder(papers);
  auto wait = [&](auto call) {
    bool done = false;
    call([&] { done = true; });
    return waitUntil([&] { return done; });
  };
  ASSERT_TRUE(wait([&](auto done) { model.startMCP(done); }));
  if (model.mcpStatus().state == AssistantModel::MCPStatus::State::failed &&
      model.mcpStatus().message.contains(QStringLiteral("NotImplemented")))
    GTEST_SKIP() << "this engine build has no assistant server";
  ASSERT_EQ(model.mcpStatus().state, AssistantModel::MCPStatus::State::running) << model.mcpStatus().message.toStdString();
  // Taken from the running server's status, not from the setting, which can change without a
  // restart.
  const quint16 port = model.mcpStatus().port;

  const QJsonObject listed = callTool(port, model.token(), QStringLiteral("rag_list_documents"), {});
  ASSERT_FALSE(listed["isError"].toBool()) << QJsonDocument(listed).toJson().toStdString();
  ASSERT_EQ(listed["documents"].toArray().size(), 1);
  EXPECT_EQ(listed["documents"].toArray()[0].toObject()["path"].toString(), pdf);
  EXPECT_EQ(listed["documents"].toArray()[0].toObject()["status"].toString(), QStringLiteral("new"));

  // The path is the one the list returned. A document is begun first, and its sections are read
  // after that.
  const QJsonObject begun = callTool(port, model.token(), QStringLiteral("rag_begin_document"), {{"path", pdf}});
  ASSERT_FALSE(begun["isError"].toBool()) << QJsonDocument(begun).toJson().toStdString();
  EXPECT_EQ(begun["status"].toString(), QStringLiteral("ready"));
  ASSERT_FALSE(begun["sections"].toArray().isEmpty());
  const QJsonObject read =
      callTool(port, model.token(), QStringLiteral("rag_read_sections"), {{"path", pdf}, {"count", 20}});
  ASSERT_FALSE(read["isError"].toBool()) << QJsonDocument(read).toJson().toStdString();
  QString text;
  // The pieces are joined before the search, so the test doesn't depend on how the page was
  // divided into sections.
  for (const auto section : read["sections"].toArray()) text += section.toObject()["text"].toString();
  // One phrase comes from the first drawn line and the other from the second, so both lines must
  // have come through the PDF reader.
  EXPECT_TRUE(text.contains(QStringLiteral("hidden garden"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("painted green"))) << text.toStdString();

  ASSERT_TRUE(wait([&](auto done) { model.stopMCP(done); }));
  bool closed = false;
  engine.shutdown([&] { closed = true; });
  ASSERT_TRUE(waitUntil([&] { return closed; }));
}

}  // namespace
}  // namespace ostrel::app

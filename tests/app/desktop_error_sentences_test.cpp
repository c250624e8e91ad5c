// What the desktop says when the engine refuses: a sentence of what
// happened and what to do, with the engine's error name after it, in the
// console's banner and in an import's notice.
#include <QFile>
#include <QLabel>
#include <QMessageBox>

#include "app/views/console/console_view.h"
#include "app/views/console/result_table_view.h"
#include "app/views/databases/databases_view.h"
#include "kit/engine/graph_connection.h"
#include "tests/app/desktop_fixture.h"
#include "tests/app/surface_checks.h"

namespace ostrel::app {
namespace {

using testing::waitUntil;

class DesktopErrorSentences : public testing::DesktopFixture {};

// Over the real engine: a name longer than a name may be, and an answer
// larger than a query may hold, each say the bound and what to do instead.
TEST_F(DesktopErrorSentences, TheConsoleSaysTheBoundAndWhatToDo) {
  launch();
  // Enough vertices that every pair of them is more than a query may hold.
  QString vertices = QStringLiteral("g");
  for (int i = 0; i < 800; ++i) vertices += QStringLiteral(".addV('n')");
  run(vertices);
  ASSERT_TRUE(desktop->console().runs().front().succeeded());

  struct Case {
    QString statement;
    QStringList says;  // in this order
  };
  const Case cases[] = {
      {QStringLiteral("g.addV('person').property('%1', 1)").arg(QString(70000, 'k')),
       {QStringLiteral("A label or a property key is longer than the engine allows (128 characters, and no more than "
                       "500 bytes as UTF-8)."),
        QStringLiteral("Use a shorter name"), QStringLiteral("(NameTooLong)")}},
      {QStringLiteral("g.V().as('a').V().as('b').select('a','b')"),
       {QStringLiteral("The answer is larger than the engine lets one query hold: the query held more than 500,000 "
                       "traversers or results at once."),
        QStringLiteral("Narrow the query: filter with has() or hasLabel(), take part of the answer with limit(n), or "
                       "ask for count() instead of the elements."),
        QStringLiteral("(QueryResultTooLarge)")}},
      {QStringLiteral("g.addV('person').property('', 1)"),
       {QStringLiteral("A property key is empty"),
        QStringLiteral("Give every property a name of at least one character."),
        QStringLiteral("(EmptyPropertyKey at position 17)")}},
      {QStringLiteral("g.addV('')"),
       {QStringLiteral("A vertex or edge label is empty"),
        QStringLiteral("Give every vertex and edge a label of at least one character."),
        QStringLiteral("(EmptyLabel at position 2)")}},
  };
  ConsoleView* console = window().console();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says.back().toStdString());
    run(c.statement);
    ASSERT_TRUE(waitUntil([&] { return console->content() == ConsoleView::Content::failure; }));
    const QString message = console->errorBanner()->message();
    qsizetype at = 0;
    for (const QString& part : c.says) {
      const qsizetype found = message.indexOf(part, at);
      EXPECT_GE(found, 0) << "\"" << part.toStdString() << "\" in: " << message.toStdString();
      if (found >= 0) at = found + part.size();
    }
    EXPECT_TRUE(message.endsWith(c.says.back())) << "the name comes last, to search for: " << message.toStdString();
    // The banner takes the height of all its lines once the layout has
    // settled.
    EXPECT_TRUE(waitUntil([&] { return testing::clippedTexts(*console).isEmpty(); }))
        << "cut: " << testing::clippedTexts(*console).join(" | ").toStdString();
    testing::keepShot(window(), QStringLiteral("sentence-%1").arg(c.says.back().mid(1).chopped(1)));
  }
}

// An import line the engine refuses for an empty name: the notice says
// which line, which field of it, what to do, and the name. The engine is
// played by a fake that answers as the engine does.
TEST_F(DesktopErrorSentences, AnImportLineWithAnEmptyNameSaysTheLineAndTheField) {
  testing::FakeOpener opener;
  launch(opener.opener());
  const QString file = home.filePath(QStringLiteral("people.ndjson"));
  {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("{\"type\":\"V\",\"id\":1,\"label\":\"person\"}\n");
    out.write("{\"type\":\"V\",\"id\":2,\"label\":\"person\",\"props\":{\"\":\"ada\"}}\n");
  }
  struct Case {
    std::string reply;
    QString notice;
  };
  const Case cases[] = {
      {R"({"status":"error","code":"EmptyPropertyKey","message":"Import failed","line":2,)"
       R"("reason":"EmptyPropertyKey","vertices":0,"edges":0})",
       QStringLiteral("The import stopped at line 2 (a key in field \"props\"): a property key is empty. Give "
                      "every property a name of at least one character. (EmptyPropertyKey) Nothing was imported.")},
      {R"({"status":"error","code":"EmptyLabel","message":"Import failed","line":2,)"
       R"("reason":"EmptyLabel","vertices":1,"edges":0})",
       QStringLiteral("The import stopped at line 2 (field \"label\"): a vertex or edge label is empty. Give every "
                      "vertex and edge a label of at least one character. (EmptyLabel) The 1 vertex and 0 edges "
                      "imported before it stay in the database.")},
  };
  window().setSection(MainWindow::Section::databases);
  auto* databases = qobject_cast<DatabasesView*>(window().sectionWidget(MainWindow::Section::databases));
  ASSERT_NE(databases, nullptr);
  databases->select(QStringLiteral("default"));
  DatabaseDetail* detail = databases->detail();
  ASSERT_NE(detail, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    opener.engine->adminAnswers["import_ndjson"] = kit::adminReply(c.reply);
    ASSERT_TRUE(waitUntil([&] { return detail->importButton()->isEnabled(); }));
    answerFilePanel(detail->importButton(), file);
    QMessageBox* notice = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      notice = visibleWindow<QMessageBox>();
      return notice != nullptr && notice->windowTitle() == QStringLiteral("Couldn't import");
    }));
    EXPECT_TRUE(notice->informativeText().startsWith(c.notice)) << notice->informativeText().toStdString();
    testing::keepShot(*notice, QStringLiteral("import-") + QString::fromStdString(c.reply).section('"', 7, 7));
    notice->accept();
    ASSERT_TRUE(waitUntil([&] { return visibleWindow<QMessageBox>() == nullptr; }));
  }
}

// The same through the real engine: its refusal names the line and the
// field, and nothing of the file stays.
TEST_F(DesktopErrorSentences, TheEngineRefusesAnImportLineWithAnEmptyKey) {
  launch();
  const QString file = home.filePath(QStringLiteral("people.ndjson"));
  {
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write("{\"type\":\"V\",\"id\":1,\"label\":\"person\",\"props\":{\"name\":\"ada\"}}\n");
    out.write("{\"type\":\"V\",\"id\":2,\"label\":\"person\",\"props\":{\"\":\"bo\"}}\n");
  }
  window().setSection(MainWindow::Section::databases);
  auto* databases = qobject_cast<DatabasesView*>(window().sectionWidget(MainWindow::Section::databases));
  ASSERT_NE(databases, nullptr);
  databases->select(QStringLiteral("default"));
  DatabaseDetail* detail = databases->detail();
  ASSERT_NE(detail, nullptr);
  ASSERT_TRUE(waitUntil([&] { return detail->importButton()->isEnabled(); }));
  answerFilePanel(detail->importButton(), file);
  QMessageBox* notice = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    notice = visibleWindow<QMessageBox>();
    return notice != nullptr && notice->windowTitle() == QStringLiteral("Couldn't import");
  }));
  const QString text = notice->informativeText();
  for (const QString& part : {QStringLiteral("line 2"), QStringLiteral("props"), QStringLiteral("a property key is empty"),
                              QStringLiteral("Give every property a name of at least one character."),
                              QStringLiteral("(EmptyPropertyKey)")}) {
    EXPECT_TRUE(text.contains(part)) << part.toStdString() << " in: " << text.toStdString();
  }
  EXPECT_FALSE(text.contains(QStringLiteral("LmdbGetFailed"))) << text.toStdString();
  testing::keepShot(*notice, QStringLiteral("import-empty-key-real-engine"));
  notice->accept();
  ASSERT_TRUE(waitUntil([&] { return visibleWindow<QMessageBox>() == nullptr; }));
}

}  // namespace
}  // namespace ostrel::app

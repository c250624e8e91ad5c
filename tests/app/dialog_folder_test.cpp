#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include "app/platform/dialog_folder.h"

namespace ostrel::app {
namespace {

// One sequence, as the app's dialogs meet it: home first, then wherever the
// user last chose something, back to home when that folder is gone.
TEST(DialogFolder, StartsAtHomeThenWhereTheUserLastChose) {
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QString home = QDir::homePath();
  const QString films = scratch.filePath(QStringLiteral("films"));
  ASSERT_TRUE(QDir().mkpath(films));

  struct Step {
    const char* what;
    std::function<void()> act;
    QString start;                // DialogFolder::start() afterwards
    QString suggestion;           // given to startWith
    QString startWithSuggestion;  // what startWith gives for it
  };
  const Step steps[] = {
      {"nothing chosen yet", [] {}, home, QStringLiteral("default.ndjson"), home + QStringLiteral("/default.ndjson")},
      {"a file chosen", [&] { DialogFolder::rememberFile(films + QStringLiteral("/all.ndjson")); }, films,
       QStringLiteral("people.ndjson"), films + QStringLiteral("/people.ndjson")},
      {"a cancelled dialog", [] { DialogFolder::rememberFile({}); }, films, QString(), films},
      {"a suggestion with its folder", [] {}, films, QStringLiteral("/srv/x.json"), QStringLiteral("/srv/x.json")},
      {"a folder chosen", [&] { DialogFolder::rememberFolder(scratch.path()); }, scratch.path(),
       QStringLiteral("a.png"), scratch.filePath(QStringLiteral("a.png"))},
      {"the folder removed", [&] { DialogFolder::rememberFolder(films); QDir(films).removeRecursively(); }, home,
       QStringLiteral("b.png"), home + QStringLiteral("/b.png")},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(DialogFolder::start(), step.start) << step.what;
    EXPECT_EQ(DialogFolder::startWith(step.suggestion), step.startWithSuggestion) << step.what;
  }
}

}  // namespace
}  // namespace ostrel::app

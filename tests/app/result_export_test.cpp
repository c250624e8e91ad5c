// Saving files: the file-name rule, the atomic UTF-8 write, and the one
// alert a failed save shows.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include "app/views/console/result_export.h"

namespace ostrel::app {
namespace {

// Checks how result files are named, written and reported when saving fails. Answered stands in
// for the save dialogs: it returns a preset path, or none as if the user cancelled, and records
// each alert. The tests then compare those alerts with what is on disk.
struct Answered final : SaveDialogs {
  std::optional<QString> path;
  int asked = 0;
  std::vector<std::pair<QString, QString>> alerts;
  std::optional<QString> askSaveLocation(QWidget*, const QString&, FileType) override {
    ++asked;
    return path;
  }
  void alert(QWidget*, const QString& message, const QString& informative) override {
    alerts.emplace_back(message, informative);
  }
};

// The marker keeps a file that cannot be opened apart from an empty one.
QByteArray contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST(ResultExport, FileNames) {
  struct Case {
    QStringList parts;
    QString extension;
    QString name;
  };
  // Colons and slashes in the parts become hyphens, empty parts are dropped and the rest are
  // joined by one space. A part of two spaces is kept, so "x" and "y" end up four spaces apart.
  // The extension is taken as it is.
  for (const auto& c : std::vector<Case>{
           {{"my:db", "", "result"}, "csv", "my-db result.csv"},
           {{"a/b", "c:d"}, "json", "a-b c-d.json"},
           {{"x", "  ", "y"}, "csv", "x    y.csv"},
           {{"db"}, "a:b", "db.a:b"},
           {{}, "json", ".json"},
       })
    EXPECT_EQ(exportFileName(c.parts, c.extension), c.name) << c.parts.join('|').toStdString();
}

TEST(ResultExport, WritesUtf8WithoutAByteOrderMarkAndReplacesTheTarget) {
  QTemporaryDir folder;
  const QString path = folder.filePath("out.txt");
  ASSERT_TRUE(writeText("old", path));
  ASSERT_TRUE(writeText(QStringLiteral("⌘ é"), path));
  // Three bytes, a space and two bytes; a byte order mark would add three more in front.
  EXPECT_EQ(contents(path), QByteArray("\xE2\x8C\x98 \xC3\xA9"));
  EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{"out.txt"}) << "no temporary file is left";
}

TEST(ResultExport, CancellingWritesNothingAndAFailureIsReportedByName) {
  QTemporaryDir folder;
  Answered dialogs;
  saveText("x", "a.json", FileType::json, nullptr, dialogs);
  EXPECT_EQ(dialogs.asked, 1);
  EXPECT_TRUE(dialogs.alerts.empty());

  // The parent folder does not exist, so the write fails before any file is made.
  dialogs.path = folder.filePath("missing/x.csv");
  saveText("x", "x.csv", FileType::csv, nullptr, dialogs);
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0].first, "Couldn't save x.csv");
  dialogs.alerts.clear();

  if (geteuid() == 0) GTEST_SKIP() << "a folder without write permission does not stop root";
  const QString locked = folder.filePath("locked");
  ASSERT_TRUE(QDir().mkdir(locked));
  const QString target = locked + "/result.csv";
  ASSERT_TRUE(writeText("earlier", target));
  // Without write permission on the folder no new file can be put beside the target or moved over
  // it, so the earlier text must survive.
  ASSERT_TRUE(QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner));
  dialogs.path = target;
  saveText("new", "result.csv", FileType::csv, nullptr, dialogs);
  // Restored before the checks, since a failing ASSERT would leave the test and the temporary
  // folder could not be emptied.
  QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0].first, "Couldn't save result.csv");
  EXPECT_FALSE(dialogs.alerts[0].second.isEmpty());
  EXPECT_EQ(contents(target), "earlier") << "the earlier file is unchanged";
}

TEST(ResultExport, AFailingWriterGetsTheSameAlert) {
  QTemporaryDir folder;
  Answered dialogs;
  dialogs.path = folder.filePath("graph.png");
  // The writer's error message becomes the alert's second text unchanged.
  save("graph.png", FileType::png, [](const QString&) -> kit::Result<void> {
    return std::unexpected(kit::Error::fileSystem("the disk is full"));
  }, nullptr, dialogs);
  ASSERT_EQ(dialogs.alerts.size(), 1u);
  EXPECT_EQ(dialogs.alerts[0], std::make_pair(QString("Couldn't save graph.png"), QString("the disk is full")));
}

TEST(ResultExport, AFolderInTheWayFailsAndKeepsTheFolder) {
  QTemporaryDir folder;
  const QString path = folder.filePath("taken");
  ASSERT_TRUE(QDir().mkdir(path));
  const auto written = writeText("x", path);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), kit::Error::Kind::fileSystem);
  EXPECT_TRUE(QFileInfo(path).isDir());
}

}  // namespace
}  // namespace ostrel::app

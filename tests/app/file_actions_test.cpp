// Opening and revealing the files behind vertices and places: only regular
// files, never programs or launchers, confirmation outside the workspace's
// folders, nothing for a remote target.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>

#include "app/models/file_actions.h"

namespace ostrel::app {
namespace {

// Checks which paths reach a launcher and under what conditions. The fake launcher starts nothing:
// it writes each request as one line of text into a list that belongs to the fixture. FileActions
// gets three hooks, for the workspace folders, the remote flag and the confirmation, and they read
// the fixture when called, so a test can change its flags after construction. A request returns
// nothing when it went through or the user declined, and otherwise the notice to show.
struct FakeLauncher final : FileLauncher {
  std::vector<std::string>* calls;
  explicit FakeLauncher(std::vector<std::string>* c) : calls(c) {}
  std::optional<QString> applicationName(const QString&) override { return QStringLiteral("Viewer"); }
  std::expected<void, QString> openDefault(const QString& path) override {
    calls->push_back("open " + path.toStdString());
    return {};
  }
  std::expected<void, QString> openWith(const QString& id, const QString& path) override {
    calls->push_back("openWith " + id.toStdString() + " " + path.toStdString());
    // The one id that fails, so that a test can see a launch error come back. The request is
    // recorded before the failure.
    if (id == "broken.desktop") return std::unexpected(QStringLiteral("It could not start."));
    return {};
  }
  void reveal(const QString& path) override { calls->push_back("reveal " + path.toStdString()); }
  std::vector<LaunchApplication> applications(const QString&) override { return {{"viewer.desktop", "Viewer"}}; }
};

struct FileActionsFixture : ::testing::Test {
  // Only the first folder is reported by the workspace hook; the second serves for paths outside
  // it.
  QTemporaryDir workspace, elsewhere;
  std::vector<std::string> calls;
  std::vector<QString> asked;
  bool confirm = false;
  bool remote = false;
  // Declared last and so destroyed first, while the list and the flags used by its launcher and
  // hooks still exist.
  std::unique_ptr<FileActions> actions;

  FileActionsFixture() {
    actions = std::make_unique<FileActions>(
        std::make_unique<FakeLauncher>(&calls),
        FileActions::Hooks{[this] { return std::vector<QString>{workspace.path()}; }, [this] { return remote; },
                                [this](const QString& path) {
                                  // The path is recorded before the answer is given, so a declined
                                  // question can be seen too.
                                  asked.push_back(path);
                                  return confirm;
                                }});
  }
  QString make(const QTemporaryDir& dir, const QString& name, bool executable = false) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    // Adds the owner's execute bit to the permissions already set. The file holds a single letter,
    // so this bit is what makes it count as a program.
    if (executable) file.setPermissions(file.permissions() | QFile::ExeOwner);
    return path;
  }
};

TEST_F(FileActionsFixture, OnlyRegularFilesInsideTheWorkspaceOpenWithoutAsking) {
  const QString report = make(workspace, "report.pdf");
  EXPECT_EQ(actions->open(report), std::nullopt);
  EXPECT_EQ(actions->reveal(report), std::nullopt);
  EXPECT_EQ(actions->open(report, "viewer.desktop"), std::nullopt);
  // The launcher receives the path with its links resolved. The expected text is built the same
  // way, because a temporary folder may itself be reached through a link.
  const std::string canonical = QFileInfo(report).canonicalFilePath().toStdString();
  EXPECT_EQ(calls, (std::vector<std::string>{"open " + canonical, "reveal " + canonical,
                                             "openWith viewer.desktop " + canonical}));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(*actions->open(report, "broken.desktop"), "It could not start.") << "a launch failure is the notice";
}

TEST_F(FileActionsFixture, RefusedKindsOpenNothing) {
  const QString program = make(workspace, "tool", true);
  // This file is not executable; its .desktop ending is enough to have it refused.
  const QString launcher = make(workspace, "app.desktop");
  const QString link = workspace.filePath("innocent.txt");
  // A link with a harmless name to the program above. The target decides the refusal, while the
  // notice names the link that was asked for.
  ASSERT_TRUE(QFile::link(program, link));
  QDir(workspace.path()).mkdir("folder");
  struct Case {
    QString path;
    QString notice;
  };
  const Case cases[] = {
      {program, "tool is a program or a launcher and is not opened."},
      {launcher, "app.desktop is a program or a launcher and is not opened."},
      {link, "innocent.txt is a program or a launcher and is not opened."},
      {workspace.filePath("folder"), "folder is not a regular file and is not opened."},
      {workspace.filePath("gone.pdf"),
       "gone.pdf is no longer at " + workspace.path() + ". Ask your assistant to ingest again."},
  };
  // Revealing is held to the same rules as opening, so both give the same notice and neither
  // reaches the launcher.
  for (const auto& c : cases) {
    EXPECT_EQ(actions->open(c.path), c.notice) << c.path.toStdString();
    EXPECT_EQ(actions->reveal(c.path), c.notice) << c.path.toStdString();
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(FileActionsFixture, OutsideTheWorkspaceAsksWithTheFullPath) {
  const QString outside = make(elsewhere, "notes.txt");
  // The confirmation is false at first: the question is asked, nothing is launched, and declining
  // gives no notice.
  EXPECT_EQ(actions->open(outside), std::nullopt);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], QFileInfo(outside).canonicalFilePath());
  EXPECT_TRUE(calls.empty()) << "declined";
  // The hook reads this flag when it is asked, so the same call now reaches the launcher.
  confirm = true;
  EXPECT_EQ(actions->open(outside), std::nullopt);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(FileActionsFixture, NothingOpensForARemoteTarget) {
  // The report lies in the workspace and would otherwise open without a question, so the remote
  // target alone causes the refusal, and it comes with a notice.
  remote = true;
  const QString report = make(workspace, "report.pdf");
  EXPECT_TRUE(actions->open(report).has_value());
  EXPECT_TRUE(actions->reveal(report).has_value());
  EXPECT_TRUE(calls.empty());
}

// The icons of the Open With menu: from an image file GIO names, from the
// icon theme for a plain name, none for an empty or another kind of name.
TEST_F(FileActionsFixture, ApplicationIconsComeFromTheirFileOrTheTheme) {
  QImage image(16, 16, QImage::Format_ARGB32);
  // One solid colour, so that the pixel read from the middle shows the icon came from this file.
  image.fill(Qt::red);
  const QString png = workspace.filePath("viewer.png");
  ASSERT_TRUE(image.save(png));
  const QIcon fromFile = iconOf({"viewer.desktop", "Viewer", png});
  ASSERT_FALSE(fromFile.isNull());
  EXPECT_EQ(fromFile.pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
  EXPECT_TRUE(iconOf({"viewer.desktop", "Viewer"}).isNull());
  // This text has blanks and a type name in it, so it is neither a file path nor a plain theme
  // name.
  EXPECT_TRUE(iconOf({"viewer.desktop", "Viewer", ". GThemedIcon viewer viewer-symbolic"}).isNull());
  const QIcon themed = iconOf({"viewer.desktop", "Viewer", "text-x-generic"});
  // Compared with the theme's own answer and not with a fixed name, since a machine without that
  // icon gives an empty name on both sides.
  EXPECT_EQ(themed.name(), QIcon::fromTheme("text-x-generic").name()) << "looked up by its name";
}

}  // namespace
}  // namespace ostrel::app

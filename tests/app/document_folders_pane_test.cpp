// The document-knowledge pane and the Reset Knowledge sheet, bound to
// fakes of the engine, assistant and workspace models (the members the
// app's models have).
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <expected>
#include <optional>

#include "app/views/settings/document_folders_pane.h"
#include "app/views/settings/reset_knowledge_sheet.h"
#include "kit/workspace/folder_watcher.h"
#include "kit/workspace/workspace.h"

namespace ostrel::app {
namespace {

// Drives the pane and the sheet without an event loop of their own: a test changes a fake's state
// and reads the widgets, or clicks a widget and reads what reached the fake. The fakes' setters
// emit their own signals, while a direct write to a public member goes unannounced until the test
// emits the matching signal. Each test builds its fakes before the widget, so they are destroyed
// after it.
class FakeEngine : public QObject {
  Q_OBJECT
 public:
  QStringList databases() const { return names; }
  QStringList names{"default", "brain", "sales"};
 signals:
  void databasesChanged();
};

enum class Detail { full, light };
struct Folder {
  QUuid id;
  Detail detail = Detail::full;
  // A folder without a path still gets a row, which reads "Folder not found".
  std::optional<QString> path;
};

// The start, stop, count and probe calls log one word in calls, run done before returning and
// change nothing else. So status stays running after a stop, and counts and fresh keep what the
// test put there.
class FakeAssistant : public QObject {
  Q_OBJECT
 public:
  struct MCPStatus {
    enum class State { running, failed, stopped, starting };
    State state = State::stopped;
  };
  struct MemoryCounts {
    std::int64_t memoryNodes = 0, documents = 0, complete = 0, sections = 0, concepts = 0, relations = 0;
  };
  const std::optional<kit::Workspace>& workspace() const { return workspace_; }
  const QString& ragDatabase() const { return rag; }
  void setRagDatabase(QString name) {
    // Setting the current name again emits nothing, whereas setDataSources and the folder methods
    // emit on each call, changed or not.
    if (rag == name) return;
    rag = std::move(name);
    emit ragDatabaseChanged();
  }
  const QStringList& dataSources() const { return sources; }
  void setDataSources(QStringList names) {
    sources = std::move(names);
    emit dataSourcesChanged();
  }
  const std::vector<Folder>& folders() const { return folders_; }
  void setDetail(Detail detail, QUuid id) {
    for (auto& f : folders_)
      if (f.id == id) f.detail = detail;
    emit foldersChanged();
  }
  void removeFolder(QUuid id) {
    std::erase_if(folders_, [&](const Folder& f) { return f.id == id; });
    emit foldersChanged();
  }
  void addFolder(QString path) {
    folders_.push_back({QUuid::createUuid(), Detail::full, path});
    emit foldersChanged();
  }
  const std::optional<MemoryCounts>& memoryCounts() const { return counts; }
  const std::optional<kit::RAGFreshness>& freshness() const { return fresh; }
  const MCPStatus& mcpStatus() const { return status; }
  void setRAGEnabled(bool on, std::function<void()> done = {}) {
    // Needs a workspace from open(). The signal goes out before done runs, so directly connected
    // listeners have already seen the new manifest by then.
    workspace_->manifest.ragEnabled = on;
    emit workspaceChanged();
    if (done) done();
  }
  void refreshMemoryCounts(std::function<void()> done = {}) {
    calls << "count";
    if (done) done();
  }
  void probeFreshness(std::function<void()> done = {}) {
    calls << "probe";
    if (done) done();
  }
  void startMCP(std::function<void()> done = {}) {
    calls << "start";
    if (done) done();
  }
  void stopMCP(std::function<void()> done = {}) {
    calls << "stop";
    if (done) done();
  }
  void open(bool ragEnabled) {
    kit::WorkspaceManifest manifest;
    manifest.name = "Research";
    manifest.ragEnabled = ragEnabled;
    workspace_.emplace(manifest, "/tmp/research");
    emit workspaceChanged();
  }

  std::optional<kit::Workspace> workspace_;
  QString rag = "brain";
  QStringList sources;
  std::vector<Folder> folders_;
  std::optional<MemoryCounts> counts;
  std::optional<kit::RAGFreshness> fresh;
  MCPStatus status;
  QStringList calls;

 signals:
  void workspaceChanged();
  void ragDatabaseChanged();
  void dataSourcesChanged();
  void foldersChanged();
  void memoryCountsChanged();
  void freshnessChanged();
  void mcpStatusChanged();
};

struct FakeWorkspaces {
  std::optional<QString> failure;
  int resets = 0;
  void resetKnowledge(std::function<void(std::expected<void, QString>)> done) {
    // Counted before the outcome is chosen, so a failed attempt counts too: one failure and one
    // success give 2. A failure stays set until the test resets it.
    ++resets;
    if (failure) return done(std::unexpected(*failure));
    done({});
  }
};

TEST(DocumentFoldersPane, RulesAsTables) {
  using Base = DocumentFoldersPaneBase;
  // A current brain that is already listed keeps the engine's order. One that is not listed, such
  // as "memory" here, is put in front, so the current choice can still be shown.
  EXPECT_EQ(Base::brainChoices("brain", {"default", "brain", "sales"}), (QStringList{"default", "brain", "sales"}));
  EXPECT_EQ(Base::brainChoices("memory", {"default", "brain"}), (QStringList{"memory", "default", "brain"}));
  EXPECT_EQ(Base::otherDatabases("brain", {"default", "brain", "sales"}), (QStringList{"default", "sales"}));
  EXPECT_TRUE(Base::otherDatabases("brain", {"brain"}).isEmpty());
  // The first figure is the new documents and the second the changed ones, but the text names
  // changed before new. Parts that are zero are left out, and with nothing waiting the text is
  // empty.
  EXPECT_EQ(Base::waitingSummary({2, 1, 0, 1}), "1 changed, 2 new, 1 partly read");
  EXPECT_EQ(Base::waitingSummary({0, 0, 0, 0}), "");
}

TEST(DocumentFoldersPane, FollowsTheWorkspaceAndEditsThroughTheModel) {
  FakeEngine engine;
  FakeAssistant assistant;
  FakeWorkspaces workspaces;
  DocumentFoldersPane pane(engine, assistant, workspaces);
  EXPECT_EQ(assistant.calls, (QStringList{"count", "probe"})) << "figures read on showing";
  EXPECT_EQ(pane.headerSection()->title(), "RAG in this workspace");
  EXPECT_FALSE(pane.ragBox()->isChecked());
  // The pane is never shown in this test, so isVisible() would be false throughout. isHidden()
  // tells whether the pane itself hid the widget.
  EXPECT_TRUE(pane.sections()->isHidden());
  // click() toggles the box before the pane hears of it, so the pane has to untick it again. It
  // must also not reach setRAGEnabled, which needs a workspace.
  pane.ragBox()->click();
  EXPECT_FALSE(pane.ragBox()->isChecked()) << "no workspace: nothing changes";

  assistant.open(false);
  EXPECT_EQ(pane.headerSection()->title(), "RAG in Research");
  EXPECT_EQ(pane.ragNote()->text(), "RAG is off: this workspace is for graphs only. Nothing is offered to assistants, "
                                    "and the memory database is kept.");
  pane.ragBox()->click();
  EXPECT_TRUE(assistant.workspace_->manifest.ragEnabled);
  EXPECT_FALSE(pane.sections()->isHidden());
  EXPECT_EQ(pane.ragNote()->text(), "Memory and document knowledge live together in one database in this workspace.");

  QStringList choices;
  for (int i = 0; i < pane.brainField()->count(); ++i) choices << pane.brainField()->itemText(i);
  EXPECT_EQ(choices, (QStringList{"default", "brain", "sales"}));
  // The brain is not offered as a data source of itself: of default, brain and sales two boxes
  // remain, and index 1 is sales.
  ASSERT_EQ(pane.sourceBoxes().size(), 2);
  EXPECT_EQ(pane.sourceBoxes()[1]->text(), "sales");

  // Data sources: appended in order; a running endpoint is restarted.
  assistant.sources = {"hr"};
  // sources was written directly, so the signal is sent by hand. "hr" is not among the engine's
  // databases, yet it has to survive both clicks below.
  emit assistant.dataSourcesChanged();
  assistant.status.state = FakeAssistant::MCPStatus::State::running;
  // Drops what was logged so far, such as the count and probe from construction, so the check
  // below sees this click's calls alone.
  assistant.calls.clear();
  pane.sourceBoxes()[1]->click();
  EXPECT_EQ(assistant.sources, (QStringList{"hr", "sales"}));
  EXPECT_EQ(assistant.calls, (QStringList{"stop", "start"}));
  // Lets anything queued by the first click run before the second. The box is then fetched again
  // instead of keeping a pointer across the change.
  QCoreApplication::processEvents();
  pane.sourceBoxes()[1]->click();
  EXPECT_EQ(assistant.sources, QStringList{"hr"});

  // Another brain: restart and figures again.
  assistant.calls.clear();
  // Qt sends activated for a user's choice and not for setCurrentIndex, so the test emits it.
  // Index 2 is "sales" in the choices above. The endpoint still counts as running, hence the
  // restart before the figures are read.
  emit pane.brainField()->activated(2);
  EXPECT_EQ(assistant.rag, "sales");
  EXPECT_EQ(assistant.calls, (QStringList{"stop", "start", "count", "probe"}));

  // Folders.
  EXPECT_FALSE(pane.noFoldersLabel()->isHidden());
  // Replaces the folder chooser, so the click below opens no dialog and yields two paths at once.
  pane.chooseFolders = [](QWidget*) { return QStringList{"/docs/a", "/docs/b"}; };
  for (auto* button : pane.findChildren<QPushButton*>())
    if (button->text() == "Add Folder…") button->click();
  EXPECT_EQ(pane.folderRowTexts(), (QStringList{"/docs/a", "/docs/b"}));
  assistant.folders_[1].path.reset();
  emit assistant.foldersChanged();
  EXPECT_EQ(pane.folderRowTexts(), (QStringList{"/docs/a", "Folder not found"}));

  // Memory figures.
  EXPECT_TRUE(pane.memoryRows().isEmpty());
  // In field order: 12345 memory nodes, 5 documents, 3 of them complete, 120 sections, 48 concepts
  // and 9 relations. That gives "3 read of 5".
  assistant.counts = FakeAssistant::MemoryCounts{12345, 5, 3, 120, 48, 9};
  assistant.fresh = kit::RAGFreshness{2, 1, 0, 1, 7};
  // This one signal is enough for both values: the expected rows include the waiting line, which
  // comes from fresh.
  emit assistant.memoryCountsChanged();
  // The grouping mark in 12345 depends on the machine's locale, so the expected text is formatted
  // with the default locale instead of being spelled out.
  const QLocale locale;
  EXPECT_EQ(pane.memoryRows(),
            (QStringList{"Memory nodes: " + locale.toString(12345), "Documents: 3 read of 5",
                         "Waiting to be read: 1 changed, 2 new, 1 partly read", "Sections: 120", "Concepts: 48",
                         "Relations: 9"}));
  pane.copyPrompt();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8(DocumentFoldersPaneBase::kAssistantPrompt));
}

TEST(ResetKnowledgeSheet, CountsFailureStaysAndSuccessCloses) {
  FakeAssistant assistant;
  FakeWorkspaces workspaces;
  ResetKnowledgeSheet sheet(assistant, workspaces);
  EXPECT_EQ(assistant.calls, QStringList{"count"});
  EXPECT_TRUE(sheet.countsLabel()->isHidden());
  // Until counts exist the sentence is hidden. Here 1234 documents, 120 sections and 48 concepts
  // are to be removed, while the 7 memory nodes are named as staying.
  assistant.counts = FakeAssistant::MemoryCounts{7, 1234, 0, 120, 48, 0};
  emit assistant.memoryCountsChanged();
  EXPECT_EQ(sheet.countsLabel()->text(), "This removes what assistants read from your documents: 1234 documents, 120 "
                                         "sections and 48 concepts. The 7 things they remembered stay.");
  workspaces.failure = "The backups folder could not be written.";
  sheet.resetButton()->click();
  EXPECT_EQ(sheet.failureLabel()->text(), "Couldn't reset: The backups folder could not be written.");
  EXPECT_FALSE(sheet.failureLabel()->isHidden());
  // Both buttons have to come back after a failure, so the user can try again or leave.
  EXPECT_TRUE(sheet.resetButton()->isEnabled());
  EXPECT_TRUE(sheet.cancelButton()->isEnabled());
  workspaces.failure.reset();
  sheet.resetButton()->click();
  EXPECT_EQ(workspaces.resets, 2);
  EXPECT_TRUE(sheet.failureLabel()->isHidden());
  // A dialog's result starts as Rejected, so Accepted shows that the successful reset closed the
  // sheet and the failed one did not.
  EXPECT_EQ(sheet.result(), QDialog::Accepted);
}

}  // namespace
}  // namespace ostrel::app

#include "document_folders_pane_test.moc"

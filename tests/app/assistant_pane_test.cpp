// The assistant pane bound to fakes of the assistant and activity models
// (the same members the app's models have).
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>

#include <gtest/gtest.h>

#include <optional>

#include "app/platform/secret_clipboard.h"
#include "app/views/settings/assistant_pane.h"
#include "kit/workspace/workspace.h"

namespace ostrel::app {
namespace {

class FakeAssistant : public QObject {
  Q_OBJECT
 public:
  struct MCPStatus {
    enum class State { running, failed, stopped, starting };
    State state = State::stopped;
    quint16 port = 0;
    QString message;
  };
  const MCPStatus& mcpStatus() const { return status; }
  const QString& token() const { return token_; }
  const std::optional<kit::Workspace>& workspace() const { return workspace_; }
  bool mcpEnabled() const { return enabled; }
  void setMcpEnabled(bool on) {
    if (enabled == on) return;
    enabled = on;
    emit mcpEnabledChanged();
  }
  quint16 mcpPort() const { return port; }
  void setMcpPort(quint16 p) {
    // A refused port emits nothing, so the pane can't wait for a signal to put its field right. It
    // has to restore the text itself after a refusal.
    if (p == 0 || p == port) return;
    port = p;
    emit mcpPortChanged();
  }
  const QString& ragDatabase() const { return rag; }
  const QStringList& dataSources() const { return sources; }
  const QString& skippedNotice() const { return notice; }
  // This carries the real token. Masking is left to the pane, so its label hides the token while
  // its copy button must yield exactly this string.
  QString commandLine() const {
    return QStringLiteral("claude mcp add ostreldb http://127.0.0.1:%1 --header \"Authorization: Bearer %2\"")
        .arg(port)
        .arg(token_);
  }
  void startMCP() {
    calls << "start";
    // Running is reported at once with the port held at this moment. `enabled` is left alone,
    // since the switch and the server's state are separate here.
    status = {MCPStatus::State::running, port, {}};
    emit mcpStatusChanged();
  }
  void stopMCP() {
    calls << "stop";
    // An empty MCPStatus falls back to its member defaults: stopped, port 0 and no message.
    status = {};
    emit mcpStatusChanged();
  }
  void makeNewToken() {
    // As long as the first token but of another letter, so a test can tell a refreshed label from
    // a stale one.
    token_ = QString(64, 'b');
    emit tokenChanged();
  }
  void setWorkspace(bool ragEnabled) {
    kit::WorkspaceManifest manifest;
    manifest.name = "Research";
    manifest.ragEnabled = ragEnabled;
    workspace_.emplace(manifest, "/tmp/research");
    emit workspaceChanged();
  }

  MCPStatus status;
  QString token_ = QString(64, 'a');
  std::optional<kit::Workspace> workspace_;
  bool enabled = false;
  quint16 port = 8765;
  QString rag = "brain";
  QStringList sources;
  QString notice;
  // Records starts and stops in order. Comparing the whole list also catches a call made twice.
  QStringList calls;

 signals:
  void mcpStatusChanged();
  void tokenChanged();
  void workspaceChanged();
  void mcpEnabledChanged();
  void mcpPortChanged();
  void ragDatabaseChanged();
  void dataSourcesChanged();
  void skippedNoticeChanged();
};

class FakeActivity : public QObject {
  Q_OBJECT
 public:
  bool enabled() const { return on; }
  void setEnabled(bool value) {
    if (on == value) return;
    on = value;
    emit enabledChanged();
  }
  bool on = false;
 signals:
  void enabledChanged();
};

TEST(AssistantPane, NeedsAWorkspaceWithDocumentKnowledgeAndFollowsTheSwitch) {
  FakeAssistant assistant;
  FakeActivity activity;
  AssistantPane pane(assistant, activity);
  // No workspace counts the same as one without document knowledge. isHidden() is used because the
  // pane is never shown, and isVisible() would then be false for its children.
  EXPECT_FALSE(pane.enabledBox()->isEnabled());
  EXPECT_FALSE(pane.ragOffNote()->isHidden());
  assistant.setWorkspace(false);
  EXPECT_FALSE(pane.enabledBox()->isEnabled());
  assistant.setWorkspace(true);
  EXPECT_TRUE(pane.enabledBox()->isEnabled());
  EXPECT_TRUE(pane.ragOffNote()->isHidden());
  EXPECT_EQ(pane.statusLabel()->text(), "Off");

  // The fake's setMcpEnabled starts nothing, so "start" has to come from the pane. The click must
  // also set `enabled`, or the setMcpEnabled(false) below would return early and no "stop" would
  // be recorded.
  pane.enabledBox()->click();
  EXPECT_EQ(assistant.calls, QStringList{"start"});
  EXPECT_EQ(pane.statusLabel()->text(), "Running on 127.0.0.1:8765");
  EXPECT_FALSE(pane.portField()->isEnabled());
  assistant.setMcpEnabled(false);  // the model's own change counts too
  EXPECT_EQ(assistant.calls, (QStringList{"start", "stop"}));
  EXPECT_FALSE(pane.enabledBox()->isChecked());
  EXPECT_TRUE(pane.portField()->isEnabled());

  // The rows build on each other. 70000 is beyond 65535 and "abc" is no number, so 8765 stays;
  // 8766 is taken; "0" is refused and the field returns to 8766, not 8765.
  const std::pair<const char*, quint16> entries[] = {{"70000", 8765}, {"abc", 8765}, {"8766", 8766}, {"0", 8766}};
  for (const auto& [entry, port] : entries) {
    pane.portField()->setText(entry);
    // QLineEdit's setText() doesn't emit editingFinished, so the commit is called by hand.
    pane.commitPort();
    EXPECT_EQ(assistant.port, port) << entry;
    EXPECT_EQ(pane.portField()->text(), QString::number(port)) << entry;
  }

  // No method of the fake leads to a failure, so the status is set directly. The pane shows its
  // message word for word.
  assistant.status = {FakeAssistant::MCPStatus::State::failed, 0, "Port 8766 is already in use. Choose another port."};
  emit assistant.mcpStatusChanged();
  EXPECT_EQ(pane.statusLabel()->text(), "Port 8766 is already in use. Choose another port.");
  EXPECT_EQ(pane.statusLabel()->palette().color(QPalette::WindowText), QColor(0xc6, 0x28, 0x28));

  pane.activityBox()->click();
  EXPECT_TRUE(activity.on);
}

TEST(AssistantPane, TokenMaskedCopiedAsASecretAndTheCommandMaskedToo) {
  FakeAssistant assistant;
  FakeActivity activity;
  AssistantPane pane(assistant, activity);
  // The mask is 24 bullets for a 64-character token, so its length doesn't give the token's length
  // away.
  const QString bullets(24, QChar(0x2022));
  EXPECT_EQ(pane.tokenLabel()->text(), bullets);
  EXPECT_EQ(pane.showButton()->text(), "Show");
  EXPECT_FALSE(pane.commandLabel()->text().contains(assistant.token_));
  EXPECT_TRUE(pane.commandLabel()->text().contains("Bearer " + bullets));

  pane.copyButton()->click();
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->text(), assistant.token_) << "the token itself, also while hidden";
  EXPECT_EQ(data->data(kPasswordManagerHintMime), QByteArray("secret"));

  // Found by position, the fourth button in findChildren order. Adding or moving buttons in the
  // pane can make this click a different one.
  pane.findChildren<QPushButton*>().at(3)->click();  // "Copy Command"
  // Fetched again because the new copy replaces the clipboard's contents, and the earlier pointer
  // must not be used after that.
  data = QGuiApplication::clipboard()->mimeData();
  EXPECT_EQ(data->text(), assistant.commandLine());
  EXPECT_EQ(data->data(kPasswordManagerHintMime), QByteArray("secret"));

  // One button reveals both the token and the command. The token made below then appears unmasked,
  // as the pane is still in its shown state.
  pane.showButton()->click();
  EXPECT_EQ(pane.tokenLabel()->text(), assistant.token_);
  EXPECT_EQ(pane.showButton()->text(), "Hide");
  EXPECT_TRUE(pane.commandLabel()->text().contains(assistant.token_));
  pane.newTokenButton()->click();
  EXPECT_EQ(pane.tokenLabel()->text(), QString(64, 'b'));
  EXPECT_EQ(pane.newTokenButton()->toolTip(), "Assistants using the old token are locked out");
}

TEST(AssistantPane, WhatAnAssistantCanReach) {
  FakeAssistant assistant;
  FakeActivity activity;
  AssistantPane pane(assistant, activity);
  EXPECT_EQ(pane.memoryLabel()->text(), "Read and write the memory in the “brain” database");
  // With no data sources the sentence ends in a fixed phrase; otherwise it ends in the names,
  // joined in the order given.
  EXPECT_EQ(pane.sourcesLabel()->text(), "Query (never change) no other databases yet");
  assistant.sources = {"sales", "hr"};
  emit assistant.dataSourcesChanged();
  EXPECT_EQ(pane.sourcesLabel()->text(), "Query (never change) sales, hr");
}

// What the endpoint lacks is said under the token while there is something
// to say, and goes when it is mended.
TEST(AssistantPane, TheNoticeShowsUnderTheTokenWhileThereIsOne) {
  FakeAssistant assistant;
  FakeActivity activity;
  AssistantPane pane(assistant, activity);
  EXPECT_TRUE(pane.noticeLabel()->isHidden());
  assistant.notice = "No secret service is running, so the access token is not kept.";
  emit assistant.skippedNoticeChanged();
  EXPECT_FALSE(pane.noticeLabel()->isHidden());
  EXPECT_EQ(pane.noticeLabel()->text(), assistant.notice);
  // An empty notice hides the label instead of leaving a blank row.
  assistant.notice.clear();
  emit assistant.skippedNoticeChanged();
  EXPECT_TRUE(pane.noticeLabel()->isHidden());
}

}  // namespace
}  // namespace ostrel::app

#include "assistant_pane_test.moc"

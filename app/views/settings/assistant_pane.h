#pragma once
// The assistant pane of the settings window: lets assistants connect to
// the workspace's assistant endpoint, shows its status and port, the access
// token (masked until asked for) and the command that registers the
// endpoint with Claude Code, the activity replay switch, and what an
// assistant can reach. Both copies mark the clipboard data as a secret;
// nothing here is logged.
//
// AssistantPaneBase holds the widgets and texts; AssistantPane<Assistant,
// Activity> binds them to the assistant and activity models (the app uses
// AssistantPane<AssistantModel, ActivityModel>).

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrel::app {

struct AssistantPaneState {
  enum class Status { running, failed, stopped, starting };
  bool hasWorkspace = false;
  bool ragEnabled = false;
  bool mcpEnabled = false;
  Status status = Status::stopped;
  quint16 runningPort = 0;
  QString failure;
  quint16 port = 0;
  QString token;
  QString commandLine;
  QString ragDatabase;
  QStringList dataSources;
  bool activityEnabled = false;
  // What the endpoint lacks or left out: a token that is not kept, folders
  // and data sources left out.
  QString notice;
};

class AssistantPaneBase : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaskLength = 24;

  explicit AssistantPaneBase(QWidget* parent = nullptr);

  static QString statusText(const AssistantPaneState& state);
  static QString maskedToken() { return QString(kMaskLength, QChar(0x2022)); }

  bool showToken() const { return showToken_; }
  void setShowToken(bool show);
  void copyToken();
  void copyCommand();
  void commitPort();

  QCheckBox* enabledBox() const { return enabled_; }
  QLabel* ragOffNote() const { return ragOff_; }
  QLabel* statusLabel() const { return status_; }
  QLineEdit* portField() const { return port_; }
  QLabel* tokenLabel() const { return token_; }
  QLabel* noticeLabel() const { return notice_; }
  QPushButton* showButton() const { return show_; }
  QPushButton* copyButton() const { return copy_; }
  QPushButton* newTokenButton() const { return newToken_; }
  QLabel* commandLabel() const { return command_; }
  QCheckBox* activityBox() const { return activity_; }
  QLabel* memoryLabel() const { return memory_; }
  QLabel* sourcesLabel() const { return sources_; }

 protected:
  void present(AssistantPaneState state);

  // Set by the binding.
  std::function<void(bool)> onMcpEnabled;
  std::function<void(quint16)> onPort;
  std::function<void()> onNewToken;
  std::function<void(bool)> onActivity;

 private:
  AssistantPaneState state_;
  bool showToken_ = false;
  QCheckBox* enabled_;
  QLabel* ragOff_;
  QLabel* status_;
  QLineEdit* port_;
  QLabel* token_;
  QLabel* notice_;
  QPushButton* show_;
  QPushButton* copy_;
  QPushButton* newToken_;
  QLabel* command_;
  QCheckBox* activity_;
  QLabel* memory_;
  QLabel* sources_;
};

template <class Assistant, class Activity>
class AssistantPane final : public AssistantPaneBase {
 public:
  AssistantPane(Assistant& assistant, Activity& activity, QWidget* parent = nullptr)
      : AssistantPaneBase(parent), assistant_(assistant), activity_(activity) {
    onMcpEnabled = [this](bool on) { assistant_.setMcpEnabled(on); };
    onPort = [this](quint16 port) { assistant_.setMcpPort(port); };
    onNewToken = [this] { assistant_.makeNewToken(); };
    onActivity = [this](bool on) { activity_.setEnabled(on); };
    auto refresh = [this] { present(state()); };
    for (auto signal : {&Assistant::mcpStatusChanged, &Assistant::tokenChanged, &Assistant::workspaceChanged,
                        &Assistant::mcpPortChanged, &Assistant::ragDatabaseChanged, &Assistant::dataSourcesChanged,
                        &Assistant::skippedNoticeChanged})
      QObject::connect(&assistant_, signal, this, refresh);
    QObject::connect(&activity_, &Activity::enabledChanged, this, refresh);
    // Every change of the switch, whoever made it, starts or stops the endpoint.
    QObject::connect(&assistant_, &Assistant::mcpEnabledChanged, this, [this] {
      present(state());
      if (assistant_.mcpEnabled())
        assistant_.startMCP();
      else
        assistant_.stopMCP();
    });
    present(state());
  }

 private:
  AssistantPaneState state() const {
    AssistantPaneState s;
    const auto& workspace = assistant_.workspace();
    s.hasWorkspace = workspace.has_value();
    s.ragEnabled = workspace && workspace->manifest.ragEnabled;
    s.mcpEnabled = assistant_.mcpEnabled();
    using State = typename std::remove_cvref_t<decltype(assistant_.mcpStatus())>::State;
    const auto& status = assistant_.mcpStatus();
    switch (status.state) {
      case State::running: s.status = AssistantPaneState::Status::running; break;
      case State::failed: s.status = AssistantPaneState::Status::failed; break;
      case State::stopped: s.status = AssistantPaneState::Status::stopped; break;
      case State::starting: s.status = AssistantPaneState::Status::starting; break;
    }
    s.runningPort = status.port;
    s.failure = status.message;
    s.port = assistant_.mcpPort();
    s.token = assistant_.token();
    s.commandLine = assistant_.commandLine();
    s.ragDatabase = assistant_.ragDatabase();
    s.dataSources = assistant_.dataSources();
    s.activityEnabled = activity_.enabled();
    s.notice = assistant_.skippedNotice();
    return s;
  }

  Assistant& assistant_;
  Activity& activity_;
};

}  // namespace ostrel::app

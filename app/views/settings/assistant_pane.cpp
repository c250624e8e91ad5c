/*
 * Lays out the assistant pane and redraws it from a single AssistantPaneState. User input leaves
 * through callbacks that the derived template sets; the models answer with signals, and the
 * template then hands a fresh state to present(), which writes it to the widgets. Because the
 * callbacks are still empty while the base constructor runs, each is tested before it is called.
 * The last state is kept, so showing or hiding the token and copying need no model.
 */
#include "app/views/settings/assistant_pane.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/platform/secret_clipboard.h"

#include "app/views/shared/theme.h"

namespace ostrel::app {
// Several labels and the Show button are created without text; the closing present() with a
// default state fills them until the derived constructor presents the real one.
AssistantPaneBase::AssistantPaneBase(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);

  auto* endpoint = new QGroupBox(this);
  auto* form = new QFormLayout(endpoint);
  enabled_ = new QCheckBox(tr("Let assistants connect over MCP"), endpoint);
  form->addRow(enabled_);
  ragOff_ = secondaryLabel(tr("RAG is off in this workspace, so no assistant can connect. Turn it on in the RAG tab."), endpoint);
  form->addRow(ragOff_);
  status_ = new QLabel(endpoint);
  form->addRow(tr("Status"), status_);
  port_ = new QLineEdit(endpoint);
  form->addRow(tr("Port"), port_);
  form->addRow(secondaryLabel(tr("Assistants reach the server on this computer only (127.0.0.1) and must present the access "
                       "token."),
                    endpoint));
  column->addWidget(endpoint);

  auto* access = new QGroupBox(tr("Access token"), this);
  auto* accessForm = new QFormLayout(access);
  token_ = new QLabel(access);
  token_->setFont(mono);
  token_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  accessForm->addRow(tr("Token"), token_);
  auto* tokenButtons = new QHBoxLayout;
  show_ = new QPushButton(access);
  copy_ = new QPushButton(tr("Copy"), access);
  newToken_ = new QPushButton(tr("Make a New Token…"), access);
  newToken_->setToolTip(tr("Assistants using the old token are locked out"));
  tokenButtons->addWidget(show_);
  tokenButtons->addWidget(copy_);
  tokenButtons->addStretch();
  tokenButtons->addWidget(newToken_);
  accessForm->addRow(tokenButtons);
  notice_ = new QLabel(access);
  notice_->setObjectName(QStringLiteral("assistantNotice"));
  notice_->setWordWrap(true);
  // Shows the notice literally, so characters such as < in a folder name aren't taken for markup.
  notice_->setTextFormat(Qt::PlainText);
  accessForm->addRow(notice_);
  column->addWidget(access);

  auto* claude = new QGroupBox(tr("Connect Claude Code"), this);
  auto* claudeColumn = new QVBoxLayout(claude);
  command_ = new QLabel(claude);
  command_->setFont(mono);
  command_->setWordWrap(true);
  command_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  claudeColumn->addWidget(command_);
  auto* commandRow = new QHBoxLayout;
  commandRow->addWidget(secondaryLabel(tr("Run it in a terminal, then start a new Claude Code session. Run it again after making "
                                "a new token."),
                             claude),
                        1);
  auto* copyCommand = new QPushButton(tr("Copy Command"), claude);
  commandRow->addWidget(copyCommand);
  claudeColumn->addLayout(commandRow);
  column->addWidget(claude);

  auto* activityBox = new QGroupBox(tr("Activity"), this);
  auto* activityColumn = new QVBoxLayout(activityBox);
  activity_ = new QCheckBox(tr("View Activity"), activityBox);
  activityColumn->addWidget(activity_);
  activityColumn->addWidget(secondaryLabel(tr("While an assistant works, the Console shows each Gremlin script its tools run and "
                                    "draws the vertices they go through, a step at a time. The assistant isn't slowed "
                                    "down: the steps play back after it has run them."),
                                 activityBox));
  column->addWidget(activityBox);

  auto* reach = new QGroupBox(tr("What an assistant can do"), this);
  auto* reachColumn = new QVBoxLayout(reach);
  memory_ = new QLabel(reach);
  sources_ = new QLabel(reach);
  sources_->setWordWrap(true);
  reachColumn->addWidget(memory_);
  reachColumn->addWidget(sources_);
  reachColumn->addWidget(secondaryLabel(tr("Choose them in the RAG tab. Nothing else in your databases is reachable."), reach));
  column->addWidget(reach);
  column->addStretch();

  connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
    if (onMcpEnabled) onMcpEnabled(on);
  });
  // Fires on Return and also when the field loses focus, so a typed port is committed without a
  // separate button.
  connect(port_, &QLineEdit::editingFinished, this, &AssistantPaneBase::commitPort);
  connect(show_, &QPushButton::clicked, this, [this] { setShowToken(!showToken_); });
  connect(copy_, &QPushButton::clicked, this, &AssistantPaneBase::copyToken);
  connect(copyCommand, &QPushButton::clicked, this, &AssistantPaneBase::copyCommand);
  connect(newToken_, &QPushButton::clicked, this, [this] {
    if (onNewToken) onNewToken();
  });
  connect(activity_, &QCheckBox::toggled, this, [this](bool on) {
    if (onActivity) onActivity(on);
  });
  present({});
}

// The running text uses the port actually served, which may differ from the configured one.
// Stopped leaves the switch and ends at "Off".
QString AssistantPaneBase::statusText(const AssistantPaneState& state) {
  switch (state.status) {
    case AssistantPaneState::Status::running: return tr("Running on 127.0.0.1:%1").arg(state.runningPort);
    case AssistantPaneState::Status::failed: return state.failure;
    case AssistantPaneState::Status::starting: return tr("Starting…");
    case AssistantPaneState::Status::stopped: break;
  }
  return tr("Off");
}

// Redraws from the stored state. present() takes its argument by value, so it moves from a copy
// and not from state_ into itself.
void AssistantPaneBase::setShowToken(bool show) {
  showToken_ = show;
  present(state_);
}

// Both copies carry the secret mark: clipboard managers keep no history of them.
void AssistantPaneBase::copyToken() { copySecretText(state_.token); }
// Both copies read the state, not the labels, so the real token is copied even while the pane
// shows dots.
void AssistantPaneBase::copyCommand() { copySecretText(state_.commandLine); }

// Accepts a decimal number with spaces around it. "70000" parses but is over the limit and is
// dropped; without the range test the cast would turn it into 4464. An empty field or letters
// leave ok false.
void AssistantPaneBase::commitPort() {
  bool ok = false;
  const uint value = port_->text().trimmed().toUInt(&ok, 10);
  // The model refuses 0.
  if (ok && value <= 65535 && onPort) onPort(static_cast<quint16>(value));
  // Shows the port now in force: a change signalled during onPort has already updated state_, and
  // a rejected entry gives way to the old number. present() can't do this while the field has
  // focus, as after Return.
  port_->setText(QString::number(state_.port));
}

void AssistantPaneBase::present(AssistantPaneState state) {
  state_ = std::move(state);
  const bool usable = state_.hasWorkspace && state_.ragEnabled;
  {
    // Setting the tick would emit toggled and send the model's own value back to it as if the user
    // had clicked. The activity switch below is guarded for the same reason.
    const QSignalBlocker block(enabled_);
    enabled_->setChecked(state_.mcpEnabled);
  }
  enabled_->setEnabled(usable);
  ragOff_->setVisible(!usable);
  status_->setText(statusText(state_));
  setTextColor(status_, state_.status == AssistantPaneState::Status::failed ? std::optional(QColor(0xc6, 0x28, 0x28))
                                                                            : std::nullopt);
  // A refresh while the user is typing must not overwrite the digits; commitPort restores the
  // field when editing ends.
  if (!port_->hasFocus()) port_->setText(QString::number(state_.port));
  port_->setEnabled(state_.status != AssistantPaneState::Status::running);

  // The mask has a fixed 24 dots, so it doesn't reveal the token's length.
  token_->setText(showToken_ ? state_.token : maskedToken());
  notice_->setText(state_.notice);
  notice_->setVisible(!state_.notice.isEmpty());
  QPalette warned = notice_->palette();
  warned.setColor(QPalette::WindowText, Theme::warning(palette()));
  notice_->setPalette(warned);
  show_->setText(showToken_ ? tr("Hide") : tr("Show"));
  QString command = state_.commandLine;
  // The token is also part of the command line and has to be masked there too. The empty test
  // matters because replacing an empty string inserts the mask around every character.
  if (!showToken_ && !state_.token.isEmpty()) command.replace(state_.token, maskedToken());
  command_->setText(command);
  {
    const QSignalBlocker block(activity_);
    activity_->setChecked(state_.activityEnabled);
  }
  memory_->setText(tr("Read and write the memory in the “%1” database").arg(state_.ragDatabase));
  sources_->setText(tr("Query (never change) ") +
                    (state_.dataSources.isEmpty() ? tr("no other databases yet") : state_.dataSources.join(", ")));
}

}  // namespace ostrel::app

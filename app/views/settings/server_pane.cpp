/*
 * Shows the state of EngineModel's server and passes the user's changes back to it. Controls call
 * the model's setters, the model's change signals lead to update(), and update() writes every
 * control again from the model. The check boxes are set with their signals blocked, so this cycle
 * doesn't feed a displayed value back as a new request. Port, network and start/stop controls are
 * enabled according to the server's state.
 */
#include "app/views/settings/server_pane.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/models/management_rules.h"
#include "app/views/shared/theme.h"

namespace ostrel::app {

// `reveal` may be empty; the Data button then does nothing. The model is held by reference and
// must outlive the pane.
ServerPane::ServerPane(EngineModel& model, std::function<void(QString)> reveal, QWidget* parent)
    : QWidget(parent), model_(model) {
  setMaximumWidth(520);
  auto* column = new QVBoxLayout(this);

  auto* engine = new QGroupBox(tr("Engine"), this);
  auto* engineForm = new QFormLayout(engine);
  dataRow_ = new QPushButton(tr("Show in File Manager"), engine);
  engineForm->addRow(tr("Data"), dataRow_);
  connect(static_cast<QPushButton*>(dataRow_), &QPushButton::clicked, this, [this, reveal] {
    // The directory is read at click time, so a folder changed since construction is the one
    // shown.
    if (reveal && !model_.dataDirectory().isEmpty()) reveal(model_.dataDirectory());
  });
  column->addWidget(engine);

  auto* server = new QGroupBox(tr("Server"), this);
  auto* form = new QFormLayout(server);
  status_ = new QLabel(server);
  form->addRow(tr("Status"), status_);
  port_ = new QLineEdit(server);
  form->addRow(tr("Port"), port_);
  all_ = new QCheckBox(tr("Listen on all network interfaces"), server);
  form->addRow(all_);
  allNote_ = new QLabel(tr("Other machines on your network can connect once the served database has users; they "
                           "then have to log in."),
                        server);
  allNote_->setWordWrap(true);
  form->addRow(allNote_);
  notice_ = new QLabel(server);
  notice_->setWordWrap(true);
  form->addRow(notice_);
  onLaunch_ = new QCheckBox(tr("Start the server when the app opens"), server);
  form->addRow(onLaunch_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  startStop_ = new QPushButton(server);
  buttons->addWidget(startStop_);
  form->addRow(buttons);
  column->addWidget(server);

  connect_ = new QGroupBox(tr("Connect"), this);
  auto* connectForm = new QFormLayout(connect_);
  gremlin_ = new QLabel(connect_);
  console_ = new QLabel(connect_);
  for (auto* label : {gremlin_, console_}) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  connectForm->addRow(tr("Gremlin (WebSocket)"), gremlin_);
  // The OSTR protocol on the same port: another desktop's Add Server, or a
  // program through the C client.
  console_->setToolTip(tr("Another OstrelDB Desktop connects here with Connection > Add Server…; a program "
                          "connects with ostreldb_remote_open()."));
  connectForm->addRow(tr("OSTR (TCP)"), console_);
  column->addWidget(connect_);
  column->addStretch();

  // editingFinished comes with Enter or on losing focus, so a half-typed port isn't stored at each
  // key press.
  connect(port_, &QLineEdit::editingFinished, this, &ServerPane::commitPort);
  connect(all_, &QCheckBox::toggled, this, [this](bool on) { model_.setAllInterfaces(on); });
  connect(onLaunch_, &QCheckBox::toggled, this, [this](bool on) { model_.setServeOnLaunch(on); });
  connect(startStop_, &QPushButton::clicked, this, [this] {
    // The same test picks the button's text in update(). Any state other than serving, a failed
    // start included, leads to a start.
    if (model_.serverState() == EngineModel::ServerState::serving)
      model_.stopServer();
    else
      model_.startServer();
  });
  // These signals all lead to a full update(); a new model value shown in this pane needs its
  // signal added here.
  for (auto signal : {&EngineModel::serverStatusChanged, &EngineModel::engineStatusChanged,
                      &EngineModel::dataDirectoryChanged, &EngineModel::portChanged,
                      &EngineModel::allInterfacesChanged, &EngineModel::serveOnLaunchChanged})
    connect(&model_, signal, this, &ServerPane::update);
  update();
}

// The field is rewritten from the model whether or not the entry was accepted. With 7000 stored,
// typing 70000 leaves the model alone and brings 7000 back.
void ServerPane::commitPort() {
  if (const auto port = parsePortEntry(port_->text())) model_.setPort(*port);
  port_->setText(QString::number(model_.port()));
}

// Hides QWidget::update(): it refreshes the controls from the model and isn't a repaint request.
void ServerPane::update() {
  const auto& status = model_.serverStatus();
  const bool serving = status.state == EngineModel::ServerState::serving;
  // The parent is the whole Engine group, so the group disappears along with its only row while
  // there is no data directory.
  dataRow_->parentWidget()->setVisible(!model_.dataDirectory().isEmpty());
  status_->setText(serverPaneStatusText(status));
  setTextColor(status_, status.state == EngineModel::ServerState::failed ? std::optional(QColor(0xc6, 0x28, 0x28))
                                                                         : std::nullopt);
  // A model signal may arrive while the user is typing; the text is left alone then, and
  // commitPort() rewrites it when editing ends.
  if (!port_->hasFocus()) port_->setText(QString::number(model_.port()));
  port_->setEnabled(!serving);
  {
    // Unblocked, setChecked() would emit toggled and call setAllInterfaces() from inside a
    // refresh.
    const QSignalBlocker block(all_);
    all_->setChecked(model_.allInterfaces());
  }
  all_->setEnabled(!serving);
  allNote_->setVisible(model_.allInterfaces());
  // Why the last start stayed on this computer although all interfaces were asked.
  notice_->setText(model_.serverNotice());
  notice_->setVisible(!model_.serverNotice().isEmpty());
  {
    const QSignalBlocker block(onLaunch_);
    onLaunch_->setChecked(model_.serveOnLaunch());
  }
  startStop_->setText(serving ? tr("Stop Server") : tr("Start Server"));
  startStop_->setDefault(!serving);
  // Stopping is possible whenever the server runs. Starting needs an open engine and no start in
  // progress, so after a failure the button works again as long as the engine is open.
  startStop_->setEnabled(serving || (model_.engineState() == EngineModel::EngineState::open &&
                                     status.state != EngineModel::ServerState::starting));
  connect_->setVisible(serving);
  gremlin_->setText(QStringLiteral("ws://localhost:%1/gremlin").arg(status.port));
  console_->setText(QStringLiteral("tcp://localhost:%1").arg(status.port));
}

}  // namespace ostrel::app

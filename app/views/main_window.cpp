/*
 * Builds the console window from plain widgets and ties them to EngineModel and ConsoleModel.
 * Edits, database picks and menu actions call into the models; the models' change signals lead
 * back to refresh functions, which reread the model and rewrite their widgets rather than patching
 * single values. The constructor therefore has to create widgets, menus and tray before it
 * connects signals and fills everything for the first time. The Start Server and Stop Server
 * actions are shared between menu bar and tray, and quitting by menu, tray or window close goes
 * out through one signal.
 */
#include "app/views/main_window.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDockWidget>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "app/models/appearance.h"
#include "app/models/console_model.h"
#include "app/models/engine_model.h"
#include "app/views/connection_dialog.h"
#include "kit/engine/engine.h"

namespace ostrel::app {

// The models are kept by reference, and the appearance actions hold the settings store by
// reference too, so all three must outlive the window.
MainWindow::MainWindow(EngineModel& engine, ConsoleModel& console, kit::SettingsStore& settings, QWidget* parent)
    : QMainWindow(parent), engine_(engine), console_(console) {
  setWindowTitle(QStringLiteral("OstrelDB Desktop"));
  setObjectName(QStringLiteral("main"));
  resize(980, 640);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);

  auto* bar = new QHBoxLayout;
  bar->addWidget(new QLabel(tr("Database:"), central));
  databasePicker_ = new QComboBox(central);
  databasePicker_->setMinimumContentsLength(16);
  // Sizes the picker for 16 characters plus an icon, whatever it contains, so a long database name
  // doesn't widen the bar.
  databasePicker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  bar->addWidget(databasePicker_);
  bar->addStretch(1);
  runButton_ = new QPushButton(tr("Run"), central);
  runButton_->setToolTip(tr("Run the statements (Ctrl+Return)"));
  bar->addWidget(runButton_);
  layout->addLayout(bar);

  const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  auto* splitter = new QSplitter(Qt::Vertical, central);
  editor_ = new QPlainTextEdit(splitter);
  editor_->setFont(mono);
  editor_->setPlaceholderText(tr("Type Gremlin statements, for example g.V().limit(10), and press Ctrl+Return."));
  output_ = new QPlainTextEdit(splitter);
  output_->setFont(mono);
  output_->setReadOnly(true);
  output_->setPlaceholderText(tr("Answers appear here."));
  // A widget created with the splitter as parent is already inserted; these calls settle the
  // order, editor at index 0 and output at index 1, on which the stretch factors below rely.
  splitter->addWidget(editor_);
  splitter->addWidget(output_);
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 2);
  layout->addWidget(splitter, 1);
  setCentralWidget(central);

  auto* historyDock = new QDockWidget(tr("History"), this);
  historyDock->setObjectName(QStringLiteral("history"));
  // Movable alone means neither closable nor floatable: no entry in the menus built here would
  // bring a closed history back.
  historyDock->setFeatures(QDockWidget::DockWidgetMovable);
  historyList_ = new QListWidget(historyDock);
  historyList_->setTextElideMode(Qt::ElideRight);
  historyList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  historyList_->setToolTip(tr("Double-click a statement to put it into the editor."));
  historyDock->setWidget(historyList_);
  addDockWidget(Qt::LeftDockWidgetArea, historyDock);
  resizeDocks({historyDock}, {220}, Qt::Horizontal);

  targetLabel_ = new QLabel(this);
  statusBar()->addWidget(targetLabel_);
  engineLabel_ = new QLabel(this);
  serverLabel_ = new QLabel(this);
  // The stretch of 1 gives this label the spare width. A temporary message, such as the one after
  // loading the sample graph, hides the two labels on the left, while the permanent server label
  // stays visible.
  statusBar()->addWidget(engineLabel_, 1);
  statusBar()->addPermanentWidget(serverLabel_);

  // The menus come first because the tray menu reuses the server actions made there.
  buildMenus(settings);
  buildTray();

  // View -> model.
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] { console_.setText(editor_->toPlainText()); });
  // An empty picker reports an empty name; passing that on would wipe the console's chosen
  // database.
  connect(databasePicker_, &QComboBox::currentTextChanged, this, [this](const QString& name) {
    if (!name.isEmpty()) console_.setDatabase(name);
  });
  connect(runButton_, &QPushButton::clicked, &console_, &ConsoleModel::run);
  // Ctrl+Return runs; the editor would otherwise take it as a line break.
  editor_->installEventFilter(this);
  // Takes the full statement stored with the item, since the row's own text has its line breaks
  // removed. Setting the editor's text fires textChanged, so the console model receives it like
  // typed text.
  connect(historyList_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { editor_->setPlainText(item->data(Qt::UserRole).toString()); });

  // Model -> view.
  connect(&console_, &ConsoleModel::outputChanged, this, [this] { output_->setPlainText(console_.output()); });
  connect(&console_, &ConsoleModel::runningChanged, this, [this] {
    runButton_->setEnabled(!console_.running());
    runButton_->setText(console_.running() ? tr("Running…") : tr("Run"));
  });
  connect(&engine_, &EngineModel::engineStatusChanged, this, &MainWindow::refreshStatus);
  connect(&engine_, &EngineModel::serverStatusChanged, this, &MainWindow::refreshStatus);
  connect(&engine_, &EngineModel::dataDirectoryChanged, this, &MainWindow::refreshStatus);
  connect(&engine_, &EngineModel::databasesChanged, this, &MainWindow::refreshDatabases);
  connect(&engine_, &EngineModel::historyChanged, this, &MainWindow::refreshHistory);
  connect(&engine_, &EngineModel::connectionsChanged, this, &MainWindow::refreshConnections);
  // A new target moves the tick in the connection menu and also changes the status bar, hence two
  // connections for the one signal.
  connect(&engine_, &EngineModel::targetChanged, this, &MainWindow::refreshConnections);
  connect(&engine_, &EngineModel::targetChanged, this, &MainWindow::refreshStatus);
  connect(&engine_, &EngineModel::remoteStatusChanged, this, &MainWindow::refreshStatus);
  // Signals report later changes only, so each view is filled once by hand. The refresh functions
  // use their widgets without null checks, the tray excepted, and so can't run any earlier.
  refreshConnections();
  refreshStatus();
  refreshDatabases();
  refreshHistory();
  editor_->setFocus();
}

// Must run before buildTray and before any refresh: it creates startServer_, stopServer_ and
// connectionMenu_, which those use unchecked.
void MainWindow::buildMenus(kit::SettingsStore& settings) {
  auto* file = menuBar()->addMenu(tr("&File"));
  auto* quit = file->addAction(tr("Quit OstrelDB Desktop"));
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Forwards to the signal instead of closing the window, so the owner decides when the app may
  // end.
  connect(quit, &QAction::triggered, this, &MainWindow::quitRequested);

  auto* server = menuBar()->addMenu(tr("&Server"));
  startServer_ = server->addAction(tr("Start Server"));
  stopServer_ = server->addAction(tr("Stop Server"));
  connect(startServer_, &QAction::triggered, this, [this] { engine_.startServer(); });
  connect(stopServer_, &QAction::triggered, this, [this] { engine_.stopServer(); });
  server->addSeparator();
  connect(server->addAction(tr("Port…")), &QAction::triggered, this, [this] {
    bool ok = false;
    const int port = QInputDialog::getInt(this, tr("Server Port"), tr("Port (takes effect at the next start):"),
                                          engine_.port(), 1, 65535, 1, &ok);
    // Cancelling leaves ok false and the port untouched. The dialog already limits input to 1 to
    // 65535; the warning covers a refusal by the model itself.
    if (ok && !engine_.setPort(port)) QMessageBox::warning(this, tr("Server Port"), tr("Choose a port from 1 to 65535."));
  });
  auto* allInterfaces = server->addAction(tr("Listen on All Interfaces"));
  allInterfaces->setCheckable(true);
  // The tick is set before the signal is connected, so showing the stored value doesn't write it
  // back to the model. The launch switch below follows the same order.
  allInterfaces->setChecked(engine_.allInterfaces());
  allInterfaces->setToolTip(tr("Only for a database with users: the server then requires a login."));
  connect(allInterfaces, &QAction::toggled, &engine_, &EngineModel::setAllInterfaces);
  auto* serveOnLaunch = server->addAction(tr("Serve at Launch"));
  serveOnLaunch->setCheckable(true);
  serveOnLaunch->setChecked(engine_.serveOnLaunch());
  connect(serveOnLaunch, &QAction::toggled, &engine_, &EngineModel::setServeOnLaunch);

  connectionMenu_ = menuBar()->addMenu(tr("&Connection"));

  auto* database = menuBar()->addMenu(tr("&Database"));
  connect(database->addAction(tr("Load Sample Graph")), &QAction::triggered, this, [this] {
    // The name is fixed at the click. If the user picks another database while the load runs, the
    // message still names the one that was loaded.
    const QString name = console_.database();
    engine_.loadSampleGraph(name, [this, name](kit::Result<void> loaded) {
      if (loaded) {
        statusBar()->showMessage(tr("The sample graph was loaded into %1.").arg(name), 5000);
      } else {
        QMessageBox::warning(this, tr("Sample Graph"), EngineModel::describeForUser(loaded.error()));
      }
    });
  });

  auto* view = menuBar()->addMenu(tr("&View"));
  auto* appearance = view->addMenu(tr("Appearance"));
  // The group is exclusive by default, so choosing one option unticks the previous one without
  // further code.
  auto* group = new QActionGroup(this);
  const auto current = readAppearance(settings);
  for (const auto& option : kAppearanceOptions) {
    auto* action = appearance->addAction(tr(option.label));
    action->setCheckable(true);
    action->setChecked(option.choice == current);
    group->addAction(action);
    // The choice is copied into the handler because the loop variable is gone by the time the
    // action fires. It is stored first and then applied, so it takes effect at once.
    connect(action, &QAction::triggered, this, [&settings, choice = option.choice] {
      writeAppearance(settings, choice);
      applyAppearance(choice);
    });
  }

  auto* help = menuBar()->addMenu(tr("&Help"));
  connect(help->addAction(tr("About OstrelDB Desktop")), &QAction::triggered, this, [this] {
    // The version is passed with its explicit length, so the text needn't end in a zero byte.
    QMessageBox::about(this, tr("About OstrelDB Desktop"),
                       tr("<b>OstrelDB Desktop</b><br>Engine %1<br>An embedded graph database with Gremlin.")
                           .arg(QString::fromUtf8(kit::CoreVersion::engine.data(),
                                                  static_cast<qsizetype>(kit::CoreVersion::engine.size()))));
  });
}

// Without a system tray, tray_ and trayStatus_ both stay null, and refreshStatus tests tray_
// before touching either. Availability is checked once, at construction.
void MainWindow::buildTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_ = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_DriveHDIcon), this);
  auto* menu = new QMenu(this);
  trayStatus_ = menu->addAction(QString());
  // Disabled because it is a line of text rather than a command; refreshStatus fills it in.
  trayStatus_->setEnabled(false);
  menu->addSeparator();
  // These are the same action objects as in the Server menu, so the visibility and enabling set in
  // refreshStatus hold in both places.
  menu->addAction(startServer_);
  menu->addAction(stopServer_);
  connect(menu->addAction(tr("Open OstrelDB Desktop")), &QAction::triggered, this, [this] {
    show();
    raise();
    activateWindow();
  });
  menu->addSeparator();
  connect(menu->addAction(tr("Quit OstrelDB Desktop")), &QAction::triggered, this, &MainWindow::quitRequested);
  tray_->setContextMenu(menu);
  tray_->show();
}

// Rebuilds the whole status line, the server actions and the tray from the models' current values.
// It keeps nothing between calls, so several signals can lead here in any order.
void MainWindow::refreshStatus() {
  QString engineText;
  switch (engine_.engineState()) {
    case EngineModel::EngineState::opening: engineText = tr("Opening the engine…"); break;
    case EngineModel::EngineState::open: engineText = tr("Data folder: %1").arg(engine_.dataDirectory()); break;
    case EngineModel::EngineState::failed: engineText = engine_.engineMessage(); break;
  }
  // A remote target takes over the middle label, replacing the local engine's text, even a failure
  // message. The state of the local server is still shown on the right.
  if (engine_.remoteTarget()) {
    switch (engine_.remoteState()) {
      case EngineModel::RemoteState::connecting: engineText = tr("Connecting…"); break;
      case EngineModel::RemoteState::connected: engineText = tr("Connected"); break;
      case EngineModel::RemoteState::failed: engineText = engine_.remoteMessage(); break;
    }
  }
  targetLabel_->setText(tr("Target: %1").arg(engine_.targetName()));
  engineLabel_->setText(engineText);
  QString serverText = tr("Server: %1").arg(engine_.serverStatusText());
  if (!engine_.serverNotice().isEmpty()) serverText += QStringLiteral(" ⚠");
  serverLabel_->setText(serverText);
  serverLabel_->setToolTip(engine_.serverNotice());
  const bool serving = engine_.serverState() == EngineModel::ServerState::serving;
  // Exactly one of the two actions is visible. Every state other than serving offers Start, which
  // stays greyed out until the local engine is open.
  startServer_->setVisible(!serving);
  startServer_->setEnabled(engine_.engineState() == EngineModel::EngineState::open && engine_.hasEngine());
  stopServer_->setVisible(serving);
  if (tray_) {
    trayStatus_->setText(engine_.serverStatusText());
    tray_->setIcon(style()->standardIcon(serving ? QStyle::SP_DriveNetIcon : QStyle::SP_DriveHDIcon));
  }
}

// Refills the picker while keeping the console's database selected. If that name is gone, the
// first entry is taken; if the list is empty, the console's database is left as it was.
void MainWindow::refreshDatabases() {
  const QString wanted = console_.database();
  // Adding items to an empty combo box selects the first one. With databases a and b and b chosen,
  // that would tell the console to switch to a in the middle of the refill.
  QSignalBlocker block(databasePicker_);
  databasePicker_->clear();
  databasePicker_->addItems(engine_.databases());
  const int index = databasePicker_->findText(wanted);
  if (index >= 0) {
    databasePicker_->setCurrentIndex(index);
  } else if (databasePicker_->count() > 0) {
    databasePicker_->setCurrentIndex(0);
    // Signals are still blocked here, so the model has to be told directly or it would keep a name
    // that no longer exists.
    console_.setDatabase(databasePicker_->currentText());
  }
}

void MainWindow::refreshHistory() {
  historyList_->clear();
  for (const auto& statement : engine_.history()) {
    // Runs of white space, line breaks included, become single spaces, so each statement fits one
    // row; the original is kept in the item's data and tooltip. Passing the list as parent inserts
    // the item and makes the list its owner.
    auto* item = new QListWidgetItem(statement.simplified(), historyList_);
    item->setData(Qt::UserRole, statement);
    item->setToolTip(statement);
  }
}

void MainWindow::refreshConnections() {
  connectionMenu_->clear();
  auto* local = connectionMenu_->addAction(tr("This Computer"));
  local->setCheckable(true);
  local->setChecked(!engine_.remoteTarget());
  connect(local, &QAction::triggered, this, [this] { engine_.useLocal(); });
  for (const auto& saved : engine_.connections()) {
    auto* action = connectionMenu_->addAction(saved.name);
    action->setCheckable(true);
    // The tick follows the model's target, not the click: with no remote target no saved server
    // matches and "This Computer" above is ticked instead.
    action->setChecked(engine_.remoteTarget() == saved.id);
    action->setToolTip(QStringLiteral("%1:%2").arg(saved.host).arg(saved.port));
    connect(action, &QAction::triggered, this, [this, saved] { engine_.connectTo(saved); });
  }
  connectionMenu_->addSeparator();
  // Shared by adding and editing; adding starts from an empty connection. The handlers below copy
  // this lambda because the local variable is gone when they run. The password travels beside the
  // connection, and a failure to keep it is reported separately.
  auto edit = [this](const SavedConnection& saved) {
    ConnectionDialog dialog(saved, this);
    if (dialog.exec() != QDialog::Accepted) return;
    engine_.saveConnection(dialog.connection(), dialog.password(), [this](std::optional<QString> failure) {
      if (failure) QMessageBox::warning(this, tr("Password Not Kept"), *failure);
    });
  };
  connect(connectionMenu_->addAction(tr("Add Server…")), &QAction::triggered, this,
          [edit] { edit(SavedConnection{}); });
  // Without saved servers the two submenus would be empty, so they are left out.
  if (!engine_.connections().empty()) {
    auto* editMenu = connectionMenu_->addMenu(tr("Edit Server"));
    auto* deleteMenu = connectionMenu_->addMenu(tr("Delete Server"));
    for (const auto& saved : engine_.connections()) {
      connect(editMenu->addAction(saved.name), &QAction::triggered, this, [edit, saved] { edit(saved); });
      connect(deleteMenu->addAction(saved.name), &QAction::triggered, this, [this, saved] {
        if (QMessageBox::question(this, tr("Delete Server"), tr("Delete the saved server “%1”?").arg(saved.name)) ==
            QMessageBox::Yes)
          engine_.deleteConnection(saved);
      });
    }
  }
}

// Returning true swallows the key press, so Ctrl+Return adds no line break. The modifier is tested
// as a bit, not for equality: Enter on the number pad also carries the keypad modifier and would
// fail an exact comparison. Ctrl+Shift+Return runs as well.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & Qt::ControlModifier)) {
      console_.run();
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

// Refuses to close and asks the owner to quit instead. After allowClose() has set the flag, the
// next close is accepted without asking again.
void MainWindow::closeEvent(QCloseEvent* event) {
  if (closeAllowed_) return event->accept();
  event->ignore();
  emit quitRequested();
}

}  // namespace ostrel::app

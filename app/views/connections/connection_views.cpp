/*
 * Lets the user pick, edit and watch server connections through widgets that share one
 * EngineModel, held by reference, which must outlive them. Control runs in a circle: a click calls
 * the model, the model emits a change signal, and update() or rebuild() reads the model again and
 * redraws. The card opens the manage sheet, and the sheet opens an editor for one connection. The
 * editor also waits for answers to a test or a save, so its callbacks first check that it still
 * exists.
 */
#include "app/views/connections/connection_views.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

#include "app/views/shared/theme.h"

namespace ostrel::app {
namespace {

const QColor kOrange(0xe6, 0x7e, 0x00);
const QColor kRed(0xc6, 0x28, 0x28);
const QColor kGreen(0x2e, 0x9d, 0x4f);

}  // namespace

// ---------------------------------------------------------------- editor

ConnectionEditor::ConnectionEditor(EngineModel& model, SavedConnection connection, QWidget* parent)
    : QDialog(parent), model_(model), original_(std::move(connection)) {
  setMinimumWidth(420);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  heading_ = new QLabel(this);
  QFont headline = heading_->font();
  headline.setBold(true);
  heading_->setFont(headline);
  layout->addWidget(heading_);

  auto* form = new QFormLayout;
  name_ = new QLineEdit(original_.name, this);
  name_->setPlaceholderText(tr("Office server"));
  host_ = new QLineEdit(original_.host, this);
  host_->setPlaceholderText(tr("localhost or 192.168.0.10"));
  port_ = new QSpinBox(this);
  // The range includes 0, so a connection whose port is 0 is shown as it is and not raised to 1.
  port_->setRange(0, 65535);
  port_->setGroupSeparatorShown(false);
  port_->setValue(original_.port);
  user_ = new QLineEdit(original_.username, this);
  user_->setPlaceholderText(tr("Leave empty if the server has no users"));
  password_ = new QLineEdit(this);  // never filled from the secret store
  password_->setEchoMode(QLineEdit::Password);
  auth_ = new QLineEdit(original_.authDatabase, this);
  unencrypted_ = new QCheckBox(tr("Connect without encryption"), this);
  unencrypted_->setChecked(original_.unencrypted);
  passwordLabel_ = new QLabel(tr("Password"), this);
  authLabel_ = new QLabel(tr("User's database"), this);
  form->addRow(tr("Name"), name_);
  form->addRow(tr("Host"), host_);
  form->addRow(tr("Port"), port_);
  form->addRow(tr("User"), user_);
  form->addRow(passwordLabel_, password_);
  form->addRow(authLabel_, auth_);
  form->addRow(QString(), unencrypted_);
  // The label column as wide as its widest label, shown or not: the login
  // rows that come with a user name do not push the fields aside.
  int labelWidth = 0;
  // Two passes: the first finds the widest label, the second gives that width to the others, so
  // hints of 30, 50 and 90 pixels all end at 90. A row added with an empty label text has no label
  // widget, hence the check on the item.
  for (int row = 0; row < form->rowCount(); ++row)
    if (auto* item = form->itemAt(row, QFormLayout::LabelRole); item && item->widget())
      labelWidth = std::max(labelWidth, item->widget()->sizeHint().width());
  for (int row = 0; row < form->rowCount(); ++row)
    if (auto* item = form->itemAt(row, QFormLayout::LabelRole); item && item->widget())
      item->widget()->setMinimumWidth(labelWidth);
  layout->addLayout(form);

  passwordNote_ = new QLabel(this);
  passwordNote_->setObjectName(QStringLiteral("passwordNote"));
  passwordNote_->setWordWrap(true);
  passwordNote_->hide();
  layout->addWidget(passwordNote_);
  note_ = new QLabel(tr("Not encrypted: the password and the data cross the network in clear text."), this);
  note_->setWordWrap(true);
  setTextColor(note_, kOrange);
  layout->addWidget(note_);
  result_ = new QLabel(this);
  result_->setWordWrap(true);
  result_->hide();
  layout->addWidget(result_);

  auto* buttons = new QHBoxLayout;
  delete_ = new QPushButton(tr("Delete"), this);
  test_ = new QPushButton(tr("Test"), this);
  cancel_ = new QPushButton(tr("Cancel"), this);
  save_ = new QPushButton(tr("Save"), this);
  save_->setDefault(true);
  dontKeep_ = new QPushButton(tr("Don't Keep"), this);
  keep_ = new QPushButton(tr("Keep for This Session"), this);
  // These two replace the other four buttons once a save has come back with a failure; update()
  // switches between the sets by notKept_.
  dontKeep_->hide();
  keep_->hide();
  buttons->addWidget(delete_);
  buttons->addWidget(test_);
  buttons->addStretch();
  buttons->addWidget(cancel_);
  buttons->addWidget(save_);
  buttons->addWidget(dontKeep_);
  buttons->addWidget(keep_);
  layout->addLayout(buttons);
  // Room the dialog has beyond what its rows need goes below them: a row
  // that appears or goes (the login fields, a note) never moves the ones
  // above it.
  layout->addStretch(1);

  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(save_, &QPushButton::clicked, this, &ConnectionEditor::save);
  connect(keep_, &QPushButton::clicked, this, &ConnectionEditor::keepForSession);
  connect(dontKeep_, &QPushButton::clicked, this, &ConnectionEditor::closeWithoutKeeping);
  connect(test_, &QPushButton::clicked, this, &ConnectionEditor::test);
  connect(delete_, &QPushButton::clicked, this, &ConnectionEditor::requestDelete);
  // These widgets and the model's signals share one slot that works out the whole dialog again, so
  // the order in which they fire does not matter. Typing a password does not lead there, as
  // update() does not look at that text.
  for (auto* field : {name_, host_, user_}) connect(field, &QLineEdit::textChanged, this, &ConnectionEditor::update);
  connect(port_, &QSpinBox::valueChanged, this, &ConnectionEditor::update);
  connect(unencrypted_, &QCheckBox::toggled, this, &ConnectionEditor::update);
  connect(&model_, &EngineModel::connectionsChanged, this, &ConnectionEditor::update);
  connect(&model_, &EngineModel::passwordStatesChanged, this, &ConnectionEditor::update);
  // Kept as a callable and used by requestDelete(). exec() runs a nested event loop until the box
  // closes; Cancel, Escape or closing the box leaves another button or none as the clicked one, so
  // just the Delete button gives true.
  confirm = [this](const QString& title, const QString& message) {
    QMessageBox box(QMessageBox::Warning, title, message, QMessageBox::Cancel, this);
    auto* yes = box.addButton(tr("Delete"), QMessageBox::DestructiveRole);
    box.exec();
    return box.clickedButton() == yes;
  };
  // Comes last because update() uses the fields, labels and buttons created above.
  update();
}

// Starts from a copy of the original, so the id and whatever the form does not show are carried
// over. The encryption choice counts only where the host offers one: tick the box for a remote
// server, then type a local host, and the draft says false although the box stays ticked. Type the
// remote host again and the tick counts once more.
SavedConnection ConnectionEditor::draft() const {
  SavedConnection c = original_;
  c.name = name_->text();
  c.host = host_->text();
  c.port = static_cast<quint16>(port_->value());
  c.username = user_->text();
  c.authDatabase = auth_->text();
  c.unencrypted = offersEncryptionChoice(c.host) && unencrypted_->isChecked();
  return c;
}

// Looked up in the model by id on each call and not remembered, so the answer changes when the
// connection is saved, or when it is deleted elsewhere while the editor is open.
bool ConnectionEditor::isNew() const {
  for (const auto& saved : model_.connections())
    if (saved.id == original_.id) return false;
  return true;
}

QString ConnectionEditor::title() const { return isNew() ? tr("New Connection") : tr("Edit Connection"); }

std::optional<QString> ConnectionEditor::typedPassword() const {
  // An empty field is reported as no password typed, which is different from an empty password.
  if (password_->text().isEmpty()) return std::nullopt;
  return password_->text();
}

// Derives what is shown from the draft, the model's entry with the same id, and the flags
// testing_, saving_ and notKept_. It must not write to the input fields: their change signals lead
// back here.
void ConnectionEditor::update() {
  const auto d = draft();
  heading_->setText(notKept_ ? tr("Password Not Kept") : title());
  setWindowTitle(heading_->text());
  // What is known of the saved password, as the model says it everywhere
  // (Test, the password prompt, the banner): for the saved login only.
  const SavedConnection* saved = nullptr;
  for (const auto& c : model_.connections())
    if (c.id == original_.id) saved = &c;
  // The sentence about the stored password is shown only while the draft still has the saved
  // login. Once the login differs, or if nothing was saved under a user name, the note is emptied
  // and hidden.
  const bool savedLogin = saved && !saved->username.isEmpty() && saved->sameLogin(d);
  const PasswordState state = saved ? model_.passwordState(*saved) : PasswordState::noLogin;
  password_->setPlaceholderText(saved ? passwordFieldHint(state) : QString());
  passwordNote_->setText(savedLogin ? passwordSentence(state, saved->name) : QString());
  passwordNote_->setVisible(savedLogin && !notKept_);
  const bool login = !d.username.isEmpty();
  for (QWidget* w : std::initializer_list<QWidget*>{passwordLabel_, password_, authLabel_, auth_})
    w->setVisible(login);
  // The choice stays in its row for a server on this machine, only
  // disabled: rows that came and went as the host was typed would move the
  // fields under the pointer.
  unencrypted_->setEnabled(offersEncryptionChoice(d.host));
  unencrypted_->setToolTip(offersEncryptionChoice(d.host)
                               ? tr("Only for a server that has no TLS certificate, on a network you trust.")
                               : tr("A server on this computer is reached without encryption: nothing crosses the "
                                    "network."));
  note_->setVisible(offersEncryptionChoice(d.host) && unencrypted_->isChecked());
  // After a password that was not kept only the keep choice is left.
  delete_->setVisible(!isNew() && !notKept_);
  test_->setVisible(!notKept_);
  cancel_->setVisible(!notKept_);
  save_->setVisible(!notKept_);
  // Keeping needs a typed password. If the save failed without one, there is nothing to keep, and
  // the remaining button reads Close.
  keep_->setVisible(notKept_ && savedPassword_.has_value());
  dontKeep_->setVisible(notKept_);
  dontKeep_->setText(savedPassword_ ? tr("Don't Keep") : tr("Close"));
  const bool ok = canSaveConnection(d);
  // A test or a save in progress blocks Test, but a running test does not hold up Save.
  test_->setEnabled(ok && !testing_ && !saving_);
  save_->setEnabled(ok && !saving_);
  delete_->setEnabled(!saving_);
}

void ConnectionEditor::test() {
  if (!canSaveConnection(draft()) || testing_) return;
  // Set before the model is called: if the answer came before testConnection() returned, setting
  // the flag afterwards would leave it true and Test disabled.
  testing_ = true;
  result_->hide();
  update();
  const auto generation = ++testGeneration_;
  model_.testConnection(draft(), typedPassword(),
                        [guard = QPointer<ConnectionEditor>(this), generation](std::optional<QString> failure) {
                          // The guard turns null when the editor is destroyed during the wait, and
                          // is checked first because reading the counter needs a live editor. The
                          // number must also still be the current one: an answer carrying 1 while
                          // the counter stands at 2 is dropped.
                          if (!guard || generation != guard->testGeneration_) return;
                          guard->testing_ = false;
                          guard->result_->setText(failure ? *failure : tr("Connected."));
                          setTextColor(guard->result_, failure ? kRed : kGreen);
                          guard->result_->show();
                          guard->update();
                        });
}

void ConnectionEditor::save() {
  // A second save is refused while one is waiting, and also after a failed one, since by then the
  // connection itself is saved and only its password is open.
  if (!canSaveConnection(draft()) || saving_ || notKept_) return;
  saving_ = true;
  // Remembers whether a password was at stake, which later decides the error text and the buttons
  // offered. Text left in the field after the user name was cleared is not counted here, as the
  // field is then hidden.
  savedPassword_ = draft().username.isEmpty() ? std::nullopt : typedPassword();
  update();
  // The store answers later (a keyring may first ask to be unlocked): the
  // editor stays until it has, so that a password it did not keep is said
  // here, where it was typed.
  model_.saveConnection(draft(), typedPassword(),
                        [guard = QPointer<ConnectionEditor>(this)](std::optional<QString> failure) {
                          if (guard) guard->saved(std::move(failure));
                        });
}

// A failure here concerns the password and not the connection, which is saved either way. Success
// closes the dialog. A failure sets notKept_, which is not reset here, so the user goes on through
// keepForSession() or closeWithoutKeeping().
void ConnectionEditor::saved(std::optional<QString> failure) {
  saving_ = false;
  if (!failure) return accept();
  notKept_ = true;
  result_->setText(savedPassword_ ? tr("The connection is saved, but its password was not kept. %1 Keep it for this "
                                       "session, or type it each time you connect.")
                                        .arg(*failure)
                                  : tr("The connection is saved, but the secret service could not forget its old "
                                       "password: %1")
                                        .arg(*failure));
  setTextColor(result_, kRed);
  result_->show();
  // Runs before the default and the focus move, because it hides the buttons used so far and shows
  // the one that takes over.
  update();
  (savedPassword_ ? keep_ : dontKeep_)->setDefault(true);
  (savedPassword_ ? keep_ : dontKeep_)->setFocus();
}

void ConnectionEditor::keepForSession() {
  // Does nothing before a failed save, so a session password is handed over only after the store
  // did not keep it.
  if (!notKept_) return;
  if (savedPassword_) model_.keepPasswordForSession(draft(), *savedPassword_);
  accept();
}

void ConnectionEditor::closeWithoutKeeping() {
  // Accepts and does not reject, because the connection was saved even though the password step
  // failed.
  if (notKept_) accept();
}

void ConnectionEditor::requestDelete() {
  if (isNew()) return;
  if (!confirm(tr("Delete “%1”?").arg(name_->text()),
               tr("The saved connection and its password are removed. The server itself is untouched.")))
    return;
  // The draft still carries the original id, whatever was typed in the form. The dialog closes
  // without waiting for an outcome.
  model_.deleteConnection(draft());
  accept();
}

// ---------------------------------------------------------------- manage sheet

ManageConnectionsSheet::ManageConnectionsSheet(EngineModel& model, QWidget* parent) : QDialog(parent), model_(model) {
  setWindowTitle(tr("Connections"));
  setMinimumWidth(440);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(12);
  auto* heading = new QLabel(tr("Connections"), this);
  QFont headline = heading->font();
  headline.setBold(true);
  heading->setFont(headline);
  layout->addWidget(heading);

  // Page 0 is the hint for an empty list and page 1 holds the rows. rebuild() picks the page by
  // index, so the order of the two addWidget calls matters.
  stack_ = new QStackedWidget(this);
  stack_->setMinimumHeight(140);
  auto* empty = new QLabel(tr("<b>No saved connections</b><br>Add another ostreldb server to browse it here."), this);
  empty->setAlignment(Qt::AlignCenter);
  stack_->addWidget(empty);
  auto* list = new QWidget(this);
  rows_ = new QVBoxLayout(list);
  rows_->setContentsMargins(0, 0, 0, 0);
  stack_->addWidget(list);
  layout->addWidget(stack_);

  auto* buttons = new QHBoxLayout;
  auto* add = new QPushButton(tr("Add Connection…"), this);
  auto* done = new QPushButton(tr("Done"), this);
  done->setDefault(true);
  buttons->addWidget(add);
  buttons->addStretch();
  buttons->addWidget(done);
  layout->addLayout(buttons);
  // open() returns at once and leaves the editor running; a saved change comes back through
  // connectionsChanged, which rebuilds the rows.
  connect(add, &QPushButton::clicked, this, [this] { addConnection()->open(); });
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  connect(&model_, &EngineModel::connectionsChanged, this, &ManageConnectionsSheet::rebuild);
  rebuild();
}

// One text for each connection, in the model's order, which rebuild() relies on when it pairs them
// by index. Office on db1, port 8080, with user reader gives "Office", a line break and "db1:8080
// · reader"; without a user the line ends after the port.
QStringList ManageConnectionsSheet::rowTexts() const {
  QStringList rows;
  for (const auto& c : model_.connections()) {
    QString line = QStringLiteral("%1:%2").arg(c.host).arg(c.port);
    if (!c.username.isEmpty()) line += QStringLiteral(" · ") + c.username;
    rows << c.name + QLatin1Char('\n') + line;
  }
  return rows;
}

void ManageConnectionsSheet::rebuild() {
  // takeAt() hands the layout item over, so it is deleted here, while its widget has to be
  // disposed of separately. The stretch at the end has an item but no widget, hence the check.
  // Deletion of the widget is deferred because a click on one of its buttons may have led here.
  while (auto* item = rows_->takeAt(0)) {
    if (auto* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
  const auto texts = rowTexts();
  const auto& connections = model_.connections();
  for (std::size_t i = 0; i < connections.size(); ++i) {
    // A copy, captured by value in both button handlers, so they do not depend on the model's list
    // staying where it is.
    const auto saved = connections[i];
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(new QLabel(texts[static_cast<qsizetype>(i)]));
    h->addStretch();
    auto* edit = new QPushButton(tr("Edit"));
    auto* connectButton = new QPushButton(tr("Connect"));
    h->addWidget(edit);
    h->addWidget(connectButton);
    // The explicit this-> is needed, as the local button named edit hides the method.
    connect(edit, &QPushButton::clicked, this, [this, saved] { this->edit(saved)->open(); });
    connect(connectButton, &QPushButton::clicked, this, [this, saved] { connectTo(saved); });
    rows_->addWidget(row);
  }
  rows_->addStretch();
  stack_->setCurrentIndex(connections.empty() ? 0 : 1);
}

// Takes the same path as editing; the editor recognises a new connection by its id not being in
// the model's list.
ConnectionEditor* ManageConnectionsSheet::addConnection() { return edit(newConnection()); }

// Returns the editor unopened, and the caller opens it. It deletes itself when closed, so the
// pointer must not be used after that.
ConnectionEditor* ManageConnectionsSheet::edit(const SavedConnection& connection) {
  auto* editor = new ConnectionEditor(model_, connection, this);
  editor->setAttribute(Qt::WA_DeleteOnClose);
  return editor;
}

void ManageConnectionsSheet::connectTo(const SavedConnection& connection) {
  model_.connectTo(connection);
  // Closes without waiting for the connection to come up; the banner shows how that goes.
  accept();
}

// ---------------------------------------------------------------- card

ConnectionCard::ConnectionCard(EngineModel& model, QWidget* parent) : SidebarCard(parent), model_(model) {
  setFocusPolicy(Qt::StrongFocus);
  // The list works because these signals have the same member pointer type; one with a different
  // signature would need its own connect call.
  for (auto signal : {&EngineModel::engineStatusChanged, &EngineModel::serverStatusChanged,
                      &EngineModel::targetChanged, &EngineModel::remoteStatusChanged,
                      &EngineModel::connectionsChanged})
    connect(&model_, signal, this, &ConnectionCard::update);
  update();
}

void ConnectionCard::update() {
  // Style icons: the emoji these symbols stand for are missing from common fonts.
  symbol()->setPixmap(style()
                          ->standardIcon(model_.remoteTarget() ? QStyle::SP_DriveNetIcon : QStyle::SP_ComputerIcon)
                          .pixmap(20, 20));
  present(model_.targetName(), cardStatus(model_));
  setAccessibleName(tr("Connection: %1, %2").arg(model_.targetName(), status().text));
  setAccessibleDescription(tr("Switch between this computer and saved servers"));
  rebuildList();
}

void ConnectionCard::rebuildList() {
  // The cast is unchecked: the list frame must have a QVBoxLayout.
  auto* layout = static_cast<QVBoxLayout*>(listFrame()->layout());
  while (auto* item = layout->takeAt(0)) {
    // Later: a row's button may be the sender being handled.
    if (auto* widget = item->widget()) {
      widget->hide();
      // Detaching matters for checkedRow(), which counts the frame's direct children: old rows
      // waiting for deletion must no longer be among them.
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
  auto addRow = [&](std::optional<QUuid> target, const QString& title, const QString& subtitle) {
    // An empty target stands for this computer. Two empty optionals compare equal, so the first
    // row is ticked when no remote server is chosen.
    const bool current = model_.remoteTarget() == target;
    auto* button = new QPushButton(QStringLiteral("%1  %2\n     %3").arg(current ? QStringLiteral("✓") : QStringLiteral("  "),
                                                                     title, subtitle));
    button->setFlat(true);
    // checkedRow() finds the current row by this property and not by the tick in the text.
    button->setProperty("current", current);
    button->setStyleSheet(QStringLiteral("text-align: left; padding: 6px 8px;"));
    // Captures just the id; select() looks up the connection when the row is clicked.
    connect(button, &QPushButton::clicked, this, [this, target] { select(target); });
    layout->addWidget(button);
  };
  addRow(std::nullopt, tr("This Computer"), tr("The engine inside this app"));
  if (!model_.connections().empty()) {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);
    for (const auto& saved : model_.connections())
      addRow(saved.id, saved.name, QStringLiteral("%1:%2").arg(saved.host).arg(saved.port));
  }
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  layout->addWidget(line);
  auto* manageButton = new QPushButton(tr("Manage Connections…"));
  manageButton->setFlat(true);
  manageButton->setStyleSheet(QStringLiteral("text-align: left; padding: 6px 8px;"));
  connect(manageButton, &QPushButton::clicked, this, [this] { manage()->open(); });
  layout->addWidget(manageButton);
}

// Counts buttons only, so separator lines do not shift the numbers: this computer is row 0 and the
// second saved server row 2. The manage button never matches, as it lacks the property. The result
// is -1 when no row is marked, for example when the target's id is not among the saved
// connections.
int ConnectionCard::checkedRow() const {
  int row = 0;
  for (auto* button : listFrame()->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
    if (button->property("current").toBool()) return row;
    ++row;
  }
  return -1;
}

void ConnectionCard::select(std::optional<QUuid> target) {
  listFrame()->hide();
  // Picking the current row only closes the list, so a running connection is not dialled again.
  if (target == model_.remoteTarget()) return;
  if (!target) return model_.useLocal();
  // An id that is no longer saved does nothing. The return also ends the loop, so it does not go
  // on over a list that the call may have changed.
  for (const auto& saved : model_.connections())
    if (saved.id == *target) return model_.connectTo(saved);
}

ManageConnectionsSheet* ConnectionCard::manage() {
  listFrame()->hide();
  // While a sheet is open the same one is returned, so two never stand side by side. It deletes
  // itself when closed, and this check relies on sheet_ being null by then.
  if (!sheet_) {
    sheet_ = new ManageConnectionsSheet(model_, window());
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
  }
  return sheet_;
}

// ---------------------------------------------------------------- banner

RemoteBanner::RemoteBanner(EngineModel& model, QWidget* parent) : QFrame(parent), model_(model) {
  setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(8);
  symbol_ = new QLabel(this);
  text_ = new QLabel(this);
  text_->setWordWrap(true);
  spinner_ = new QProgressBar(this);
  // Equal limits turn the bar into a busy indicator without a percentage.
  spinner_->setRange(0, 0);
  spinner_->setMaximumWidth(60);
  retry_ = new QPushButton(tr("Retry"), this);
  useLocal_ = new QPushButton(tr("Use This Computer"), this);
  row->addWidget(symbol_);
  row->addWidget(text_, 1);
  row->addWidget(spinner_);
  row->addWidget(retry_);
  row->addWidget(useLocal_);
  connect(retry_, &QPushButton::clicked, this, &RemoteBanner::retry);
  connect(useLocal_, &QPushButton::clicked, this, &RemoteBanner::useThisComputer);
  for (auto signal : {&EngineModel::targetChanged, &EngineModel::remoteStatusChanged, &EngineModel::connectionsChanged,
                      &EngineModel::launchNoticeChanged})
    connect(&model_, signal, this, &RemoteBanner::update);
  update();
}

QString RemoteBanner::text() const { return text_->text(); }

void RemoteBanner::update() {
  // Kept in a member so that a click on either button is judged by the state last shown to the
  // user.
  state_ = bannerState(model_);
  setVisible(state_.kind != BannerCase::none);
  text_->setText(state_.text);
  text_->setToolTip(state_.text);
  spinner_->setVisible(state_.kind == BannerCase::connecting);
  const bool down = state_.kind == BannerCase::failed || state_.kind == BannerCase::lost;
  const bool openedHere = state_.kind == BannerCase::openedHere;
  retry_->setVisible(down || openedHere);
  useLocal_->setVisible(down || openedHere);
  // The same two buttons serve two situations. With a launch notice that names a server they offer
  // to connect to it or to dismiss the notice; otherwise they offer another attempt or the local
  // engine.
  if (const auto* server = openedHere ? model_.launchNoticeServer() : nullptr) {
    retry_->setText(tr("Connect to %1").arg(server->name));
    useLocal_->setText(tr("Dismiss"));
  } else {
    // The order matches retry(), where a lost connection comes before a cancelled password prompt,
    // so the label agrees with what the click does.
    retry_->setText(state_.kind == BannerCase::lost ? tr("Reconnect")
                    : model_.passwordCancelled()     ? tr("Type Password…")
                                                     : tr("Retry"));
    useLocal_->setText(tr("Use This Computer"));
  }
  switch (state_.kind) {
    case BannerCase::connecting:
      symbol_->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(16, 16));
      break;
    case BannerCase::unencrypted:
      symbol_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
      break;
    case BannerCase::failed:
    case BannerCase::lost:
      symbol_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(16, 16));
      break;
    case BannerCase::openedHere:
      symbol_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(16, 16));
      break;
    case BannerCase::none: break;
  }
}

void RemoteBanner::retry() {
  if (state_.kind == BannerCase::openedHere) {
    if (const auto* server = model_.launchNoticeServer()) model_.connectTo(*server);
    return;
  }
  // A lost connection is dialled again as it was (the list stays); a failed
  // connect starts over.
  if (model_.remoteState() == EngineModel::RemoteState::lost) return model_.reconnect();
  // Null when there is no saved connection to go back to, and then the click does nothing.
  const auto* saved = currentConnection(model_);
  if (!saved) return;
  // After a cancelled password prompt the user types the password: the
  // store, which gave none, is not asked again.
  if (model_.passwordCancelled()) return model_.connectTypingPassword(*saved);
  model_.connectTo(*saved);
}

void RemoteBanner::useThisComputer() {
  // In this state the second button reads Dismiss, so it clears the notice and leaves the target
  // alone.
  if (state_.kind == BannerCase::openedHere) return model_.dismissLaunchNotice();
  model_.useLocal();
}

}  // namespace ostrel::app

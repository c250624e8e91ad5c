/*
 * Lists the databases beside a pane for the chosen one and runs the actions on them, from creating
 * to index building. The section's selection steers it: when the selection or the model's list
 * changes, the list is rebuilt and the pane is kept, swapped or dropped. Sheets and pane check the
 * input, mark themselves busy, start the work through the model or DatabaseFlows and learn the
 * outcome in a callback. A QPointer in these callbacks covers a widget that is gone by then.
 * Notices travel up to the section, which logs, stores and shows them.
 */
#include "app/views/databases/databases_view.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/platform/dialog_folder.h"
#include "app/views/shared/theme.h"

namespace ostrel::app {
namespace {

// What each finished action told the user, for the record of a session.
Q_LOGGING_CATEGORY(databasesLog, "ostrel.desktop.databases")

const QColor kRed(0xc6, 0x28, 0x28);
// Orange is for warnings that leave the action open; red marks a refused name and the heading of
// the delete card.
const QColor kOrange(0xe6, 0x7e, 0x00);

QLabel* headline(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  return label;
}

QLabel* wrapping(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

// The frame comes with a vertical layout installed. Callers rely on that: they fetch it with
// layout() and cast it to QVBoxLayout where they need to nest another layout.
QFrame* card(QWidget* parent) {
  auto* frame = new QFrame(parent);
  frame->setFrameShape(QFrame::StyledPanel);
  auto* column = new QVBoxLayout(frame);
  column->setSpacing(8);
  return frame;
}

// Spaces of any width and tabs, not line breaks.
QString trimmedBlanks(const QString& text) {
  // Separator_Space takes in the no-break space as well as the ordinary one. Line breaks belong to
  // other categories and so stay in the text.
  auto blank = [](QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; };
  // from and to bound the kept text, with to just past its end. For " ab " they move from 0 and 4
  // to 1 and 3, and mid(1, 2) gives "ab". In a text of blanks alone they meet, which gives an
  // empty text.
  qsizetype from = 0;
  qsizetype to = text.size();
  while (from < to && blank(text[from])) ++from;
  while (to > from && blank(text[to - 1])) --to;
  return text.mid(from, to - from);
}

// The width a notice's text takes at least.
constexpr int kNoticeWidth = 420;

}  // namespace

// Returns the dialogs as separate functions, so a view can be given others in their place. The two
// file choosers turn the empty path of a cancelled dialog into nullopt, and they remember the
// folder only after a file was chosen.
DatabaseDialogs standardDatabaseDialogs() {
  DatabaseDialogs dialogs;
  const QString filter = QObject::tr("NDJSON (*.ndjson);;JSON (*.json);;Text (*.txt);;All files (*)");
  dialogs.chooseExportFile = [filter](QWidget* parent, QString proposed) -> std::optional<QString> {
    const QString file =
        QFileDialog::getSaveFileName(parent, QObject::tr("Export"), DialogFolder::startWith(proposed), filter);
    if (file.isEmpty()) return std::nullopt;
    DialogFolder::rememberFile(file);
    return file;
  };
  dialogs.chooseImportFile = [filter](QWidget* parent) -> std::optional<QString> {
    const QString file = QFileDialog::getOpenFileName(parent, QObject::tr("Import"), DialogFolder::start(), filter);
    if (file.isEmpty()) return std::nullopt;
    DialogFolder::rememberFile(file);
    return file;
  };
  dialogs.confirmBackfill = [](QWidget* parent, QString database) {
    QMessageBox box(QMessageBox::Question, QObject::tr("Build the index over the existing data?"),
                    QObject::tr("Build the index over the existing data?"), QMessageBox::NoButton, parent);
    box.setInformativeText(QObject::tr("%1 already holds data. Building the index reads all of it in one step, and "
                                       "nothing can write to this database until the build finishes. On a large "
                                       "database that can take a while.")
                               .arg(database));
    auto* build = box.addButton(QObject::tr("Build Index"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    // Enter builds the index; Escape presses Cancel.
    box.setDefaultButton(build);
    box.exec();
    // A button added with its own text has no standard result code, so the answer is told by
    // comparing pointers. Whatever else closed the box counts as a no.
    return box.clickedButton() == build;
  };
  dialogs.showNotice = [](QWidget* parent, const DatabaseNotice& notice) {
    // On the heap, unlike the question above: open() returns at once, so the box has to outlive
    // this function. WA_DeleteOnClose frees it when the user is done.
    auto* box = new QMessageBox(QMessageBox::NoIcon, notice.title, notice.title, QMessageBox::Ok, parent);
    box->setInformativeText(notice.message);
    box->setTextFormat(Qt::PlainText);
    // Wide enough for its title in a window manager's title bar and for the
    // message in a few lines (a message box sizes itself to its first line).
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
      grid->addItem(new QSpacerItem(kNoticeWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(),
                    0, 1, grid->columnCount());
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The extra button needs both a title and something to run; with one of them missing the
    // notice has just its OK button.
    if (!notice.actionTitle.isEmpty() && notice.action) {
      auto* act = box->addButton(notice.actionTitle, QMessageBox::ActionRole);
      // The action is copied because notice is a reference that may be gone by the time of the
      // click. It can report a further notice long after the box has closed, so the view is held
      // weakly. If the parent is not a DatabasesView, the cast gives null and the action runs
      // without its follow-up being shown.
      QObject::connect(act, &QAbstractButton::clicked, box, [view = QPointer<DatabasesView>(qobject_cast<DatabasesView*>(parent)),
                                                             action = notice.action] {
        action([view](DatabaseNotice next) {
          if (view) view->showNotice(next);
        });
      });
    }
    box->open();
  };
  return dialogs;
}

// ---------------------------------------------------------------- activity line

ActivityLine::ActivityLine(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  bar_ = new QProgressBar(this);
  // Busy only: the engine reports no progress for NDJSON imports, exports,
  // renames or index builds, so there is no fraction to show.
  bar_->setRange(0, 0);
  bar_->setMaximumWidth(80);
  bar_->setTextVisible(false);
  label_ = new QLabel(this);
  // An import names its file, size and elements: a long line wraps rather
  // than widening the pane.
  label_->setWordWrap(true);
  row->addWidget(bar_);
  row->addWidget(label_, 1);
  timer_ = new QTimer(this);
  // One tick a second renews the elapsed time. The timer runs between start and stop, so a hidden
  // line costs nothing.
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, &ActivityLine::refresh);
  hide();
}

// May be called again while the line is running, when an action moves on to its next step: the new
// text replaces the old one and the time counts from zero again.
void ActivityLine::start(QString text) {
  text_ = std::move(text);
  // A steady clock keeps the elapsed time right when the system time is set during a long action.
  since_ = std::chrono::steady_clock::now();
  // The first tick comes a second later, so the line is filled here before it is shown.
  refresh();
  timer_->start();
  show();
}

// The label keeps its last line, so text() still returns that after the stop; the next start
// overwrites it.
void ActivityLine::stop() {
  timer_->stop();
  text_.clear();
  hide();
}

QString ActivityLine::text() const { return label_->text(); }

void ActivityLine::refresh() {
  label_->setText(text_ + QLatin1Char(' ') + elapsedText(std::chrono::steady_clock::now() - since_));
  setAccessibleName(label_->text());
}

// Keeps the order in which entries first appear and drops repeats: vertex/name, edge/name and
// again vertex/name give two rows. The label stays empty, since only the element type and the
// property key are taken from an entry. Each entry is compared with the rows so far, which suits
// short lists.
std::vector<IndexRow> indexRows(const std::vector<kit::IndexEntry>& entries) {
  std::vector<IndexRow> rows;
  for (const auto& entry : entries) {
    IndexRow row{QString::fromStdString(entry.elementType), {}, QString::fromStdString(entry.propertyKey)};
    if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(std::move(row));
  }
  return rows;
}

// ---------------------------------------------------------------- create

CreateDatabaseSheet::CreateDatabaseSheet(EngineModel& model, std::function<void(QString)> created,
                                         std::function<void(DatabaseNotice)> report, QWidget* parent)
    : QDialog(parent), model_(model), created_(std::move(created)), report_(std::move(report)) {
  setFixedWidth(320);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(12);
  column->addWidget(headline(tr("New Database"), this));
  name_ = new QLineEdit(this);
  name_->setPlaceholderText(tr("Name"));
  name_->setAccessibleName(tr("Name"));
  column->addWidget(name_);
  problem_ = new QLabel(this);
  column->addWidget(problem_);
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* cancel = new QPushButton(tr("Cancel"), this);
  create_ = new QPushButton(tr("Create"), this);
  create_->setDefault(true);
  row->addWidget(cancel);
  row->addWidget(create_);
  column->addLayout(row);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(create_, &QPushButton::clicked, this, &CreateDatabaseSheet::create);
  // Enter in the field emits returnPressed and then goes on to the dialog, which clicks its
  // default button. One key press can therefore ask for create twice; working_ and the disabled
  // button turn the second one away.
  connect(name_, &QLineEdit::returnPressed, this, &CreateDatabaseSheet::create);
  connect(name_, &QLineEdit::textChanged, this, &CreateDatabaseSheet::update);
  // A database made elsewhere while the sheet is open can take the typed name, so the check runs
  // again when the list changes.
  connect(&model_, &EngineModel::databasesChanged, this, &CreateDatabaseSheet::update);
  update();
}

void CreateDatabaseSheet::update() {
  const QString name = name_->text();
  const auto problem = createProblem(name, model_.databases());
  // The single blank keeps the label one line high, so the buttons below don't jump when a problem
  // appears or goes.
  problem_->setText(problem ? *problem : QStringLiteral(" "));
  // An empty name is where the sheet starts, not a mistake, so its hint is grey. A name that was
  // typed and refused shows red.
  setTextColor(problem_, name.isEmpty() ? palette().color(QPalette::PlaceholderText) : kRed);
  create_->setEnabled(!problem && !working_);
}

void CreateDatabaseSheet::create() {
  const QString name = name_->text();
  // A listed name is refused here too: the caption already says why.
  if (createProblem(name, model_.databases()) || working_) return;
  // Set before the call, so a second request finds it. Nothing here clears it again, as success
  // and failure both close the sheet.
  working_ = true;
  update();
  // The callbacks outlive the sheet: closing it does not stop the creation.
  model_.createDatabase(name, [sheet = QPointer<CreateDatabaseSheet>(this), created = created_, report = report_,
                               name](kit::Result<void> result) {
    // created and report were copied into this callback, so the outcome reaches the section even
    // when the sheet is gone. Only the calls on the sheet itself need the guard.
    if (result) {
      created(name);
      if (sheet) sheet->accept();
      return;
    }
    // The sheet closes before the notice is reported, so the notice does not open over a modal
    // sheet that has nothing left to do.
    if (sheet) sheet->reject();
    DatabaseNotice notice;
    notice.title = tr("Couldn't create the database");
    notice.message = databaseFailureText(result.error());
    report(notice);
  });
}

// ---------------------------------------------------------------- rename

RenameDatabaseSheet::RenameDatabaseSheet(EngineModel& model, const WorkspaceHooks& hooks, QString name,
                                         std::function<void(QString)> renamed,
                                         std::function<void(DatabaseNotice)> report, QWidget* parent)
    : QDialog(parent), model_(model), hooks_(hooks), old_(std::move(name)), renamed_(std::move(renamed)),
      report_(std::move(report)) {
  setFixedWidth(420);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(12);
  column->addWidget(headline(tr("Rename “%1”").arg(old_), this));
  // The field starts with the old name, ready for a small change. renameProblem and the grey
  // colour in update() deal with that unchanged state.
  name_ = new QLineEdit(old_, this);
  name_->setAccessibleName(tr("New name"));
  column->addWidget(name_);
  problem_ = new QLabel(this);
  column->addWidget(problem_);
  auto* explanation = wrapping(tr("The database is copied to the new name, the copy is checked, and then the old one "
                                  "is removed. A copy of the original stays in this workspace's backups folder."),
                               this);
  setTextColor(explanation, palette().color(QPalette::PlaceholderText));
  column->addWidget(explanation);
  writes_ = wrapping(tr("Anything written to %1 while it is copied is lost: finish other work on it first.").arg(old_),
                     this);
  setTextColor(writes_, kOrange);
  column->addWidget(writes_);
  assistants_ = wrapping(
      tr("Assistants use this database. They are disconnected while it is renamed and reconnected to the new name."),
      this);
  setTextColor(assistants_, kOrange);
  assistants_->setVisible(hooks_.usedByAssistants(old_));
  column->addWidget(assistants_);
  // The activity on a line of its own: beside the buttons its text was cut.
  activity_ = new ActivityLine(this);
  // Hidden until rename() starts it, so it takes no room in the sheet before that.
  column->addWidget(activity_);
  auto* row = new QHBoxLayout;
  row->addStretch();
  cancel_ = new QPushButton(tr("Cancel"), this);
  rename_ = new QPushButton(tr("Rename"), this);
  rename_->setDefault(true);
  row->addWidget(cancel_);
  row->addWidget(rename_);
  column->addLayout(row);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(rename_, &QPushButton::clicked, this, &RenameDatabaseSheet::rename);
  connect(name_, &QLineEdit::returnPressed, this, &RenameDatabaseSheet::rename);
  connect(name_, &QLineEdit::textChanged, this, &RenameDatabaseSheet::update);
  connect(&model_, &EngineModel::databasesChanged, this, &RenameDatabaseSheet::update);
  update();
}

void RenameDatabaseSheet::update() {
  const auto problem = renameProblem(old_, name_->text(), model_.databases());
  problem_->setText(problem ? *problem : QStringLiteral(" "));
  // The unchanged old name shows its hint in grey, as the user has not typed a wrong one yet; a
  // different name that is refused shows red.
  setTextColor(problem_, name_->text() == old_ ? palette().color(QPalette::PlaceholderText) : kRed);
  rename_->setEnabled(!problem && !working_);
  // Cancel goes off together with Rename: the flow started in rename() is given no means of
  // stopping it, so the button would promise something it can't do.
  cancel_->setEnabled(!working_);
}

void RenameDatabaseSheet::rename() {
  const QString to = name_->text();
  // Checked again although the button is disabled for a bad name, because returnPressed arrives
  // whatever state the button is in.
  if (renameProblem(old_, to, model_.databases()) || working_) return;
  working_ = true;
  activity_->start(tr("Copying, then checking the copy…"));
  update();
  DatabaseFlows::rename(
      hooks_, old_, to,
      [sheet = QPointer<RenameDatabaseSheet>(this), renamed = renamed_](QString name) {
        // renamed makes the section select the new name and drop the pane that owns this sheet.
        // The pane is removed with deleteLater, so the sheet still exists for the accept below;
        // the guard covers the case where it was gone already.
        renamed(name);
        if (sheet) sheet->accept();
      },
      [sheet = QPointer<RenameDatabaseSheet>(this), report = report_](DatabaseNotice notice) {
        if (sheet) sheet->reject();
        report(notice);
      });
}

// ---------------------------------------------------------------- delete

DeleteDatabaseSheet::DeleteDatabaseSheet(EngineModel& model, const WorkspaceHooks& hooks, QString name,
                                         std::function<void()> deleted, std::function<void(DatabaseNotice)> report,
                                         QWidget* parent)
    : QDialog(parent), model_(model), hooks_(hooks), name_(std::move(name)), deleted_(std::move(deleted)),
      report_(std::move(report)) {
  setFixedWidth(360);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(12);
  column->addWidget(headline(tr("Delete “%1”?").arg(name_), this));
  explanation_ = wrapping({}, this);
  column->addWidget(explanation_);
  brain_ = wrapping(tr("This is the Brain: it holds what assistants remember as well as what they read. To start the "
                       "document knowledge over and keep the memory, use Reset Knowledge in Settings instead."),
                    this);
  setTextColor(brain_, kOrange);
  column->addWidget(brain_);
  typed_ = new QLineEdit(this);
  typed_->setPlaceholderText(tr("Database name"));
  typed_->setAccessibleName(tr("Database name"));
  column->addWidget(typed_);
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* cancel = new QPushButton(tr("Cancel"), this);
  delete_ = new QPushButton(tr("Delete"), this);
  // Push buttons in a dialog are auto-default, so Enter in the name field would press one of them.
  // Switched off for both, Enter neither deletes nor closes the sheet.
  delete_->setAutoDefault(false);
  cancel->setAutoDefault(false);
  row->addWidget(cancel);
  row->addWidget(delete_);
  column->addLayout(row);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(delete_, &QPushButton::clicked, this, &DeleteDatabaseSheet::deleteDatabase);
  connect(typed_, &QLineEdit::textChanged, this, &DeleteDatabaseSheet::update);
  // Local and remote databases get different explanations, so the texts follow when the target
  // changes while the sheet is open.
  connect(&model_, &EngineModel::targetChanged, this, &DeleteDatabaseSheet::update);
  // Runs before the count is asked for, so the sheet can be read and used while the answer is on
  // its way.
  update();
  // An empty database is deleted without a copy (there is nothing to keep):
  // the explanation says so once it is counted.
  if (!model_.remoteTarget())
    model_.totals(name_, [sheet = QPointer<DeleteDatabaseSheet>(this)](std::optional<EngineModel::Totals> totals) {
      // A failed count leaves empty_ and the explanation as they are; deleting does not wait for
      // the count.
      if (!sheet || !totals) return;
      // An edge needs vertices to join, so zero vertices means zero edges and one number is
      // enough.
      sheet->empty_ = totals->vertices == 0;
      sheet->update();
    });
}

// Brings the texts and the button in line with the target, the count and the typed name. It runs
// at every keystroke, on a change of target and when the count arrives, so it must stay cheap.
void DeleteDatabaseSheet::update() {
  const bool local = !model_.remoteTarget();
  // Three cases: local and counted as empty, local otherwise, and a server. The server's text
  // promises no copy, and empty_ plays no part in it because the count is asked for local
  // databases only.
  explanation_->setText(local && empty_ ? tr("This removes the database. It holds nothing, so no copy is saved. "
                                             "Type the name to confirm.")
                        : local ? tr("This removes the database and everything in it. A copy is saved in this "
                                     "workspace's backups folder first. Type the name to confirm.")
                                : tr("This removes the database and everything in it. It can't be undone. Type the "
                                   "name to confirm."));
  brain_->setVisible(local && hooks_.isBrain(name_));
  delete_->setEnabled(canDeleteDatabase(typed_->text(), name_) && !working_);
}

void DeleteDatabaseSheet::deleteDatabase() {
  // The same test as for the button, so the typed name also counts when this is reached by another
  // way than a click.
  if (!canDeleteDatabase(typed_->text(), name_) || working_) return;
  working_ = true;
  update();
  DatabaseFlows::deleteWithBackup(
      model_, hooks_, name_,
      [sheet = QPointer<DeleteDatabaseSheet>(this), deleted = deleted_] {
        // deleted clears the section's selection and with it the pane of the database. The sheet
        // is a child of the section, not of that pane, so it is still there to be accepted.
        deleted();
        if (sheet) sheet->accept();
      },
      [sheet = QPointer<DeleteDatabaseSheet>(this), report = report_](DatabaseNotice notice) {
        if (sheet) sheet->reject();
        report(notice);
      });
}

// ---------------------------------------------------------------- detail

DatabaseDetail::DatabaseDetail(EngineModel& model, WorkspaceHooks hooks, DatabaseDialogs dialogs, QString name,
                               QWidget* parent)
    : QWidget(parent), model_(model), hooks_(std::move(hooks)), dialogs_(std::move(dialogs)), name_(std::move(name)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* content = new QWidget;
  // The cap keeps lines of text readable in a wide window; the scroll area takes up what is left
  // over.
  content->setMaximumWidth(680);
  scroll->setWidget(content);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);

  auto* header = new QVBoxLayout;
  header->setSpacing(2);
  auto* title = headline(name_, content);
  QFont big = title->font();
  big.setPointSizeF(big.pointSizeF() * 1.4);
  title->setFont(big);
  header->addWidget(title);
  subtitle_ = new QLabel(content);
  header->addWidget(subtitle_);
  column->addLayout(header);

  // Outside the cards, since export, import and index building share this one line.
  activity_ = new ActivityLine(content);
  column->addWidget(activity_);

  auto* tiles = new QHBoxLayout;
  tiles->setSpacing(12);
  vertices_ = new StatTile(tr("Vertices"), std::nullopt, content);
  edges_ = new StatTile(tr("Edges"), std::nullopt, content);
  indexCount_ = new StatTile(tr("Indexes"), 0, content);
  for (auto* tile : {vertices_, edges_, indexCount_}) tiles->addWidget(tile);
  column->addLayout(tiles);

  brainCard_ = card(content);
  brainCard_->layout()->addWidget(headline(tr("Brain"), brainCard_));
  brainCard_->layout()->addWidget(
      wrapping(tr("This is where assistants keep what they remember and what they read from your documents. Memory "
                  "can't be rebuilt; knowledge can, by reading the documents again."),
               brainCard_));
  // What the Brain holds, once the assistant model has counted it.
  brainTiles_ = new QWidget(brainCard_);
  auto* brainRow = new QHBoxLayout(brainTiles_);
  brainRow->setContentsMargins(0, 0, 0, 0);
  brainRow->setSpacing(12);
  memoryNodes_ = new StatTile(tr("Memory nodes"), std::nullopt, brainTiles_);
  documents_ = new StatTile(tr("Documents"), std::nullopt, brainTiles_);
  concepts_ = new StatTile(tr("Concepts"), std::nullopt, brainTiles_);
  for (auto* tile : {memoryNodes_, documents_, concepts_}) brainRow->addWidget(tile);
  brainTiles_->hide();
  brainCard_->layout()->addWidget(brainTiles_);
  column->addWidget(brainCard_);

  auto* transfer = card(content);
  transfer->layout()->addWidget(headline(tr("Import and export"), transfer));
  transferText_ = wrapping({}, transfer);
  transfer->layout()->addWidget(transferText_);
  auto* buttons = new QHBoxLayout;
  export_ = new QPushButton(tr("Export…"), transfer);
  import_ = new QPushButton(tr("Import…"), transfer);
  rename_ = new QPushButton(tr("Rename…"), transfer);
  buttons->addWidget(export_);
  buttons->addWidget(import_);
  buttons->addWidget(rename_);
  buttons->addStretch();
  // The cast rests on card(), which installs a QVBoxLayout. layout() returns the base class, which
  // has no public addLayout.
  static_cast<QVBoxLayout*>(transfer->layout())->addLayout(buttons);
  column->addWidget(transfer);

  auto* indexes = card(content);
  auto* indexColumn = static_cast<QVBoxLayout*>(indexes->layout());
  indexColumn->addWidget(headline(tr("Indexes"), indexes));
  noIndexes_ = wrapping(tr("None yet. An index makes looking up a vertex or edge by a property fast."), indexes);
  indexColumn->addWidget(noIndexes_);
  // The rows get a layout of their own, so rebuildIndexList can empty it without touching the
  // heading above or the form below.
  indexList_ = new QVBoxLayout;
  indexList_->setSpacing(0);
  indexColumn->addLayout(indexList_);
  auto* line = new QFrame(indexes);
  line->setFrameShape(QFrame::HLine);
  indexColumn->addWidget(line);
  indexColumn->addWidget(new QLabel(tr("Add an index"), indexes));
  elementType_ = new QComboBox(indexes);
  // The second argument is what goes to the model; the first is translated and only shown.
  elementType_->addItem(tr("Vertices"), QStringLiteral("vertex"));
  elementType_->addItem(tr("Edges"), QStringLiteral("edge"));
  elementType_->setAccessibleName(tr("Applies to"));
  indexColumn->addWidget(elementType_);
  auto* form = new QHBoxLayout;
  form->setSpacing(8);
  label_ = new QLineEdit(indexes);
  label_->setPlaceholderText(tr("Label"));
  property_ = new QLineEdit(indexes);
  property_->setPlaceholderText(tr("Property"));
  add_ = new QPushButton(tr("Add"), indexes);
  form->addWidget(label_);
  form->addWidget(property_);
  form->addWidget(add_);
  indexColumn->addLayout(form);
  column->addWidget(indexes);

  auto* danger = card(content);
  auto* dangerTitle = headline(tr("Delete this database"), danger);
  setTextColor(dangerTitle, kRed);
  danger->layout()->addWidget(dangerTitle);
  deleteText_ = wrapping({}, danger);
  danger->layout()->addWidget(deleteText_);
  delete_ = new QPushButton(tr("Delete Database…"), danger);
  danger->layout()->addWidget(delete_);
  column->addWidget(danger);
  column->addStretch();

  connect(export_, &QPushButton::clicked, this, &DatabaseDetail::exportNdjson);
  connect(import_, &QPushButton::clicked, this, &DatabaseDetail::importNdjson);
  connect(rename_, &QPushButton::clicked, this, [this] { showRename()->open(); });
  connect(add_, &QPushButton::clicked, this, &DatabaseDetail::addIndex);
  // Deleting is left to the section, because this pane disappears along with its database.
  connect(delete_, &QPushButton::clicked, this, [this] { emit deleteRequested(name_); });
  connect(label_, &QLineEdit::textChanged, this, &DatabaseDetail::update);
  connect(property_, &QLineEdit::textChanged, this, &DatabaseDetail::update);
  // These signals feed the rules in update(): where the database lives, whether a server offers it
  // to others, and whether it is protected.
  for (auto signal : {&EngineModel::targetChanged, &EngineModel::serverStatusChanged, &EngineModel::databasesChanged})
    connect(&model_, signal, this, &DatabaseDetail::update);
  // Draws the pane at once with the counts still unknown; load then fills them in.
  update();
  load();
}

// Only the name "default" is ever protected: on a server in every case, on this computer when
// appOwnsData() says so. update() takes both the Delete button's state and its explanation from
// here.
bool DatabaseDetail::isProtected() const {
  if (name_ != QLatin1String("default")) return false;
  return model_.remoteTarget() ? true : model_.appOwnsData();
}

QString DatabaseDetail::subtitle() const {
  return model_.remoteTarget() ? tr("On %1").arg(model_.targetName()) : tr("On this computer");
}

QString DatabaseDetail::verticesText() const { return vertices_->valueText(); }
QString DatabaseDetail::edgesText() const { return edges_->valueText(); }
QString DatabaseDetail::indexCountText() const { return indexCount_->valueText(); }
QStringList DatabaseDetail::brainCountTexts() const {
  // isHidden asks whether the tiles themselves were hidden. isVisible would also be false while a
  // parent is off screen, and counts that are there would be left out.
  if (brainTiles_->isHidden()) return {};
  return {memoryNodes_->valueText(), documents_->valueText(), concepts_->valueText()};
}

void DatabaseDetail::refreshBrainCounts() {
  if (!hooks_.brainCounts) return;
  // Marked before the call, so the updates that follow don't ask again while the answer is
  // pending. update() runs at every keystroke in the index form and would otherwise start a count
  // each time.
  brainCountsAsked_ = name_;
  hooks_.brainCounts([guard = QPointer<DatabaseDetail>(this)](std::optional<WorkspaceHooks::BrainCounts> counts) {
    if (!guard) return;
    // Without a result the tiles are hidden, those of an earlier count included, so no old numbers
    // stay on show.
    guard->brainTiles_->setVisible(counts.has_value());
    if (!counts) return;
    guard->memoryNodes_->setValue(counts->memoryNodes);
    guard->documents_->setValue(counts->documents);
    guard->concepts_->setValue(counts->concepts);
  });
}

// Works out the texts and button states from the model and this pane's fields, so callers change a
// field first and then call it. It hides QWidget::update(): a call here refreshes content and does
// not by itself ask for a repaint.
void DatabaseDetail::update() {
  const bool local = !model_.remoteTarget();
  subtitle_->setText(subtitle());
  // An unknown count is passed on as nullopt, not as 0, so a database that was not counted is not
  // taken for an empty one.
  vertices_->setValue(counts_ ? std::optional(counts_->vertices) : std::nullopt);
  edges_->setValue(counts_ ? std::optional(counts_->edges) : std::nullopt);
  indexCount_->setValue(static_cast<std::int64_t>(indexes_.size()));
  const bool brain = local && hooks_.isBrain(name_);
  brainCard_->setVisible(brain);
  if (brain && brainCountsAsked_ != name_) refreshBrainCounts();
  transferText_->setText(local ? tr("Export writes every vertex and edge as NDJSON. Import adds an NDJSON export to "
                                    "this database; ids are reassigned, so import into an empty database to "
                                    "reproduce a graph exactly.")
                               : tr("Import and export read and write files on the machine that runs the server, so "
                                    "they're only available for this computer."));
  export_->setEnabled(local && !busy_);
  import_->setEnabled(local && !busy_);
  // Writes that reach the database while it is copied would be lost: no
  // rename while the server offers it to other clients.
  const bool served = servedToOtherClients(model_, name_);
  rename_->setEnabled(local && !busy_ && !served);
  rename_->setToolTip(served ? tr("The server is serving this database to other clients. Stop the server to rename "
                                  "it.")
                             : tr("Copies the database to a new name, checks the copy, then removes the old one"));
  // Not tied to a local target: an index is added through the model and needs no file on this
  // computer. Both fields must hold more than blanks, by the same trimming addIndex uses.
  add_->setEnabled(!busy_ && !trimmedBlanks(label_->text()).isEmpty() &&
                   !trimmedBlanks(property_->text()).isEmpty());
  deleteText_->setText(isProtected() ? tr("The default database is the one the server opens with, so it can't be "
                                          "deleted.")
                                     : tr("Removes the database and everything in it. This can't be undone, and "
                                          "you'll be asked to type its name first."));
  delete_->setEnabled(!isProtected());
}

void DatabaseDetail::rebuildIndexList() {
  // takeAt hands over the layout item but not its widget, so both are deleted, the widget first
  // because it is reached through the item. The position stays 0, as the remaining items move up.
  while (auto* item = indexList_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    const auto& index = indexes_[i];
    auto* row = new QWidget;
    row->setObjectName(index.id());
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 6, 0, 6);
    // The label "Person" with the key "name" reads "Person.name"; a row without a label, as
    // indexRows makes them, reads just "name".
    h->addWidget(new QLabel(index.label.isEmpty() ? index.propertyKey : index.label + QLatin1Char('.') +
                                                                            index.propertyKey));
    h->addStretch();
    h->addWidget(new QLabel(index.elementType));
    indexList_->addWidget(row);
    // Lines stand between rows, not after the last: three rows get two lines.
    if (i + 1 < indexes_.size()) {
      auto* line = new QFrame;
      line->setFrameShape(QFrame::HLine);
      indexList_->addWidget(line);
    }
  }
  noIndexes_->setVisible(indexes_.empty());
}

// Asks for the counts and then, from within that answer, for the indexes. A failure in either does
// not break the chain, so done still runs after the second answer, and busy actions can end on it.
// When the pane is destroyed on the way, done is not called.
void DatabaseDetail::load(std::function<void()> done) {
  QPointer<DatabaseDetail> guard(this);
  model_.totals(name_, [guard, done](std::optional<EngineModel::Totals> totals) {
    if (!guard) return;
    guard->counts_ = totals;
    // Shows the counts without waiting for the index list.
    guard->update();
    guard->model_.indexes(guard->name_, [guard, done](kit::Result<std::vector<kit::IndexEntry>> entries) {
      if (!guard) return;
      guard->indexes_ = entries ? indexRows(*entries) : std::vector<IndexRow>{};
      guard->rebuildIndexList();
      guard->update();
      if (done) done();
    });
  });
}

// The one place that writes busy_, so the buttons can't fall out of step with it.
void DatabaseDetail::setBusy(bool busy) {
  busy_ = busy;
  update();
}

// The common end of export, import and index building. Without it the pane would stay busy and its
// buttons disabled. nullopt means there is nothing to tell, as after an index was added or the
// question was declined.
void DatabaseDetail::finish(std::optional<DatabaseNotice> notice) {
  if (notice) emit reported(*notice);
  setBusy(false);
  activity_->stop();
}

void DatabaseDetail::exportNdjson() {
  // The rule behind the button's state, tested again before a dialog opens.
  if (busy_ || model_.remoteTarget()) return;
  const auto file = dialogs_.chooseExportFile(this, name_ + QStringLiteral(".ndjson"));
  if (!file) return;
  // Only after a file was chosen, so a cancelled dialog leaves the pane as it was. The activity
  // line starts later, with the first text the flow sends.
  setBusy(true);
  QPointer<DatabaseDetail> guard(this);
  DatabaseFlows::exportTo(
      model_, name_, *file,
      [guard](QString text) {
        if (guard) guard->activity_->start(text);
      },
      [guard](DatabaseNotice notice) {
        if (guard) guard->finish(notice);
      });
}

void DatabaseDetail::importNdjson() {
  // Import writes to the database from a local file, so like export it is refused for a server and
  // during another action.
  if (busy_ || model_.remoteTarget()) return;
  const auto file = dialogs_.chooseImportFile(this);
  if (!file) return;
  setBusy(true);
  QPointer<DatabaseDetail> guard(this);
  DatabaseFlows::importFrom(
      model_, hooks_, name_, *file,
      [guard](QString text) {
        if (guard) guard->activity_->start(text);
      },
      [guard](std::function<void()> reloaded) {
        // With the pane gone there is nothing to load, and reloaded runs straight away. Otherwise
        // load calls it once the new counts and indexes are on show, ahead of the pane's finish.
        if (!guard) return reloaded();
        guard->load(std::move(reloaded));
      },
      [guard](DatabaseNotice notice) {
        if (guard) guard->finish(notice);
      });
}

void DatabaseDetail::addIndex() {
  // Blanks around a typed or pasted name are cut, so " name" and "name" ask for the same index.
  const QString label = trimmedBlanks(label_->text());
  const QString key = trimmedBlanks(property_->text());
  if (busy_ || label.isEmpty() || key.isEmpty()) return;
  // Over data already counted, the question comes before anything starts
  // (no activity line counts the seconds while it waits for an answer).
  if (counts_ && counts_->vertices + counts_->edges > 0) {
    // The question can run an event loop in which this pane is deleted, for instance after a
    // change of target, so the members below are touched only if the guard still holds.
    QPointer<DatabaseDetail> guard(this);
    const bool build = dialogs_.confirmBackfill(this, name_);
    if (!guard || !build) return;  // declined: everything as before the click
    setBusy(true);
    activity_->start(tr("Building the index over the existing data…"));
    return sendIndex(true, elementType_->currentData().toString(), label, key);
  }
  // Reached when the counts add up to 0 or are unknown. The request gives no leave to read
  // existing data, so if there is some after all, the error comes back and sendIndex puts the
  // question then.
  setBusy(true);
  activity_->start(tr("Adding the index…"));
  sendIndex(false, elementType_->currentData().toString(), label, key);
}

// Sends the request and, if the engine first wants leave to read existing data, asks and sends it
// once more. The second call passes true, which rules out the question, so it can't go round
// again. The names are held by value because the answer comes after the caller has returned.
void DatabaseDetail::sendIndex(bool allowBackfill, QString elementType, QString label, QString key) {
  QPointer<DatabaseDetail> guard(this);
  model_.addIndex(name_, elementType, label, key, allowBackfill,
                  [guard, allowBackfill, elementType, label, key](kit::Result<void> added) {
                    if (!guard) return;
                    if (added) {
                      // Cleared on success only: after a failure the typed names stay and can be
                      // corrected.
                      guard->label_->clear();
                      guard->property_->clear();
                      // finish waits for the reload, so the pane stays busy until the new index
                      // stands in the list.
                      guard->load([guard] {
                        if (guard) guard->finish(std::nullopt);
                      });
                      return;
                    }
                    if (!allowBackfill && added.error().kind() == kit::Error::Kind::indexBackfillRequired) {
                      // Data written since the counts: the line stops while the question waits.
                      guard->activity_->stop();
                      const bool build = guard->dialogs_.confirmBackfill(guard, guard->name_);
                      if (!guard) return;  // the question ran an event loop
                      if (!build) return guard->finish(std::nullopt);
                      guard->activity_->start(tr("Building the index over the existing data…"));
                      return guard->sendIndex(true, elementType, label, key);
                    }
                    // Also the way out for indexBackfillRequired when leave had already been
                    // given: it is reported like other failures.
                    DatabaseNotice notice;
                    notice.title = tr("Couldn't add the index");
                    notice.message = databaseFailureText(added.error());
                    guard->finish(notice);
                  });
}

// Builds the sheet and leaves opening it to the caller. It deletes itself on closing, so the
// returned pointer is good only until then. Its results go out as this pane's signals, which the
// section is connected to.
RenameDatabaseSheet* DatabaseDetail::showRename() {
  auto* sheet = new RenameDatabaseSheet(
      model_, hooks_, name_, [guard = QPointer<DatabaseDetail>(this)](QString to) {
        if (guard) emit guard->renamed(to);
      },
      [guard = QPointer<DatabaseDetail>(this)](DatabaseNotice notice) {
        if (guard) emit guard->reported(notice);
      },
      this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  return sheet;
}

// ---------------------------------------------------------------- section

DatabasesView::DatabasesView(EngineModel& model, WorkspaceHooks hooks, DatabaseDialogs dialogs, QWidget* parent)
    : QWidget(parent), model_(model), hooks_(std::move(hooks)), dialogs_(std::move(dialogs)) {
  auto* outer = new QVBoxLayout(this);
  auto* toolbar = new QHBoxLayout;
  toolbar->addWidget(headline(tr("Databases"), this));
  toolbar->addStretch();
  new_ = new QPushButton(tr("New Database"), this);
  toolbar->addWidget(new_);
  outer->addLayout(toolbar);

  auto* split = new QSplitter(this);
  auto* left = new QStackedWidget(split);
  list_ = new QListWidget(left);
  list_->setMinimumWidth(160);
  list_->setMaximumWidth(300);
  empty_ = new QWidget(left);
  auto* emptyColumn = new QVBoxLayout(empty_);
  emptyColumn->addStretch();
  emptyTitle_ = headline(tr("No databases"), empty_);
  emptyTitle_->setAlignment(Qt::AlignCenter);
  emptyColumn->addWidget(emptyTitle_);
  emptyText_ = new QLabel(tr("A database holds one graph."), empty_);
  emptyText_->setAlignment(Qt::AlignCenter);
  emptyText_->setWordWrap(true);
  emptyColumn->addWidget(emptyText_);
  emptyNew_ = new QPushButton(tr("New Database"), empty_);
  emptyColumn->addWidget(emptyNew_, 0, Qt::AlignCenter);
  emptyColumn->addStretch();
  // The list becomes page 0 and the empty pane page 1, the numbers rebuildList switches between.
  // It reaches this stack as the parent of list_.
  left->addWidget(list_);
  left->addWidget(empty_);
  right_ = new QStackedWidget(split);
  right_->setMinimumWidth(360);
  placeholder_ = headline(tr("Select a database"), right_);
  placeholder_->setAlignment(Qt::AlignCenter);
  right_->addWidget(placeholder_);
  split->addWidget(left);
  split->addWidget(right_);
  // Extra width goes to the detail side when the window grows.
  split->setStretchFactor(1, 1);
  split->setSizes({200, 500});
  outer->addWidget(split, 1);

  connect(new_, &QPushButton::clicked, this, [this] { showCreate()->open(); });
  connect(emptyNew_, &QPushButton::clicked, this, [this] { showCreate()->open(); });
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
    // Row -1 means that no row is current, which is not a choice, so the selection is left alone.
    if (row < 0) return;
    // The name is taken from the item's data, because the text of the Brain's row has a word added
    // to it.
    const QString name = list_->item(row)->data(Qt::UserRole).toString();
    if (selection_ != name) select(name);
  });
  connect(&model_, &EngineModel::databasesChanged, this, [this] {
    rebuildList();
    // After the list has changed, the chosen database may have gone, or one selected before it was
    // listed may have arrived; both show up in the pane here.
    rebuildDetail();
  });
  // The same name on another target is another database, so reload clears the selection as well as
  // reading the list again.
  connect(&model_, &EngineModel::targetChanged, this, &DatabasesView::reload);
  connect(&model_, &EngineModel::engineStatusChanged, this, &DatabasesView::refreshEmpty);
  connect(&model_, &EngineModel::remoteStatusChanged, this, &DatabasesView::refreshEmpty);
  connect(&model_, &EngineModel::connectionsChanged, this, &DatabasesView::refreshEmpty);
  rebuildList();
  rebuildDetail();
  reload();
}

bool DatabasesView::isBrain(const QString& name) const { return !model_.remoteTarget() && hooks_.isBrain(name); }

QStringList DatabasesView::rowTexts() const {
  QStringList rows;
  for (int i = 0; i < list_->count(); ++i) rows << list_->item(i)->text();
  return rows;
}

void DatabasesView::reload() {
  select(std::nullopt);
  model_.refreshDatabases();
}

// The name need not be listed yet, as may happen right after a creation: it is kept, the
// placeholder stands in, and the pane appears once databasesChanged brings the name.
void DatabasesView::select(std::optional<QString> name) {
  selection_ = std::move(name);
  rebuildList();
  rebuildDetail();
}

void DatabasesView::rebuildList() {
  // Clearing and refilling would emit currentRowChanged, whose handler can call select and so come
  // back into this function.
  const QSignalBlocker block(list_);
  list_->clear();
  for (const auto& name : model_.databases()) {
    // The item adds itself to the list through its parent argument. For a Brain called "notes" the
    // text is "notes  Brain", while the data below stays "notes".
    auto* item = new QListWidgetItem(isBrain(name) ? name + QStringLiteral("  ") + tr("Brain") : name, list_);
    item->setData(Qt::UserRole, name);
    if (selection_ == name) list_->setCurrentItem(item);
  }
  // Makes sure no row looks chosen when nothing is, or when the chosen name is not in the list.
  if (!selection_ || !model_.databases().contains(*selection_)) list_->setCurrentRow(-1);
  static_cast<QStackedWidget*>(list_->parentWidget())->setCurrentIndex(model_.databases().isEmpty() ? 1 : 0);
  // The list may just have become empty or stopped being so, and the buttons and the empty pane's
  // texts go with that.
  refreshEmpty();
}

QString DatabasesView::emptyTitle() const { return emptyTitle_->text(); }

void DatabasesView::refreshEmpty() {
  const EmptyListText empty = emptyDatabaseList(model_);
  // The toolbar button stays in place and is greyed out, also while the engine is not open; the
  // one in the empty pane is taken away when nothing can be created.
  new_->setEnabled(model_.engineState() == EngineModel::EngineState::open && empty.offersNew);
  emptyNew_->setVisible(empty.offersNew);
  emptyTitle_->setText(empty.title);
  emptyText_->setText(empty.text);
}

// A pane that already shows the selected name is kept, so a refreshed list does not interrupt its
// running action or wipe what was typed into it. It is replaced for another name and dropped when
// the name is not listed.
void DatabasesView::rebuildDetail() {
  const bool listed = selection_ && model_.databases().contains(*selection_);
  // listed is tested first, so selection_ is read only when it holds a name.
  if (detail_ && (!listed || detail_->name() != *selection_)) {
    right_->removeWidget(detail_);
    detail_->hide();
    // This can run inside a signal of the pane itself, as after a rename, so it must not be
    // deleted on the spot. Clearing detail_ lets a new pane be made right below.
    detail_->deleteLater();
    detail_ = nullptr;
  }
  if (listed && !detail_) {
    detail_ = new DatabaseDetail(model_, hooks_, dialogs_, *selection_, right_);
    connect(detail_, &DatabaseDetail::deleteRequested, this, [this](const QString& name) { showDelete(name)->open(); });
    connect(detail_, &DatabaseDetail::renamed, this, [this](const QString& to) { select(to); });
    connect(detail_, &DatabaseDetail::reported, this, &DatabasesView::showNotice);
    right_->addWidget(detail_);
  }
  // The cast gives both branches one type; the two pointers belong to unrelated widget classes.
  right_->setCurrentWidget(detail_ ? static_cast<QWidget*>(detail_) : placeholder_);
}

// Returned unopened, like the rename sheet, and owned by the section until it closes. The
// callbacks hold the section weakly, since a creation can finish after the section is gone.
CreateDatabaseSheet* DatabasesView::showCreate() {
  QPointer<DatabasesView> guard(this);
  auto* sheet = new CreateDatabaseSheet(
      model_,
      [guard](QString name) {
        if (guard) guard->select(name);
      },
      [guard](DatabaseNotice notice) {
        if (guard) guard->showNotice(notice);
      },
      this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  return sheet;
}

// The section is the sheet's parent, because a successful deletion removes the detail pane and
// would take a sheet owned by that pane with it.
DeleteDatabaseSheet* DatabasesView::showDelete(const QString& name) {
  QPointer<DatabasesView> guard(this);
  auto* sheet = new DeleteDatabaseSheet(
      model_, hooks_, name,
      [guard] {
        if (guard) guard->select(std::nullopt);
      },
      [guard](DatabaseNotice notice) {
        if (guard) guard->showNotice(notice);
      },
      this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  return sheet;
}

// Notices from the pane and the sheets end up here, and so does a follow-up from a notice's own
// action button, which makes one action able to pass through here several times.
void DatabasesView::showNotice(const DatabaseNotice& notice) {
  qCInfo(databasesLog).noquote() << "notice:" << notice.title << "--" << notice.message
                                 << (notice.actionTitle.isEmpty() ? QString() : "[" + notice.actionTitle + "]");
  // Stored and counted before the dialog is called, so the record is complete even when no dialog
  // function is set, and stays in order if showing one leads to the next.
  lastNotice_ = notice;
  ++noticeCount_;
  if (dialogs_.showNotice) dialogs_.showNotice(this, notice);
}

}  // namespace ostrel::app

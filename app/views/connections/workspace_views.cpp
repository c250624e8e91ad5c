/*
 * Builds the widgets for making, listing, switching and adopting workspaces, and turns what the
 * user does in them into calls on std::function members. Data comes in through the present
 * functions as plain rows and state; they store it first and then rebuild the rows from it, so
 * list rows are replaced and not edited in place. Requests such as a switch or a rename go out by
 * workspace id through callbacks that a derived class sets. Folder and name questions go through
 * replaceable functions whose defaults, set in the constructors, show real dialogs. Sheets and
 * alerts belong to the window and delete themselves on closing, so a caller must not keep a plain
 * pointer to one.
 */
#include "app/views/connections/workspace_views.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/models/workspace_model.h"
#include "app/platform/dialog_folder.h"
#include "app/views/shared/theme.h"

namespace ostrel::app {
namespace {

// The size derives from the label's own font, so a 10 pt font gives a 13 pt heading.
QLabel* title(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.3);
  label->setFont(font);
  return label;
}

// takeAt(0) moves the remaining items up, so the loop ends with null once the layout is empty.
// Items without a widget, such as the closing stretch, are just deleted.
void clearLayout(QVBoxLayout* layout) {
  while (auto* item = layout->takeAt(0)) {
    if (auto* widget = item->widget()) {
      // Later: a row's button may be the sender being handled.
      widget->hide();
      // Detached at once, because deleteLater waits for the event loop and findChildren in
      // listTexts would until then report the old buttons beside the new ones.
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    // takeAt hands the item over to the caller, and deleting it does not delete its widget; that
    // is why the two are disposed of separately.
    delete item;
  }
}

}  // namespace

// The tests run in order of precedence: while switching, the other two flags are ignored, and
// ragEnabled counts only when a workspace is open. So (false, false, true) still gives "Not open".
CardStatus workspaceStatus(bool switching, bool hasCurrent, bool ragEnabled) {
  if (switching) return {StatusTone::amber, QObject::tr("Switching…"), true};
  if (!hasCurrent) return {StatusTone::red, QObject::tr("Not open"), false};
  if (ragEnabled) return {StatusTone::green, QObject::tr("RAG on"), false};
  return {StatusTone::secondary, QObject::tr("Graphs only"), false};
}

// A missing folder outranks the RAG setting: a row with ragEnabled set but isAvailable false reads
// "Folder not found".
QString workspaceRowSubtitle(const WorkspaceRow& row) {
  if (!row.isAvailable) return QObject::tr("Folder not found");
  return row.ragEnabled ? QObject::tr("RAG on") : QObject::tr("Graphs only");
}

// The third marker is the plural ending, empty for one name. The folder "/data/old" with the names
// a and b reads "“old” isn't a workspace yet, but it holds 2 databases: a, b."
QString adoptionMessage(const QString& folder, const std::vector<std::string>& names) {
  QStringList list;
  for (const auto& name : names) list << QString::fromStdString(name);
  return QObject::tr("“%1” isn't a workspace yet, but it holds %2 database%3: %4.\n\nNothing is moved or copied; only "
                     "a workspace.json file is added, and RAG starts off. Don't open it here while another server, "
                     "such as the standalone ostreldb, has the same folder open.")
      .arg(QFileInfo(folder).fileName())
      .arg(names.size())
      .arg(names.size() == 1 ? QString() : QStringLiteral("s"))
      .arg(list.join(QStringLiteral(", ")));
}

// ---------------------------------------------------------------- new workspace

NewWorkspaceSheet::NewWorkspaceSheet(Create create, QWidget* parent)
    : QDialog(parent), createWorkspace_(std::move(create)) {
  setFixedWidth(460);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);
  column->addWidget(title(tr("New Workspace"), this));
  column->addWidget(secondaryLabel(
      tr("A workspace is a folder with its own databases. You can switch between workspaces at any time."), this));
  name_ = new QLineEdit(this);
  name_->setPlaceholderText(tr("Name"));
  column->addWidget(name_);
  // What stands in the way of making the workspace, said as it is typed.
  problem_ = new QLabel(this);
  problem_->setWordWrap(true);
  // Without this QLabel guesses the format, and a message with tag-like characters could be drawn
  // as rich text.
  problem_->setTextFormat(Qt::PlainText);
  column->addWidget(problem_);
  auto* locationRow = new QHBoxLayout;
  auto* choose = new QPushButton(tr("Choose Location…"), this);
  // Push buttons in a QDialog are auto-default and take Enter while they have the focus. Turned
  // off here and on Cancel, Enter goes to Create.
  choose->setAutoDefault(false);
  path_ = secondaryLabel({}, this);
  path_->setWordWrap(false);
  // The ignored width keeps a long path from pressing for more room than the fixed sheet has. The
  // label is cut off instead, and update() puts the full path in its tooltip.
  path_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  locationRow->addWidget(choose);
  locationRow->addWidget(path_, 1);
  column->addLayout(locationRow);
  column->addWidget(secondaryLabel(tr("Pick a folder on this computer that isn't synced by a cloud drive. The workspace is "
                                 "made inside it."),
                              this));
  rag_ = new QCheckBox(tr("Assistants can use my documents (RAG)"), this);
  rag_->setChecked(true);
  column->addWidget(rag_);
  ragNote_ = secondaryLabel({}, this);
  column->addWidget(ragNote_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* cancel = new QPushButton(tr("Cancel"), this);
  cancel->setAutoDefault(false);
  create_ = new QPushButton(tr("Create"), this);
  create_->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(create_);
  column->addLayout(buttons);

  // The start folder is remembered after an accepted choice, so a cancelled dialog leaves it as it
  // was. The test for an empty selection guards the front() calls below.
  chooseLocation = [](QWidget* parent) -> std::optional<QString> {
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, tr("Choose"));
    dialog.setDirectory(DialogFolder::start());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    DialogFolder::rememberFolder(dialog.selectedFiles().front());
    return dialog.selectedFiles().front();
  };
  connect(choose, &QPushButton::clicked, this, &NewWorkspaceSheet::pickLocation);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(create_, &QPushButton::clicked, this, &NewWorkspaceSheet::create);
  connect(name_, &QLineEdit::textChanged, this, &NewWorkspaceSheet::update);
  connect(rag_, &QCheckBox::toggled, this, &NewWorkspaceSheet::update);
  // The signals connected above report later changes, so the first state is set by hand. No
  // location is chosen yet, which leaves Create disabled.
  update();
}

// Cancelling keeps a folder chosen earlier, since parent_ is replaced only by a real answer.
void NewWorkspaceSheet::pickLocation() {
  if (auto folder = chooseLocation(this)) parent_ = std::move(folder);
  update();
}

// Works out the labels and the Create button afresh from the name field, parent_ and the box, so
// it may run after any change. The name hides QWidget::update(), so a plain update() in this class
// refreshes the form and does not schedule a repaint.
void NewWorkspaceSheet::update() {
  const QString name = name_->text().trimmed();
  // The same rules the workspace model applies when it makes the folder.
  const auto problem = WorkspaceModel::creationProblem(name, parent_);
  // A space instead of an empty text keeps one line of height, so the rows below don't jump as the
  // message comes and goes.
  problem_->setText(problem.value_or(QStringLiteral(" ")));
  // The opening hint is quiet; every later complaint is red.
  setTextColor(problem_, name_->text().isEmpty() ? palette().color(QPalette::PlaceholderText)
                                                 : Theme::danger(palette()));
  path_->setVisible(parent_.has_value());
  if (parent_) {
    // A name that is refused (such as "../x") never joins the path: the
    // preview stays inside the chosen folder.
    const QString last = name.isEmpty() || kit::workspaceNameProblem(name.toStdString()) ? QStringLiteral("…") : name;
    // cleanPath removes the double slash when the folder already ends in one: "/srv/" and "notes"
    // join as "/srv//notes" and show as "/srv/notes".
    path_->setText(QDir::cleanPath(*parent_ + QLatin1Char('/') + last));
    path_->setToolTip(path_->text());
  }
  ragNote_->setText(rag_->isChecked() ? tr("The workspace gets a brain: memory and document knowledge together.")
                                      : tr("A workspace for graphs only. You can turn RAG on later in Settings."));
  create_->setEnabled(!problem && parent_.has_value());
}

// Public, so it can run while the Create button is disabled; that is why the conditions of
// update() are tested again here and the folder is known to be set before it is read.
void NewWorkspaceSheet::create() {
  const QString name = name_->text().trimmed();
  // Refused here, the sheet stays open with the name as typed and the reason.
  if (!parent_ || WorkspaceModel::creationProblem(name, parent_)) return update();
  // Read out before accept(): showNew() makes the sheet delete itself on closing, so no member may
  // be used after that point.
  const QString parentFolder = *parent_;
  const bool rag = rag_->isChecked();
  auto createWorkspace = createWorkspace_;  // the sheet may be gone once it closes
  accept();
  createWorkspace(name, parentFolder, rag);
}

// ---------------------------------------------------------------- manage

ManageWorkspacesSheetBase::ManageWorkspacesSheetBase(QWidget* parent) : QDialog(parent) {
  setFixedWidth(620);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);
  column->addWidget(title(tr("Workspaces"), this));
  auto* listWidget = new QWidget(this);
  // Keeps the sheet at a usable height when there are few rows or none.
  listWidget->setMinimumHeight(200);
  list_ = new QVBoxLayout(listWidget);
  list_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(listWidget);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* done = new QPushButton(tr("Done"), this);
  done->setDefault(true);
  buttons->addWidget(done);
  column->addLayout(buttons);
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  // Cancelling gives none, while an empty name confirmed with OK comes back as an empty string and
  // goes on to onRename.
  askName = [](QWidget* parent, QString current) -> std::optional<QString> {
    bool ok = false;
    const QString name =
        QInputDialog::getText(parent, tr("Rename Workspace"), tr("Name"), QLineEdit::Normal, current, &ok);
    if (!ok) return std::nullopt;
    return name;
  };
}

// Reads rows_, so present() has to store the rows before it asks for their texts. An open RAG
// workspace reads "Notes open RAG" above its path; a missing one drops the RAG word and reads
// "Notes" above "Folder not found: /data/notes".
QStringList ManageWorkspacesSheetBase::rowTexts() const {
  QStringList texts;
  for (const auto& row : rows_) {
    QString first = row.name;
    if (row.isOpen) first += QStringLiteral(" ") + tr("open");
    if (row.isAvailable) first += QStringLiteral(" ") + (row.ragEnabled ? tr("RAG") : tr("graphs only"));
    texts << first + QLatin1Char('\n') + (row.isAvailable ? row.path : tr("Folder not found: %1").arg(row.path));
  }
  return texts;
}

// Layout positions equal row numbers because present() adds one widget per row and then a stretch.
// The stretch has no widget and a position out of range has no item, so both give an empty list.
QList<QPushButton*> ManageWorkspacesSheetBase::rowButtons(int row) const {
  auto* item = list_->itemAt(row);
  if (!item || !item->widget()) return {};
  return item->widget()->findChildren<QPushButton*>();
}

void ManageWorkspacesSheetBase::renameRow(int row) {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return;
  // A copy, not a reference: askName may show a modal dialog, and a model change meanwhile can
  // make present() replace rows_. For the same reason the rename goes by id and not by row number.
  const auto target = rows_[static_cast<std::size_t>(row)];
  const auto name = askName(this, target.name);
  if (name && onRename) onRename(target.id, *name);
}

// The old buttons may include the one whose click led here, for example Remove; clearLayout()
// allows for that by deleting them later.
void ManageWorkspacesSheetBase::present(std::vector<WorkspaceRow> rows) {
  rows_ = std::move(rows);
  clearLayout(list_);
  const QStringList texts = rowTexts();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const auto& row = rows_[i];
    // Made without a parent; adding it to the layout gives it to the list widget, which then owns
    // it and the labels and buttons inside.
    auto* widget = new QWidget;
    auto* h = new QHBoxLayout(widget);
    h->setContentsMargins(0, 0, 0, 0);
    auto* symbol = new QLabel(row.isAvailable ? QStringLiteral("▦") : QStringLiteral("⚠"));
    h->addWidget(symbol);
    auto* text = new QLabel(texts[static_cast<qsizetype>(i)]);
    text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    h->addWidget(text, 1);
    auto* rename = new QPushButton(tr("Rename…"));
    auto* reveal = new QPushButton(tr("Show in File Manager"));
    auto* remove = new QPushButton(tr("Remove"));
    rename->setEnabled(row.isAvailable);
    reveal->setEnabled(row.isAvailable);
    // Removing needs no folder on disk, so a missing workspace can still be taken off the list;
    // only the open one is held back.
    remove->setEnabled(!row.isOpen);
    remove->setToolTip(tr("Takes it off the list. The folder and its databases are kept."));
    for (auto* button : {rename, reveal, remove}) {
      button->setAutoDefault(false);
      h->addWidget(button);
    }
    // The handlers keep copies, since row refers into rows_, which the next present() replaces.
    // The index stays right for as long as this button is shown, because new rows come with new
    // buttons.
    const int index = static_cast<int>(i);
    const kit::Uuid id = row.id;
    connect(rename, &QPushButton::clicked, this, [this, index] { renameRow(index); });
    connect(reveal, &QPushButton::clicked, this, [this, id] {
      if (onReveal) onReveal(id);
    });
    connect(remove, &QPushButton::clicked, this, [this, id] {
      if (onRemove) onRemove(id);
    });
    list_->addWidget(widget);
  }
  // Pushes the rows to the top of the list. It must come last, or positions in rowButtons() would
  // no longer match rows_.
  list_->addStretch();
}

// ---------------------------------------------------------------- card

WorkspaceCardBase::WorkspaceCardBase(QWidget* parent) : SidebarCard(parent) {
  symbol()->setText(QStringLiteral("▦"));
  chooseFolder = [](QWidget* parent) -> std::optional<QString> {
    QFileDialog dialog(parent, tr("Choose a workspace folder, or a folder of databases to make into one."));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, tr("Open"));
    dialog.setDirectory(DialogFolder::start());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    DialogFolder::rememberFolder(dialog.selectedFiles().front());
    return dialog.selectedFiles().front();
  };
  // Shows "No workspace" with the three commands until a derived class presents real state.
  present({});
}

// state_ is set before anything else because listAvailable() and rebuildList() read it.
void WorkspaceCardBase::present(State state) {
  state_ = std::move(state);
  SidebarCard::present(state_.name ? *state_.name : tr("No workspace"),
                       workspaceStatus(state_.switching, state_.name.has_value(), state_.ragEnabled));
  // While a switch runs the card is disabled and its open list is closed, so a second switch can't
  // be started from here.
  setEnabled(!state_.switching);
  if (state_.switching) listFrame()->hide();
  // Uses the text of status(), so it has to follow SidebarCard::present above. A screen reader
  // gets, for example, "Workspace: Notes, RAG on".
  setAccessibleName(tr("Workspace: %1, %2").arg(state_.name ? *state_.name : tr("none"), status().text));
  setAccessibleDescription(tr("Switch between workspaces, or make a new one"));
  rebuildList();
}

void WorkspaceCardBase::rebuildList() {
  // The cast is unchecked and relies on SidebarCard giving its list frame a QVBoxLayout.
  auto* layout = static_cast<QVBoxLayout*>(listFrame()->layout());
  clearLayout(layout);
  for (const auto& row : state_.rows) {
    const bool current = state_.currentId && *state_.currentId == row.id;
    // The three values go into one arg() call, which fills the markers in a single pass, so a
    // workspace name containing "%3" stays as it is. A current row reads "✓ Notes — RAG on".
    auto* button = new QPushButton(QStringLiteral("%1 %2 — %3")
                                       .arg(current ? QStringLiteral("✓") : QStringLiteral(" "), row.name,
                                            workspaceRowSubtitle(row)));
    button->setFlat(true);
    button->setEnabled(row.isAvailable);
    button->setStyleSheet(QStringLiteral("text-align: left; padding: 6px 8px;"));
    const kit::Uuid id = row.id;
    connect(button, &QPushButton::clicked, this, [this, id] { select(id); });
    layout->addWidget(button);
  }
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  layout->addWidget(line);
  auto command = [&](const QString& text, std::function<void()> action) {
    auto* button = new QPushButton(text);
    button->setFlat(true);
    button->setStyleSheet(QStringLiteral("text-align: left; padding: 6px 8px;"));
    connect(button, &QPushButton::clicked, this, std::move(action));
    layout->addWidget(button);
  };
  // showNew() and showManage() just build their sheets, so tests can use them unshown. open()
  // shows one window-modal and returns at once, without an event loop of its own.
  command(tr("New Workspace…"), [this] { showNew()->open(); });
  command(tr("Open Workspace…"), [this] { openFolder(); });
  command(tr("Manage Workspaces…"), [this] { showManage()->open(); });
}

QStringList WorkspaceCardBase::listTexts() const {
  QStringList texts;
  // The layout makes the buttons direct children of the frame. The separator is a QFrame and is
  // passed over.
  for (auto* button : listFrame()->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) texts << button->text();
  return texts;
}

// Picking the workspace that is already open just closes the list.
void WorkspaceCardBase::select(const kit::Uuid& id) {
  listFrame()->hide();
  if (state_.currentId && *state_.currentId == id) return;
  if (onSwitch) onSwitch(id);
}

void WorkspaceCardBase::openFolder() {
  listFrame()->hide();
  if (auto folder = chooseFolder(this); folder && onOpenFolder) onOpenFolder(*folder);
}

NewWorkspaceSheet* WorkspaceCardBase::showNew() {
  listFrame()->hide();
  // The sheet belongs to the window and can outlive the card. The QPointer is null by then, and
  // the request is dropped.
  auto* sheet = new NewWorkspaceSheet(
      [guard = QPointer<WorkspaceCardBase>(this)](QString name, QString parentFolder, bool rag) {
        if (guard && guard->onCreate) guard->onCreate(name, parentFolder, rag);
      },
      window());
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  return sheet;
}

QDialog* WorkspaceCardBase::showManage() {
  listFrame()->hide();
  // Without makeManage an empty dialog stands in, so callers can open the result without testing
  // for null.
  QDialog* sheet = makeManage ? makeManage(window()) : new QDialog(window());
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  return sheet;
}

void WorkspaceCardBase::presentAdoption(std::optional<QString> message) {
  if (!message) {
    // Deleted later, since the change may come from this box's own button through onAdopt.
    // Deleting it this way doesn't go through finished, so it isn't reported as a cancel.
    if (adoption_) adoption_->deleteLater();
    return;
  }
  if (adoption_) adoption_->deleteLater();
  adoption_ = new QMessageBox(QMessageBox::Question, tr("Make this folder a workspace?"),
                              tr("Make this folder a workspace?"), QMessageBox::NoButton, window());
  adoption_->setInformativeText(*message);
  auto* make = adoption_->addButton(tr("Make Workspace"), QMessageBox::AcceptRole);
  adoption_->addButton(QMessageBox::Cancel);
  adoption_->setAttribute(Qt::WA_DeleteOnClose);
  // The button's action runs before the dismissal's cancel, which then finds nothing pending.
  connect(adoption_, &QMessageBox::buttonClicked, this, [this, make](QAbstractButton* button) {
    // Cancel, Escape and closing the window need no case here: they end in finished, which is
    // handled below.
    if (button == make && onAdopt) onAdopt();
  });
  connect(adoption_, &QDialog::finished, this, [this] {
    if (onCancelAdoption) onCancelAdoption();
  });
  adoption_->open();
}

void WorkspaceCardBase::presentProblem(std::optional<QString> text) {
  // None does not close the alert. Dismissing it calls onProblemDismissed, which WorkspaceCard
  // answers by clearing the model's problem; when that change arrives here, the box is already
  // closing by itself.
  if (!text) return;
  // A newer problem replaces an alert that is still open, so they don't pile up.
  if (problem_) problem_->deleteLater();
  problem_ = new QMessageBox(QMessageBox::Warning, tr("Workspace"), tr("Workspace"), QMessageBox::Ok, window());
  problem_->setInformativeText(*text);
  problem_->setAttribute(Qt::WA_DeleteOnClose);
  connect(problem_, &QDialog::finished, this, [this] {
    if (onProblemDismissed) onProblemDismissed();
  });
  problem_->open();
}

}  // namespace ostrel::app

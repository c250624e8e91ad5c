/*
 * Builds the pane's fixed widgets once, then redraws everything that varies from one
 * DocumentFoldersState snapshot passed to present(). A user action goes out through a
 * std::function callback and leaves state_ as it was; the change becomes visible when the owner
 * calls present() again with a new snapshot. The derived class assigns those callbacks after the
 * base constructor has run, so handlers test them before calling. Source boxes, folder rows and
 * memory rows are thrown away and rebuilt on each present(), so pointers to them must not be kept
 * across a call.
 */
#include "app/views/settings/document_folders_pane.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/platform/dialog_folder.h"
#include "app/views/shared/theme.h"

namespace ostrel::app {
// Not passed through tr(): the text names MCP tools that must reach the assistant unchanged.
const char* const DocumentFoldersPaneBase::kAssistantPrompt =
    "Use the ostreldb MCP tools to read my documents into the RAG memory: call rag_list_documents, then for each new "
    "or changed document call rag_begin_document, rag_read_sections and rag_submit_concepts as its instructions say.";

// The brain needs an entry even before it exists as a database, because present() selects it by
// text. Brain "b" with {a, c} gives {b, a, c}; with {a, b} the list comes back unchanged, in its
// own order.
QStringList DocumentFoldersPaneBase::brainChoices(const QString& brain, const QStringList& databases) {
  if (databases.contains(brain)) return databases;
  return QStringList{brain} + databases;
}

// Works on a copy and keeps the order of the rest. Since present() makes its source boxes from
// this result, the brain can't be ticked as a read-only source.
QStringList DocumentFoldersPaneBase::otherDatabases(const QString& brain, const QStringList& databases) {
  QStringList others = databases;
  others.removeAll(brain);
  return others;
}

// Zero counts are dropped and the order is fixed by the array, not by size: newCount 3 and
// outdated 2 give "3 new, 2 outdated". present() takes an empty result as the sign to leave out
// the row.
QString DocumentFoldersPaneBase::waitingSummary(const DocumentFoldersState::Waiting& w) {
  const std::pair<long long, QString> parts[] = {
      {w.changed, tr("changed")}, {w.newCount, tr("new")}, {w.outdated, tr("outdated")}, {w.ingesting, tr("partly read")}};
  QStringList kept;
  for (const auto& [count, word] : parts)
    if (count > 0) kept << QStringLiteral("%1 %2").arg(count).arg(word);
  return kept.join(QStringLiteral(", "));
}

// Creates what stays for the life of the pane. Lists that depend on the state get only an empty
// layout here, which present() fills.
DocumentFoldersPaneBase::DocumentFoldersPaneBase(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  header_ = new QGroupBox(this);
  auto* headerColumn = new QVBoxLayout(header_);
  rag_ = new QCheckBox(tr("Assistants can use my documents in this workspace"), header_);
  ragNote_ = secondaryLabel({}, header_);
  headerColumn->addWidget(rag_);
  headerColumn->addWidget(ragNote_);
  column->addWidget(header_);

  // One container for all the groups below the header, so that switching RAG off hides them with a
  // single setVisible().
  sections_ = new QWidget(this);
  auto* sectionsColumn = new QVBoxLayout(sections_);
  // Without this the nested groups would sit further in than the header group above them.
  sectionsColumn->setContentsMargins(0, 0, 0, 0);
  auto* memoryDb = new QGroupBox(tr("Memory database"), sections_);
  auto* memoryDbForm = new QFormLayout(memoryDb);
  brain_ = new QComboBox(memoryDb);
  memoryDbForm->addRow(tr("Database"), brain_);
  memoryDbForm->addRow(secondaryLabel(tr("Assistants save what they learn here, and nowhere else. It is created if it does not "
                               "exist."),
                            memoryDb));
  sectionsColumn->addWidget(memoryDb);

  auto* sources = new QGroupBox(tr("Data sources (read-only)"), sections_);
  auto* sourcesColumn = new QVBoxLayout(sources);
  noSources_ = secondaryLabel(tr("No other databases yet."), sources);
  sourcesColumn->addWidget(noSources_);
  // A layout of its own lets clear() empty the boxes without touching the "none yet" label above
  // or the note below; foldersList_ is nested for the same reason.
  sourcesList_ = new QVBoxLayout;
  sourcesColumn->addLayout(sourcesList_);
  sourcesColumn->addWidget(secondaryLabel(tr("A connected assistant can run queries on these. The engine refuses any query that "
                                   "would change them."),
                                sources));
  sectionsColumn->addWidget(sources);

  auto* folders = new QGroupBox(tr("Document folders"), sections_);
  auto* foldersColumn = new QVBoxLayout(folders);
  noFolders_ = secondaryLabel(tr("No folders yet."), folders);
  foldersColumn->addWidget(noFolders_);
  foldersList_ = new QVBoxLayout;
  foldersColumn->addLayout(foldersList_);
  auto* addRow = new QHBoxLayout;
  addRow->addStretch();
  auto* add = new QPushButton(tr("Add Folder…"), folders);
  addRow->addWidget(add);
  foldersColumn->addLayout(addRow);
  foldersColumn->addWidget(secondaryLabel(tr("Folders are read-only. An assistant reads text documents (md, txt, rst, org, adoc, "
                                   "tex) and PDFs from them; a scanned PDF has no text to read. Light folders keep "
                                   "summaries, concepts and questions but no facts."),
                                folders));
  sectionsColumn->addWidget(folders);

  auto* memory = new QGroupBox(tr("Memory"), sections_);
  auto* memoryColumn = new QVBoxLayout(memory);
  memory_ = new QFormLayout;
  memoryColumn->addLayout(memory_);
  auto* memoryButtons = new QHBoxLayout;
  auto* refresh = new QPushButton(tr("Refresh"), memory);
  auto* prompt = new QPushButton(tr("Copy Prompt for an Assistant"), memory);
  prompt->setToolTip(tr("Paste it into Claude Code once it is connected (MCP tab)"));
  memoryButtons->addWidget(refresh);
  memoryButtons->addStretch();
  memoryButtons->addWidget(prompt);
  memoryColumn->addLayout(memoryButtons);
  memoryColumn->addWidget(
      secondaryLabel(tr("The memory keeps where things are and what they are about, not the text of your documents."), memory));
  auto* resetRow = new QHBoxLayout;
  auto* reset = new QPushButton(tr("Reset Knowledge…"), memory);
  reset->setToolTip(tr("Removes what was read from documents; keeps everything assistants remembered"));
  resetRow->addWidget(reset);
  resetRow->addStretch();
  memoryColumn->addLayout(resetRow);
  sectionsColumn->addWidget(memory);
  column->addWidget(sections_);
  column->addStretch();

  // Default chooser, replaceable from outside. A cancelled dialog returns an empty path, which
  // becomes an empty list, so the Add handler's loop doesn't run.
  chooseFolders = [](QWidget* parent) {
    const QString folder = QFileDialog::getExistingDirectory(parent, tr("Add"), DialogFolder::start());
    DialogFolder::rememberFolder(folder);
    return folder.isEmpty() ? QStringList{} : QStringList{folder};
  };
  connect(rag_, &QCheckBox::toggled, this, [this](bool on) {
    // The box shows the manifest: it changes once the model stored the value.
    const QSignalBlocker block(rag_);
    // Puts the old tick back silently, while `on` still carries the requested value. With RAG
    // stored as off, a click gives on = true, the box returns to unticked, and a later present()
    // ticks it.
    rag_->setChecked(state_.ragEnabled);
    if (onRagEnabled && state_.hasWorkspace) onRagEnabled(on);
  });
  // activated is emitted for a user's choice and not for programmatic changes, so refilling the
  // box in present() can't request another brain.
  connect(brain_, &QComboBox::activated, this, [this](int index) {
    if (onBrain) onBrain(brain_->itemText(index));
  });
  connect(add, &QPushButton::clicked, this, [this] {
    for (const auto& folder : chooseFolders(this))
      if (onAdd) onAdd(folder);
  });
  connect(refresh, &QPushButton::clicked, this, [this] {
    if (onRefresh) onRefresh();
  });
  connect(prompt, &QPushButton::clicked, this, &DocumentFoldersPaneBase::copyPrompt);
  // showReset() only creates the sheet; open() displays it window-modal and returns at once, so
  // the sheet has to outlive this handler.
  connect(reset, &QPushButton::clicked, this, [this] { showReset()->open(); });
  // The callbacks are still unset here, so the first drawing uses an empty state: no workspace,
  // sections hidden, no rows.
  present({});
}

void DocumentFoldersPaneBase::copyPrompt() { QGuiApplication::clipboard()->setText(QString::fromUtf8(kAssistantPrompt)); }

// Makes a new sheet for each call, or a plain dialog while no factory is set. It deletes itself on
// close and is also a child of the pane if the factory passes the parent on, so callers must not
// use the pointer after closing it.
QDialog* DocumentFoldersPaneBase::showReset() {
  QDialog* sheet = makeResetSheet ? makeResetSheet(this) : new QDialog(this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  return sheet;
}

// Reads the layout instead of a separate list, so the result matches the last present() and
// follows the order of otherDatabases().
QList<QCheckBox*> DocumentFoldersPaneBase::sourceBoxes() const {
  QList<QCheckBox*> boxes;
  for (int i = 0; i < sourcesList_->count(); ++i)
    if (auto* box = qobject_cast<QCheckBox*>(sourcesList_->itemAt(i)->widget())) boxes << box;
  return boxes;
}

// Built from state_, not from the row widgets, so the fallback text has to stay the same as the
// one present() puts in the label.
QStringList DocumentFoldersPaneBase::folderRowTexts() const {
  QStringList rows;
  for (const auto& folder : state_.folders) rows << (folder.path ? *folder.path : tr("Folder not found"));
  return rows;
}

// Expects both a label and a field in each row, as present()'s row helper adds them, because
// itemAt() returns null for a role that is absent.
QStringList DocumentFoldersPaneBase::memoryRows() const {
  QStringList rows;
  for (int i = 0; i < memory_->rowCount(); ++i) {
    auto* label = qobject_cast<QLabel*>(memory_->itemAt(i, QFormLayout::LabelRole)->widget());
    auto* value = qobject_cast<QLabel*>(memory_->itemAt(i, QFormLayout::FieldRole)->widget());
    if (label && value) rows << label->text() + QStringLiteral(": ") + value->text();
  }
  return rows;
}

void DocumentFoldersPaneBase::clear(QVBoxLayout* layout) {
  // takeAt() hands the layout item to the caller, and deleting that item doesn't delete its
  // widget, so the two are disposed of separately. The loop ends when takeAt() returns null.
  while (auto* item = layout->takeAt(0)) {
    if (auto* widget = item->widget()) {
      // Later: the widget may be the sender being handled.
      widget->hide();
      // Detaches the widget at once, so it is no longer a child of the pane while its deletion
      // waits for the event loop.
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
}

// Replaces the whole snapshot before drawing, since the handlers connected below read state_ when
// they fire, not when they are created.
void DocumentFoldersPaneBase::present(DocumentFoldersState state) {
  state_ = std::move(state);
  const bool on = state_.hasWorkspace && state_.ragEnabled;
  header_->setTitle(tr("RAG in %1").arg(state_.hasWorkspace ? state_.workspaceName : tr("this workspace")));
  {
    // setChecked() emits toggled, and unblocked that would send the value straight back as a
    // user's request.
    const QSignalBlocker block(rag_);
    rag_->setChecked(on);
  }
  ragNote_->setText(on ? tr("Memory and document knowledge live together in one database in this workspace.")
                       : tr("RAG is off: this workspace is for graphs only. Nothing is offered to assistants, and the "
                            "memory database is kept."));
  sections_->setVisible(on);

  {
    const QSignalBlocker block(brain_);
    brain_->clear();
    brain_->addItems(brainChoices(state_.ragDatabase, state_.databases));
    brain_->setCurrentText(state_.ragDatabase);
  }

  clear(sourcesList_);
  const QStringList others = otherDatabases(state_.ragDatabase, state_.databases);
  noSources_->setVisible(others.isEmpty());
  for (const auto& name : others) {
    auto* box = new QCheckBox(name);
    // Set before the connection is made, so the initial tick doesn't call onDataSources.
    box->setChecked(state_.dataSources.contains(name));
    connect(box, &QCheckBox::toggled, this, [this, name](bool checked) {
      // Starts from the full stored list, so sources that have no box here survive. With {a, x}
      // stored and x not shown, ticking b sends {a, x, b} and unticking a sends {x}.
      QStringList sources = state_.dataSources;
      if (checked)
        sources.append(name);
      else
        sources.removeAll(name);
      if (onDataSources) onDataSources(sources);
    });
    sourcesList_->addWidget(box);
  }

  clear(foldersList_);
  noFolders_->setVisible(state_.folders.empty());
  for (const auto& folder : state_.folders) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* path = new QLabel(folder.path ? *folder.path : tr("Folder not found"));
    path->setToolTip(path->text());
    // A long path would otherwise set the minimum width of the whole pane. Ignored lets the label
    // be cut off, and the tooltip holds the full text.
    path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    h->addWidget(path, 1);
    auto* detail = new QComboBox;
    detail->addItems({tr("Full"), tr("Light")});
    // The index carries the meaning: 0 is full, 1 is light. The handler below tests index == 1, so
    // the order of the two items must not change alone.
    detail->setCurrentIndex(folder.light ? 1 : 0);
    detail->setAccessibleName(tr("Detail"));
    detail->setToolTip(tr("Full: an assistant records facts, questions and concepts. Light: no facts."));
    h->addWidget(detail);
    auto* remove = new QPushButton(QStringLiteral("−"));
    remove->setFlat(true);
    remove->setAccessibleName(tr("Remove folder"));
    h->addWidget(remove);
    // Copied because `folder` refers into state_.folders, which the next present() replaces while
    // the handlers may still exist.
    const QUuid id = folder.id;
    connect(detail, &QComboBox::activated, this, [this, id](int index) {
      if (onDetail) onDetail(id, index == 1);
    });
    connect(remove, &QPushButton::clicked, this, [this, id] {
      if (onRemove) onRemove(id);
    });
    foldersList_->addWidget(row);
  }

  while (memory_->rowCount() > 0) memory_->removeRow(0);
  // Without counts the memory form stays empty, and the waiting row is left out too, even if its
  // figures are known.
  if (state_.counts) {
    const auto& c = *state_.counts;
    const QLocale locale;
    // Returns the value label so that a caller can add to it, as the waiting row does with its
    // tooltip.
    auto row = [&](const QString& label, const QString& value) {
      auto* valueLabel = new QLabel(value);
      valueLabel->setAlignment(Qt::AlignRight);
      memory_->addRow(new QLabel(label), valueLabel);
      return valueLabel;
    };
    row(tr("Memory nodes"), locale.toString(static_cast<qlonglong>(c.memoryNodes)));
    // complete is set against the total: 3 complete of 10 documents shows "3 read of 10".
    row(tr("Documents"), tr("%1 read of %2").arg(c.complete).arg(c.documents));
    // Figures not yet known and figures that are all zero look the same to the user: no row.
    const QString waiting = state_.waiting ? waitingSummary(*state_.waiting) : QString();
    if (!waiting.isEmpty())
      row(tr("Waiting to be read"), waiting)
          ->setToolTip(tr("Edited or added since an assistant last read the folders. Ask it to read them again."));
    row(tr("Sections"), locale.toString(static_cast<qlonglong>(c.sections)));
    row(tr("Concepts"), locale.toString(static_cast<qlonglong>(c.concepts)));
    row(tr("Relations"), locale.toString(static_cast<qlonglong>(c.relations)));
  }
}

}  // namespace ostrel::app

/*
 * Builds and runs the widget that shows one query result as a graph: a canvas filling the free
 * area, with legend, search field, toolbar, save notice and inspector card laid over it. The model
 * holds the selection, search text, layout and scale; user input is passed to it, and its signals
 * come back to rebuildLegend, updateSearch and updateInspector, which redraw from the model. All
 * three end in placeOverlays, which sets every panel's geometry and tells the model which margins
 * a fit must leave free. A fit needs a canvas with a real size, so fitWhenSized_ carries the wish
 * for one until the area is shown and no layout work is pending.
 */
#include "app/views/graph/graph_view.h"

#include <QActionGroup>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/models/engine_model.h"
#include "app/models/file_actions.h"
#include "app/models/graph_palette.h"
#include "app/platform/dialog_folder.h"
#include "app/views/graph/graph_canvas.h"
#include "app/views/graph/graph_export.h"
#include "app/views/graph/graph_inspector_card.h"
#include "app/views/documents/note_editor.h"
#include "app/views/graph/schema_browser.h"
#include "kit/documents/note.h"
#include "app/views/shared/theme.h"

namespace ostrel::app {

namespace {

// The floating-panel look: rounded, on the window colour, with a hairline.
QFrame* makePanel(QWidget* parent, const char* name) {
  auto* panel = new QFrame(parent);
  panel->setObjectName(QString::fromLatin1(name));
  panel->setAutoFillBackground(true);
  panel->setFrameShape(QFrame::StyledPanel);
  // The rule names this one frame by its object name. A plain QFrame rule would also reach the
  // labels inside, since QLabel derives from QFrame, and draw a border round each of them. Each
  // panel therefore needs a name of its own.
  panel->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid palette(mid); border-radius: 10px; "
                                      "background: palette(window); }")
                           .arg(QString::fromLatin1(name)));
  return panel;
}

QLabel* fadedLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Plain text, so that a text holding markup such as <b> is shown as written and not rendered.
  label->setTextFormat(Qt::PlainText);
  setFadedText(label);
  return label;
}

}  // namespace

// The order matters: canvas and overlays are built first, then schema_, and only then may
// rebuildLegend run, since it reads schema_ for each label row. The three calls at the end bring
// the panels in line with the model's starting state, for which no signal arrives.
GraphView::GraphView(kit::SettingsStore& settings, EngineModel* model, QWidget* parent)
    : QWidget(parent), model_(std::make_unique<GraphViewModel>(settings, model)), engine_(model) {
  // The hooks tell the file actions about their surroundings: whether the engine now works on a
  // remote target, asked anew at each call, and whether the user agrees to open a file outside the
  // workspace. Anything but Yes, closing the box included, counts as a refusal.
  fileActions_ = std::make_shared<FileActions>(
      std::make_unique<DesktopFileLauncher>(),
      FileActions::Hooks{{},
                              [engine = engine_] { return engine && engine->remoteTarget().has_value(); },
                              [this](const QString& path) {
                                return QMessageBox::question(
                                           this, QStringLiteral("Open a file outside the workspace?"),
                                           QStringLiteral("This file is outside the workspace\u2019s folders:\n%1")
                                               .arg(path)) == QMessageBox::Yes;
                              }});
  chooseSaveFile = [this](const QString& suggested, const QString& filter) {
    const QString path = QFileDialog::getSaveFileName(this, QString(), DialogFolder::startWith(suggested), filter);
    DialogFolder::rememberFile(path);
    return path;
  };
  showFailure = [this](const QString& title, const QString& text) { QMessageBox::warning(this, title, text); };

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  area_ = new QWidget(this);
  canvas_ = new GraphCanvas(*model_, area_);
  row->addWidget(area_, 1);
  dock_ = new QScrollArea(this);
  dock_->setFixedWidth(300);
  dock_->setWidgetResizable(true);
  dock_->setFrameShape(QFrame::NoFrame);
  row->addWidget(dock_);
  dock_->hide();
  area_->installEventFilter(this);
  buildOverlays();

  auto* dockShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_I), this);
  // The shortcut answers while the focus is in this view or one of its children, so two graph
  // views in one window don't both claim the key.
  dockShortcut->setContext(Qt::WidgetWithChildrenShortcut);
  connect(dockShortcut, &QShortcut::activated, model_.get(), &GraphViewModel::toggleInspectorDock);

  connect(model_.get(), &GraphViewModel::graphChanged, this, &GraphView::rebuildLegend);
  // The card and the context menu ask for the editor through the same signal, and the view answers
  // it itself, so both ways end in openNoteEditor.
  connect(this, &GraphView::noteEditorRequested, this, &GraphView::openNoteEditor);
  // Queued: a chevron's own press rebuilds the legend it sits in.
  schema_ = new SchemaBrowser(this);
  connect(schema_, &SchemaBrowser::changed, this, &GraphView::rebuildLegend, Qt::QueuedConnection);
  if (engine_) {
    connect(engine_, &EngineModel::schemasInvalidated, this, [this](const QString& database) {
      if (database == model_->database() && engine_) schema_->reload(database, *engine_);
    });
    // Data written anywhere (an assistant, another section) may change what
    // the unfolded labels hold.
    connect(engine_, &EngineModel::dataRevisionChanged, this, [this] {
      if (engine_ && !schema_->expanded().empty()) schema_->reload(model_->database(), *engine_);
    });
  }
  // Another database's labels are not this one's: the legend starts folded.
  schemaDatabase_ = model_->database();
  // changed arrives for many reasons, so the database is compared first; without that, each
  // selection or search would fold the legend again. The remembered name is updated before the
  // schema state is cleared, so a nested changed finds nothing left to do.
  connect(model_.get(), &GraphViewModel::changed, this, [this] {
    if (model_->database() == schemaDatabase_) return;
    schemaDatabase_ = model_->database();
    schema_->setExpanded({});
    schema_->setSchemas({});
    schema_->setLoading({});
    schema_->setIndexedKeys({});
  });
  connect(model_.get(), &GraphViewModel::expandingChanged, this, &GraphView::rebuildLegend);
  connect(model_.get(), &GraphViewModel::changed, this, [this] {
    updateSearch();
    updateInspector();
  });
  connect(model_.get(), &GraphViewModel::settingsChanged, this, [this] {
    layoutButton_->setToolTip(model_->layoutMenuHelp());
    updateInspector();
  });
  // The last step of a postponed fit. Work that ends while the canvas is hidden or has no size
  // leaves the flag set, and eventFilter then makes the fit when the area is shown. Once this fit
  // is made the flag is down, and later layouts don't override the user's zoom through this path.
  connect(model_.get(), &GraphViewModel::pendingWorkChanged, this, [this] {
    if (fitWhenSized_ && model_->pendingWork() == 0 && !canvasSize().isEmpty() && canvas_->isVisible()) {
      fitWhenSized_ = false;
      model_->fitGraph(canvasSize());
    }
  });
  connect(canvas_, &GraphCanvas::contextMenuRequested, this, [this](QPoint at) {
    auto menu = makeContextMenu();
    if (!menu->isEmpty()) menu->exec(at);
  });
  rebuildLegend();
  updateSearch();
  updateInspector();
}

// Members are destroyed before the QWidget base deletes its children, so model_ would be gone
// before a canvas left to that base. Deleting the canvas here also takes it out of area_'s
// children, so it is not deleted twice.
GraphView::~GraphView() {
  // The canvas reads the model to its end (a hover it ends as it hides):
  // it goes while the model is there.
  delete canvas_;
}

QSizeF GraphView::canvasSize() const { return QSizeF(canvas_->size()); }
QWidget* GraphView::legendPanel() const { return legend_; }
QWidget* GraphView::toolbarPanel() const { return toolbar_; }

// Collects a draft from the vertex and opens the editor sheet on it. Without editingNote the sheet
// writes a new note; with it, the note must be found first, or nothing opens. Without an engine
// there is nowhere to save, so the call does nothing.
void GraphView::openNoteEditor(std::int64_t vertex, const QString& label, const kit::PropertyMap& properties,
                               std::optional<std::int64_t> editingNote) {
  if (!engine_) return;
  // A note about a note is about the vertex alone: no label, no title.
  const bool aboutNote = label == QLatin1String(kit::Note::label.data(), kit::Note::label.size());
  NoteDraft draft;
  draft.targetID = vertex;
  if (!aboutNote) {
    draft.targetLabel = label;
    draft.targetTitle = QString::fromStdString(kit::GraphNode{vertex, label.toStdString(), properties}.caption());
  }
  for (const auto& [key, value] : properties)
    draft.targetProperties.insert(QString::fromStdString(key), QString::fromStdString(value));
  if (editingNote) {
    // The note to edit is found in one of two ways. If the vertex is itself that note, it is read
    // from the vertex's own properties, as when the context menu passes the vertex's id twice.
    // Otherwise it is looked up by id among the notes of the selected vertex, as when the card
    // edits a note attached to it.
    if (aboutNote && *editingNote == vertex) draft.editing = kit::Note::fromProperties(vertex, properties);
    for (const kit::Note& note : model_->selectedNotes())
      if (!draft.editing && note.id == *editingNote) draft.editing = note;
    if (!draft.editing) return;  // the note is gone meanwhile
  }
  // At most one sheet is open: an earlier one is hidden at once and deleted when control is back
  // in the event loop, since this call may come from within its own event handling.
  if (noteSheet_) {
    noteSheet_->hide();
    noteSheet_->deleteLater();
  }
  // The callbacks are needed to construct the sheet, yet must reach the sheet itself, so they
  // share a holder that is filled afterwards. The QPointer in it turns null once the sheet is
  // deleted, which makes a second close harmless. Each opening has its own holder, so a late close
  // from an earlier save cannot shut a newer sheet.
  auto sheet = std::make_shared<QPointer<NoteEditorSheet>>();
  // Not close(): a dialog's close runs reject(), which is the cancel handler.
  auto close = [sheet] {
    if (!*sheet) return;
    (*sheet)->hide();
    (*sheet)->deleteLater();
  };
  // Everything the save needs is copied in, because the selection or the whole graph may change
  // while the sheet is open. The sheet is not closed here: close is handed to the model along with
  // the note. targetID is set for every draft above, so reading it is valid.
  auto save = [guard = QPointer<GraphView>(this), draft, label, properties, close](const QString& text) {
    if (!guard) return;
    if (draft.editing) guard->model_->saveEditedNote(*draft.editing, text, draft.targetID, close);
    else guard->model_->saveNewNote(text, *draft.targetID, draft.targetLabel, properties, close);
  };
  *sheet = noteSheet_ = new NoteEditorSheet(draft, save, close, this);
  noteSheet_->open();
}

void GraphView::setFileActions(std::shared_ptr<FileActions> actions) { fileActions_ = std::move(actions); }

void GraphView::showGraph(const kit::GraphData& result) {
  // A view not shown yet (a console result's Graph tab before it is chosen)
  // has no size of its own yet: fit again once it is shown and sized.
  if (canvasSize().isEmpty() || !canvas_->isVisible()) fitWhenSized_ = true;
  // The result is laid out for the size the canvas has now, even if that is empty; the flag set
  // above makes up for it with a later fit.
  model_->setResult(result, canvasSize());
}

// ---------------------------------------------------------------- overlays

void GraphView::buildOverlays() {
  // Legend, top left.
  legend_ = new QScrollArea(area_);
  legend_->setObjectName(QStringLiteral("graphLegend"));
  legend_->setWidgetResizable(true);
  legend_->setFrameShape(QFrame::NoFrame);
  legend_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The scroll area and the panel within it carry different object names, so the panel's border
  // rule matches the panel alone and not the scroll area round it.
  auto* legendPanel = makePanel(legend_, "graphLegendPanel");
  legendRows_ = new QVBoxLayout(legendPanel);
  legendRows_->setContentsMargins(12, 12, 12, 12);
  legendRows_->setSpacing(5);
  legend_->setWidget(legendPanel);

  // Search field, top right.
  search_ = makePanel(area_, "graphSearch");
  search_->setToolTip(QStringLiteral(
      "Highlight the vertices whose name, label or properties contain the text; Return centers the first"));
  auto* searchRow = new QHBoxLayout(search_);
  searchRow->setContentsMargins(10, 7, 10, 7);
  searchRow->setSpacing(6);
  searchRow->addWidget(fadedLabel(QStringLiteral("\u2315"), search_));
  searchField_ = new QLineEdit(search_);
  searchField_->setPlaceholderText(QStringLiteral("Search the graph"));
  searchField_->setFrame(false);
  searchField_->setFixedWidth(180);
  searchRow->addWidget(searchField_);
  searchCount_ = fadedLabel(QString(), search_);
  searchRow->addWidget(searchCount_);
  searchClear_ = new QToolButton(search_);
  searchClear_->setAutoRaise(true);
  searchClear_->setText(QStringLiteral("\u2715"));
  searchRow->addWidget(searchClear_);
  // The field writes to the model, and the model's change comes back through updateSearch, which
  // shows the count and the clear button. Clearing the field therefore needs no more than emptying
  // its text.
  connect(searchField_, &QLineEdit::textChanged, model_.get(), &GraphViewModel::setSearchText);
  connect(searchField_, &QLineEdit::returnPressed, model_.get(), &GraphViewModel::submitSearch);
  connect(searchClear_, &QToolButton::clicked, this, [this] { searchField_->clear(); });

  // Toolbar column, bottom right.
  toolbar_ = makePanel(area_, "graphToolbar");
  auto* column = new QVBoxLayout(toolbar_);
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(6);
  // Makes one flat button and appends it to the column, so the order of the calls below is the
  // order on screen from top to bottom.
  auto button = [&](const QString& glyph, const QString& help, const QString& name) {
    auto* b = new QToolButton(toolbar_);
    b->setObjectName(name);
    b->setAutoRaise(true);
    b->setText(glyph);
    b->setToolTip(help);
    column->addWidget(b);
    return b;
  };
  layoutButton_ = button(QStringLiteral("\u25A6"), model_->layoutMenuHelp(), QStringLiteral("layoutMenu"));
  layoutButton_->setPopupMode(QToolButton::InstantPopup);
  // The menu is made at each click, so its check marks show the model's present choice. exec
  // blocks until the menu closes, which keeps the local pointer alive long enough for the chosen
  // action to run.
  connect(layoutButton_, &QToolButton::clicked, this, [this] {
    auto menu = makeLayoutMenu();
    menu->exec(layoutButton_->mapToGlobal(QPoint(0, layoutButton_->height())));
  });
  connect(button(QStringLiteral("+"), QStringLiteral("Zoom in"), QStringLiteral("zoomIn")), &QToolButton::clicked,
          model_.get(), &GraphViewModel::zoomIn);
  connect(button(QStringLiteral("\u2212"), QStringLiteral("Zoom out"), QStringLiteral("zoomOut")),
          &QToolButton::clicked, model_.get(), &GraphViewModel::zoomOut);
  connect(button(QStringLiteral("\u2922"), QStringLiteral("Fit the graph in the view"), QStringLiteral("fit")),
          &QToolButton::clicked, this, [this] { model_->fitGraph(canvasSize()); });
  connect(button(QStringLiteral("\u27F3"), QStringLiteral("Lay the graph out again"), QStringLiteral("relayout")),
          &QToolButton::clicked, this, [this] { model_->relayout(canvasSize()); });
  auto* exportButton = button(QStringLiteral("\u21EA"), QStringLiteral("Export the whole graph as an image, as laid out now"),
                              QStringLiteral("export"));
  connect(exportButton, &QToolButton::clicked, this, [this, exportButton] {
    auto menu = makeExportMenu();
    menu->exec(exportButton->mapToGlobal(QPoint(0, exportButton->height())));
  });

  // Where a saved picture went, beside the toolbar until closed.
  saved_ = makePanel(area_, "graphSaved");
  auto* savedRow = new QHBoxLayout(saved_);
  savedRow->setContentsMargins(10, 6, 6, 6);
  savedRow->setSpacing(6);
  savedText_ = new QLabel(saved_);
  savedText_->setTextFormat(Qt::PlainText);
  savedText_->setWordWrap(true);
  savedText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  savedRow->addWidget(savedText_, 1);
  savedClose_ = new QToolButton(saved_);
  savedClose_->setAutoRaise(true);
  savedClose_->setText(QStringLiteral("\u2715"));
  savedClose_->setToolTip(QStringLiteral("Close"));
  savedRow->addWidget(savedClose_, 0, Qt::AlignTop);
  connect(savedClose_, &QToolButton::clicked, saved_, &QWidget::hide);
  saved_->hide();

  // Inspector card: floating over the canvas or docked at the right.
  inspector_ = new GraphInspectorCard(area_);
  inspector_->setAutoFillBackground(true);
  inspector_->setFrameShape(QFrame::StyledPanel);
  inspector_->setMaximumWidth(320);
  inspector_->hide();
  connect(inspector_, &GraphInspectorCard::toggleDock, model_.get(), &GraphViewModel::toggleInspectorDock);
  // The card is not hidden directly. updateInspector shows it exactly when something is selected,
  // so dropping the selection is what closes it; a bare hide would be undone by the next update.
  connect(inspector_, &GraphInspectorCard::closeRequested, this, [this] { model_->setSelection(std::nullopt); });
  // While the drag lasts, its translation is kept apart from the settled offset, and placeOverlays
  // adds the two. With an offset of (20, 0) and a translation of (30, -10) the card is shifted by
  // (50, -10).
  connect(inspector_, &GraphInspectorCard::dragged, this, [this](QPointF translation) {
    inspectorDrag_ = translation;
    placeOverlays();
  });
  connect(inspector_, &GraphInspectorCard::dropped, this, [this](QPointF translation) {
    // The settled offset takes over the drag, and the drag is then zeroed before placing; left as
    // it was, it would be added a second time.
    inspectorOffset_ = GraphViewModel::droppedInspectorOffset(inspectorOffset_, translation, canvasSize());
    inspectorDrag_ = {};
    placeOverlays();
  });
  connect(inspector_, &GraphInspectorCard::removeNoteRequested, this,
          [this](const kit::Note& note) { model_->deleteNote(note); });
  connect(inspector_, &GraphInspectorCard::toggleNoteDoneRequested, this,
          [this](const kit::Note& note) { model_->setNoteDone(note); });
  connect(inspector_, &GraphInspectorCard::addNoteRequested, this, [this] {
    if (const auto node = model_->selectedNode())
      emit noteEditorRequested(node->id, QString::fromStdString(node->label), node->properties, std::nullopt);
  });
  connect(inspector_, &GraphInspectorCard::editNoteRequested, this, [this](const kit::Note& note) {
    if (const auto node = model_->selectedNode())
      emit noteEditorRequested(node->id, QString::fromStdString(node->label), node->properties, note.id);
  });
  connect(inspector_, &GraphInspectorCard::openRequested, this, [this] {
    if (inspector_->data().file) openFile(*inspector_->data().file);
  });
  connect(inspector_, &GraphInspectorCard::revealRequested, this, [this] {
    if (inspector_->data().file) revealFile(*inspector_->data().file);
  });
  connect(inspector_, &GraphInspectorCard::openWithRequested, this, [this](QPoint at) {
    if (!inspector_->data().file) return;
    // Copied, because the menu below runs its own event loop, in which the card may be given other
    // data. The chosen application then still opens the file the menu was made for.
    const QString file = *inspector_->data().file;
    QMenu menu;
    for (const auto& app : fileActions_->applications(file))
      menu.addAction(iconOf(app), app.name, this, [this, file, id = app.id] { openFile(file, id); });
    menu.exec(at);
  });
}

// Watches the area that holds canvas and panels. They are not in a layout, so each resize or show
// has to place them by hand. The event is passed on to the base class, never swallowed.
bool GraphView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == area_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
    canvas_->setGeometry(area_->rect());
    placeOverlays();
    // Sized at last: what is placed so far (a large graph's spread) is fitted
    // to the real canvas before its first frame; a layout still computing
    // is fitted again when it lands.
    if (fitWhenSized_ && !canvasSize().isEmpty() && canvas_->isVisible()) {
      // The wish for a fit stays alive while work is pending. With one layout still computing, the
      // graph is fitted now and again when pendingWork reaches 0; with none, this fit is the last
      // and the flag drops.
      fitWhenSized_ = model_->pendingWork() > 0;
      model_->fitGraph(canvasSize());
    } else if (event->type() == QEvent::Resize && model_->showsFit() && !canvasSize().isEmpty() &&
               canvas_->isVisible()) {
      // A pane that narrows or widens (beside the finder's canvas) keeps
      // the whole graph in view until the user zooms or pans.
      model_->fitGraph(canvasSize());
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Computes all panel positions from the area's size and the panels' size hints, then reports the
// space they take. It may be called at any time after buildOverlays; hidden save notices and
// hidden or docked cards are left out.
void GraphView::placeOverlays() {
  const QSize size = area_->size();
  constexpr int pad = 10;
  // Legend: 150..240 wide; once measured, min(max(120, height - 70), content) high.
  const QSize content = legend_->widget()->sizeHint();
  // A content 90 wide gives a legend of 150, one 300 wide gives 240. In height, an area of 500
  // allows up to 430 and an area of 150 still allows 120; a shorter content gets just its own
  // height, and a longer one scrolls.
  const int legendWidth = std::clamp(content.width(), 150, 240);
  const int legendHeight = std::min(std::max(120, size.height() - 70), content.height());
  legend_->setGeometry(pad, pad, legendWidth, legendHeight);
  const QSize searchSize = search_->sizeHint();
  const QSize toolSize = toolbar_->sizeHint();
  // The search sits at the top right; where that would cover the legend (a
  // narrow canvas, as beside a docked inspector), at the bottom left.
  const bool searchBelow = size.width() - pad - searchSize.width() < pad + legendWidth + pad;
  if (searchBelow)
    search_->setGeometry(pad, size.height() - pad - searchSize.height(), searchSize.width(), searchSize.height());
  else
    search_->setGeometry(size.width() - pad - searchSize.width(), pad, searchSize.width(), searchSize.height());
  toolbar_->setGeometry(size.width() - pad - toolSize.width(), size.height() - pad - toolSize.height(),
                        toolSize.width(), toolSize.height());
  if (saved_->isVisible()) {
    // Left of the toolbar, bottom-aligned with it, as wide as it may be.
    const int room = std::max(120, size.width() - 3 * pad - toolSize.width());
    // On one line when it fits (a wrapping label asks for little width).
    const QMargins margins = saved_->layout()->contentsMargins();
    // Adds up what one unbroken line would take: text, margins, spacing and close button. If that
    // exceeds the room, the width is cut to the room and the label wraps, so the height must be
    // asked for that width. In an area 600 wide with a toolbar of 40, the room is 530 and a
    // full-width notice starts at 10.
    const int oneLine = savedText_->fontMetrics().horizontalAdvance(savedText_->text()) + margins.left() +
                        margins.right() + saved_->layout()->spacing() + savedClose_->sizeHint().width() + 4;
    const int width = std::min(room, oneLine);
    const int height = saved_->heightForWidth(width) > 0 ? saved_->heightForWidth(width) : saved_->sizeHint().height();
    saved_->setGeometry(size.width() - 2 * pad - toolSize.width() - width, size.height() - pad - height, width, height);
  }
  int floatingHeight = 0;
  if (!model_->inspectorDocked() && inspector_->isVisible()) {
    const QSize card = inspector_->sizeHint().boundedTo(QSize(320, size.height()));
    // A zero shift means the card is in its home corner at the bottom left. Only there does it
    // dodge its vertex and count towards the fit margins; a card that was moved does neither.
    const QPointF shift = inspectorOffset_ + inspectorDrag_;
    QRect placed(static_cast<int>(pad + shift.x()), static_cast<int>(size.height() - pad - card.height() + shift.y()),
                 card.width(), card.height());
    // Where the user left it, the card stays; in its own corner it keeps
    // off the vertex it describes, moving to the right above the toolbar.
    const auto& selection = model_->selection();
    if (shift.isNull() && selection && selection->kind == GraphSelection::Kind::node) {
      const QPointF at = model_->canvasTransform(canvasSize()).map(model_->positionOf(selection->id));
      // Half the side of the square kept clear round the vertex, growing with the zoom: at scale 2
      // it is 26, so the square is 52 wide. If it touches the card, the card moves to the right
      // edge with its bottom one pad above the toolbar.
      const double reach = 13 * model_->scale();
      if (QRectF(placed).intersects(QRectF(at - QPointF(reach, reach), QSizeF(2 * reach, 2 * reach))))
        placed.moveTo(size.width() - pad - card.width(), size.height() - 2 * pad - toolSize.height() - card.height());
    }
    inspector_->setGeometry(placed);
    inspector_->raise();
    if (shift.isNull()) floatingHeight = card.height();
  }
  // A fit keeps the vertices off the panels.
  const int bottom = std::max(searchBelow ? searchSize.height() : 0, floatingHeight);
  model_->setFitMargins(QMarginsF(legend_->isVisible() ? pad + legendWidth : 0,
                                  searchBelow ? 0 : pad + searchSize.height(), pad + toolSize.width(),
                                  bottom > 0 ? pad + bottom : 0));
}

// Clears the legend and builds it anew from the model: slotted labels, the rest gathered in one
// row, edge labels, totals and a hint. It ends by placing the overlays, as the legend's size may
// have changed.
void GraphView::rebuildLegend() {
  while (auto* item = legendRows_->takeAt(0)) {
    // Deleted later rather than at once, since a row may still be handling the event that led
    // here. The layout item is not a QObject child and has to be deleted by hand.
    if (item->widget()) item->widget()->deleteLater();
    delete item;
  }
  auto* panel = legend_->widget();
  const QLocale locale;
  auto countLabel = [&](std::int64_t count) {
    auto* label = fadedLabel(locale.toString(static_cast<qlonglong>(count)), panel);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
  };
  using Kind = SchemaBrowser::Kind;
  const QString database = model_->database();
  // A label row opens its property schema when the view reads through the engine.
  auto addRow = [&](QWidget* lead, const QString& text, std::int64_t count, const QString& help = {},
                    std::optional<Kind> schemaKind = std::nullopt) {
    auto* row = new QWidget(panel);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    if (schemaKind && engine_) layout->addWidget(new SchemaChevron(*schema_, *schemaKind, text, database, *engine_, row));
    // The lead may come without a parent or with the panel as its parent. Moving it into the row
    // ties its life to the row, so clearing the legend removes both.
    lead->setParent(row);
    layout->addWidget(lead);
    auto* name = new QLabel(text, row);
    name->setTextFormat(Qt::PlainText);
    layout->addWidget(name);
    layout->addStretch(1);
    layout->addSpacing(8);
    layout->addWidget(countLabel(count));
    row->setToolTip(help);
    legendRows_->addWidget(row);
    // An unfolded label gets its property rows as a widget of their own, right below its row. The
    // key holds kind and text, so a vertex label and an edge label of the same name unfold
    // separately.
    if (schemaKind && engine_ && schema_->expanded().contains(SchemaBrowser::labelKey(*schemaKind, text)))
      legendRows_->addWidget(new SchemaRows(*schema_, *schemaKind, text, 16, panel));
  };
  auto divider = [&] {
    auto* line = new QFrame(panel);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    legendRows_->addWidget(line);
  };
  const auto lists = model_->legendLists();
  for (const auto& entry : lists.slotted)
    addRow(new LabelMarkWidget(model_->labelSlot(entry.label), 11), QString::fromStdString(entry.label), entry.count,
           {}, Kind::vertex);
  if (!lists.other.empty()) {
    std::int64_t sum = 0;
    QStringList names;
    for (const auto& entry : lists.other) {
      sum += entry.count;
      names << QString::fromStdString(entry.label);
    }
    // Labels without a slot share one mark and one row: counts of 3 and 2 show as "Other (2
    // labels)" with 5, and the tooltip names them. No kind is passed, so the row has no chevron,
    // as it stands for several labels.
    addRow(new LabelMarkWidget(GraphPalette::paletteSize, 11),
           QStringLiteral("Other (%1 labels)").arg(static_cast<qlonglong>(lists.other.size())), sum,
           names.join(QStringLiteral(", ")));
  }
  if (!lists.edges.empty()) {
    divider();
    for (const auto& entry : lists.edges) {
      auto* arrow = fadedLabel(QStringLiteral("\u2192"), panel);
      arrow->setFixedWidth(14);
      addRow(arrow, QString::fromStdString(entry.label), entry.count, {}, Kind::edge);
    }
  }
  divider();
  legendRows_->addWidget(fadedLabel(QStringLiteral("%1 vertices \u00B7 %2 edges")
                                            .arg(static_cast<qlonglong>(model_->graph().nodes().size()))
                                            .arg(static_cast<qlonglong>(model_->graph().edges().size())),
                                        panel));
  legendRows_->addWidget(fadedLabel(model_->expanding()           ? QStringLiteral("Expanding\u2026")
                                    : model_->fromAnotherTarget() ? QStringLiteral("Switch connection back to expand it")
                                                                  : QStringLiteral("Double-click a vertex to expand it"),
                                    panel));
  panel->adjustSize();
  placeOverlays();
}

void GraphView::updateSearch() {
  const QString& text = model_->searchText();
  const bool shown = !text.isEmpty();
  searchCount_->setVisible(shown);
  searchClear_->setVisible(shown);
  if (shown) searchCount_->setText(QString::number(static_cast<qlonglong>(model_->searchMatches().size())));
  // Written only when it differs, because setText moves the cursor to the end: without the test,
  // typing in the middle of the text would throw the cursor out of place at each key.
  if (searchField_->text() != text) searchField_->setText(text);
  placeOverlays();
}

// Gives the card its data, then puts it in the dock or over the canvas. dock_->widget() tells
// where it is now, so it is moved only when the place really changes.
void GraphView::updateInspector() {
  const bool docked = model_->inspectorDocked();
  const bool shown = model_->selection().has_value();
  // A floating card is described for the canvas size; a docked one gets none, as it doesn't lie
  // over the canvas.
  inspector_->setData(model_->inspectorCard(docked ? std::nullopt : std::optional(canvasSize())));
  if (docked && shown) {
    if (dock_->widget() != inspector_) {
      inspector_->setParent(nullptr);
      dock_->setWidget(inspector_);
    }
    // Changing a widget's parent hides it, so the card must be shown explicitly after the move.
    inspector_->show();
    dock_->show();
  } else {
    if (dock_->widget() == inspector_) {
      // The scroll area owns its widget. It has to give the card up before area_ becomes the
      // parent again, or it would go on treating the card as its content.
      dock_->takeWidget();
      inspector_->setParent(area_);
    }
    dock_->hide();
    inspector_->setVisible(shown);
  }
  placeOverlays();
}

// ---------------------------------------------------------------- menus

std::unique_ptr<QMenu> GraphView::makeLayoutMenu() {
  auto menu = std::make_unique<QMenu>();
  menu->addSection(QStringLiteral("Layout"));
  // An action group is exclusive by default, so one kind at a time is checked. It belongs to the
  // menu and goes with it; the edge labels below need a group of their own, or choosing one would
  // uncheck the layout.
  auto* kinds = new QActionGroup(menu.get());
  for (auto kind : kit::kAllGraphLayoutKinds) {
    auto* action = menu->addAction(QString::fromUtf8(kit::title(kind)));
    action->setCheckable(true);
    action->setChecked(kind == model_->layoutKind());
    kinds->addAction(action);
    connect(action, &QAction::triggered, this, [this, kind] { model_->setLayoutKind(kind, canvasSize()); });
  }
  menu->addSection(QStringLiteral("Edge Labels"));
  auto* labels = new QActionGroup(menu.get());
  for (auto visibility : kit::kAllEdgeLabelVisibilities) {
    auto* action = menu->addAction(QString::fromUtf8(kit::title(visibility)));
    action->setCheckable(true);
    action->setChecked(visibility == model_->edgeLabels());
    labels->addAction(action);
    connect(action, &QAction::triggered, this, [this, visibility] { model_->setEdgeLabels(visibility); });
  }
  return menu;
}

std::unique_ptr<QMenu> GraphView::makeExportMenu() {
  auto menu = std::make_unique<QMenu>();
  menu->addAction(QStringLiteral("Copy Image"), this, &GraphView::copyImage);
  menu->addAction(QStringLiteral("Save as PNG\u2026"), this, [this] { saveImage(false); });
  menu->addAction(QStringLiteral("Save as PDF\u2026"), this, [this] { saveImage(true); });
  return menu;
}

void GraphView::copyImage() { copyGraphImage(*model_, colors()); }

// Asks for a path, writes the picture and reports the outcome. An empty path means the dialog was
// cancelled, and nothing is written or reported.
void GraphView::saveImage(bool pdf) {
  if (!graphImageRect(*model_)) return;  // nothing drawn: no panel
  const QString extension = pdf ? QStringLiteral("pdf") : QStringLiteral("png");
  const QString path = chooseSaveFile(graphExportFileName(model_->shownDatabase(), extension),
                                      pdf ? QStringLiteral("PDF (*.pdf)") : QStringLiteral("PNG (*.png)"));
  if (path.isEmpty()) return;
  const auto written = pdf ? writeGraphPdf(*model_, colors(), path) : writeGraphPng(*model_, colors(), path);
  if (!written) {
    // The notice of an earlier save is taken away, so it can't be read as the outcome of this one.
    saved_->hide();
    return showFailure(QStringLiteral("Couldn't save ") + QFileInfo(path).fileName(), written.error());
  }
  const QFileInfo file(path);
  savedText_->setText(QStringLiteral("Saved \u201C%1\u201D in %2").arg(file.fileName(),
                                                                       QDir::toNativeSeparators(file.absolutePath())));
  savedText_->setToolTip(QDir::toNativeSeparators(file.absoluteFilePath()));
  // Shown before placing, because placeOverlays skips the notice while it is hidden, and after its
  // text is set, because the text decides its width.
  saved_->show();
  saved_->raise();
  placeOverlays();
}

// Turns the model's entries into a menu, in their order. Separators and the list of applications
// are handled here; the other entries go to runMenuAction when chosen. An empty menu is possible,
// and the caller then doesn't open it.
std::unique_ptr<QMenu> GraphView::makeContextMenu() {
  auto menu = std::make_unique<QMenu>();
  for (const auto& entry : model_->contextMenuEntries(offersFind_)) {
    using Action = GraphMenuEntry::Action;
    if (entry.action == Action::separator) {
      menu->addSeparator();
      continue;
    }
    if (entry.action == Action::openWith) {
      auto* sub = menu->addMenu(entry.title);
      // Without a file the submenu stays empty. The path is copied into each action, so the choice
      // applies to the file the menu was built for.
      if (const auto file = model_->menuFile())
        for (const auto& app : fileActions_->applications(*file))
          sub->addAction(iconOf(app), app.name, this, [this, file = *file, id = app.id] { openFile(file, id); });
      continue;
    }
    menu->addAction(entry.title, this, [this, action = entry.action] { runMenuAction(action); });
  }
  return menu;
}

void GraphView::openFile(const QString& path, const QString& application) {
  // What the attempt reports goes straight to the model as the new notice and replaces the last
  // one, so a message from an earlier file doesn't linger.
  model_->setOpenNotice(fileActions_->open(path, application));
}

void GraphView::revealFile(const QString& path) { model_->setOpenNotice(fileActions_->reveal(path)); }

// Runs a chosen entry on the vertex and file the menu was opened for. Both may be missing, for
// instance when the vertex has left the graph, so each case tests what it needs and otherwise does
// nothing.
void GraphView::runMenuAction(GraphMenuEntry::Action action) {
  using Action = GraphMenuEntry::Action;
  const auto id = model_->menuNode();
  std::optional<kit::GraphNode> vertex;
  if (id)
    for (const auto& node : model_->graph().nodes())
      if (node.id == *id) vertex = node;
  const auto file = model_->menuFile();
  switch (action) {
    case Action::separator:
    case Action::openWith:
      return;
    case Action::open:
      if (file) openFile(*file);
      return;
    case Action::reveal:
      if (file) revealFile(*file);
      return;
    case Action::findLike:
      if (vertex)
        emit findVerticesLikeRequested(QString::fromStdString(vertex->label), vertex->properties, model_->database());
      return;
    case Action::addNote:
      if (vertex)
        emit noteEditorRequested(vertex->id, QString::fromStdString(vertex->label), vertex->properties, std::nullopt);
      return;
    case Action::editNote:
      // The vertex is the note itself here, so its id is passed both as the target and as the note
      // to edit; openNoteEditor recognises this pair.
      if (vertex)
        emit noteEditorRequested(vertex->id, QString::fromStdString(vertex->label), vertex->properties, vertex->id);
      return;
    case Action::markDone:
    case Action::reopenNote:
    case Action::deleteNote: {
      if (!vertex) return;
      // The note is read back from the vertex's properties; a vertex that doesn't hold a valid
      // note ends the action. Marking done and reopening share one call, which gets the note in
      // its present state.
      const auto note = kit::Note::fromProperties(vertex->id, vertex->properties);
      if (!note) return;
      if (action == Action::deleteNote) model_->deleteNote(*note);
      else model_->setNoteDone(*note);
      return;
    }
    case Action::showPlaces: {
      if (!vertex || !engine_) return;
      const QString database = model_->database();
      // The answer comes through a callback, by which time the view may be gone or show something
      // else. Hence the guard, and the copies of vertex and database: the request names the
      // database that was asked, not the one shown by then.
      engine_->places(vertex->id, QString::fromStdString(vertex->label), database,
                      [guard = QPointer<GraphView>(this), vertex = *vertex, database](auto places) {
                        if (!guard) return;
                        if (places.empty()) {
                          guard->model_->setOpenNotice(
                              vertex.label == "Concept"
                                  ? QStringLiteral("No section of a document mentions %1.")
                                        .arg(QString::fromStdString(vertex.caption()))
                                  : QStringLiteral("The document this section belongs to is no longer in the database."));
                          return;
                        }
                        // Places were found, so an earlier notice, such as one saying there were
                        // none, is cleared before the request goes out. Only a vertex labelled
                        // Concept passes its id along; for others that field stays empty.
                        guard->model_->setOpenNotice(std::nullopt);
                        kit::PlaceRequest request{vertex.caption(), std::move(places), database.toStdString(),
                                                  vertex.label == "Concept" ? std::optional(vertex.id) : std::nullopt,
                                                  vertex.label};
                        emit guard->placesRequested(request);
                      });
      return;
    }
  }
}

}  // namespace ostrel::app

/*
 * Builds the frame of the finder: a tool row above a splitter, with the list and canvas editors
 * stacked on the left and the results on the right, all reading one FindSectionModel. Choosing a
 * style or Tidy only calls the model; its signals, and those of the pattern, come back to
 * refreshEditor(), which picks the visible editor. When the canvas comes into view, a fit runs in
 * two queued steps, showWholeCanvas() and then fitCanvasIfNeeded(), because each needs the sizes
 * the layout settles on after the step before.
 */
#include "app/views/find/pattern_find_view.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/platform/dialog_folder.h"
#include "app/views/databases/database_picker.h"
#include "app/models/pattern_section_model.h"
#include "app/views/find/pattern_canvas_view.h"
#include "app/views/find/pattern_list_editor.h"
#include "app/views/find/pattern_results_view.h"
#include "app/views/shared/theme.h"

namespace ostrel::app {
namespace {

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QString chooseWithPanel(QWidget* parent) {
  const QString path = QFileDialog::getOpenFileName(parent, QStringLiteral("Open Pattern"), DialogFolder::start(),
                                                    QStringLiteral("JSON (*.json)"));
  DialogFolder::rememberFile(path);
  // Empty when the panel was cancelled; openPattern() then does nothing.
  return path;
}

void saveWithPanel(QWidget* parent, const QString& text, const QString& suggestedName) {
  const QString path = QFileDialog::getSaveFileName(parent, QStringLiteral("Save Pattern"),
                                                    DialogFolder::startWith(suggestedName),
                                                    QStringLiteral("JSON (*.json)"));
  if (path.isEmpty()) return;
  DialogFolder::rememberFile(path);
  // QSaveFile writes to a temporary file and replaces the target only in commit(), so a save that
  // fails halfway leaves an existing pattern file as it was.
  QSaveFile file(path);
  // The write is checked against the byte count, not the length of the text: "é" is one character
  // in the string but two bytes in UTF-8.
  const QByteArray bytes = text.toUtf8();
  if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit()) return;
  // The heading is also the box's text because macOS does not show a message box's title.
  QMessageBox alert(QMessageBox::Warning, QStringLiteral("Couldn't save ") + QFileInfo(path).fileName(),
                    QStringLiteral("Couldn't save ") + QFileInfo(path).fileName(), QMessageBox::Ok, parent);
  alert.setInformativeText(file.errorString());
  alert.exec();
}

void alertWithBox(QWidget* parent, const QString& message) {
  QMessageBox alert(QMessageBox::Warning, QStringLiteral("Couldn't open the pattern"),
                    QStringLiteral("Couldn't open the pattern"), QMessageBox::Ok, parent);
  alert.setInformativeText(message);
  alert.exec();
}

}  // namespace

// The model is made in the initialiser list, before the body runs, because the list, the canvas,
// the footer and the results pane are each given a reference to it.
FindView::FindView(EngineModel& engine, FindModel& find, kit::SettingsStore& settings, QWidget* parent)
    : QWidget(parent),
      chooseFileToOpen(chooseWithPanel),
      saveText(saveWithPanel),
      showFileProblem(alertWithBox),
      section_(std::make_unique<FindSectionModel>(engine, find, settings)),
      engine_(engine) {
  setWindowTitle(QStringLiteral("Find"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Tool row.
  auto* tools = new QHBoxLayout;
  tools->setContentsMargins(12, 6, 12, 6);
  tools->addStretch(1);
  databases_ = new DatabasePicker(engine, this);
  databases_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  tools->addWidget(databases_);
  patternMenu_ = new QToolButton(this);
  patternMenu_->setText(QStringLiteral("Pattern"));
  patternMenu_->setToolTip(QStringLiteral("Start over, or open and save patterns as JSON"));
  patternMenu_->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(patternMenu_);
  connect(menu->addAction(QStringLiteral("New Pattern")), &QAction::triggered, this, &FindView::newPattern);
  menu->addSeparator();
  connect(menu->addAction(QStringLiteral("Open Pattern\u2026")), &QAction::triggered, this, &FindView::openPattern);
  connect(menu->addAction(QStringLiteral("Save Pattern\u2026")), &QAction::triggered, this, &FindView::savePattern);
  patternMenu_->setMenu(menu);
  tools->addWidget(patternMenu_);
  column->addLayout(tools);
  column->addWidget(divider(this));

  auto* split = split_ = new QSplitter(Qt::Horizontal, this);
  // The editor pane.
  auto* editorPane = new QWidget(split);
  editorPane->setMinimumWidth(360);
  auto* editorColumn = new QVBoxLayout(editorPane);
  editorColumn->setContentsMargins(0, 0, 0, 0);
  editorColumn->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(12, 8, 12, 8);
  styles_ = new QButtonGroup(this);
  for (const auto& [name, style] : {std::pair{QStringLiteral("List"), FindSectionModel::EditorStyle::list},
                                    std::pair{QStringLiteral("Canvas"), FindSectionModel::EditorStyle::canvas}}) {
    auto* button = new QToolButton(editorPane);
    button->setText(name);
    button->setCheckable(true);
    button->setAccessibleName(name);
    // The button's id is the style's enum value. The click handler casts it straight back, and
    // refreshEditor() finds the button to check by the same number.
    styles_->addButton(button, static_cast<int>(style));
    header->addWidget(button);
    markChosenSegment(button);
  }
  // idClicked is sent for clicks but not for setChecked(), so the check mark set in
  // refreshEditor() does not write the style back to the model.
  connect(styles_, &QButtonGroup::idClicked, this,
          [this](int id) { section_->setEditorStyle(static_cast<FindSectionModel::EditorStyle>(id)); });
  header->addStretch(1);
  tidy_ = new QPushButton(QStringLiteral("Tidy"), editorPane);
  tidy_->setToolTip(QStringLiteral("Lay the cards out again, each under the one it is connected to"));
  connect(tidy_, &QPushButton::clicked, this, [this] { section_->tidy(); });
  header->addWidget(tidy_);
  editorColumn->addLayout(header);
  editorColumn->addWidget(divider(editorPane));

  editors_ = new QStackedWidget(editorPane);
  listScroll_ = new QScrollArea(editors_);
  listScroll_->setWidgetResizable(true);
  listScroll_->setFrameShape(QFrame::NoFrame);
  listScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Made without a parent: setWidget() on the next line hands it to the scroll area, which then
  // owns it.
  list_ = new PatternListEditor(*section_);
  listScroll_->setWidget(list_);
  editors_->addWidget(listScroll_);
  canvas_ = new PatternCanvasView(*section_, editors_);
  editors_->addWidget(canvas_);
  editorColumn->addWidget(editors_, 1);
  editorColumn->addWidget(divider(editorPane));
  footer_ = new PatternSearchFooter(*section_, editorPane);
  editorColumn->addWidget(footer_);
  split->addWidget(editorPane);

  results_ = new PatternResultsPane(*section_, split);
  split->addWidget(results_);
  // With stretch 0 against 1, width gained by enlarging the window goes to the results and the
  // editor keeps its own.
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  split->setSizes({430, 600});
  column->addWidget(split, 1);

  connect(section_.get(), &FindSectionModel::editorStyleChanged, this, &FindView::refreshEditor);
  connect(&find, &FindModel::prototypeChanged, this, &FindView::refreshEditor);
  // The problem is cleared only after the alert returns. If clearing sends this signal again, the
  // optional is empty by then and no second alert opens.
  connect(section_.get(), &FindSectionModel::fileProblemChanged, this, [this] {
    if (const auto problem = section_->fileProblem()) {
      showFileProblem(this, *problem);
      section_->clearFileProblem();
    }
  });
  // Sets the first state while the view is still hidden, so no fit is queued here and canvasShown_
  // stays false; the first showEvent() then starts the fit if the canvas is the chosen style.
  refreshEditor();
}

// Members are destroyed after this body, and QWidget deletes the remaining children later still,
// so without it the panes would outlive the model they refer to. Only direct children are listed,
// since deleting each one takes its descendants along.
FindView::~FindView() {
  // The panes read the section model to the end: they go first.
  qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

// The widget already counts as visible here, so this call of refreshEditor() can queue the canvas
// fit that the one in the constructor could not.
void FindView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  section_->start();
  refreshEditor();
}

void FindView::refreshEditor() {
  const bool canvas = section_->editorStyle() == FindSectionModel::EditorStyle::canvas;
  styles_->button(static_cast<int>(section_->editorStyle()))->setChecked(true);
  // The list's page is its scroll area, not the editor inside it. The cast gives both branches one
  // pointer type.
  editors_->setCurrentWidget(canvas ? static_cast<QWidget*>(canvas_) : listScroll_);
  tidy_->setVisible(canvas);
  tidy_->setEnabled(section_->canTidy());
  // The room the canvas took from the results goes back to them with the list.
  if (!canvas && sizesBeforeCanvas_) {
    // Set only if showWholeCanvas() widened the pane. Resetting it afterwards lets the next
    // opening of the canvas save the widths of that moment.
    split_->setSizes(*sizesBeforeCanvas_);
    sizesBeforeCanvas_.reset();
  }
  // Each time the canvas opens (chosen, or shown again with a pattern that
  // changed while the section was away), not at every edit, it starts with
  // the whole pattern in view; coming back to it as it was left keeps the
  // user's zoom and scrolling.
  if (canvas && !canvasShown_ && isVisible())
    QMetaObject::invokeMethod(this, &FindView::showWholeCanvas, Qt::QueuedConnection);  // once laid out
  // Hiding the view does not run this method, so the flag stays true and returning to an unchanged
  // pattern skips the fit. A pattern change while the view is hidden does run it and drops the
  // flag, so the next showing fits the canvas again.
  canvasShown_ = canvas && isVisible();
}

void FindView::showWholeCanvas() {
  const auto frames = section_->cardFrames();
  if (frames.empty()) return;
  double right = 0;
  for (const auto& [id, frame] : frames) right = std::max(right, frame.right());
  // The columns sit 400 points apart: a pattern of two levels needs more
  // than the editor pane's usual width. The pane takes what the results
  // can spare first.
  const int needed = static_cast<int>(std::ceil((right + canvas::kFitMargin) * section_->effectiveScale()));
  const int lacking = needed - canvas_->view()->viewport()->width();
  if (lacking > 0) {
    QList<int> sizes = split_->sizes();
    const int spare = sizes.value(1) - results_->minimumWidth();
    // The results never give up more than they have above their minimum. If 250 pixels are lacking
    // and the results are 600 wide with a minimum of 420, the editor grows by 180, and the 70
    // still lacking are left to the zoom in fitCanvasIfNeeded(). Results already below their
    // minimum give nothing.
    const int grow = std::min(lacking, std::max(0, spare));
    if (grow > 0 && sizes.size() == 2) {
      // Kept from the first widening only: the canvas can open again before the list returns, and
      // by then the current widths are the widened ones.
      if (!sizesBeforeCanvas_) sizesBeforeCanvas_ = sizes;
      split_->setSizes({sizes[0] + grow, sizes[1] - grow});
    }
  }
  // Once the panes have their new widths.
  QMetaObject::invokeMethod(this, &FindView::fitCanvasIfNeeded, Qt::QueuedConnection);
}

void FindView::fitCanvasIfNeeded() {
  const QSizeF visible(canvas_->view()->viewport()->size());
  const auto frames = section_->cardFrames();
  const double scale = section_->effectiveScale();
  // Only the right and bottom edges are tested, as seen with both scroll bars at their start. With
  // no cards this is true and the scale stays untouched.
  const bool fits = std::ranges::all_of(frames, [&](const auto& entry) {
    const QRectF& frame = entry.second;
    return (frame.right() + canvas::kFitMargin) * scale <= visible.width() &&
           (frame.bottom() + canvas::kFitMargin) * scale <= visible.height();
  });
  // Called only when a card runs over, so a pattern that already fits keeps the user's scale.
  if (!fits) section_->fitPattern(visible);
  canvas_->view()->horizontalScrollBar()->setValue(0);
  canvas_->view()->verticalScrollBar()->setValue(0);
}

void FindView::newPattern() { section_->newPattern(); }

// A file that cannot be opened is not reported through a return value: the model announces it with
// fileProblemChanged, which the constructor connects to the alert.
void FindView::openPattern() {
  const QString path = chooseFileToOpen(this);
  if (path.isEmpty()) return;
  section_->openPatternFile(path);
}

void FindView::savePattern() {
  // The model supplies both the text and a name to suggest; without a request no panel opens.
  if (const auto request = section_->savePattern()) saveText(this, request->text, request->suggestedName);
}

}  // namespace ostrel::app

/*
 * Draws the query console and keeps it in line with ConsoleModel, which holds the text, the runs
 * and the chosen view. Input goes to the model, and the model's signals come back to refresh
 * functions that redraw the strip of runs, the result page, the status line and the buttons from
 * its current state. The toolbar, editor and result area are built first, because those functions
 * use their widgets without null checks. Pretty-printed JSON is prepared on a pool thread, and the
 * graph view is built when first looked at; both are remembered by run id, so a repeated refresh
 * does not redo the work.
 */
#include "app/views/console/console_view.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QTextDocument>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/views/graph/elements_view.h"
#include "app/views/databases/empty_database_prompt.h"
#include "app/views/console/gremlin_editor.h"
#include "app/views/databases/database_picker.h"
#include "app/views/console/result_export.h"
#include "app/views/console/result_table_view.h"
#include "app/views/shared/theme.h"
#include "kit/engine/gremlin_script.h"

namespace ostrel::app {
namespace {

// The order here is the order of the buttons in the toolbar. QT_TRANSLATE_NOOP just marks the
// titles for translation; buildToolbar() translates them with tr() once a translator can be in
// place.
constexpr std::array<std::pair<ResultView, const char*>, 5> kViewTitles = {{
    {ResultView::table, QT_TRANSLATE_NOOP("ConsoleView", "Table")},
    {ResultView::json, QT_TRANSLATE_NOOP("ConsoleView", "JSON")},
    {ResultView::graph, QT_TRANSLATE_NOOP("ConsoleView", "Graph")},
    {ResultView::vertices, QT_TRANSLATE_NOOP("ConsoleView", "Vertices")},
    {ResultView::edges, QT_TRANSLATE_NOOP("ConsoleView", "Edges")},
}};

// A filled circle with a check mark (success) or a cross (failure).
QPixmap outcomeIcon(bool succeeded, const QPalette& palette, int size = 12) {
  // Coordinates are fractions of the size, so the mark keeps its shape at the 12 pixels of the run
  // chips and the 10 of the status line. The pen scales too: 12 / 7.0 gives a stroke of about 1.7
  // pixels.
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(succeeded ? Theme::brandGreen(palette) : Theme::danger(palette));
  painter.drawEllipse(QRectF(0, 0, size, size));
  painter.setPen(QPen(Qt::white, size / 7.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const qreal s = size;
  if (succeeded) {
    painter.drawPolyline(QPolygonF({{s * 0.28, s * 0.52}, {s * 0.44, s * 0.68}, {s * 0.72, s * 0.34}}));
  } else {
    painter.drawLine(QPointF(s * 0.32, s * 0.32), QPointF(s * 0.68, s * 0.68));
    painter.drawLine(QPointF(s * 0.68, s * 0.32), QPointF(s * 0.32, s * 0.68));
  }
  return pixmap;
}

// HexArgb keeps the alpha channel, which the chip of the shown run needs: its fill is the accent
// colour at 0.18 opacity, and a plain #RRGGBB name would make it solid.
QString capsuleStyle(const QColor& fill, const QColor& border) {
  return QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 11px;"
                        " padding: 4px 9px; text-align: left; }")
      .arg(fill.name(QColor::HexArgb), border.name(QColor::HexArgb));
}

// Makes a one-line label of a query. Line breaks turn into spaces one for one before the cut, so
// the limit counts the characters that are displayed: "g.V()\n.count()" becomes "g.V() .count()".
// Longer text is cut without an ellipsis, shorter text comes back whole.
QString flattened(const QString& text, int limit) {
  QString flat = text;
  flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return flat.left(limit);
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const QStringList& ConsoleView::exampleQueries() {
  static const QStringList queries = {QStringLiteral("g.V().limit(25)"), QStringLiteral("g.E().limit(25)"),
                                      QStringLiteral("g.V().count()"), QStringLiteral("g.V().groupCount().by(label)")};
  return queries;
}

QString ConsoleView::chipText(const QString& query) { return flattened(query, 32); }
QString ConsoleView::historyTitle(const QString& entry) { return flattened(entry, 80); }
// The cast drops the fraction and does not round: 1,999,999 ns gives 1, and anything below a
// millisecond gives 0.
qint64 ConsoleView::milliseconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Both models are kept by reference and must outlive the view. The signals report changes only, so
// the constructor ends by calling the refresh functions once to show the state the models already
// have.
ConsoleView::ConsoleView(EngineModel& engine, ConsoleModel& console, QWidget* parent)
    : QWidget(parent), engine_(engine), console_(console) {
  setObjectName(QStringLiteral("console"));
  setWindowTitle(tr("Console"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(8, 6, 8, 6);
  bar->setSpacing(8);
  buildToolbar(bar);
  layout->addLayout(bar);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  layout->addWidget(line);

  auto* split = new QSplitter(Qt::Vertical, this);
  // Neither pane can be dragged away: the editor stays between 80 and 380 pixels high and the
  // results keep at least 220. With stretch factors 0 and 1, height gained by the window goes to
  // the results.
  split->setChildrenCollapsible(false);
  editor_ = new GremlinEditor(split);
  editor_->setMinimumHeight(80);
  editor_->setMaximumHeight(380);
  // Filled before textEdited is connected below, so this first text is not reported to the model
  // as an edit.
  editor_->setText(console_.text());
  split->addWidget(editor_);
  auto* area = buildResultArea();
  area->setMinimumHeight(220);
  split->addWidget(area);
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  split->setSizes({130, 400});
  layout->addWidget(split, 1);

  // Ctrl+Return runs from anywhere in the console, the editor included.
  for (const auto& key : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
    // Return and the keypad's Enter are different keys to Qt, hence two shortcuts. They lead to
    // runAsked() and not straight to the model, so that a refused run can give its reason.
    auto* shortcut = new QShortcut(key, this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, &ConsoleView::runAsked);
  }

  connect(editor_, &GremlinEditor::textEdited, &console_, &ConsoleModel::setText);
  connect(editor_, &GremlinEditor::selectedTextChanged, &console_, &ConsoleModel::setSelectedText);
  // The way back from model to editor: a query taken from the history or an example chip is set on
  // the model and reaches the editor here.
  connect(&console_, &ConsoleModel::textChanged, this, [this] {
    editor_->setText(console_.text());
    refreshControls();
  });
  connect(&console_, &ConsoleModel::selectedTextChanged, this, &ConsoleView::refreshControls);
  connect(&console_, &ConsoleModel::runningChanged, this, [this] {
    // The reason a run was refused belongs to the Run then under way, so it is dropped as soon as
    // running starts or ends, before the status line is redrawn.
    refusal_.clear();
    refreshControls();
    refreshStatus();
  });
  // Whose answer is shown is said against the current connection.
  connect(&engine_, &EngineModel::targetChanged, this, &ConsoleView::refreshStatus);
  connect(&engine_, &EngineModel::connectionsChanged, this, &ConsoleView::refreshStatus);
  // What a failure to reach a server advises follows the connection: once
  // it is back, only to run the query again.
  connect(&engine_, &EngineModel::remoteStatusChanged, this, [this] {
    // Only the failure page has text that depends on the connection, so a successful result is
    // left alone.
    if (const StatementRun* shown = console_.shownRun(); shown && !shown->succeeded()) refreshContent();
  });
  connect(&console_, &ConsoleModel::runsChanged, this, [this] {
    refreshRuns();
    refreshContent();
    refreshStatus();
    refreshControls();
  });
  connect(&console_, &ConsoleModel::resultViewChanged, this, [this] {
    // Needed when the view was changed by something other than a click on the buttons.
    // setChecked() does not emit idClicked, so this does not send the choice back to the model.
    if (auto* button = resultViewButton(console_.resultView())) button->setChecked(true);
    refreshContent();
  });
  connect(&console_, &ConsoleModel::databaseIsEmptyChanged, this, &ConsoleView::refreshContent);
  connect(&console_, &ConsoleModel::databaseChanged, this, &ConsoleView::refreshContent);
  connect(&engine_, &EngineModel::engineStatusChanged, this, &ConsoleView::refreshControls);
  refreshRuns();
  refreshContent();
  refreshStatus();
  refreshControls();
  // Giving focus to the console puts the cursor in the editor.
  setFocusProxy(editor_);
}

// Creates the controls that refreshControls() later enables, renames or hides, and so has to run
// before its first call.
void ConsoleView::buildToolbar(QHBoxLayout* bar) {
  // The picker every section shares: its choice is the console's database.
  databasePicker_ = new DatabasePicker(engine_, this);
  databasePicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  bar->addWidget(databasePicker_);

  historyButton_ = new QToolButton(this);
  historyButton_->setText(tr("History"));
  historyButton_->setToolTip(tr("Recent queries"));
  historyButton_->setPopupMode(QToolButton::InstantPopup);
  historyMenu_ = new QMenu(historyButton_);
  // The menu is filled each time it is about to open, so no signal has to keep it current. The
  // export menu works the same way.
  connect(historyMenu_, &QMenu::aboutToShow, this, &ConsoleView::fillHistoryMenu);
  historyButton_->setMenu(historyMenu_);
  bar->addWidget(historyButton_);
  bar->addStretch(1);

  auto* segments = new QWidget(this);
  auto* segmentLayout = new QHBoxLayout(segments);
  segmentLayout->setContentsMargins(0, 0, 0, 0);
  segmentLayout->setSpacing(0);
  resultViews_ = new QButtonGroup(this);
  resultViews_->setExclusive(true);
  for (const auto& [view, title] : kViewTitles) {
    auto* button = new QToolButton(segments);
    button->setText(tr(title));
    button->setCheckable(true);
    button->setAutoRaise(false);
    button->setToolTip(tr("Show the result as a table, as JSON, or as a graph"));
    button->setChecked(view == console_.resultView());
    // The button's id is the number of its ResultView. The click handler below casts it back, and
    // resultViewButton() finds the button by it.
    resultViews_->addButton(button, static_cast<int>(view));
    segmentLayout->addWidget(button);
    markChosenSegment(button);
  }
  connect(resultViews_, &QButtonGroup::idClicked, this,
          [this](int id) { console_.setResultView(static_cast<ResultView>(id)); });
  bar->addWidget(segments);

  exportButton_ = new QToolButton(this);
  exportButton_->setText(tr("Export"));
  exportButton_->setToolTip(tr("Save the result as JSON or CSV"));
  exportButton_->setPopupMode(QToolButton::InstantPopup);
  exportMenu_ = new QMenu(exportButton_);
  connect(exportMenu_, &QMenu::aboutToShow, this, &ConsoleView::fillExportMenu);
  exportButton_->setMenu(exportMenu_);
  bar->addWidget(exportButton_);

  clearButton_ = new QPushButton(tr("Clear"), this);
  clearButton_->setToolTip(tr("Clear the result; the query stays in the editor (Ctrl+K)"));
  clearButton_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  connect(clearButton_, &QPushButton::clicked, &console_, &ConsoleModel::clear);
  bar->addWidget(clearButton_);

  stopButton_ = new QPushButton(tr("Stop"), this);
  stopButton_->setToolTip(tr("Stop this Run: statements not yet sent are not sent, and the answer of the one "
                             "running is not shown (it still finishes where it runs)"));
  stopButton_->hide();
  connect(stopButton_, &QPushButton::clicked, &console_, &ConsoleModel::stop);
  bar->addWidget(stopButton_);

  runButton_ = new QPushButton(tr("Run"), this);
  markProminentButton(runButton_);
  connect(runButton_, &QPushButton::clicked, &console_, &ConsoleModel::run);
  bar->addWidget(runButton_);
}

// Answers the shortcut, which works even while the Run button is disabled. When the model refuses,
// its reason is stored and refreshStatus() adds it to the "Running…" text.
void ConsoleView::runAsked() {
  if (console_.canRun()) return console_.run();
  refusal_ = console_.whyNotRun();
  refreshStatus();
}

// Builds the strip of runs, the origin note, the stack of result pages and the status line, mostly
// without content. refreshRuns(), refreshContent() and refreshStatus() fill them afterwards. The
// start page goes into the stack first, which makes it the current page until refreshContent()
// picks one.
QWidget* ConsoleView::buildResultArea() {
  auto* area = new QWidget(this);
  auto* layout = new QVBoxLayout(area);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  strip_ = new QScrollArea(area);
  strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setFrameShape(QFrame::NoFrame);
  strip_->setWidgetResizable(true);
  auto* stripBody = new QWidget(strip_);
  stripLayout_ = new QHBoxLayout(stripBody);
  stripLayout_->setContentsMargins(8, 6, 8, 6);
  stripLayout_->setSpacing(6);
  notRunLabel_ = new QLabel(stripBody);
  notRunLabel_->setForegroundRole(QPalette::PlaceholderText);
  // The label and the stretch stay at the end of the row: refreshRuns() inserts its chips by
  // position from 0, in front of them.
  stripLayout_->addWidget(notRunLabel_);
  stripLayout_->addStretch(1);
  strip_->setWidget(stripBody);
  // The 8 matches the chips' padding of 4 above and below, and the 12 the layout margins of 6 and
  // 6; the remaining 6 leaves room for the chips' borders. With a font 16 pixels high the strip is
  // 42. A change to capsuleStyle() or to the margins has to be followed here.
  strip_->setFixedHeight(fontMetrics().height() + 8 + 12 + 6);
  layout->addWidget(strip_);
  auto* stripLine = new QFrame(area);
  stripLine->setFrameShape(QFrame::HLine);
  stripLine->setFrameShadow(QFrame::Plain);
  stripLine->setForegroundRole(QPalette::Mid);
  // Kept in a member because refreshRuns() hides the line together with the strip.
  stripLine_ = stripLine;
  layout->addWidget(stripLine);
  origin_ = new QLabel(area);
  origin_->setObjectName(QStringLiteral("answerOrigin"));
  origin_->setWordWrap(true);
  origin_->setContentsMargins(12, 6, 12, 6);
  origin_->hide();
  layout->addWidget(origin_);

  pages_ = new QStackedWidget(area);
  // Start view.
  startPage_ = new QWidget(pages_);
  {
    auto* start = new QVBoxLayout(startPage_);
    start->setSpacing(16);
    start->addStretch(1);
    auto* symbol = new QLabel(QStringLiteral(">_"), startPage_);
    QFont symbolFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    symbolFont.setPixelSize(34);
    symbol->setFont(symbolFont);
    symbol->setForegroundRole(QPalette::PlaceholderText);
    symbol->setAlignment(Qt::AlignCenter);
    start->addWidget(symbol);
    auto* title = new QLabel(tr("Run a query"), startPage_);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    auto* subtitle = new QLabel(tr("Write Gremlin above and press Ctrl+Return, or start from one of these."), startPage_);
    subtitle->setForegroundRole(QPalette::PlaceholderText);
    subtitle->setAlignment(Qt::AlignCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(title);
    texts->addWidget(subtitle);
    start->addLayout(texts);
    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    chips->addStretch(1);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (const auto& query : exampleQueries()) {
      auto* chip = new QPushButton(query, startPage_);
      chip->setFont(mono);
      chip->setFlat(true);
      chip->setCursor(Qt::PointingHandCursor);
      chip->setToolTip(tr("Put this query in the editor"));
      chip->setStyleSheet(capsuleStyle(Theme::surface(palette()), Theme::hairline(palette())));
      // Puts the query into the model and does not run it; the editor follows through textChanged.
      connect(chip, &QPushButton::clicked, this, [this, query] { console_.setText(query); });
      chips->addWidget(chip);
      // Remembered for restyle(), since the colours are written into the style sheet as fixed
      // values and do not follow the palette.
      exampleChips_ << chip;
    }
    chips->addStretch(1);
    start->addLayout(chips);
    start->addStretch(1);
  }
  pages_->addWidget(startPage_);
  prompt_ = new EmptyDatabasePrompt(engine_, console_.database(), pages_);
  connect(prompt_, &EmptyDatabasePrompt::connectRequested, this, &ConsoleView::connectRequested);
  pages_->addWidget(prompt_);
  failurePage_ = new QWidget(pages_);
  {
    auto* failure = new QVBoxLayout(failurePage_);
    failure->setContentsMargins(0, 0, 0, 0);
    failure->setSpacing(0);
    banner_ = new ErrorBanner({}, {}, failurePage_);
    auto* padded = new QVBoxLayout;
    padded->setContentsMargins(12, 12, 12, 12);
    padded->addWidget(banner_);
    caret_ = new QLabel(failurePage_);
    caret_->setObjectName(QStringLiteral("failureCaret"));
    // Plain text, because the label shows part of the user's query and a "<" in it could otherwise
    // be taken for markup. The fixed-width font below is what makes the caret line up with its
    // column.
    caret_->setTextFormat(Qt::PlainText);
    caret_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    caret_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    caret_->setContentsMargins(4, 8, 4, 0);
    caret_->hide();
    padded->addWidget(caret_);
    failure->addLayout(padded);
    failureHint_ = new EmptyStateView(tr("Fix the query and run it again"), tr("Press Ctrl+Return to run."),
                                      failurePage_);
    failure->addWidget(failureHint_, 1);
  }
  pages_->addWidget(failurePage_);
  table_ = new ResultTableView(pages_);
  pages_->addWidget(table_);
  json_ = new QPlainTextEdit(pages_);
  json_->setReadOnly(true);
  json_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  json_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  json_->setFrameShape(QFrame::NoFrame);
  json_->document()->setDocumentMargin(8);
  pages_->addWidget(json_);
  preparing_ = new PreparingView(pages_);
  pages_->addWidget(preparing_);
  noContent_ = new EmptyStateView({}, {}, pages_);
  pages_->addWidget(noContent_);
  elements_ = new ElementsView(engine_, ElementsView::Kind::vertices, pages_);
  pages_->addWidget(elements_);
  graphPage_ = new QWidget(pages_);
  // A layout constructed with a widget installs itself there and belongs to it. refreshContent()
  // reaches it through graphPage_->layout().
  new QVBoxLayout(graphPage_);
  graphPage_->layout()->setContentsMargins(0, 0, 0, 0);
  pages_->addWidget(graphPage_);
  layout->addWidget(pages_, 1);

  auto* statusLine = new QFrame(area);
  statusLine->setFrameShape(QFrame::HLine);
  statusLine->setFrameShadow(QFrame::Plain);
  statusLine->setForegroundRole(QPalette::Mid);
  layout->addWidget(statusLine);
  auto* status = new QWidget(area);
  status->setFixedHeight(26);
  status->setAutoFillBackground(true);
  status->setBackgroundRole(QPalette::Window);
  auto* statusLayout = new QHBoxLayout(status);
  statusLayout->setContentsMargins(12, 0, 12, 0);
  statusLayout->setSpacing(12);
  busy_ = new QProgressBar(status);
  // An empty range from 0 to 0 makes Qt draw a moving busy indicator instead of a percentage.
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setFixedSize(48, 8);
  statusIcon_ = new QLabel(status);
  statusLabel_ = new QLabel(status);
  timeLabel_ = new QLabel(status);
  databaseLabel_ = new QLabel(status);
  QFont caption = statusLabel_->font();
  caption.setPointSizeF(caption.pointSizeF() * 0.9);
  for (auto* label : {statusLabel_, timeLabel_, databaseLabel_}) {
    label->setFont(caption);
    label->setForegroundRole(QPalette::PlaceholderText);
  }
  statusLayout->addWidget(busy_);
  auto* statusPair = new QHBoxLayout;
  statusPair->setSpacing(4);
  statusPair->addWidget(statusIcon_);
  statusPair->addWidget(statusLabel_);
  statusLayout->addLayout(statusPair);
  statusLayout->addWidget(timeLabel_);
  statusLayout->addWidget(databaseLabel_);
  statusLayout->addStretch(1);
  layout->addWidget(status);
  return area;
}

// Gives null when no button has the id of this view, since qobject_cast passes a null pointer
// through; callers have to check.
QToolButton* ConsoleView::resultViewButton(ResultView view) const {
  return qobject_cast<QToolButton*>(resultViews_->button(static_cast<int>(view)));
}

QWidget* ConsoleView::runsStrip() const { return strip_; }

void ConsoleView::setGraphViewFactory(GraphViewFactory factory) {
  graphFactory_ = std::move(factory);
  // Forgetting which run the graph view was made for forces a rebuild with the new factory, even
  // when the same run is still shown. If another view is chosen now, the rebuild happens when the
  // graph is next looked at.
  graphRun_ = QUuid();
  refreshContent();
}

// Asks the models to look again at what may have changed while the view was hidden: the text,
// whether the database is empty, and the list of databases. Changes come back through the signals
// connected in the constructor.
void ConsoleView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  console_.reloadText();
  console_.checkDatabaseEmpty();
  engine_.refreshDatabases();
}

void ConsoleView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Once a switch of appearance has reached every widget.
  if (event->type() == QEvent::PaletteChange && !restylePending_) {
    // One switch of appearance can bring several palette events. The flag folds them into a single
    // restyle, which the queued call puts off until control is back in the event loop.
    restylePending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          // Cleared before restyling, so that a palette change arriving during restyle() queues
          // another pass and is not lost.
          restylePending_ = false;
          restyle();
        },
        Qt::QueuedConnection);
  }
}

// Example chips get a new style sheet in place. Run chips are rebuilt by refreshRuns(), because
// their icons are also painted in fixed colours.
void ConsoleView::restyle() {
  for (auto* chip : exampleChips_)
    chip->setStyleSheet(capsuleStyle(Theme::surface(palette()), Theme::hairline(palette())));
  refreshRuns();
}

void ConsoleView::refreshControls() {
  const bool running = console_.running();
  const bool selection = console_.hasSelection();
  runButton_->setText(selection ? tr("Run Selection") : tr("Run"));
  runButton_->setToolTip(selection ? tr("Run the selected statements one after another (Ctrl+Return)")
                                   : tr("Run the query; statements separated by ; or a blank line run one after "
                                        "another (Ctrl+Return)"));
  runButton_->setEnabled(console_.canRun());
  // Has to come after the tooltip set above, which it replaces: during a Run the button explains
  // why it cannot be pressed.
  if (running) runButton_->setToolTip(console_.whyNotRun());
  stopButton_->setVisible(running);
  const StatementRun* shown = console_.shownRun();
  // Clear needs a run on screen, failed or not, while Export below also needs that run to have
  // succeeded. Both wait for a running Run to end.
  clearButton_->setEnabled(!running && shown);
  exportButton_->setEnabled(!running && shown && shown->succeeded());
}

// Throws the chips away and makes them anew from the model's runs. The old ones are deleted before
// the early return, so a hidden strip holds none.
void ConsoleView::refreshRuns() {
  for (auto* chip : runChips_) delete chip;
  runChips_.clear();
  const auto& runs = console_.runs();
  // A single statement needs no strip unless others were left out. If the first of three
  // statements fails, there is one run and two not run, so the strip appears with one chip and "2
  // not run after the failure".
  const bool visible = runs.size() > 1 || console_.notRun() > 0;
  strip_->setVisible(visible);
  stripLine_->setVisible(visible);
  if (!visible) return;
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  const QColor accent = Theme::accent(palette());
  int position = 0;
  for (const auto& run : runs) {
    const bool isShown = run.index == console_.shown();
    auto* chip = new QPushButton(strip_->widget());
    chip->setFlat(true);
    chip->setCursor(Qt::PointingHandCursor);
    chip->setIcon(QIcon(outcomeIcon(run.succeeded(), palette())));
    // Indexes count from 0 and labels from 1. The query is filled in last, so a "%1" inside it is
    // not mistaken for a placeholder.
    chip->setText(QStringLiteral("%1  %2").arg(run.index + 1).arg(chipText(run.outcome.query)));
    chip->setFont(mono);
    chip->setToolTip(run.outcome.query);
    chip->setProperty("shown", isShown);
    chip->setStyleSheet(isShown ? capsuleStyle(Theme::withOpacity(accent, 0.18), Theme::withOpacity(accent, 0.6))
                                : capsuleStyle(Theme::surface(palette()), Theme::hairline(palette())));
    // The index is captured by value, because the reference to the run does not outlast this loop.
    connect(chip, &QPushButton::clicked, &console_, [this, index = run.index] { console_.setShown(index); });
    stripLayout_->insertWidget(position++, chip);
    runChips_ << chip;
  }
  notRunLabel_->setVisible(console_.notRun() > 0);
  notRunLabel_->setText(tr("%1 not run after the failure").arg(console_.notRun()));
}

// Null when no run is shown or the shown run has no table. The shared pointer keeps the table
// alive for a caller such as the export menu, even after the run has gone.
std::shared_ptr<const kit::ResultTable> ConsoleView::shownTable() const {
  const StatementRun* shown = console_.shownRun();
  return shown ? shown->table : nullptr;
}

// Chooses one page of the stack from the model's state and records the choice in content_. It
// takes no arguments and can be called after any change. The order decides: no run first, then a
// failed run, and only then the view the user picked.
void ConsoleView::refreshContent() {
  const StatementRun* shown = console_.shownRun();
  // The page for results that the chosen view cannot draw; content_ tells apart which view found
  // nothing.
  auto showNothing = [this](Content content, const QString& title, const QString& description) {
    noContent_->setText(title, description);
    pages_->setCurrentWidget(noContent_);
    content_ = content;
  };
  if (!shown) {
    // A Run under way shows the latest finished run until its first
    // statement answers, not the start page for a moment.
    if (console_.running() && pages_->currentWidget() != startPage_ && pages_->currentWidget() != prompt_) return;
    // With no run to show, an empty database gets the prompt and any other the start page with its
    // examples.
    if (console_.databaseIsEmpty()) {
      prompt_->setDatabase(console_.database());
      pages_->setCurrentWidget(prompt_);
      content_ = Content::emptyPrompt;
    } else {
      pages_->setCurrentWidget(startPage_);
      content_ = Content::start;
    }
    return;
  }
  if (!shown->succeeded()) {
    // A lone statement needs no number. With several, the index counts from 0, so shown() == 1
    // reads "Statement 2 failed".
    const QString title = console_.runs().size() < 2 ? tr("The query failed")
                                                     : tr("Statement %1 failed").arg(console_.shown() + 1);
    const ConsoleModel::FailureText said = console_.failureText(*shown);
    banner_->setText(title, said.message);
    failureHint_->setText(said.hintTitle, said.hintText);
    if (const auto place = ConsoleModel::failurePlace(shown->outcome.result.error(), shown->outcome.query)) {
      const QString where = shown->outcome.query.contains(QLatin1Char('\n')) ? tr("Line %1:\n").arg(place->line)
                                                                              : QString();
      // The column counts from 0 and becomes that many spaces before the caret: for "g.V().foo()"
      // and column 6 the caret stands under the "f". Just the failing line is shown, so a query of
      // several lines gets its line number above it.
      caret_->setText(where + place->text + QLatin1Char('\n') + QString(place->column, QLatin1Char(' ')) +
                      QLatin1Char('^'));
      caret_->show();
    } else {
      caret_->clear();
      // Hidden as well as cleared, so that a place from an earlier failure does not stay under a
      // new message.
      caret_->hide();
    }
    pages_->setCurrentWidget(failurePage_);
    content_ = Content::failure;
    return;
  }
  // Handles three cases: the text of this run is in the view already, it is being prepared, or it
  // has not been asked for. The last two show the preparing page, and showJsonDocument() calls
  // refreshContent() again when the text is ready.
  auto showJson = [this, shown] {
    if (shownJsonRun_ == shown->id) {
      pages_->setCurrentWidget(json_);
      content_ = Content::json;
      return;
    }
    // Without this check every refresh during the wait would start another job for the same run.
    if (askedJsonRun_ != shown->id) prepareJson(*shown);
    pages_->setCurrentWidget(preparing_);
    content_ = Content::preparing;
  };
  switch (console_.resultView()) {
    case ResultView::graph:
      if (!shown->graph) {
        showNothing(Content::noGraph, tr("No graph to draw"),
                    tr("The result has no vertices or edges. Try g.V().limit(50) or g.E().limit(50)."));
        return;
      }
      if (graphRun_ != shown->id) {
        // Noted before the view is made, so a refresh set off by the factory or by graphShown
        // finds the run already handled. Because the view is tied to the run, switching to the
        // table and back keeps the same graph view.
        graphRun_ = shown->id;
        delete graphView_;
        graphView_ = graphFactory_ ? graphFactory_(*shown->graph, shown->outcome.database, shown->id, graphPage_)
                                   : nullptr;
        // Reached without a factory and also when the factory returns null. The page then names
        // the numbers of vertices and edges instead of drawing them.
        if (!graphView_) {
          graphView_ = new EmptyStateView(
              graphCount(shown->graph->nodes().size(), "vertex", "vertices"),
              graphCount(shown->graph->edges().size(), "edge", "edges"), graphPage_);
        }
        graphPage_->layout()->addWidget(graphView_);
        emit graphShown(*shown->graph, shown->outcome.database, shown->id);
      }
      pages_->setCurrentWidget(graphPage_);
      content_ = Content::graph;
      return;
    case ResultView::vertices:
    case ResultView::edges:
      if (!shown->graph) {
        showNothing(Content::noElements, tr("No vertices or edges"),
                    tr("The result has no graph elements. Try g.V().limit(50) or g.E().limit(50)."));
        return;
      }
      // One widget serves both lists, so its kind is set from the chosen view on every pass.
      elements_->setKind(console_.resultView() == ResultView::edges ? ElementsView::Kind::edges
                                                                    : ElementsView::Kind::vertices);
      elements_->setGraph(shown->graph, shown->outcome.database);
      pages_->setCurrentWidget(elements_);
      content_ = Content::elements;
      return;
    case ResultView::table:
      if (auto table = shownTable()) {
        // Tables are compared by address: a refresh for the same run leaves the table view as it
        // is.
        if (table_->model()->table() != table.get()) table_->setTable(table);
        pages_->setCurrentWidget(table_);
        content_ = Content::table;
        return;
      }
      // A result without a table is shown as JSON although the table view stays chosen, so
      // content_ can differ from the chosen button.
      return showJson();
    case ResultView::json: return showJson();
  }
}

// Builds the document away from any widget, so that it can run on a pool thread. It gets no
// parent, which moveToThread() requires, and the caller owns it. QPlainTextEdit accepts only
// documents with a QPlainTextDocumentLayout, so that is set here before the text.
QTextDocument* ConsoleView::jsonDocument(const std::string& answer, const QFont& font) {
  auto* document = new QTextDocument;
  document->setDocumentLayout(new QPlainTextDocumentLayout(document));
  document->setUndoRedoEnabled(false);
  document->setDefaultFont(font);
  document->setDocumentMargin(8);
  document->setPlainText(QString::fromStdString(kit::ResultTable::prettyPrinted(answer)));
  return document;
}

// The run must have succeeded, since its result is dereferenced. The job gets copies of the answer
// and the font, as the run and the view may be gone before it finishes.
void ConsoleView::prepareJson(const StatementRun& run) {
  askedJsonRun_ = run.id;
  // Numbers the requests so that a late answer can be told from the current one. If run A asks as
  // 1 and run B then asks as 2, A's document arrives with 1 while the counter says 2, and it is
  // deleted.
  const auto generation = ++jsonGeneration_;
  QThreadPool::globalInstance()->start([guard = QPointer<ConsoleView>(this), generation, id = run.id,
                                        answer = *run.outcome.result, font = json_->font()] {
    auto* document = jsonDocument(answer, font);
    // An object can be handed to another thread only by the thread it lives in, so the worker has
    // to do this before posting the document.
    document->moveToThread(QCoreApplication::instance()->thread());
    // Posted to the application and not to the view, so the function still runs when the view has
    // been destroyed and can delete the document, which has no parent. The guard is looked at
    // there, on the GUI thread, not in the worker.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, generation, id, document] {
          if (!guard || generation != guard->jsonGeneration_) {
            delete document;
            return;
          }
          guard->showJsonDocument(id, document);
        },
        Qt::QueuedConnection);
  });
}

// Takes over the document: it either ends up as a child of json_ or is deleted here.
void ConsoleView::showJsonDocument(QUuid run, QTextDocument* document) {
  // The request is over whatever happens next. If the document is dropped below, a later look at
  // the same run can ask for it again.
  askedJsonRun_ = QUuid();
  const StatementRun* shown = console_.shownRun();
  if (!shown || shown->id != run) {
    // Another run is shown by now; its text stays in the view.
    delete document;
    return;
  }
  // The view's first document goes with the view's text control; the ones
  // put in later are ours to drop.
  QPointer<QTextDocument> old = json_->document();
  json_->setDocument(document);
  document->setParent(json_);
  // setDocument() may already have deleted the old document; the QPointer is null in that case,
  // which prevents a second delete.
  if (old && old != document) delete old.data();
  // Must be set before the refresh. Otherwise refreshContent() would find this run neither shown
  // nor asked for and would prepare the same text again.
  shownJsonRun_ = run;
  refreshContent();
}

void ConsoleView::refreshOrigin() {
  const auto note = console_.originNote();
  origin_->setVisible(note.has_value());
  if (note) origin_->setText(*note);
}

QString ConsoleView::failureHint() const { return failureHint_->title(); }

// Works down a list of cases and stops at the first that fits: a Run under way, a note about a
// stopped Run, nothing to show, then the outcome of the shown run. The icon, time and database are
// hidden at the start, so the early returns leave nothing behind from the previous state.
void ConsoleView::refreshStatus() {
  refreshOrigin();
  const bool running = console_.running();
  busy_->setVisible(running);
  const StatementRun* shown = console_.shownRun();
  statusIcon_->clear();
  statusIcon_->setVisible(false);
  timeLabel_->setVisible(false);
  databaseLabel_->setVisible(false);
  statusLabel_->setVisible(true);
  QPalette colours = statusLabel_->palette();
  colours.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
  if (running) {
    statusLabel_->setText(refusal_.isEmpty() ? tr("Running…") : tr("Running… %1").arg(refusal_));
    statusLabel_->setPalette(colours);
    return;
  }
  if (!console_.stopNote().isEmpty()) {
    statusLabel_->setText(console_.stopNote());
    statusLabel_->setPalette(colours);
    return;
  }
  if (!shown) {
    statusLabel_->clear();
    statusLabel_->setVisible(false);
    return;
  }
  // A run on a server without an open connection went nowhere: the line
  // names the server, not a database it never reached, and no time.
  const bool sentNowhere = shown->outcome.target && !shown->outcome.result &&
                           shown->outcome.result.error().kind() == kit::Error::Kind::closed;
  timeLabel_->setText(QStringLiteral("%1 ms").arg(milliseconds(shown->outcome.duration)));
  timeLabel_->setVisible(!sentNowhere);
  // The server is named only when it is needed: a run on the current connection reads "on" and the
  // database, one from another connection adds "of" and that server's name. The constructor
  // refreshes this line when the target or the connections change.
  databaseLabel_->setText(
      sentNowhere ? tr("on %1, which was not connected").arg(engine_.targetName(shown->outcome.target))
      : shown->outcome.target == engine_.remoteTarget()
          ? tr("on %1").arg(shown->outcome.database)
          : tr("on %1 of %2").arg(shown->outcome.database, engine_.targetName(shown->outcome.target)));
  databaseLabel_->setVisible(true);
  if (!shown->succeeded()) {
    statusIcon_->setPixmap(outcomeIcon(false, palette(), 10));
    statusIcon_->setVisible(true);
    statusLabel_->setText(tr("Failed"));
    colours.setColor(QPalette::WindowText, Theme::danger(palette()));
  } else if (auto table = shownTable()) {
    // Counts the rows of the table. A successful run without a table gets no count, just its time
    // and database.
    const auto rows = table->rows().size();
    statusIcon_->setPixmap(outcomeIcon(true, palette(), 10));
    statusIcon_->setVisible(true);
    statusLabel_->setText(rows == 1 ? tr("1 result") : tr("%1 results").arg(rows));
    colours.setColor(QPalette::WindowText, Theme::brandGreen(palette()));
  } else {
    statusLabel_->clear();
    statusLabel_->setVisible(false);
  }
  statusLabel_->setPalette(colours);
}

// Joins the visible parts in the order they stand on the line. isHidden() is asked instead of
// isVisible(), which would be false for all of them while the window itself is not on screen.
QString ConsoleView::statusText() const {
  QStringList parts;
  for (auto* label : {statusLabel_, timeLabel_, databaseLabel_})
    if (!label->isHidden() && !label->text().isEmpty()) parts << label->text();
  return parts.join(QLatin1Char(' '));
}

QString ConsoleView::noContentTitle() const { return noContent_->title(); }

void ConsoleView::fillHistoryMenu() {
  historyMenu_->clear();
  const QStringList history = engine_.history();
  if (history.isEmpty()) {
    historyMenu_->addAction(tr("No queries yet"))->setEnabled(false);
    return;
  }
  // The title is flattened and cut to 80 characters, so the action captures the whole entry and
  // puts that into the editor.
  for (const auto& entry : history)
    connect(historyMenu_->addAction(historyTitle(entry)), &QAction::triggered, this,
            [this, entry] { console_.setText(entry); });
}

// Fills the menu exactly as opening it does, then reads the titles back. Filling changes the menu,
// hence the const_cast.
QStringList ConsoleView::historyItems() const {
  const_cast<ConsoleView*>(this)->fillHistoryMenu();
  QStringList titles;
  for (auto* action : historyMenu_->actions()) titles << action->text();
  return titles;
}

// Prefers the database the shown run was made on, since the user may have picked another one
// afterwards.
QString ConsoleView::exportBaseName() const {
  const StatementRun* shown = console_.shownRun();
  return shown ? shown->outcome.database : console_.database();
}

// Rebuilds the menu for the shown run. It stays empty when there is no run, the run failed or
// another Run is under way.
void ConsoleView::fillExportMenu() {
  exportMenu_->clear();
  const StatementRun* shown = console_.shownRun();
  if (!shown || !shown->succeeded() || console_.running()) return;
  const QString base = exportBaseName();
  // The actions keep their own copy of the answer, so saving does not depend on the run still
  // being there when the user chooses.
  const std::string answer = *shown->outcome.result;
  SaveDialogs& dialogs = dialogs_ ? *dialogs_ : SaveDialogs::standard();
  // Adds an entry whose text is made when it is chosen, so opening the menu does not pretty-print
  // or build CSV. The dialogs are captured by reference and have to live as long as the menu's
  // actions.
  auto add = [&](const QString& title, std::function<QString()> text, const QString& part, const QString& extension,
                 FileType type) {
    connect(exportMenu_->addAction(title), &QAction::triggered, this, [this, text, part, extension, type, base,
                                                                       &dialogs] {
      saveText(text(), exportFileName({base, part}, extension), type, this, dialogs);
    });
  };
  add(tr("Save JSON…"), [answer] { return QString::fromStdString(kit::ResultTable::prettyPrinted(answer)); },
      QStringLiteral("result"), QStringLiteral("json"), FileType::json);
  if (auto table = shownTable())
    add(tr("Save Table as CSV…"), [table] { return QString::fromStdString(table->csv()); }, QStringLiteral("result"),
        QStringLiteral("csv"), FileType::csv);
  if (shown->graph) {
    // Read from the run when chosen: a large graph is not copied for the menu.
    auto shownGraph = [this, id = shown->id]() -> const kit::GraphData* {
      // Looks the run up again instead of keeping a pointer, which could dangle once the runs
      // change. The id check gives null if a different run is shown by then, so its graph is not
      // saved in place of this one.
      const StatementRun* run = console_.shownRun();
      return run && run->id == id && run->graph ? &*run->graph : nullptr;
    };
    if (!shown->graph->nodes().empty())
      add(tr("Save Vertices as CSV…"),
          [shownGraph] {
            const auto* graph = shownGraph();
            return graph ? QString::fromStdString(graph->vertexTable().csv()) : QString();
          },
          QStringLiteral("vertices"), QStringLiteral("csv"), FileType::csv);
    if (!shown->graph->edges().empty())
      add(tr("Save Edges as CSV…"),
          [shownGraph] {
            const auto* graph = shownGraph();
            return graph ? QString::fromStdString(graph->edgeTable().csv()) : QString();
          },
          QStringLiteral("edges"), QStringLiteral("csv"), FileType::csv);
    exportMenu_->addSeparator();
    // Disabled, because it is a hint and not an action; triggerExport() passes over it for the
    // same reason.
    exportMenu_->addAction(tr("To save the graph as an image, use the Export button in the graph's controls"))
        ->setEnabled(false);
  }
}

// Lists the hint about images too, though it cannot be chosen; separators are left out. The list
// is empty when nothing can be exported.
QStringList ConsoleView::exportItems() const {
  const_cast<ConsoleView*>(this)->fillExportMenu();
  QStringList titles;
  for (auto* action : exportMenu_->actions())
    if (!action->isSeparator()) titles << action->text();
  return titles;
}

// Rebuilds the menu first, so it need not have been opened. The title must equal the translated
// text, ellipsis included; if no enabled entry matches, nothing happens.
void ConsoleView::triggerExport(const QString& title) {
  fillExportMenu();
  for (auto* action : exportMenu_->actions())
    if (action->text() == title && action->isEnabled()) return action->trigger();
}

}  // namespace ostrel::app

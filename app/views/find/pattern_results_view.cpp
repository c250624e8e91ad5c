/*
 * Shows the query the pattern compiles to and what the search found. The footer displays the query
 * and starts the search; the pane shows one page of a stack. Both take their content from the
 * section model, whose signals run refresh() on each. The pane's refresh() tests the states in a
 * fixed order: running, failed, empty database, results, no matches, and last the opening hint.
 * Results appear as a table of vertices or edges, or as a graph drawn either by PatternResultGraph
 * or by a widget from factory_.
 */
#include "app/views/find/pattern_results_view.h"

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/models/pattern_section_model.h"
#include "app/views/databases/empty_database_prompt.h"
#include "app/views/find/pattern_marks.h"
#include "app/views/shared/theme.h"
#include "kit/graph/edge_geometry.h"
#include "kit/graph/simple_layouts.h"

namespace ostrel::app {

// --- footer

PatternSearchFooter::PatternSearchFooter(FindSectionModel& section, QWidget* parent)
    : QWidget(parent), section_(section) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  // Selectable, wrapped anywhere (a query has long unbroken runs), at most six lines.
  query_ = new QPlainTextEdit(this);
  query_->setReadOnly(true);
  query_->setFrameShape(QFrame::NoFrame);
  query_->setWordWrapMode(QTextOption::WrapAnywhere);
  query_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  query_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  query_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  query_->document()->setDocumentMargin(0);
  query_->viewport()->setAutoFillBackground(false);
  // The query wraps differently at each width, so its height has to be worked out again when it is
  // resized.
  query_->installEventFilter(this);
  column->addWidget(query_);

  auto* actions = new QHBoxLayout;
  limit_ = new QComboBox(this);
  limit_->setAccessibleName(QStringLiteral("Up to"));
  limit_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // The number travels as the item's data because the text is formatted for the locale, with
  // separators such as "1,000", and is not meant to be read back.
  for (const int n : FindSectionModel::kLimits) limit_->addItem(QStringLiteral("Up to ") + QLocale().toString(n), n);
  // activated is sent for the user's choice only, so the setCurrentIndex() in refresh() does not
  // write the limit back to the model.
  connect(limit_, &QComboBox::activated, this,
          [this](int index) { section_.setLimit(limit_->itemData(index).toInt()); });
  actions->addWidget(limit_);
  openInConsole_ = new QPushButton(QStringLiteral("Open in Console"), this);
  openInConsole_->setToolTip(QStringLiteral("Edit this query by hand in the Console"));
  connect(openInConsole_, &QPushButton::clicked, this, [this] { section_.openInConsole(); });
  actions->addWidget(openInConsole_);
  actions->addStretch(1);
  find_ = new QPushButton(QStringLiteral("Find"), this);
  find_->setDefault(true);
  connect(find_, &QPushButton::clicked, this, [this] { section_.search(); });
  auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
  // Ctrl+Return works while the focus is in the footer or one of its children, not elsewhere in
  // the finder.
  shortcut->setContext(Qt::WidgetWithChildrenShortcut);
  // Going through click() makes the shortcut obey the button's state: click() does nothing on a
  // disabled button, so a pattern that does not compile, or a search already running, cannot be
  // started from the keyboard.
  connect(shortcut, &QShortcut::activated, find_, &QPushButton::click);
  actions->addWidget(find_);
  column->addLayout(actions);

  auto* help = new QLabel(
      QStringLiteral("Text with * ignores case. \u201cis\u201d matches exactly. \u201cin\u201d takes a list separated "
                     "by commas, any of which may match."),
      this);
  help->setWordWrap(true);
  help->setForegroundRole(QPalette::PlaceholderText);
  QFont small = help->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  help->setFont(small);
  column->addWidget(help);

  connect(&section_.find(), &FindModel::prototypeChanged, this, &PatternSearchFooter::refresh);
  connect(&section_, &FindSectionModel::limitChanged, this, &PatternSearchFooter::refresh);
  connect(&section_, &FindSectionModel::resultsChanged, this, &PatternSearchFooter::refresh);
  refresh();
}

QString PatternSearchFooter::queryText() const { return query_->toPlainText(); }

// The event is only observed: the base class's answer is returned, so the query field still
// handles its own resize.
bool PatternSearchFooter::eventFilter(QObject* watched, QEvent* event) {
  if (watched == query_ && event->type() == QEvent::Resize) fitQueryHeight();
  return QWidget::eventFilter(watched, event);
}

void PatternSearchFooter::fitQueryHeight() {
  const QFontMetrics metrics(query_->font());
  // A floor for the width, since a field not yet laid out can be so narrow that the text would
  // wrap at nearly every character.
  const int width = std::max(40, query_->viewport()->width());
  const int needed =
      metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWrapAnywhere, query_->toPlainText()).height();
  // Rounds up to whole lines, then keeps within 1 to 6. With a line spacing of 16, a needed height
  // of 50 gives (50 + 15) / 16 = 4 lines; 200 gives 13, cut to 6, and the field scrolls. An empty
  // text still gets one line.
  const int lines = std::clamp((needed + metrics.lineSpacing() - 1) / metrics.lineSpacing(), 1, 6);
  const int height = lines * metrics.lineSpacing() + 4;
  // Setting the height sends another resize through eventFilter() and back here. The comparison
  // ends that loop, as the second pass finds the height already right.
  if (query_->height() != height) query_->setFixedHeight(height);
}

void PatternSearchFooter::refresh() {
  const auto compiled = section_.compiled();
  // Starts from the footer's own palette each time, so the amber of an earlier error is gone once
  // the pattern compiles again.
  QPalette colours = palette();
  colours.setColor(QPalette::Base, Qt::transparent);
  if (compiled) {
    query_->setPlainText(QString::fromStdString(compiled->gremlin));
    query_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  } else {
    query_->setPlainText(QStringLiteral("\u26a0 ") + QString::fromStdString(compiled.error().description()));
    query_->setFont(QFont());
    colours.setColor(QPalette::Text, pattern::amber(palette()));
  }
  query_->setPalette(colours);
  // Comes after the text and the font are set, since both decide how many lines the query takes.
  fitQueryHeight();
  // A limit that is not among the items gives index -1, which leaves the picker without a
  // selection.
  limit_->setCurrentIndex(limit_->findData(section_.limit()));
  openInConsole_->setEnabled(compiled.has_value());
  // Find also waits for a running search to end, while opening the query in the Console needs only
  // a pattern that compiles.
  find_->setEnabled(compiled.has_value() && !section_.running());
}

// --- results graph

PatternResultGraph::PatternResultGraph(QWidget* parent) : QWidget(parent) { setMinimumSize(200, 200); }

// Badges and highlights are keyed by vertex id, not by a vertex's place in the node list.
void PatternResultGraph::setResult(const kit::GraphData& graph, std::map<std::int64_t, int> badges,
                                   std::set<std::int64_t> highlight) {
  graph_ = graph;
  badges_ = std::move(badges);
  highlight_ = std::move(highlight);
  update();
}

void PatternResultGraph::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const auto& nodes = graph_.nodes();
  if (nodes.empty()) return;
  // Positions are worked out from the widget's present size at each paint, so a resize needs no
  // handling of its own. They come in node order: positions[i] belongs to nodes[i].
  const auto positions =
      kit::SimpleLayouts::circle(static_cast<std::int64_t>(nodes.size()), kit::Size{double(width()), double(height())});
  // Edges name their ends by vertex id, while the curve geometry takes indexes into positions;
  // this map translates one to the other.
  std::map<std::int64_t, std::int64_t> index;
  for (std::size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].id, static_cast<std::int64_t>(i));
  std::vector<kit::LayoutEdge> edges;
  for (const auto& e : graph_.edges()) {
    const auto from = index.find(e.from), to = index.find(e.to);
    // An end that is not among the nodes becomes -1, and the edge stays in the list instead of
    // being dropped. The drawing loop reads curves[i] and edges[i] as the same edge, so leaving
    // one out here would shift those after it.
    edges.push_back({from == index.end() ? -1 : from->second, to == index.end() ? -1 : to->second});
  }
  constexpr double radius = 14;
  const auto curves = kit::EdgeGeometry::curves(edges, positions, radius, 18);
  painter.setPen(QPen(palette().color(QPalette::Mid), 1.2));
  for (std::size_t i = 0; i < curves.size(); ++i) {
    // Without both ends there is no curve to draw.
    if (edges[i].from < 0 || edges[i].to < 0) continue;
    const auto& c = curves[i];
    QPainterPath path({c.start.x, c.start.y});
    path.quadTo({c.control.x, c.control.y}, {c.end.x, c.end.y});
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
  }
  // Vertices are drawn after the edges and filled with the base colour, so each circle covers the
  // lines that run beneath it.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const QPointF at(positions[i].x, positions[i].y);
    const bool lit = highlight_.contains(nodes[i].id);
    painter.setPen(lit ? QPen(palette().color(QPalette::Highlight), 3) : QPen(palette().color(QPalette::Mid), 1));
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawEllipse(at, radius, radius);
    painter.setPen(palette().color(QPalette::WindowText));
    // The caption is centred in a box of 120 by 16 just below the circle: for a vertex at (200,
    // 100) it spans 140 to 260 across and 116 to 132 down.
    painter.drawText(QRectF(at.x() - 60, at.y() + radius + 2, 120, 16), Qt::AlignHCenter | Qt::AlignTop,
                     QString::fromStdString(nodes[i].caption()));
    // The badge sits at the circle's upper right, partly over it: for a vertex at (100, 100) its
    // box starts at (105.6, 80.4) and is 16 wide and high. Vertices without an entry get none.
    if (const auto badge = badges_.find(nodes[i].id); badge != badges_.end())
      pattern::paintBadge(painter, QRectF(at.x() + radius * 0.4, at.y() - radius * 1.4, 16, 16), badge->second,
                          palette());
  }
}

// --- results pane

namespace {

// Hands the two labels back through the reference parameters so the caller can change their texts
// later; the returned box owns them. The stretches above and below keep the content in the middle.
QWidget* emptyState(QWidget* parent, QLabel*& title, QLabel*& text) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->addStretch(1);
  // A style icon: the magnifier emoji is missing from common fonts.
  auto* symbol = new QLabel(box);
  symbol->setPixmap(box->style()->standardIcon(QStyle::SP_FileDialogContentsView).pixmap(32, 32));
  symbol->setAlignment(Qt::AlignCenter);
  column->addWidget(symbol);
  title = new QLabel(box);
  title->setAlignment(Qt::AlignCenter);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  column->addWidget(title);
  text = new QLabel(box);
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  text->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(text);
  column->addStretch(1);
  return box;
}

}  // namespace

PatternResultsPane::PatternResultsPane(FindSectionModel& section, QWidget* parent)
    : QWidget(parent), section_(section) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(8, 8, 8, 8);
  title_ = new QLabel(this);
  QFont headline = title_->font();
  headline.setBold(true);
  title_->setFont(headline);
  // On one line: the pane is never narrower than the title and the view
  // picker beside it (refresh() sets its minimum width).
  header->addWidget(title_, 1);
  views_ = new QButtonGroup(this);
  const std::pair<QString, FindSectionModel::ResultView> choices[] = {
      {"Graph", FindSectionModel::ResultView::graph},
      {"Vertices", FindSectionModel::ResultView::vertices},
      {"Edges", FindSectionModel::ResultView::edges}};
  for (const auto& [name, view] : choices) {
    auto* button = new QToolButton(this);
    button->setText(name);
    button->setCheckable(true);
    button->setAccessibleName(name);
    // The id is the enum value, used by the click handler below and by refresh() to find the
    // button to check.
    views_->addButton(button, static_cast<int>(view));
    header->addWidget(button);
    markChosenSegment(button);
  }
  connect(views_, &QButtonGroup::idClicked, this,
          [this](int id) { section_.setResultView(static_cast<FindSectionModel::ResultView>(id)); });
  column->addLayout(header);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setForegroundRole(QPalette::Mid);  // a line, quieter than the text
  column->addWidget(divider);

  stack_ = new QStackedWidget(this);
  auto* busy = new QProgressBar(this);
  // An empty range turns the bar into a busy indicator, as the search reports no share of work
  // done.
  busy->setRange(0, 0);
  busy->setMaximumWidth(160);
  progress_ = new QWidget(this);
  auto* progressLayout = new QHBoxLayout(progress_);
  progressLayout->addWidget(busy, 0, Qt::AlignCenter);
  // The order in which pages are added does not matter: refresh() picks a page by its widget,
  // never by its index.
  stack_->addWidget(progress_);

  failure_ = new QWidget(this);
  auto* failureColumn = new QVBoxLayout(failure_);
  failureColumn->setContentsMargins(12, 12, 12, 12);
  auto* banner = new pattern::CardFrame(failure_);
  auto* bannerLayout = new QHBoxLayout(banner);
  bannerLayout->setContentsMargins(12, 10, 12, 10);
  auto* texts = new QVBoxLayout;
  auto* failureTitle = new QLabel(QStringLiteral("The search failed"), banner);
  failureTitle->setFont(headline);
  texts->addWidget(failureTitle);
  failureMessage_ = new QLabel(banner);
  failureMessage_->setWordWrap(true);
  failureMessage_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  texts->addWidget(failureMessage_);
  bannerLayout->addLayout(texts, 1);
  auto* copy = new QPushButton(QStringLiteral("Copy"), banner);
  // Reads the label at the time of the click, so it copies the message of the latest failure, with
  // the heading on a line above it.
  connect(copy, &QPushButton::clicked, this, [this] {
    QApplication::clipboard()->setText(QStringLiteral("The search failed\n") + failureMessage_->text());
  });
  bannerLayout->addWidget(copy, 0, Qt::AlignTop);
  failureColumn->addWidget(banner);
  failureColumn->addStretch(1);
  stack_->addWidget(failure_);

  // The app's one empty-database prompt: it loads the sample only into
  // this computer's engine and says so when the load fails.
  emptyDatabase_ = new EmptyDatabasePrompt(section_.engine(), section_.database(), this);
  connect(emptyDatabase_, &EmptyDatabasePrompt::connectRequested, this, &PatternResultsPane::connectRequested);
  stack_->addWidget(emptyDatabase_);

  empty_ = emptyState(this, emptyTitle_, emptyText_);
  stack_->addWidget(empty_);
  graph_ = new PatternResultGraph(this);
  stack_->addWidget(graph_);
  table_ = new QTableWidget(this);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->horizontalHeader()->setStretchLastSection(true);
  stack_->addWidget(table_);
  column->addWidget(stack_, 1);

  connect(&section_, &FindSectionModel::resultsChanged, this, &PatternResultsPane::refresh);
  connect(&section_, &FindSectionModel::resultViewChanged, this, &PatternResultsPane::refresh);
  // Hovering a card changes which vertices are highlighted, so it goes through the same refresh()
  // as a new result.
  connect(&section_, &FindSectionModel::hoveredCardChanged, this, &PatternResultsPane::refresh);
  connect(&section_, &FindSectionModel::labelsChanged, this, &PatternResultsPane::refresh);
  connect(&section_, &FindSectionModel::databaseChanged, this, &PatternResultsPane::refresh);
  refresh();
}

// "No matches" and the opening hint share this one page, so both texts are set before it is shown.
void PatternResultsPane::showEmpty(const QString& title, const QString& text) {
  emptyTitle_->setText(title);
  emptyText_->setText(text);
  stack_->setCurrentWidget(empty_);
}

// Needs a graph in the section, as it is dereferenced without a test; refresh() calls this only
// after checking that there is one.
void PatternResultsPane::fillTable(bool edges) {
  const auto& graph = *section_.graph();
  table_->clear();
  // clear() empties cells and headers but keeps the table's size, so the column count is set anew
  // on each call. It has to come before the labels, which fill only columns that exist.
  table_->setColumnCount(edges ? 5 : 3);
  table_->setHorizontalHeaderLabels(edges ? QStringList{"id", "label", "from", "to", "properties"}
                                          : QStringList{"id", "label", "properties"});
  // Joins the properties in the map's own order into one cell, such as "colour: red, size: 3";
  // without properties the cell is empty.
  auto propertiesText = [](const kit::PropertyMap& properties) {
    QStringList parts;
    for (const auto& [key, value] : properties)
      parts.append(QString::fromStdString(key) + QStringLiteral(": ") + QString::fromStdString(value));
    return parts.join(QStringLiteral(", "));
  };
  auto cell = [this](int row, int column, const QString& text) {
    // The table takes ownership of the item and deletes it when it is replaced or cleared.
    table_->setItem(row, column, new QTableWidgetItem(text));
  };
  if (edges) {
    // The rows must exist before cells are set, since the table does not grow to take an item
    // outside its size.
    table_->setRowCount(static_cast<int>(graph.edges().size()));
    int row = 0;
    for (const auto& e : graph.edges()) {
      cell(row, 0, QString::number(e.id));
      cell(row, 1, QString::fromStdString(e.label));
      cell(row, 2, QString::number(e.from));
      cell(row, 3, QString::number(e.to));
      cell(row, 4, propertiesText(e.properties));
      ++row;
    }
  } else {
    table_->setRowCount(static_cast<int>(graph.nodes().size()));
    int row = 0;
    for (const auto& n : graph.nodes()) {
      cell(row, 0, QString::number(n.id));
      cell(row, 1, QString::fromStdString(n.label));
      cell(row, 2, propertiesText(n.properties));
      ++row;
    }
  }
}

// Safe to repeat at each signal: it derives the page, the texts and body_ from the section's
// present state alone, apart from the custom graph view, which it keeps between calls.
void PatternResultsPane::refresh() {
  title_->setText(section_.resultsTitle());
  // Room for the title beside the view picker: the finder's canvas widens
  // its pane only as far as this leaves.
  layout()->activate();
  // Item 0 is the header row, the first layout added in the constructor. Its minimum depends on
  // the title just set, so the title and the activation have to come first. A short title still
  // leaves the pane at kMinimumWidth.
  setMinimumWidth(std::max(kMinimumWidth, layout()->itemAt(0)->layout()->minimumSize().width()));
  views_->button(static_cast<int>(section_.resultView()))->setChecked(true);
  const auto& outcome = section_.outcome();
  const auto& graph = section_.graph();
  if (section_.running()) {
    // Tested first, so the progress page covers any outcome left by an earlier search.
    body_ = Body::progress;
    stack_->setCurrentWidget(progress_);
  } else if (outcome && !outcome->result) {
    // An outcome without a result is a failed search. It comes ahead of the cases below so that
    // the error is shown instead of the empty-database prompt.
    body_ = Body::failure;
    failureMessage_->setText(section_.failureText());
    stack_->setCurrentWidget(failure_);
  } else if (section_.showsEmptyDatabasePrompt()) {
    body_ = Body::emptyDatabase;
    // The prompt is built once, with the database chosen at that time, so the current one is
    // passed on whenever it is shown.
    emptyDatabase_->setDatabase(section_.database());
    stack_->setCurrentWidget(emptyDatabase_);
  } else if (outcome && graph && !graph->nodes().empty()) {
    // Reached only with a graph of at least one vertex. A search that found none, or brought no
    // graph, falls through to "No matches".
    switch (section_.resultView()) {
      case FindSectionModel::ResultView::edges:
        body_ = Body::edges;
        fillTable(true);
        stack_->setCurrentWidget(table_);
        break;
      case FindSectionModel::ResultView::vertices:
        body_ = Body::vertices;
        fillTable(false);
        stack_->setCurrentWidget(table_);
        break;
      case FindSectionModel::ResultView::graph:
        body_ = Body::graph;
        if (factory_) {
          // A fresh graph view for every search; edits in between keep it.
          if (customGraphGeneration_ != section_.layoutGeneration() || customGraph_ == nullptr) {
            // The old view is deleted from the event loop and stays a page of the stack until
            // then; setCurrentWidget() below brings the new one to the front.
            if (customGraph_) customGraph_->deleteLater();
            // The results' own database: another may be chosen by now.
            customGraph_ = factory_(*graph, section_.badges(), section_.resultsDatabase(), stack_);
            stack_->addWidget(customGraph_);
            // Remembered so that refreshes from hovering or from switching views, which leave the
            // generation alone, find the view up to date and keep it.
            customGraphGeneration_ = section_.layoutGeneration();
          }
          // The vertices of the card under the pointer stand out.
          if (highlighter_) highlighter_(customGraph_, section_.highlighted());
          stack_->setCurrentWidget(customGraph_);
        } else {
          // The built-in drawing keeps nothing worth saving between refreshes, so it simply gets
          // the graph, the badges and the highlights again.
          graph_->setResult(*graph, section_.badges(), section_.highlighted());
          stack_->setCurrentWidget(graph_);
        }
        break;
    }
  } else if (outcome) {
    // The search succeeded but there is no vertex to show. The text names the database that was
    // searched, which may differ from the one chosen now.
    body_ = Body::noMatches;
    showEmpty(QStringLiteral("No matches"),
              QStringLiteral("Nothing in ") + section_.resultsDatabase() +
                  QStringLiteral(" fits the pattern. Untick a condition or use * to widen it."));
  } else {
    // No outcome yet, and nothing running: the state before the first search.
    body_ = Body::describe;
    showEmpty(QStringLiteral("Describe what to find"),
              QStringLiteral("Pick a label, add conditions, and connect vertices to search for a pattern. Or "
                             "right-click a vertex in any graph and choose Find Vertices Like This."));
  }
}

}  // namespace ostrel::app

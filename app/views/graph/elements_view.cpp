/*
 * Shows the vertices or edges of a graph as a table, filtered by a row of label chips. Each change
 * of graph, kind or label runs prepare(), which takes a new generation number, shows the waiting
 * page and gives the counting and table building to a pool thread. The result is queued back to
 * the GUI thread, where apply() installs it and rebuilds the chips. graph_ holds what was last
 * asked for and shownGraph_ what the chips describe, so the two can differ while a reading is
 * under way.
 */
#include "app/views/graph/elements_view.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QThreadPool>
#include <QVBoxLayout>

#include "app/models/engine_model.h"
#include "app/models/graph_palette.h"
#include "app/views/console/result_table_view.h"
#include "app/views/shared/theme.h"

namespace ostrel::app {
// The label's mark as the graph and the pattern cards draw it: one shape
// and one colour per slot everywhere a label is shown.
void paintLabelMark(QPainter& painter, const QRectF& box, std::int64_t slot, const QPalette& palette) {
  // The mark is drawn in a square one pixel larger on each side than the box: a 10 px box at x =
  // 10 becomes a 12 px square at x = 9. Only the width is passed on, so the box is taken to be
  // square.
  drawLabelMark(painter, box.topLeft() - QPointF(1, 1), box.width() + 2, slot, isDarkPalette(palette));
}

LabelChip::LabelChip(QString name, std::int64_t count, std::optional<std::int64_t> slot, QWidget* parent)
    : QAbstractButton(parent), name_(std::move(name)), slot_(slot) {
  setText(QStringLiteral("%1 (%2)").arg(name_).arg(count));
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(text());
}

void LabelChip::setSlot(std::optional<std::int64_t> slot) {
  slot_ = slot;
  update();
}

void LabelChip::setSelected(bool selected) {
  selected_ = selected;
  setAccessibleDescription(selected ? tr("selected") : QString());
  update();
}

QSize LabelChip::sizeHint() const {
  // 16 is the 10 px mark plus a 6 px gap, and 20 is 10 px of padding at each end. paintEvent()
  // uses the same numbers, so change them together or the text gets cut.
  const int mark = slot_ ? 16 : 0;
  return {fontMetrics().horizontalAdvance(text()) + 20 + mark, fontMetrics().height() + 8};
}

void LabelChip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset puts the 1 px outline on pixel centres, inside the widget.
  const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal radius = shape.height() / 2;
  QPainterPath path;
  path.addRoundedRect(shape, radius, radius);
  const QColor accent = Theme::accent(palette());
  painter.fillPath(path, selected_ ? Theme::withOpacity(accent, 0.22)
                                   : Theme::withOpacity(palette().color(QPalette::WindowText), 0.12));
  if (selected_) {
    painter.setPen(QPen(accent, 1));
    painter.drawPath(path);
  }
  qreal x = 10;
  if (slot_) {
    paintLabelMark(painter, QRectF(x, (height() - 10) / 2.0, 10, 10), *slot_, palette());
    x += 16;
  }
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(QRectF(x, 0, width() - x - 10, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// Carries one request to the worker and its answer back. The graph is shared and const, so the
// worker can read it without a copy while the view moves on to another.
struct ElementsView::Reading {
  std::uint64_t generation = 0;
  std::shared_ptr<const kit::GraphData> graph;
  std::optional<std::string> label;
  std::vector<kit::LabelCount> counts;
  std::vector<std::string> vertexLabels;  // each once
  std::shared_ptr<const kit::ResultTable> table;
};

ElementsView::ElementsView(EngineModel& model, Kind kind, QWidget* parent)
    : QWidget(parent), model_(model), kind_(kind), graph_(std::make_shared<const kit::GraphData>()) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* scroll = new QScrollArea(this);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  bar_ = new QWidget(scroll);
  barLayout_ = new QHBoxLayout(bar_);
  barLayout_->setContentsMargins(8, 8, 8, 8);
  barLayout_->setSpacing(6);
  scroll->setWidget(bar_);
  scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // One chip's height (font height + 8), the bar's top and bottom margins (16) and 2 px to spare.
  scroll->setFixedHeight(fontMetrics().height() + 8 + 16 + 2);
  layout->addWidget(scroll);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  layout->addWidget(line);
  body_ = new QStackedWidget(this);
  table_ = new ResultTableView(body_);
  body_->addWidget(table_);
  preparingPage_ = new PreparingView(body_);
  body_->addWidget(preparingPage_);
  layout->addWidget(body_, 1);
  // rebuild() dereferences shownGraph_, so it is set first. No reading is started here: the view
  // begins with an empty table and a single "All (0)" chip.
  shownGraph_ = graph_;
  table_->setTable(kit::ResultTable());
  rebuild();
}

void ElementsView::setGraph(kit::GraphData graph, QString database) {
  setGraph(std::make_shared<const kit::GraphData>(std::move(graph)), std::move(database));
}

void ElementsView::setGraph(std::shared_ptr<const kit::GraphData> graph, QString database) {
  // graph_ is kept non-null because the worker dereferences it without a check.
  if (!graph) graph = std::make_shared<const kit::GraphData>();
  // Compares pointers only; comparing whole graphs is left to the worker.
  if (graph == graph_ && database == database_) return;
  graph_ = std::move(graph);
  database_ = std::move(database);
  prepare();
}

void ElementsView::setKind(Kind kind) {
  if (kind_ == kind) return;
  kind_ = kind;
  label_.reset();
  prepare();
}

void ElementsView::chooseLabel(std::optional<std::string> label) {
  label_ = std::move(label);
  // The existing chips show the new choice at once, before the reading that will replace them is
  // done.
  markSelected();
  prepare();
}

void ElementsView::markSelected() {
  // The All chip is known by its property, not its text, so a label that is itself called "All"
  // stays distinct.
  for (auto* chip : chips_)
    chip->setSelected(chip->property("all").toBool() ? !label_ : (label_ && chip->name().toStdString() == *label_));
}

void ElementsView::prepare() {
  Reading asked;
  asked.generation = ++generation_;
  asked.graph = graph_;
  asked.label = label_;
  preparing_ = true;
  bar_->setEnabled(false);
  body_->setCurrentWidget(preparingPage_);
  // The worker gets copies of all it needs and leaves the view's members alone. The guard is only
  // tested back on the GUI thread.
  QThreadPool::globalInstance()->start([guard = QPointer<ElementsView>(this), asked = std::move(asked),
                                        shown = shownGraph_, kind = kind_]() mutable {
    // Another graph (not merely another copy of the same) opens on All.
    if (shown != asked.graph && !(*shown == *asked.graph)) asked.label.reset();
    const auto& graph = *asked.graph;
    const bool edges = kind == Kind::edges;
    asked.counts = edges ? graph.edgeLabelCounts() : graph.labelCounts();
    // The vertex labels are gathered for edges too, since apply() assigns the colour slots from
    // them in either kind.
    for (const auto& entry : edges ? graph.labelCounts() : asked.counts) asked.vertexLabels.push_back(entry.label);
    // This view points into asked.label, so asked may be moved only after the table is built.
    std::optional<std::string_view> label;
    if (asked.label) label = *asked.label;
    asked.table = std::make_shared<const kit::ResultTable>(edges ? graph.edgeTable(label) : graph.vertexTable(label));
    // Posted to the application object, because the view may be destroyed while the worker runs.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, asked = std::move(asked)]() mutable {
          if (guard) guard->apply(std::move(asked));
        },
        Qt::QueuedConnection);
  });
}

void ElementsView::apply(Reading reading) {
  // If readings 4 and 5 were started, 4 is dropped here whenever it arrives, and the view stays in
  // its preparing state until 5 does.
  if (reading.generation != generation_) return;
  shownGraph_ = std::move(reading.graph);
  slots_ = model_.assignLabelSlots(reading.vertexLabels, database_);
  // The worker may have reset the label for a new graph, so it is taken back before rebuild()
  // marks the selected chip.
  label_ = std::move(reading.label);
  counts_ = std::move(reading.counts);
  rebuild();
  table_->setTable(std::move(reading.table));
  preparing_ = false;
  bar_->setEnabled(true);
  body_->setCurrentWidget(table_);
  emit prepared();
}

void ElementsView::rebuild() {
  // This runs from the constructor or a queued apply(), not from a chip's click handler, which
  // only starts a reading. Deleting a widget also removes its layout item, so the loop below finds
  // just the stretch.
  for (auto* chip : chips_) delete chip;
  chips_.clear();
  while (auto* item = barLayout_->takeAt(0)) delete item;
  const bool vertices = kind_ == Kind::vertices;
  const auto total = static_cast<std::int64_t>(vertices ? shownGraph_->nodes().size() : shownGraph_->edges().size());
  auto* all = new LabelChip(tr("All"), total, std::nullopt, bar_);
  all->setProperty("all", true);
  connect(all, &QAbstractButton::clicked, this, [this] { chooseLabel(std::nullopt); });
  chips_ << all;
  for (const auto& entry : counts_) {
    std::optional<std::int64_t> slot;
    if (vertices) {
      const auto it = slots_.find(entry.label);
      // 8 lies outside the palette's 0 to 7, so a label without a slot gets the neutral mark.
      slot = it == slots_.end() ? std::int64_t{8} : it->second;
    }
    auto* chip = new LabelChip(QString::fromStdString(entry.label), entry.count, slot, bar_);
    // The label is copied into the handler because counts_ is replaced by later readings.
    connect(chip, &QAbstractButton::clicked, this, [this, label = entry.label] { chooseLabel(label); });
    chips_ << chip;
  }
  for (auto* chip : chips_) barLayout_->addWidget(chip);
  barLayout_->addStretch(1);
  markSelected();
}

}  // namespace ostrel::app

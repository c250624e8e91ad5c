/*
 * Shows a graph's vertices or edges as a table under a bar of label chips that filter it. New data
 * or a new kind goes through rebuild(), which remakes the chips and ends in chooseLabel(); a click
 * on a chip enters at chooseLabel() directly. That method stores the choice in label_, marks the
 * matching chip and has showTable() fetch the filtered rows. Label slots come from the model in
 * setGraph() and must be there before rebuild(), since the vertex chips take the colour and shape
 * of their marks from them.
 */
#include "app/views/elements_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/models/engine_model.h"
#include "app/views/result_table_view.h"
#include "app/views/theme.h"

namespace ostrel::app {
namespace {

// One colour as 0xRRGGBB in two versions, for a dark and for a light palette.
struct SlotLook {
  std::uint32_t dark, light;
};
// The index is the label's slot. The array's size also decides which slots paintLabelMark() takes
// as known, so a ninth entry would give slot 8 a colour of its own.
constexpr std::array<SlotLook, 8> kSlots = {{{0x64A8FF, 0x1F6FD1},
                                             {0xFF9F5A, 0xC8590E},
                                             {0x5FD38D, 0x1C8A4B},
                                             {0xE58CFF, 0x9C3FBF},
                                             {0xFFD55A, 0xA57C00},
                                             {0x5ED6D6, 0x0E8A8A},
                                             {0xFF7A9C, 0xC42F5A},
                                             {0xB3A1FF, 0x5B48C9}}};
constexpr SlotLook kNeutral{0x9B9BA1, 0x6E6E73};

}  // namespace

// Colour follows the slot and shape follows slot % 4, so labels that share a shape still differ in
// colour. Slot 5 takes the sixth colour pair and shape 1, the rounded square, which slot 1 has in
// another colour. A negative slot, or one from 8 up, gives a neutral circle.
void paintLabelMark(QPainter& painter, const QRectF& box, std::int64_t slot, const QPalette& palette) {
  const bool known = slot >= 0 && slot < static_cast<std::int64_t>(kSlots.size());
  const SlotLook look = known ? kSlots[static_cast<std::size_t>(slot)] : kNeutral;
  const int shape = known ? static_cast<int>(slot % 4) : 0;
  // The pen, brush and render hint set here are undone by restore(), so a caller can go on
  // painting with its own.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(appearanceColor(isDarkPalette(palette), look.dark, look.light));
  QPainterPath path;
  switch (shape) {
    case 0: path.addEllipse(box); break;
    case 1: path.addRoundedRect(box, 2, 2); break;
    case 2:
      path.moveTo(box.center().x(), box.top());
      path.lineTo(box.right(), box.center().y());
      path.lineTo(box.center().x(), box.bottom());
      path.lineTo(box.left(), box.center().y());
      path.closeSubpath();
      break;
    default:
      path.moveTo(box.center().x(), box.top());
      path.lineTo(box.right(), box.bottom());
      path.lineTo(box.left(), box.bottom());
      path.closeSubpath();
  }
  painter.drawPath(path);
  painter.restore();
}

// The text is built from name_ because the parameter has already been moved from. The name is also
// kept apart from the text, as chooseLabel() compares it without the count.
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

// The numbers must match paintEvent(): 10 of padding at each end, and 16 for a mark of 10 with a
// gap of 6. A text 50 wide with a mark asks for 86; painting then starts the text at 26 and leaves
// it 86 - 26 - 10 = 50.
QSize LabelChip::sizeHint() const {
  const int mark = slot_ ? 16 : 0;
  return {fontMetrics().horizontalAdvance(text()) + 20 + mark, fontMetrics().height() + 8};
}

void LabelChip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset centres the one-pixel outline on the edge pixels, so it is not cut off at
  // the widget's border. Half the height as radius makes the ends round.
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

ElementsView::ElementsView(EngineModel& model, Kind kind, QWidget* parent)
    : QWidget(parent), model_(model), kind_(kind) {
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
  // Room for one row of chips: the chip height from LabelChip::sizeHint(), the bar's margins of 8
  // above and below, and 2 to spare. Change it together with either of those.
  scroll->setFixedHeight(fontMetrics().height() + 8 + 16 + 2);
  layout->addWidget(scroll);
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  layout->addWidget(line);
  table_ = new ResultTableView(this);
  layout->addWidget(table_, 1);
  rebuild();
}

// Setting an equal graph from the same database keeps the chosen label; any difference drops it,
// as the label may not occur in the new data. Slots are assigned from the vertex labels even while
// edges are shown, so a later setKind() finds them ready.
void ElementsView::setGraph(kit::GraphData graph, QString database) {
  // Has to be worked out before the moves below overwrite the old graph and empty the new one.
  const bool changed = !(graph == graph_) || database != database_;
  graph_ = std::move(graph);
  database_ = std::move(database);
  if (changed) label_.reset();
  std::vector<std::string> labels;
  labels.reserve(graph_.nodes().size());
  for (const auto& node : graph_.nodes()) labels.push_back(node.label);
  slots_ = model_.assignLabelSlots(labels, database_);
  rebuild();
}

// Vertex and edge labels are separate sets, so a choice made in one is not carried into the other.
// Setting the present kind again returns early and keeps the choice.
void ElementsView::setKind(Kind kind) {
  if (kind_ == kind) return;
  kind_ = kind;
  label_.reset();
  rebuild();
}

// No label means all rows. The "all" property marks the first chip, so a label that is itself
// called "All" is not mistaken for it.
void ElementsView::chooseLabel(std::optional<std::string> label) {
  label_ = std::move(label);
  for (auto* chip : chips_)
    chip->setSelected(chip->property("all").toBool() ? !label_ : (label_ && chip->name().toStdString() == *label_));
  showTable();
}

void ElementsView::rebuild() {
  // The chips are deleted here because deleting a layout item does not delete its widget; the loop
  // after this clears what the layout still holds, such as the stretch. A chip's click leads to
  // chooseLabel() and not here, so no chip is deleted inside its own signal.
  for (auto* chip : chips_) delete chip;
  chips_.clear();
  while (auto* item = barLayout_->takeAt(0)) delete item;
  const bool vertices = kind_ == Kind::vertices;
  const auto total = static_cast<std::int64_t>(vertices ? graph_.nodes().size() : graph_.edges().size());
  auto* all = new LabelChip(tr("All"), total, std::nullopt, bar_);
  all->setProperty("all", true);
  connect(all, &QAbstractButton::clicked, this, [this] { chooseLabel(std::nullopt); });
  chips_ << all;
  for (const auto& entry : vertices ? graph_.labelCounts() : graph_.edgeLabelCounts()) {
    std::optional<std::int64_t> slot;
    if (vertices) {
      const auto it = slots_.find(entry.label);
      // A label without an assigned slot gets 8, one past the last look, and so the neutral
      // circle. Edge chips keep an empty slot and show no mark.
      slot = it == slots_.end() ? std::int64_t{8} : it->second;
    }
    auto* chip = new LabelChip(QString::fromStdString(entry.label), entry.count, slot, bar_);
    connect(chip, &QAbstractButton::clicked, this, [this, label = entry.label] { chooseLabel(label); });
    chips_ << chip;
  }
  for (auto* chip : chips_) barLayout_->addWidget(chip);
  barLayout_->addStretch(1);
  // Marks the chosen chip among the new ones and fills the table. The argument is a copy, so
  // label_ can be moved into from it.
  chooseLabel(label_);
}

void ElementsView::showTable() {
  std::optional<std::string_view> label;
  // The view points into label_, which stays unchanged during the table call.
  if (label_) label = *label_;
  table_->setTable(kind_ == Kind::edges ? graph_.edgeTable(label) : graph_.vertexTable(label));
}

}  // namespace ostrel::app

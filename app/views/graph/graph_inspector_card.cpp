/*
 * Shows one InspectorCardData as a card: a header with mark, title and buttons over a body of
 * properties, notes, file actions and a notice. The constructor makes the header once; rebuild
 * refreshes it and replaces the body's rows, and setData calls it only when the data differs.
 * Clicks on notes and file buttons change nothing here: they go out as signals, and the card shows
 * a result once setData brings it. While floatingIn is set, an event filter on the header turns
 * mouse movement into dragged and dropped signals.
 */
#include "app/views/graph/graph_inspector_card.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QPixmap>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "app/models/graph_palette.h"
#include "app/views/shared/theme.h"

namespace ostrel::app {
namespace {

// The dock button's picture, drawn rather than taken from a font (fonts
// without the symbols draw empty boxes): docked, two overlapping windows
// (float it); floating, a window with its right side filled (dock it).
QIcon dockIcon(bool docked, const QColor& colour) {
  constexpr int kSide = 16;
  // The pixmap has 32 by 32 pixels, but its device pixel ratio lets the shapes below be given in
  // 16 by 16 coordinates.
  constexpr qreal kScale = 2;
  QPixmap pixmap(QSize(kSide, kSide) * kScale);
  pixmap.setDevicePixelRatio(kScale);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(colour, 1.3));
  painter.setBrush(Qt::NoBrush);
  if (docked) {
    painter.drawRect(QRectF(5.5, 2.5, 8, 7));
    // The front window hides the back one's corner.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    // Clear mode erases whatever colour is given; in the normal mode a transparent fill would
    // change nothing. The area reaches half a unit beyond the front window's outline on each side.
    painter.fillRect(QRectF(2, 6, 9, 8), Qt::transparent);
    // Without the return to normal drawing, the front window's outline would be erased as well.
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawRect(QRectF(2.5, 6.5, 8, 7));
  } else {
    painter.drawRect(QRectF(2.5, 3.5, 11, 9));
    // The fill runs from 9 to 13.5, ending on the outline's right edge (2.5 + 11).
    painter.fillRect(QRectF(9, 3.5, 4.5, 9), colour);
  }
  return QIcon(pixmap);
}

}  // namespace

LabelMarkWidget::LabelMarkWidget(std::int64_t slot, int size, QWidget* parent)
    : QWidget(parent), slot_(slot), size_(size) {
  setFixedSize(size, size);
}

void LabelMarkWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Lightness runs from 0 to 255, and a window colour below the middle counts as dark. It is read
  // at each paint, so a changed palette takes effect at the next one.
  drawLabelMark(painter, QPointF(0, 0), size_, slot_, palette().color(QPalette::Window).lightness() < 128);
}

GraphInspectorCard::GraphInspectorCard(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("graphInspectorCard"));
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(4);
  header_ = new QWidget(this);
  auto* header = new QHBoxLayout(header_);
  header->setContentsMargins(0, 0, 0, 0);
  header->setSpacing(7);
  // Only a place for the mark: rebuild swaps its content, while the other header widgets stay for
  // the card's life.
  markHolder_ = new QWidget(header_);
  auto* markLayout = new QHBoxLayout(markHolder_);
  markLayout->setContentsMargins(0, 0, 0, 0);
  title_ = new QLabel(header_);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  dock_ = new QToolButton(header_);
  dock_->setAutoRaise(true);
  close_ = new QToolButton(header_);
  close_->setAutoRaise(true);
  close_->setText(QStringLiteral("\u2715"));
  header->addWidget(markHolder_);
  header->addWidget(title_);
  header->addStretch(1);
  header->addWidget(dock_);
  header->addWidget(close_);
  layout->addWidget(header_);
  body_ = new QWidget(this);
  bodyLayout_ = new QVBoxLayout(body_);
  bodyLayout_->setContentsMargins(0, 0, 0, 0);
  bodyLayout_->setSpacing(4);
  layout->addWidget(body_);
  connect(dock_, &QToolButton::clicked, this, &GraphInspectorCard::toggleDock);
  connect(close_, &QToolButton::clicked, this, &GraphInspectorCard::closeRequested);
  // The title lies on top of the header and gets the mouse events there first, so both are watched
  // and a drag can start on either.
  header_->installEventFilter(this);
  title_->installEventFilter(this);
  // Fills the card from the default data_, so it is complete before the first setData. This also
  // sets built_, after which setData with equal data does nothing.
  rebuild();
}

// Skipping equal data keeps the existing rows, and with them any text the user has selected in a
// value; a rebuild would lose it.
void GraphInspectorCard::setData(const InspectorCardData& data) {
  if (built_ && data == data_) return;
  data_ = data;
  rebuild();
}

void GraphInspectorCard::rebuild() {
  built_ = true;
  ++rebuilds_;
  const bool dark = palette().color(QPalette::Window).lightness() < 128;
  (void)dark;
  // takeAt hands over the layout item but does not delete its widget, so both are deleted here.
  // Nothing in the mark sends signals, so it need not wait as the body's rows do.
  while (auto* item = markHolder_->layout()->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (data_.markSlot) {
    markHolder_->layout()->addWidget(new LabelMarkWidget(*data_.markSlot, 11, markHolder_));
  } else {
    auto* arrow = new QLabel(QStringLiteral("\u2192"), markHolder_);
    markHolder_->layout()->addWidget(arrow);
  }
  title_->setText(data_.title);
  dock_->setIcon(dockIcon(data_.docked, palette().color(QPalette::WindowText)));
  dock_->setAccessibleName(data_.docked ? QStringLiteral("Float") : QStringLiteral("Dock"));
  dock_->setToolTip(data_.docked ? QStringLiteral("Float the inspector over the graph (Ctrl+I)")
                                 : QStringLiteral("Dock the inspector beside the graph (Ctrl+I)"));
  // The open hand appears under the same condition that lets eventFilter start a drag.
  header_->setCursor(data_.floatingIn ? Qt::OpenHandCursor : Qt::ArrowCursor);

  while (auto* item = bodyLayout_->takeAt(0)) {
    // Hidden at once: until it is deleted it would still be drawn under the new rows.
    if (auto* widget = item->widget()) {
      widget->hide();
      // Deletion waits for the event loop because a rebuild can be the answer to a click on a
      // button in one of these rows, which must outlive its own signal.
      widget->deleteLater();
    }
    if (item->layout()) delete item->layout();
    delete item;
  }
  auto secondary = [&](QLabel* label) { setFadedText(label); };
  if (data_.properties.empty()) {
    auto* none = new QLabel(QStringLiteral("No properties"), body_);
    secondary(none);
    bodyLayout_->addWidget(none);
  }
  const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  for (const auto& [key, value] : data_.properties) {
    auto* row = new QWidget(body_);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    auto* keyLabel = new QLabel(key, row);
    // Keys and values come from the data; as plain text, one such as "<b>" is shown as written
    // instead of being read as markup.
    keyLabel->setTextFormat(Qt::PlainText);
    secondary(keyLabel);
    auto* valueLabel = new QLabel(value, row);
    valueLabel->setTextFormat(Qt::PlainText);
    valueLabel->setFont(mono);
    valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rowLayout->addWidget(keyLabel, 0, Qt::AlignTop);
    // The stretch gives the value the spare width, and the top alignment keeps the key level with
    // the first line of a value of several lines.
    rowLayout->addWidget(valueLabel, 1, Qt::AlignTop);
    bodyLayout_->addWidget(row);
  }
  // Absent notes leave the whole section out; an empty list still gets the heading, the add button
  // and a hint.
  if (data_.notes) {
    auto* heading = new QWidget(body_);
    auto* headingLayout = new QHBoxLayout(heading);
    headingLayout->setContentsMargins(0, 6, 0, 0);
    auto* title = new QLabel(QStringLiteral("Notes"), heading);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* add = new QToolButton(heading);
    add->setObjectName(QStringLiteral("addNote"));
    add->setAutoRaise(true);
    add->setText(QStringLiteral("+"));
    add->setToolTip(QStringLiteral("Add a note"));
    connect(add, &QToolButton::clicked, this, &GraphInspectorCard::addNoteRequested);
    headingLayout->addWidget(title);
    headingLayout->addStretch(1);
    headingLayout->addWidget(add);
    bodyLayout_->addWidget(heading);
    if (data_.notes->empty()) {
      auto* empty = new QLabel(
          QStringLiteral("No notes yet. Add what you think, ask or want to remember about this."), body_);
      empty->setWordWrap(true);
      secondary(empty);
      bodyLayout_->addWidget(empty);
    }
    for (const auto& note : *data_.notes) {
      auto* row = new QWidget(body_);
      auto* rowLayout = new QHBoxLayout(row);
      rowLayout->setContentsMargins(0, 0, 0, 0);
      auto* text = new QLabel(QString::fromStdString(note.text), row);
      text->setTextFormat(Qt::PlainText);
      text->setWordWrap(true);
      if (note.done) secondary(text);
      // The row is the button's parent, so hiding and deleting the row takes its buttons along.
      auto button = [&](const QString& glyph, const QString& help) {
        auto* b = new QToolButton(row);
        b->setAutoRaise(true);
        b->setText(glyph);
        b->setToolTip(help);
        return b;
      };
      auto* done = button(note.done ? QStringLiteral("↺") : QStringLiteral("✓"),
                          note.done ? QStringLiteral("Reopen Note") : QStringLiteral("Mark Done"));
      auto* edit = button(QStringLiteral("✎"), QStringLiteral("Edit Note…"));
      auto* remove = button(QStringLiteral("✕"), QStringLiteral("Delete Note"));
      // Each handler keeps its own copy of the note. A reference into data_ would dangle once
      // setData replaces the data, which can happen while the signal is still being handled.
      connect(done, &QToolButton::clicked, this, [this, note] { emit toggleNoteDoneRequested(note); });
      connect(edit, &QToolButton::clicked, this, [this, note] { emit editNoteRequested(note); });
      connect(remove, &QToolButton::clicked, this, [this, note] { emit removeNoteRequested(note); });
      rowLayout->addWidget(text, 1);
      rowLayout->addWidget(done);
      rowLayout->addWidget(edit);
      rowLayout->addWidget(remove);
      bodyLayout_->addWidget(row);
    }
  }
  if (data_.file) {
    auto* row = new QWidget(body_);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 4, 0, 0);
    auto* open = new QPushButton(QStringLiteral("Open"), row);
    auto* reveal = new QPushButton(QStringLiteral("Show in Folder"), row);
    auto* openWith = new QPushButton(QStringLiteral("Open With \u25BE"), row);
    connect(open, &QPushButton::clicked, this, &GraphInspectorCard::openRequested);
    connect(reveal, &QPushButton::clicked, this, &GraphInspectorCard::revealRequested);
    // The clicked signal carries no position, so the cursor's place on the screen is read at the
    // moment of the click and sent along.
    connect(openWith, &QPushButton::clicked, this, [this] { emit openWithRequested(QCursor::pos()); });
    rowLayout->addWidget(open);
    rowLayout->addWidget(reveal);
    rowLayout->addWidget(openWith);
    rowLayout->addStretch(1);
    bodyLayout_->addWidget(row);
  }
  if (data_.openNotice) {
    auto* notice = new QLabel(*data_.openNotice, body_);
    notice->setTextFormat(Qt::PlainText);
    notice->setWordWrap(true);
    QFont small = notice->font();
    // A 10 point font becomes 8.5 points.
    small.setPointSizeF(small.pointSizeF() * 0.85);
    notice->setFont(small);
    secondary(notice);
    bodyLayout_->addWidget(notice);
  }
  // Where no outer layout sizes the card, it must be fitted to its new rows here, or it would keep
  // the size of the old ones.
  adjustSize();
}

// Returning true keeps an event from the header or title; false lets it go on as usual. A press
// sets dragFrom_, moves and the release are measured from it, and the release clears it.
bool GraphInspectorCard::eventFilter(QObject* watched, QEvent* event) {
  if (watched != header_ && watched != title_) return QFrame::eventFilter(watched, event);
  if (!data_.floatingIn) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) return false;
      // Global coordinates, because local ones would shift if the card moved under the mouse
      // during the drag.
      dragFrom_ = mouse->globalPosition();
      headerDragging_ = false;
      return true;
    }
    case QEvent::MouseMove: {
      if (!dragFrom_) return false;
      const QPointF translation = static_cast<QMouseEvent*>(event)->globalPosition() - *dragFrom_;
      // Small movements are swallowed until the mouse is 10 units from the press: (6, 7) is about
      // 9.2 away and still waits, (6, 8) is exactly 10 and starts the drag. Once started, it goes
      // on even if the mouse comes back close to the press.
      if (!headerDragging_ && std::hypot(translation.x(), translation.y()) < 10) return true;
      headerDragging_ = true;
      // The translation is the whole way from the press, not the step since the last move, so a
      // receiver must add it to where the card stood at the press.
      emit dragged(translation);
      return true;
    }
    case QEvent::MouseButtonRelease: {
      if (!dragFrom_) return false;
      const QPointF translation = static_cast<QMouseEvent*>(event)->globalPosition() - *dragFrom_;
      // A press and release without a drag emits nothing.
      if (headerDragging_) emit dropped(translation);
      dragFrom_.reset();
      headerDragging_ = false;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace ostrel::app

#include "app/views/shared/sidebar_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "app/views/shared/theme.h"

namespace ostrel::app {
namespace {

// The dot's colour for a status tone.
QColor toneColor(StatusTone tone, const QPalette& palette) {
  switch (tone) {
    case StatusTone::green: return QColor(0x2e, 0x9d, 0x4f);
    case StatusTone::red: return QColor(0xc6, 0x28, 0x28);
    case StatusTone::amber: return QColor(0xe0, 0x9b, 0x1a);
    case StatusTone::secondary: break;
  }
  return palette.color(QPalette::PlaceholderText);
}

}  // namespace

SidebarCard::SidebarCard(QWidget* parent) : QFrame(parent) {
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);
  symbol_ = new QLabel(this);
  symbol_->setFixedWidth(24);
  row->addWidget(symbol_);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  name_ = new QLabel(this);
  QFont headline = name_->font();
  headline.setBold(true);
  name_->setFont(headline);
  // A long name is cut at the card's edge rather than widening the sidebar.
  name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  column->addWidget(name_);
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(6);
  auto* dot = new StatusDot(QColor(), false, false, this);
  dot->setFixedSize(8, 8);
  dot_ = dot;
  statusText_ = new QLabel(this);
  // A server's address is shown whole: a long one wraps onto a second line
  // rather than being cut at the card's edge.
  statusText_->setWordWrap(true);
  statusRow->addWidget(dot_, 0, Qt::AlignTop);
  statusRow->addWidget(statusText_, 1);
  column->addLayout(statusRow);
  row->addLayout(column, 1);
  row->addWidget(new QLabel(QStringLiteral("⌃⌄"), this));

  list_ = new QFrame(this, Qt::Popup);
  list_->setFrameShape(QFrame::StyledPanel);
  list_->setFixedWidth(280);
  new QVBoxLayout(list_);
}

QString SidebarCard::nameText() const { return name_->text(); }

void SidebarCard::present(const QString& name, CardStatus status) {
  const bool pulseChanged = status.pulsing != status_.pulsing;
  status_ = std::move(status);
  name_->setText(name);
  // Break opportunities after the dots and the colon of an address.
  QString shown = status_.text;
  for (const QChar separator : {QLatin1Char('.'), QLatin1Char(':')})
    shown.replace(separator, QString(separator) + QChar(0x200B));
  statusText_->setText(shown);
  // An address reads on one line: the card asks for its width (the sidebar
  // widens to give it), up to a limit past which a long host name wraps.
  constexpr int kOneLineLimit = 160;
  statusText_->setMinimumWidth(
      std::min(statusText_->fontMetrics().horizontalAdvance(status_.text) + 2, kOneLineLimit));
  if (pulseChanged) {
    // A dot pulses from the moment it appears: while connecting, starting or
    // switching the card shows a new dot that pulses, and a steady one after.
    auto* dot = new StatusDot(toneColor(status_.tone, palette()), status_.pulsing, false, this);
    delete layout()->replaceWidget(dot_, dot);
    delete dot_;
    dot_ = dot;
    dot_->show();
  }
  static_cast<StatusDot*>(dot_)->setColor(toneColor(status_.tone, palette()));
  dot_->update();
}

StatusDot* SidebarCard::statusDot() const { return static_cast<StatusDot*>(dot_); }

void SidebarCard::toggleList() {
  if (!listAvailable()) return;
  if (list_->isVisible()) return list_->hide();
  list_->move(mapToGlobal(QPoint(0, height())));
  list_->show();
}

void SidebarCard::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) toggleList();
  QFrame::mousePressEvent(event);
}

void SidebarCard::paintEvent(QPaintEvent* event) {
  paintSidebarCard(*this);
  QFrame::paintEvent(event);
}

}  // namespace ostrel::app

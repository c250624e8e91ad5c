/*
 * Derives the views' colours from palettes and draws small widgets with them. The Theme functions
 * pick a dark or a light value by the palette's window colour at the moment of the call. A colour
 * stored in a widget's own palette would go stale, so followPalette attaches an object that
 * derives it again on palette and parent changes; several text and button helpers pass it their
 * derive function. Card and paintSidebarCard resolve their colours while painting instead.
 * StatusDot starts its animation on being shown and repaints as the fade moves.
 */
#include "app/views/shared/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace ostrel::app {

QString graphCount(std::size_t count, const char* singular, const char* plural) {
  // Zero takes the plural, as any count but 1 does.
  return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? singular : plural));
}

// Lightness runs from 0 to 255, so 128 and above counts as light.
bool isDarkPalette(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor appearanceColor(bool dark, std::uint32_t darkRgb, std::uint32_t lightRgb) {
  const std::uint32_t value = dark ? darkRgb : lightRgb;
  // Each shift brings one byte down: 0x5E9EFF gives 0x5E, 0x9E and 0xFF, or about 0.37, 0.62 and
  // 1.0. Bits above the lower 24 are masked away.
  return QColor::fromRgbF(static_cast<float>(((value >> 16) & 0xFF) / 255.0),
                          static_cast<float>(((value >> 8) & 0xFF) / 255.0),
                          static_cast<float>((value & 0xFF) / 255.0), 1.0f);
}

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  setSecondaryText(label);
  return label;
}

namespace {

// Sets a widget's derived colours again whenever the palette it inherits
// changes: at once, and again once the change has reached every widget.
class PaletteFollower final : public QObject {
 public:
  // The follower is a child of the widget it watches, so it is destroyed with it and widget_
  // cannot outlive its target. The first apply() runs here, before any event arrives.
  PaletteFollower(QWidget* widget, std::function<void(const QPalette&, QPalette&)> derive)
      : QObject(widget), widget_(widget), derive_(std::move(derive)) {
    widget->installEventFilter(this);
    apply();
  }

  // Returns false on every path, so the widget still handles the event itself. While applying_ is
  // set, the event comes from the follower's own setPalette and must not start another round.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != widget_ || applying_) return false;
    switch (event->type()) {
      case QEvent::PaletteChange:
      case QEvent::ApplicationPaletteChange:
      // A widget moved to a new parent inherits from another palette, so its colours are derived
      // again.
      case QEvent::ParentChange:
        apply();
        // Once more after every widget took the change (and the style
        // polished them again): a parent may take it after this widget.
        QMetaObject::invokeMethod(this, &PaletteFollower::apply, Qt::QueuedConnection);
        break;
      default:
        break;
    }
    return false;
  }

 private:
  void apply() {
    const QWidget* parent = widget_->isWindow() ? nullptr : widget_->parentWidget();
    // Derives from the parent's palette, not the widget's own, which already holds the results of
    // earlier runs.
    const QPalette inherited = parent ? parent->palette() : QApplication::palette(widget_);
    QPalette own = widget_->palette();
    derive_(inherited, own);
    // An unchanged result ends here, so the queued second run costs no further palette change when
    // the first was already right.
    if (own == widget_->palette()) return;
    applying_ = true;
    widget_->setPalette(own);
    applying_ = false;
  }

  QWidget* widget_;
  std::function<void(const QPalette&, QPalette&)> derive_;
  bool applying_ = false;
};

}  // namespace

// No pointer is kept: the follower belongs to the widget. Whatever derive captures must live as
// long as the widget does.
void followPalette(QWidget* widget, std::function<void(const QPalette& inherited, QPalette& own)> derive) {
  new PaletteFollower(widget, std::move(derive));
}

void markChosenSegment(QAbstractButton* segment) {
  // Shared by the follower and the toggled handler. It reads isChecked() when it runs, so both
  // paths see the current choice.
  auto derive = [segment](const QPalette& inherited, QPalette& own) {
    const QColor button = inherited.color(QPalette::Button), highlight = inherited.color(QPalette::Highlight);
    const bool chosen = segment->isChecked();
    // The mean of the two colours, channel by channel: a button red of 0.2 and a highlight red of
    // 0.6 give 0.4.
    own.setColor(QPalette::Button, chosen ? QColor::fromRgbF((button.redF() + highlight.redF()) / 2,
                                                             (button.greenF() + highlight.greenF()) / 2,
                                                             (button.blueF() + highlight.blueF()) / 2)
                                          : button);
    own.setColor(QPalette::ButtonText, chosen && isDarkPalette(inherited) ? inherited.color(QPalette::HighlightedText)
                                                                          : inherited.color(QPalette::ButtonText));
  };
  followPalette(segment, derive);
  // Checking a button changes no palette, so the follower would not notice it; the colours are
  // derived here by hand.
  QObject::connect(segment, &QAbstractButton::toggled, segment, [segment, derive] {
    const QPalette inherited =
        segment->parentWidget() ? segment->parentWidget()->palette() : QApplication::palette(segment);
    QPalette own = segment->palette();
    derive(inherited, own);
    segment->setPalette(own);
  });
}

void markProminentButton(QPushButton* button) {
  button->setDefault(true);
  followPalette(button, [](const QPalette& inherited, QPalette& own) {
    // The disabled group stays inherited: a button that cannot be pressed
    // is grey with grey text, as the others are.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
      own.setColor(group, QPalette::Button, Theme::prominentButton(inherited));
      own.setColor(group, QPalette::ButtonText, Qt::white);
    }
  });
}

void setSecondaryText(QWidget* widget) {
  followPalette(widget, [](const QPalette& inherited, QPalette& own) {
    // setColor without a group sets the active, inactive and disabled groups alike.
    own.setColor(QPalette::WindowText, inherited.color(QPalette::PlaceholderText));
  });
}

void setTextColor(QWidget* widget, std::optional<QColor> color) {
  QPalette own;  // nothing set: every role inherited
  if (color) own.setColor(QPalette::WindowText, *color);
  // Replaces the palette set on the widget before, so passing no colour also drops an earlier one.
  widget->setPalette(own);
}

// The fade starts from the inherited text colour. Taken from the widget's own, it would compound
// with each run: 0.6, then 0.36.
void setFadedText(QWidget* widget) {
  followPalette(widget, [](const QPalette& inherited, QPalette& own) {
    own.setColor(QPalette::WindowText, Theme::withOpacity(inherited.color(QPalette::WindowText), 0.6));
  });
}

QFont scaledFont(QFont font, double factor, bool bold) {
  // A font sized in pixels reports a point size of -1; it keeps its size and takes just the
  // weight.
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * factor);
  font.setBold(bold);
  return font;
}

// Opens a painter on the widget, so it must be called from that widget's paintEvent, with no other
// painter active on it.
void paintSidebarCard(QWidget& widget) {
  QPainter painter(&widget);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(widget.palette().color(QPalette::Mid));
  painter.setBrush(widget.palette().color(QPalette::AlternateBase));
  // The 1-pixel pen is centred on the path. Inset by half a pixel, a 100-pixel width is outlined
  // from 0.5 to 99.5, and the stroke fills whole pixels inside the widget.
  painter.drawRoundedRect(QRectF(widget.rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

namespace Theme {
QColor accent(const QPalette& palette) { return appearanceColor(isDarkPalette(palette), 0x5E9EFF, 0x2F6FDB); }
QColor brandGreen(const QPalette& palette) { return appearanceColor(isDarkPalette(palette), 0x4CD07D, 0x1E8E4A); }
QColor brandIndigo(const QPalette& palette) { return appearanceColor(isDarkPalette(palette), 0x8C86FF, 0x4B44C8); }
QColor prominentButton(const QPalette& palette) {
  return appearanceColor(isDarkPalette(palette), 0x2A2280, 0x2E2890);
}
QColor warning(const QPalette& palette) { return appearanceColor(isDarkPalette(palette), 0xFFB454, 0xB25E00); }
QColor danger(const QPalette& palette) { return appearanceColor(isDarkPalette(palette), 0xFF6B6B, 0xC62828); }
QColor surface(const QPalette& palette) { return palette.color(QPalette::Base); }
QColor hairline(const QPalette& palette) { return withOpacity(palette.color(QPalette::Mid), 0.6); }
QColor withOpacity(QColor color, double opacity) {
  // Scales the alpha the colour already has: 0.5 at opacity 0.6 becomes 0.3.
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color;
}
}  // namespace Theme

Card::Card(QWidget* content, std::optional<QColor> tint, QWidget* parent) : QFrame(parent), tint_(tint) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  if (content) setContent(content);
}

// Deletes the previous content at once, so pointers to it end here, and the widget passed in must
// not be the one already held. The card becomes the new content's parent.
void Card::setContent(QWidget* content) {
  // The cast relies on the constructor having installed a QVBoxLayout.
  auto* box = static_cast<QVBoxLayout*>(layout());
  while (auto* item = box->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // Left alignment keeps the content at its preferred width instead of stretching it across the
  // card.
  box->addWidget(content, 0, Qt::AlignLeft);
}

void Card::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(shape, 10, 10);
  painter.fillPath(path, Theme::surface(palette()));
  // The wash is nearly transparent and needs the surface beneath it: a surface channel of 255
  // under a tint channel of 0 ends near 240.
  if (tint_) painter.fillPath(path, Theme::withOpacity(*tint_, 0.06));
  painter.setPen(QPen(tint_ ? Theme::withOpacity(*tint_, 0.5) : Theme::hairline(palette()), 1));
  painter.drawPath(path);
}

// Card starts empty because the labels do not exist yet; the box holding them is handed over once
// built.
StatTile::StatTile(QString title, std::optional<std::int64_t> value, QWidget* parent) : Card(nullptr, {}, parent) {
  auto* box = new QWidget(this);
  auto* stack = new QVBoxLayout(box);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(2);
  value_ = new QLabel(box);
  QFont big = value_->font();
  big.setPixelSize(28);
  big.setWeight(QFont::DemiBold);
  value_->setFont(big);
  title_ = new QLabel(title, box);
  // A role is looked up when the label paints, so it follows the appearance without a follower.
  title_->setForegroundRole(QPalette::PlaceholderText);
  stack->addWidget(value_);
  stack->addWidget(title_);
  setContent(box);
  setAccessibleName(title);
  // Must come after value_ is created, since it writes to that label.
  setValue(value);
}

QString StatTile::formatValue(std::optional<std::int64_t> value, const QLocale& locale) {
  // A missing value shows a dash, while zero is a value and shows as a number.
  if (!value) return QStringLiteral("\u2013");
  return locale.toString(static_cast<qlonglong>(*value));
}

void StatTile::setValue(std::optional<std::int64_t> value) {
  current_ = value;
  value_->setText(formatValue(value, QLocale()));
  value_->setForegroundRole(value ? QPalette::WindowText : QPalette::PlaceholderText);
  setAccessibleDescription(value_->text());
}

QString StatTile::valueText() const { return value_->text(); }
QString StatTile::title() const { return title_->text(); }

StatusDot::StatusDot(QColor color, bool pulsing, bool reduceMotion, QWidget* parent)
    : QWidget(parent), color_(color), pulsing_(pulsing), reduceMotion_(reduceMotion) {
  setFixedSize(8, 8);
}

void StatusDot::setColor(QColor color) {
  color_ = color;
  update();
}

void StatusDot::setPulsing(bool pulsing) {
  pulsing_ = pulsing;
  update();
}

// fade_ of 0, 0.5 and 1 gives 1.0, 0.675 and 0.35. Clearing pulsing_ returns the dot to full
// opacity even while the animation runs on.
double StatusDot::opacity() const { return pulsing_ && dimmed_ ? 1.0 - 0.65 * fade_ : 1.0; }

void StatusDot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A dot hidden and shown again keeps its first animation rather than gaining a second.
  if (animation_ || !pulsing_ || reduceMotion_) return;
  dimmed_ = true;
  animation_ = new QVariantAnimation(this);
  animation_->setStartValue(0.0);
  animation_->setEndValue(1.0);
  animation_->setDuration(900);
  animation_->setEasingCurve(QEasingCurve::InOutQuad);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    fade_ = v.toDouble();
    update();
  });
  // A single pass ends at either extreme. Turning the direction before restarting makes the next
  // pass begin where this one stopped, so the fade does not jump; a full cycle takes 1.8 s.
  connect(animation_, &QVariantAnimation::finished, this, [this] {
    animation_->setDirection(animation_->direction() == QAbstractAnimation::Forward ? QAbstractAnimation::Backward
                                                                                      : QAbstractAnimation::Forward);
    animation_->start();
  });
  animation_->start();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(opacity());
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  painter.drawEllipse(QRectF(0, 0, 8, 8));
}

}  // namespace ostrel::app

/*
 * Lays out an editable pattern as widgets in a graphics scene, with the links painted on a layer
 * beneath them. Drags, zoom clicks and pinches go to FindSectionModel, whose change signals lead
 * back to rebuild(), so positions and scale are not decided here. Each rebuild first measures the
 * cards and records their sizes, then reads the resulting frames and places cards, badges and
 * links by them. Cards and badges are kept by id between rebuilds, so a widget in use survives a
 * change elsewhere in the pattern. Most signals pass through schedule(), which folds a burst of
 * them into one rebuild.
 */
#include "app/views/find/pattern_canvas_view.h"

#include <QGestureEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainter>
#include <QPainterPath>
#include <QPinchGesture>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/models/pattern_section_model.h"
#include "app/views/find/pattern_marks.h"
#include "app/views/find/pattern_vertex_card.h"
#include "app/views/shared/theme.h"

namespace ostrel::app {
namespace {

// Draws every link whose two ends have cards: the curve and its arrow head.
class LinkLayer final : public QGraphicsItem {
 public:
  // The layer spans the whole canvas, so it takes no buttons or hover events of its own.
  explicit LinkLayer(FindSectionModel& section) : section_(section) {
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
  }
  // The scene must hear of the change while boundingRect() still gives the old area; otherwise its
  // index goes stale and old pixels may remain.
  void setArea(QSizeF size) {
    prepareGeometryChange();
    area_ = size;
  }
  QRectF boundingRect() const override { return QRectF(QPointF(0, 0), area_); }
  void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget* widget) override {
    // The widget can be null when the scene is rendered without a view; the default palette then
    // serves.
    const QPalette palette = widget ? widget->palette() : QPalette();
    const QColor color = palette.color(QPalette::PlaceholderText);
    painter->setRenderHint(QPainter::Antialiasing);
    // Frames are read anew at each paint, so the curves follow the cards without a copy kept here.
    const auto frames = section_.cardFrames();
    for (const auto& link : section_.find().prototype().links) {
      const auto from = frames.find(link.from), to = frames.find(link.to);
      if (from == frames.end() || to == frames.end()) continue;
      const auto curve = canvas::linkCurve(from->second, to->second);
      QPainterPath path(curve.start);
      path.cubicTo(curve.control1, curve.control2, curve.end);
      painter->setPen(QPen(color, 1.5));
      // Clears the brush left by the previous link's arrow head, which would otherwise fill the
      // area under this curve.
      painter->setBrush(Qt::NoBrush);
      painter->drawPath(path);
      const auto head = curve.arrowHead();
      painter->setPen(Qt::NoPen);
      painter->setBrush(color);
      painter->drawPolygon(QPolygonF(QList<QPointF>(head.begin(), head.end())));
    }
  }

 private:
  FindSectionModel& section_;
  QSizeF area_{canvas::kMinWidth, canvas::kMinHeight};
};

// The button's text is a bare symbol, so the help text also serves as its accessible name.
QToolButton* zoomButton(const QString& text, const QString& help, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(text);
  button->setToolTip(help);
  button->setAccessibleName(help);
  button->setAutoRaise(true);
  return button;
}

}  // namespace

FloatingPanel::FloatingPanel(QWidget* parent) : QFrame(parent) { setContentsMargins(12, 12, 12, 12); }

void FloatingPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  QColor fill = palette().color(QPalette::Window);
  // Slightly transparent, so the content under the panel shows through a little.
  fill.setAlphaF(0.92f);
  painter.fillPath(shape, fill);
  painter.setPen(QPen(pattern::hairline(palette()), 1));
  painter.drawPath(shape);
}

PatternCanvasView::PatternCanvasView(FindSectionModel& section, QWidget* parent)
    : QWidget(parent), section_(section), scene_(new QGraphicsScene(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QGraphicsView(scene_, this);
  view_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Keeps the view from moving the content by itself when rebuild() sets a new scale.
  view_->setTransformationAnchor(QGraphicsView::NoAnchor);
  view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The canvas: a shade below the window colour, in the appearance in use
  // (the viewport fills with the view's base colour).
  followPalette(view_, [](const QPalette& inherited, QPalette& own) {
    own.setColor(QPalette::Base, inherited.color(QPalette::Window).darker(106));
  });
  view_->setFrameShape(QFrame::NoFrame);
  // Gestures are grabbed on the viewport, which receives the scene's input, and reach this class
  // through the event filter.
  view_->viewport()->grabGesture(Qt::PinchGesture);
  view_->viewport()->installEventFilter(this);
  layout->addWidget(view_);

  // The scene owns the layer once it is added. Stacking is by z value: links at 0, cards at 1,
  // badges at 2, so a badge stays clickable where it overlaps a card.
  auto* links = new LinkLayer(section_);
  links->setZValue(0);
  scene_->addItem(links);
  // Held as a plain QGraphicsItem because LinkLayer is known only in this source; rebuild() casts
  // it back.
  links_ = links;

  // The panel is a child outside the layout, so that it floats over the view; resizeEvent() places
  // it.
  zoom_ = new FloatingPanel(this);
  zoom_->setContentsMargins(6, 6, 6, 6);
  auto* buttons = new QVBoxLayout(zoom_);
  buttons->setContentsMargins(6, 6, 6, 6);
  buttons->setSpacing(6);
  zoomIn_ = zoomButton(QStringLiteral("+"), QStringLiteral("Zoom in"), zoom_);
  zoomOut_ = zoomButton(QStringLiteral("\u2212"), QStringLiteral("Zoom out"), zoom_);
  fit_ = zoomButton(QStringLiteral("\u2922"), QStringLiteral("Fit the pattern in the view"), zoom_);
  actual_ = zoomButton(QStringLiteral("1:1"), QStringLiteral("Actual size"), zoom_);
  for (auto* button : {zoomIn_, zoomOut_, fit_, actual_}) buttons->addWidget(button, 0, Qt::AlignHCenter);
  connect(zoomIn_, &QToolButton::clicked, this, [this] { section_.zoomIn(); });
  connect(zoomOut_, &QToolButton::clicked, this, [this] { section_.zoomOut(); });
  connect(fit_, &QToolButton::clicked, this, [this] { section_.fitPattern(visibleSize()); });
  connect(actual_, &QToolButton::clicked, this, [this] { section_.actualSize(); });
  zoom_->raise();

  // A changed pattern is laid out at once, so the cards match it when the signal returns. The
  // other changes are queued.
  connect(&section_.find(), &FindModel::prototypeChanged, this, &PatternCanvasView::rebuild);
  connect(&section_, &FindSectionModel::canvasChanged, this, &PatternCanvasView::schedule);
  connect(&section_, &FindSectionModel::labelsChanged, this, &PatternCanvasView::schedule);
  connect(&section_, &FindSectionModel::schemasChanged, this, &PatternCanvasView::schedule);
  rebuild();
}

QSizeF PatternCanvasView::visibleSize() const { return QSizeF(view_->viewport()->size()); }

// Ten calls before control returns to the event loop give one rebuild. The flag is cleared before
// rebuild() runs, so a change arriving during it can queue another. With this as the context
// object, the queued call is dropped if the view is destroyed first.
void PatternCanvasView::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        scheduled_ = false;
        rebuild();
      },
      Qt::QueuedConnection);
}

// Null when the vertex has no card. The cast holds because rebuild() puts nothing but VertexCard
// proxies into the map.
VertexCard* PatternCanvasView::card(const kit::Uuid& vertex) const {
  const auto found = cards_.find(vertex);
  return found == cards_.end() ? nullptr : static_cast<VertexCard*>(found->second->widget());
}

QToolButton* PatternCanvasView::linkBadge(const kit::Uuid& link) const {
  const auto found = badges_.find(link);
  return found == badges_.end() ? nullptr : static_cast<QToolButton*>(found->second->widget());
}

// In scene coordinates. An unknown vertex gives (0, 0), which a card at the origin gives as well;
// card() tells them apart.
QPointF PatternCanvasView::cardPosition(const kit::Uuid& vertex) const {
  const auto found = cards_.find(vertex);
  return found == cards_.end() ? QPointF() : found->second->pos();
}

QPointF PatternCanvasView::badgeCenter(const kit::Uuid& link) const {
  const auto found = badges_.find(link);
  return found == badges_.end() ? QPointF() : found->second->geometry().center();
}

// The order matters: sizes are recorded before cardFrames() is read, and frames are final before
// badges and the scene area are derived from them. A call made while one is running, for instance
// through a signal raised by recording a size, is put off with schedule() instead of nesting.
void PatternCanvasView::rebuild() {
  if (rebuilding_) return schedule();
  rebuilding_ = true;
  const auto& pattern = section_.find().prototype();
  const auto outline = pattern.outline();

  // Cards: kept by vertex id; each measured at the canvas width.
  std::map<kit::Uuid, QGraphicsProxyWidget*, Less> cards;
  for (const auto& entry : outline) {
    const kit::Uuid id = entry.vertex->id;
    QGraphicsProxyWidget* proxy = nullptr;
    if (auto found = cards_.find(id); found != cards_.end()) {
      proxy = found->second;
      // A reused card leaves the old map, so what remains there after the loop belongs to vertices
      // no longer in the outline and is removed below.
      cards_.erase(found);
      auto* card = static_cast<VertexCard*>(proxy->widget());
      // An outline entry without a link is one that no link leads to, and its card is shown as a
      // first one.
      card->setFirst(entry.link == nullptr);
      card->refresh();
    } else {
      // Created without a parent, as a scene embeds only top-level widgets. The proxy then owns
      // the card and deletes it with itself.
      auto* card = new VertexCard(section_, id, entry.link == nullptr, true);
      card->setFixedWidth(static_cast<int>(canvas::kCardWidth));
      connect(card, &VertexCard::dragMoved, this,
              [this, id](QPointF delta) { section_.dragCard(id, QSizeF(delta.x(), delta.y())); });
      connect(card, &VertexCard::dragEnded, this, [this] { section_.endCardDrag(); });
      proxy = scene_->addWidget(card);
      proxy->setZValue(1);
      auto* shadow = new QGraphicsDropShadowEffect;
      shadow->setOffset(0, 2);
      proxy->setGraphicsEffect(shadow);
    }
    auto* card = static_cast<VertexCard*>(proxy->widget());
    // A card whose height depends on its width is asked for the height at the fixed card width,
    // since its size hint may assume another width.
    card->adjustSize();
    const int height = card->hasHeightForWidth() ? card->heightForWidth(static_cast<int>(canvas::kCardWidth))
                                                 : card->sizeHint().height();
    section_.recordCardSize(id, QSizeF(canvas::kCardWidth, height));
    cards.emplace(id, proxy);
  }
  for (auto& [id, proxy] : cards_) {
    // removeItem() hands the proxy back from the scene. Its deletion is deferred because
    // prototypeChanged runs rebuild() directly, possibly while a signal from a widget in that very
    // card is still being handled.
    scene_->removeItem(proxy);
    proxy->deleteLater();
  }
  cards_ = std::move(cards);

  const auto frames = section_.cardFrames();
  const auto& drag = section_.drag();
  for (auto& [id, proxy] : cards_) {
    const auto frame = frames.find(id);
    // A card without a frame is put at the origin with the default height.
    const QRectF placed =
        frame == frames.end() ? QRectF(0, 0, canvas::kCardWidth, canvas::kDefaultCardHeight) : frame->second;
    proxy->setGeometry(placed);
    const bool dragged = drag && drag->vertex == id;
    if (auto* shadow = static_cast<QGraphicsDropShadowEffect*>(proxy->graphicsEffect())) {
      // A dragged card gets a wider, darker shadow, as if lifted off the canvas.
      shadow->setBlurRadius(dragged ? 10 : 3);
      shadow->setColor(QColor(0, 0, 0, dragged ? 64 : 20));
    }
  }

  // Link badges at the middle of each drawn curve.
  std::map<kit::Uuid, QGraphicsProxyWidget*, Less> badges;
  for (const auto& link : pattern.links) {
    const auto from = frames.find(link.from), to = frames.find(link.to);
    // A link with an end that has no frame gets no badge. One it had before stays in the old map
    // and is removed with the leftovers.
    if (from == frames.end() || to == frames.end()) continue;
    QGraphicsProxyWidget* proxy = nullptr;
    if (auto found = badges_.find(link.id); found != badges_.end()) {
      proxy = found->second;
      badges_.erase(found);
    } else {
      auto* button = new QToolButton;
      button->setAutoRaise(false);
      // A capsule in the card background with a border of the palette's
      // mid colour, both named so that they follow a switch of appearance.
      button->setStyleSheet(QStringLiteral("QToolButton { padding: 3px 8px; border-radius: 10px; "
                                           "border: 1px solid palette(mid); background: palette(base); }"));
      // Copied for the click handler, since the link itself may be gone from the pattern by then.
      const kit::Uuid id = link.id;
      connect(button, &QToolButton::clicked, this, [this, id] {
        // showPopup() reads the link to edit from the model, so it has to be set first.
        section_.setEditingLink(id);
        showPopup();
      });
      proxy = scene_->addWidget(button);
      proxy->setZValue(2);
    }
    auto* button = static_cast<QToolButton*>(proxy->widget());
    // Only conditions that are switched on count. With three conditions and two on, the badge
    // carries the mark and the tooltip says "2 conditions on this edge".
    const auto on = std::ranges::count_if(link.conditions, [](const auto& c) { return c.isOn; });
    button->setText((link.label.empty() ? QStringLiteral("any edge") : QString::fromStdString(link.label)) +
                    (on > 0 ? QStringLiteral(" \u29e9") : QString()));
    button->setToolTip(on >= 1 ? QStringLiteral("%1 condition%2 on this edge. Click to change it.")
                                     .arg(on)
                                     .arg(on == 1 ? QString() : QStringLiteral("s"))
                               : QStringLiteral("Click to choose the edge label, flip it, or add conditions"));
    button->adjustSize();
    const QPointF middle = canvas::linkCurve(from->second, to->second).middle();
    const QSizeF size = button->sizeHint();
    // Centres the badge on the curve's middle: a size of 60 by 24 around (200, 100) puts its
    // corner at (170, 88).
    proxy->setGeometry(QRectF(middle - QPointF(size.width() / 2, size.height() / 2), size));
    badges.emplace(link.id, proxy);
  }
  for (auto& [id, proxy] : badges_) {
    scene_->removeItem(proxy);
    proxy->deleteLater();
  }
  badges_ = std::move(badges);

  const QSizeF area = canvas::contentSize(frames);
  static_cast<LinkLayer*>(links_)->setArea(area);
  scene_->setSceneRect(QRectF(QPointF(0, 0), area));
  const double scale = section_.effectiveScale();
  // Replaces the transform instead of multiplying it, so repeated rebuilds do not add up the zoom.
  view_->setTransform(QTransform::fromScale(scale, scale));
  // Needed even when the area is unchanged: a card moved inside it alters the curves without
  // altering the layer's bounds.
  links_->update();
  if (popup_ && popup_->isVisible() && popupRow_) popupRow_->refresh();
  rebuilding_ = false;
}

// Does nothing when no link is being edited or the link has left the pattern.
void PatternCanvasView::showPopup() {
  const auto editing = section_.editingLink();
  if (!editing) return;
  const auto& pattern = section_.find().prototype();
  const auto link = std::ranges::find_if(pattern.links, [&](const auto& l) { return l.id == *editing; });
  if (link == pattern.links.end()) return;
  // The row leads to the child vertex: the outline row carrying this link, else the link's `to`.
  kit::Uuid child = link->to;
  for (const auto& entry : pattern.outline())
    if (entry.link != nullptr && entry.link->id == *editing) child = entry.vertex->id;
  // popup_ points to the new frame before the old one is destroyed, so a late Hide from the old
  // one no longer matches in eventFilter() and cannot end the new editing. The row is a child of
  // its popup and goes with it.
  if (popup_) popup_->deleteLater();
  popup_ = new QFrame(this, Qt::Popup);
  popup_->setFrameShape(QFrame::StyledPanel);
  popup_->setMinimumWidth(380);
  auto* column = new QVBoxLayout(popup_);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(4);
  popupRow_ = new LinkRow(section_, *editing, child, popup_);
  column->addWidget(popupRow_);
  popup_->installEventFilter(this);
  // A link without a badge still gets its popup, just not moved to a badge.
  if (QToolButton* badge = linkBadge(*editing)) popup_->move(badge->mapToGlobal(QPoint(0, badge->height())));
  popup_->show();
}

void PatternCanvasView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The panel takes its own size first, since its position is counted from the bottom right
  // corner. In a view of 800 by 600, a panel of 40 by 150 goes to (750, 440).
  zoom_->adjustSize();
  zoom_->move(width() - zoom_->width() - 10, height() - zoom_->height() - 10);
  zoom_->raise();
}

bool PatternCanvasView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == popup_ && event->type() == QEvent::Hide) {
    // Closing the popup in whatever way ends the editing of its link; the event itself is passed
    // on.
    section_.setEditingLink(std::nullopt);
  } else if (watched == view_->viewport() && event->type() == QEvent::Gesture) {
    auto* gestures = static_cast<QGestureEvent*>(event);
    // Null when the event carries some other gesture, which then goes on to the base class. During
    // a pinch, the total factor is compared with the model's pinch: at 1.00, a factor of 1.006 is
    // skipped and 1.02 is passed on. The end of the gesture is reported whatever the difference,
    // so its last value is not lost.
    if (auto* pinch = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
      if (pinch->state() == Qt::GestureFinished || pinch->state() == Qt::GestureCanceled)
        section_.finishPinch(pinch->totalScaleFactor());
      else if (std::abs(pinch->totalScaleFactor() - section_.pinch()) >= 0.01)
        section_.setPinch(pinch->totalScaleFactor());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace ostrel::app

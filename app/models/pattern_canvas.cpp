/*
 * Lays the pattern's cards out as rectangles and derives the rest from them. cardFrames builds a
 * FrameMap from the pattern, the measured sizes and a running drag; contentSize, fitScale and
 * placedAt work on such a map, and linkCurve joins two frames. No state is kept between calls, and
 * placedAt writes the corners into a copy of the pattern.
 */
#include "app/models/pattern_canvas.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ostrel::app::canvas {

// The maps take their comparator as a function pointer, so they must be built through makeSizes
// and makeFrames; a default-built map would hold a null one.
bool uuidLess(const kit::Uuid& a, const kit::Uuid& b) { return a.bytes < b.bytes; }

QSizeF cardSize(const Sizes& sizes, const kit::Uuid& id) {
  const auto found = sizes.find(id);
  return found == sizes.end() ? QSizeF(kCardWidth, kDefaultCardHeight) : found->second;
}

FrameMap cardFrames(const kit::Prototype& pattern, const Sizes& sizes, const std::optional<Drag>& drag) {
  FrameMap frames = makeFrames();
  const auto rows = pattern.outline();
  for (const auto& row : rows) {
    const auto& v = *row.vertex;
    if (v.x && v.y) frames.insert_or_assign(v.id, QRectF(QPointF(*v.x, *v.y), cardSize(sizes, v.id)));
  }
  // Stored positions must all be in by now, so that an automatic card also drops below the placed
  // cards of its column. With a root at (24, 24) and default heights, its first child lands at
  // (424, 24) and its second at (424, 222), since 24 + 170 + 28 = 222.
  for (const auto& row : rows) {
    const auto& v = *row.vertex;
    if (frames.contains(v.id)) continue;
    const double x = row.depth * kColumnPitch + kMargin;
    double parentTop = kMargin;
    if (row.link != nullptr) {
      const kit::Uuid& parent = row.link->from == v.id ? row.link->to : row.link->from;
      if (const auto found = frames.find(parent); found != frames.end()) parentTop = found->second.top();
    }
    double below = kMargin;
    bool any = false;
    for (const auto& [id, frame] : frames) {
      if (std::abs(frame.left() - x) >= kSameColumn) continue;
      const double candidate = frame.bottom() + kGap;
      below = any ? std::max(below, candidate) : candidate;
      any = true;
    }
    frames.insert_or_assign(v.id, QRectF(QPointF(x, std::max(parentTop, below)), cardSize(sizes, v.id)));
  }
  // Moved last, so automatic places follow from where the card was and the other cards hold still
  // during the drag.
  if (drag) {
    if (auto found = frames.find(drag->vertex); found != frames.end())
      found->second.translate(drag->translation.width(), drag->translation.height());
  }
  return frames;
}

QSizeF contentSize(const FrameMap& frames) {
  double width = kMinWidth, height = kMinHeight;
  for (const auto& [id, frame] : frames) {
    width = std::max(width, frame.right() + kContentMargin);
    height = std::max(height, frame.bottom() + kContentMargin);
  }
  return {width, height};
}

Curve linkCurve(const QRectF& f, const QRectF& t) {
  Curve c;
  if (t.left() >= f.right() - kOverlap) {
    c.start = {f.right(), f.center().y()};
    c.end = {t.left(), t.center().y()};
  } else if (f.left() >= t.right() - kOverlap) {
    c.start = {f.left(), f.center().y()};
    c.end = {t.right(), t.center().y()};
  } else if (t.top() >= f.bottom()) {
    c.start = {f.center().x(), f.bottom()};
    c.end = {t.center().x(), t.top()};
  } else {
    c.start = {f.center().x(), f.top()};
    c.end = {t.center().x(), t.bottom()};
  }
  const double dx = c.end.x() - c.start.x(), dy = c.end.y() - c.start.y();
  const bool horizontal = std::abs(dy) <= std::abs(dx);
  // Half the distance along the longer axis, but at least 40: a level link from x 354 to 424 bends
  // by 40, not 35, which puts its control points at 394 and 384.
  const double bend = std::max(kLeastBend, (horizontal ? std::abs(dx) : std::abs(dy)) / 2);
  if (horizontal) {
    const double sx = c.start.x() <= c.end.x() ? 1 : -1;
    c.control1 = {c.start.x() + sx * bend, c.start.y()};
    c.control2 = {c.end.x() - sx * bend, c.end.y()};
  } else {
    const double sy = c.end.y() >= c.start.y() ? 1 : -1;
    c.control1 = {c.start.x(), c.start.y() + sy * bend};
    c.control2 = {c.end.x(), c.end.y() - sy * bend};
  }
  return c;
}

std::vector<QPointF> Curve::arrowHead() const {
  // A cubic curve arrives along the line from control2 to its end, so the head takes that angle;
  // its wings spread pi / 7 to each side.
  const double a = std::atan2(end.y() - control2.y(), end.x() - control2.x());
  const double half = std::numbers::pi / 7;
  return {end,
          {end.x() - kArrowLength * std::cos(a - half), end.y() - kArrowLength * std::sin(a - half)},
          {end.x() - kArrowLength * std::cos(a + half), end.y() - kArrowLength * std::sin(a + half)}};
}

// In this argument order a scale that is not a number comes out as kMinScale.
double clampScale(double scale) { return std::min(kMaxScale, std::max(kMinScale, scale)); }

std::optional<double> fitScale(const FrameMap& frames, QSizeF view) {
  if (frames.empty() || !(view.width() > 0) || !(view.height() > 0)) return std::nullopt;
  QRectF all;
  for (const auto& [id, frame] : frames) all = all.isNull() ? frame : all.united(frame);
  // Measured from the origin, so space left of and above the cards counts too: cards reaching x
  // 730 in a view 377 wide give 377 / 754 = 0.5.
  const double t = std::min(view.width() / (all.right() + kFitMargin), view.height() / (all.bottom() + kFitMargin));
  if (t > 1) return 1.0;
  return std::min(kMaxScale, std::max(kMinScale, t));
}

kit::Prototype placedAt(const kit::Prototype& pattern, const FrameMap& frames) {
  kit::Prototype placed = pattern;
  // The finite check is needed because max alone would let positive infinity through.
  auto corner = [](double value) { return std::isfinite(value) ? std::max(0.0, value) : 0.0; };
  for (auto& v : placed.vertices) {
    const auto found = frames.find(v.id);
    if (found == frames.end()) continue;
    v.x = corner(found->second.left());
    v.y = corner(found->second.top());
  }
  return placed;
}

}  // namespace ostrel::app::canvas

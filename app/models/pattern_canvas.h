#pragma once
// The pattern canvas's geometry: where each card sits, how large the
// surface is, the curve of each link, and the zoom arithmetic. Pure
// functions of the pattern and the canvas state, in canvas points (origin
// top-left, y down).

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "kit/patterns/prototype.h"

namespace ostrel::app::canvas {

inline constexpr double kCardWidth = 330;
inline constexpr double kDefaultCardHeight = 170;
inline constexpr double kColumnPitch = 400;
inline constexpr double kMargin = 24;
inline constexpr double kGap = 28;
inline constexpr double kSameColumn = 200;
inline constexpr double kMinWidth = 600;
inline constexpr double kMinHeight = 400;
inline constexpr double kContentMargin = 200;
inline constexpr double kFitMargin = 24;
inline constexpr double kZoomStep = 1.25;
inline constexpr double kMinScale = 0.25;
inline constexpr double kMaxScale = 2.5;
inline constexpr double kArrowLength = 9;
inline constexpr double kOverlap = 10;
inline constexpr double kLeastBend = 40;

using Sizes = std::map<kit::Uuid, QSizeF, bool (*)(const kit::Uuid&, const kit::Uuid&)>;
bool uuidLess(const kit::Uuid& a, const kit::Uuid& b);
inline Sizes makeSizes() { return Sizes(&uuidLess); }
using FrameMap = std::map<kit::Uuid, QRectF, bool (*)(const kit::Uuid&, const kit::Uuid&)>;
inline FrameMap makeFrames() { return FrameMap(&uuidLess); }

struct Drag {
  kit::Uuid vertex;
  QSizeF translation;  // canvas points
};

// The measured size of a card, or 330 x 170 before it is measured.
QSizeF cardSize(const Sizes& sizes, const kit::Uuid& id);
// A frame for every vertex of the outline: stored positions first, then
// automatic columns by depth; the dragged card moved by its translation.
FrameMap cardFrames(const kit::Prototype& pattern, const Sizes& sizes, const std::optional<Drag>& drag);
// W x H: at least 600 x 400, else 200 beyond the farthest card.
QSizeF contentSize(const FrameMap& frames);

struct Curve {
  QPointF start, end, control1, control2;
  // The curve at parameter one half: where the link's badge sits.
  QPointF middle() const { return 0.125 * start + 0.375 * control1 + 0.375 * control2 + 0.125 * end; }
  // The closed arrow head at the end.
  std::vector<QPointF> arrowHead() const;
};
Curve linkCurve(const QRectF& from, const QRectF& to);

double clampScale(double scale);
// The scale that fits the cards from the origin in `view`; none when there
// is nothing to fit or no area.
std::optional<double> fitScale(const FrameMap& frames, QSizeF view);
// The pattern with every framed vertex stored at its frame's corner (never
// below 0; a position that is not a number becomes 0).
kit::Prototype placedAt(const kit::Prototype& pattern, const FrameMap& frames);

}  // namespace ostrel::app::canvas

#include "app/views/graph/graph_drawing.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QStaticText>

#include <algorithm>
#include <array>
#include <string_view>
#include <cmath>
#include <numbers>
#include <numeric>
#include <string>
#include <unordered_map>

#include "app/models/graph_palette.h"
#include "app/models/graph_view_model.h"
#include "app/views/graph/graph_edge_layer.h"
#include "app/views/documents/note_editor.h"

namespace ostrel::app {

GraphColors GraphColors::from(const QPalette& palette) {
  GraphColors colors;
  colors.accent = palette.color(QPalette::Active, QPalette::Highlight);
  colors.primary = palette.color(QPalette::Active, QPalette::WindowText);
  colors.secondary = palette.color(QPalette::Active, QPalette::WindowText);
  colors.secondary.setAlphaF(0.55);
  colors.background = palette.color(QPalette::Active, QPalette::Window);
  colors.dark = colors.background.lightness() < 128;
  return colors;
}

namespace {

// A font whose size is `units` in the painter's own coordinates, whatever
// the resolution of the device (screen, image or PDF).
QFont fontOfSize(const QPainter& painter, double units, bool bold = false) {
  QFont font = painter.font();
  const int dpi = painter.device() ? painter.device()->logicalDpiY() : 72;
  font.setPointSizeF(units * 72.0 / (dpi > 0 ? dpi : 72));
  font.setBold(bold);
  return font;
}

// The colour seen when `colour` at `alpha` (times its own) lies on the
// background, made opaque. The raster engine strokes translucent lines
// many times slower than opaque ones, so dimmed and translucent elements
// are drawn in their resolved colour; only where they overlap does the
// picture differ.
QColor over(const QColor& colour, double alpha, const QColor& background) {
  const double a = colour.alphaF() * alpha;
  return QColor::fromRgbF(static_cast<float>(colour.redF() * a + background.redF() * (1 - a)),
                          static_cast<float>(colour.greenF() * a + background.greenF() * (1 - a)),
                          static_cast<float>(colour.blueF() * a + background.blueF() * (1 - a)));
}

QColor withAlpha(QColor colour, double alpha) {
  colour.setAlphaF(colour.alphaF() * alpha);
  return colour;
}

// Whether the painter rasterizes into pixels (a widget or an image), where
// texts may come from the caches below; a PDF keeps every text as text.
bool drawsPixels(const QPainter& painter) {
  return painter.paintEngine() && painter.paintEngine()->type() == QPaintEngine::Raster;
}

// Texts laid out (captions) or rendered (edge labels, vertex marks) once
// and reused while their font or scale stays the same: a live layout draws
// the same texts and marks sixty times a second, and shaping the texts, or
// outlining the glyphs of a rotated label, costs more than the rest of the
// frame. Each cache holds the items of one font or scale and starts over
// when that changes (a zoom) or when it grows past a bound. Drawing happens
// on the GUI thread only.
class TextCache {
 public:
  struct Caption {
    QStaticText text;
    double advance = 0;  // in device pixels
  };
  // An edge label rendered upright at the size it appears, with the point
  // of its rotated frame (label point at the origin) where the image's
  // top-left corner goes.
  struct Label {
    QImage image;
    QPointF origin;
  };

  const Caption& caption(const std::string& text, const QFont& font, const QFontMetricsF& metrics) {
    if (font != captionFont_ || captions_.size() >= kMostCaptions) {
      captions_.clear();
      captionFont_ = font;
    }
    auto [entry, added] = captions_.try_emplace(text);
    if (added) {
      const QString string = QString::fromStdString(text);
      entry->second.text.setText(string);
      entry->second.text.setTextFormat(Qt::PlainText);
      entry->second.text.setPerformanceHint(QStaticText::AggressiveCaching);
      entry->second.text.prepare(QTransform(), font);
      entry->second.advance = metrics.horizontalAdvance(string);
    }
    return entry->second;
  }

  // `font` has the label's size in device pixels; `lift` is the 6-unit lift
  // off the curve in device pixels.
  const Label& label(const std::string& text, const QFont& font, QRgb colour, double lift) {
    if (font != labelFont_ || lift != lift_ || labels_.size() >= kMostImages) {
      labels_.clear();
      labelFont_ = font;
      lift_ = lift;
    }
    auto [entry, added] = labels_.try_emplace(LabelKey{text, colour});
    if (added) entry->second = render(QString::fromStdString(text), font, colour, lift);
    return entry->second;
  }

 private:
  // A frame attempts at most 400 captions; labels and marks repeat.
  static constexpr std::size_t kMostCaptions = 4096;
  static constexpr std::size_t kMostImages = 1024;
  struct LabelKey {
    std::string text;
    QRgb colour;
    bool operator==(const LabelKey&) const = default;
  };
  struct LabelHash {
    std::size_t operator()(const LabelKey& key) const {
      return std::hash<std::string>()(key.text) * 31 + key.colour;
    }
  };

  static Label render(const QString& text, const QFont& font, QRgb colour, double lift) {
    QImage probe(1, 1, QImage::Format_ARGB32_Premultiplied);
    const QFontMetricsF metrics(font, &probe);
    const double width = metrics.horizontalAdvance(text);
    constexpr int pad = 2;  // room for antialiasing and the filtered edge
    // Rendered at twice the size: filtered down under the rotation, it
    // stays about as sharp as text drawn there directly.
    constexpr int kOver = 2;
    Label label;
    label.image = QImage(kOver * (static_cast<int>(std::ceil(width)) + 2 * pad),
                         kOver * (static_cast<int>(std::ceil(metrics.ascent() + metrics.descent())) + 2 * pad),
                         QImage::Format_ARGB32_Premultiplied);
    label.image.setDevicePixelRatio(kOver);
    label.image.fill(Qt::transparent);
    QPainter painter(&label.image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    painter.setPen(QColor::fromRgba(colour));
    painter.drawText(QPointF(pad, pad + metrics.ascent()), text);
    // Centred on (0, -lift), as the vector form draws it.
    const double baseline = -lift + (metrics.ascent() - metrics.descent()) / 2;
    label.origin = QPointF(-width / 2 - pad, baseline - metrics.ascent() - pad);
    return label;
  }

 public:
  // A vertex mark drawn at the canvas scale `scale`, and the distance from
  // the vertex to the image's top-left corner, both ways, in the painter's
  // base units. A mark is rendered at twice the size it appears, to be
  // filtered down as sharp as drawn in place; a sprite at the device's own
  // pixels (`deviceRatio` a base unit), with the vertex on a pixel corner,
  // to be laid on whole pixels unfiltered.
  struct Mark {
    QImage image;
    double offset = 0;
  };
  const Mark& mark(LabelShape shape, QRgb colour, double scale, bool sprite, double deviceRatio) {
    if (scale != markScale_ || deviceRatio != deviceRatio_ || marks_.size() >= kMostImages) {
      marks_.clear();
      markScale_ = scale;
      deviceRatio_ = deviceRatio;
    }
    auto [entry, added] = marks_.try_emplace(MarkKey{shape, colour, sprite});
    if (added) entry->second = render(shape, colour, scale, sprite ? deviceRatio : 2.0, sprite);
    return entry->second;
  }

 private:
  struct MarkKey {
    LabelShape shape;
    QRgb colour;
    bool sprite;
    bool operator==(const MarkKey&) const = default;
  };
  struct MarkHash {
    std::size_t operator()(const MarkKey& key) const {
      return (static_cast<std::size_t>(key.shape) * 31 + key.colour) * 2 + key.sprite;
    }
  };

  static Mark render(LabelShape shape, QRgb colour, double scale, double pixelRatio, bool sprite) {
    // Room for the antialiased edge (and a filtered one); a sprite is not
    // filtered, and a dense answer lays ten thousand of them.
    const double pad = sprite ? 1 : 2;
    Mark mark;
    mark.offset = 9 * scale + pad;
    int side = static_cast<int>(std::ceil(pixelRatio * std::ceil(2 * mark.offset)));
    if (sprite) {  // the middle on a pixel corner
      const int half = static_cast<int>(std::ceil(mark.offset * pixelRatio));
      mark.offset = half / pixelRatio;
      side = 2 * half;
    }
    mark.image = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
    mark.image.setDevicePixelRatio(pixelRatio);
    mark.image.fill(Qt::transparent);
    QPainter painter(&mark.image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(mark.offset - 9 * scale, mark.offset - 9 * scale);
    painter.scale(scale, scale);
    const auto path = labelShapePath(shape, QRectF(0, 0, 18, 18));
    if (shape == LabelShape::ring) painter.strokePath(path, QPen(QColor::fromRgba(colour), 2.4));
    else painter.fillPath(path, QColor::fromRgba(colour));
    return mark;
  }

  double markScale_ = 0;
  double deviceRatio_ = 0;
  std::unordered_map<MarkKey, Mark, MarkHash> marks_;
  QFont captionFont_;
  std::unordered_map<std::string, Caption> captions_;
  QFont labelFont_;
  double lift_ = 0;
  std::unordered_map<LabelKey, Label, LabelHash> labels_;
};

// Never destroyed: its fonts and glyphs must not outlive the application.
TextCache& textCache() {
  static auto* cache = new TextCache;
  return *cache;
}

EdgeLayer& edgeLayer() {
  static auto* layer = new EdgeLayer;
  return *layer;
}

// The cell of `cells` in a row of them that the position `at` (in cells
// from the row's start) falls in; positions before the first cell or past
// the last count in them. Hot path: no library call (truncation floors a
// position that is not negative).
int cellOf(double at, int cells) {
  if (!(at >= 0)) return 0;
  return at >= cells ? cells - 1 : static_cast<int>(at);
}

// Whether an edge's curve is a straight line (its control point midway).
bool isStraight(const kit::EdgeCurve& curve) {
  const double bendX = curve.control.x - (curve.start.x + curve.end.x) / 2;
  const double bendY = curve.control.y - (curve.start.y + curve.end.y) / 2;
  return std::abs(bendX) + std::abs(bendY) < 1e-6;
}

}  // namespace

std::vector<std::int64_t> captionPriorities(const GraphViewModel& model, std::optional<std::int64_t> hovered) {
  return captionPriorities(model, model.drawable(), hovered);
}

std::vector<std::int64_t> captionPriorities(const GraphViewModel& model, const DrawableGraph& drawn,
                                            std::optional<std::int64_t> hovered) {
  const auto& nodes = model.graph().nodes();
  const auto around = model.neighbourhood(hovered);
  const auto focus = model.focus();
  const auto& selection = model.selection();
  const auto selectedNode = selection && selection->kind == GraphSelection::Kind::node
                                ? std::optional(selection->id) : std::nullopt;
  std::vector<std::int64_t> degree(nodes.size(), 0);
  for (const auto& pair : drawn.pairs) {
    ++degree[static_cast<std::size_t>(pair.from)];
    ++degree[static_cast<std::size_t>(pair.to)];
  }
  std::vector<std::int64_t> priority(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto id = nodes[i].id;
    priority[i] = id == selectedNode                        ? kCaptionSelected
                  : id == hovered                           ? kCaptionHovered
                  : around.contains(id)                     ? kCaptionNeighbour
                  : focus.active && focus.ids.contains(id) ? kCaptionFocused
                                                            : degree[i];
  }
  return priority;
}

void drawGraph(QPainter& painter, const GraphViewModel& model, std::optional<std::int64_t> hovered, bool forExport,
               double k, const GraphColors& colors) {
  const auto& graph = model.graph();
  const auto& nodes = graph.nodes();
  if (nodes.empty()) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);

  const auto drawn = model.drawable();
  const auto curves = kit::EdgeGeometry::curves(drawn.pairs, drawn.points, GraphViewModel::kNodeRadius,
                                                GraphViewModel::kEdgeSpacing);
  const auto around = model.neighbourhood(hovered);
  const auto focus = model.focus();
  const bool labelsAll = kit::labelsAll(model.edgeLabels(), graph);
  const auto& selection = model.selection();
  const auto selectedNode = selection && selection->kind == GraphSelection::Kind::node
                                ? std::optional(selection->id) : std::nullopt;
  const auto selectedEdge = selection && selection->kind == GraphSelection::Kind::edge
                                ? std::optional(selection->id) : std::nullopt;

  // Edges: lines, curves and arrowheads through the edge layer, then the
  // labels over them all. On a raster device the labels come from the text
  // cache, laid by the edge layer as images under their rotation.
  const bool pixels = drawsPixels(painter);
  const QTransform world = painter.worldTransform();
  const double s = std::hypot(world.m11(), world.m12());
  // A dense answer: edges at rest fade and thin with their number and lose
  // their arrowheads, so the vertices stay readable through them.
  const double density =
      curves.size() > kDenseEdges ? std::sqrt(static_cast<double>(kDenseEdges) / static_cast<double>(curves.size())) : 1.0;
  const QColor edgeRest = withAlpha(colors.secondary, 0.7 * std::max(density, 0.2));
  struct EdgeLook {
    bool emphasised;
    double opacity;
  };
  std::vector<EdgeLook> looks;
  looks.reserve(curves.size());
  const QRgb accentEdge = over(colors.accent, 1.0, colors.background).rgb();
  const QRgb restEdge = over(edgeRest, 1.0, colors.background).rgb();
  const QRgb dimmedEdge = over(edgeRest, 0.18, colors.background).rgb();
  auto& layer = edgeLayer();
  for (std::size_t i = 0; i < curves.size(); ++i) {
    const auto& edge = graph.edges()[drawn.edges[i]];
    const auto& curve = curves[i];
    const bool touching = hovered && (edge.from == *hovered || edge.to == *hovered);
    const bool emphasised = edge.id == selectedEdge || touching;
    const double edgeOpacity = !hovered || emphasised ? 1.0 : 0.18;
    looks.push_back({emphasised, edgeOpacity});
    // Emphasised edges are drawn at full opacity: three colours in all.
    const QRgb colour = emphasised ? accentEdge : edgeOpacity == 1.0 ? restEdge : dimmedEdge;
    const double width = emphasised ? 2.0 : density < 1 ? 0.8 : 1.2;
    const QPointF start(curve.start.x, curve.start.y), end(curve.end.x, curve.end.y);
    // Thousands of faded edges: thin, one pixel across without antialiasing.
    layer.setThin(density < 1 && !emphasised);
    if (isStraight(curve)) layer.addLine(start, end, width, colour);
    else layer.addCurve(start, QPointF(curve.control.x, curve.control.y), end, width, colour);
    if (density < 1 && !emphasised) continue;
    const double a = curve.arrowAngle;
    layer.addTriangle({end, QPointF(end.x() - 8 * std::cos(a - 0.45), end.y() - 8 * std::sin(a - 0.45)),
                       QPointF(end.x() - 8 * std::cos(a + 0.45), end.y() - 8 * std::sin(a + 0.45))},
                      colour);
  }
  layer.setThin(false);
  // Labels lie over every edge: in the layer on a raster device, else
  // drawn as text after the edges.
  if (!pixels) layer.drawInto(painter);
  const QFont edgeFont = fontOfSize(painter, 9 * k);
  const QFont deviceEdgeFont = fontOfSize(painter, 9 * k * s);
  // In a dense answer the labels of edges at rest, like captions, show only
  // where there is room: a label is left out where its box would cover one
  // already placed, and at most as many are placed as captions, all on the
  // device. The boxes
  // (upright, around the rotated label and its lift) are sorted into cells
  // so a candidate looks at the few boxes near it.
  const QFontMetricsF edgeMetrics(edgeFont);
  const QRectF device = painter.device() ? QRectF(0, 0, painter.device()->width(), painter.device()->height()) : QRectF();
  std::unordered_map<std::string, double> labelWidths;
  std::vector<QRectF> labelBoxes;
  // The cells lie over the device in graph coordinates, at most 128 each
  // way; a box reaching past the device counts in the cells at its border.
  // A cell's boxes are a chain through labelLinks (hot path: a dense
  // answer tries thousands of labels a frame, with no allocation each).
  const QRectF seen = painter.device() && world.isInvertible() ? world.inverted().mapRect(device) : QRectF();
  const bool seenSound = std::isfinite(seen.width()) && std::isfinite(seen.height()) && seen.width() > 0 && seen.height() > 0;
  const int cellColumns = seenSound ? std::clamp(static_cast<int>(std::ceil(seen.width() / (64 * k))), 1, 128) : 1;
  const int cellRows = seenSound ? std::clamp(static_cast<int>(std::ceil(seen.height() / (64 * k))), 1, 128) : 1;
  const double cellWidth = seenSound ? seen.width() / cellColumns : 1, cellHeight = seenSound ? seen.height() / cellRows : 1;
  std::vector<int> labelCellFirst(static_cast<std::size_t>(cellColumns) * static_cast<std::size_t>(cellRows), -1);
  std::vector<std::pair<std::size_t, int>> labelLinks;  // (box, next link of the cell or -1)
  auto cellColumn = [&](double x) { return cellOf((x - seen.left()) / cellWidth, cellColumns); };
  auto cellRow = [&](double y) { return cellOf((y - seen.top()) / cellHeight, cellRows); };
  // The last few label widths asked for: edges of a dense answer carry few
  // labels, and hashing each edge's label costs more than comparing it.
  std::array<std::pair<std::string_view, double>, 4> recentWidths{};
  std::size_t recentNext = 0;
  auto labelWidth = [&](const std::string& text) {
    for (const auto& [recent, width] : recentWidths)
      if (recent.data() != nullptr && recent == text) return width;
    auto [width, added] = labelWidths.try_emplace(text, 0.0);
    if (added) width->second = edgeMetrics.horizontalAdvance(QString::fromStdString(text));
    recentWidths[recentNext++ % recentWidths.size()] = {width->first, width->second};
    return width->second;
  };
  const double labelHeight = edgeMetrics.height() + 12 * k;
  auto hasRoom = [&](const kit::EdgeCurve& curve, const std::string& text) {
    const double w = labelWidth(text), h = labelHeight;
    // The label lies along the chord: its direction's cosine and sine from
    // the chord itself, without trigonometry (a square root an edge).
    const double dx = curve.end.x - curve.start.x, dy = curve.end.y - curve.start.y;
    const double chord = std::sqrt(dx * dx + dy * dy);
    const double c = chord > 1e-12 ? std::abs(dx) / chord : 1, n = chord > 1e-12 ? std::abs(dy) / chord : 0;
    const double across = c * w + n * h, down = n * w + c * h;
    const QRectF box(curve.labelPoint.x - across / 2, curve.labelPoint.y - down / 2, across, down);
    const int x0 = cellColumn(box.left()), x1 = cellColumn(box.right());
    const int y0 = cellRow(box.top()), y1 = cellRow(box.bottom());
    for (int cy = y0; cy <= y1; ++cy)
      for (int cx = x0; cx <= x1; ++cx)
        for (int link = labelCellFirst[static_cast<std::size_t>(cy * cellColumns + cx)]; link >= 0;
             link = labelLinks[static_cast<std::size_t>(link)].second)
          if (labelBoxes[labelLinks[static_cast<std::size_t>(link)].first].intersects(box)) return false;
    for (int cy = y0; cy <= y1; ++cy)
      for (int cx = x0; cx <= x1; ++cx) {
        int& first = labelCellFirst[static_cast<std::size_t>(cy * cellColumns + cx)];
        labelLinks.emplace_back(labelBoxes.size(), first);
        first = static_cast<int>(labelLinks.size() - 1);
      }
    labelBoxes.push_back(box);
    return true;
  };
  for (std::size_t i = 0; i < curves.size(); ++i) {
    const auto& look = looks[i];
    if (!labelsAll && !(look.emphasised && !forExport)) continue;
    const auto& edge = graph.edges()[drawn.edges[i]];
    const auto& curve = curves[i];
    // (A label off the device takes no room: the budget goes to those seen.)
    if (density < 1 && !(look.emphasised && !forExport) &&
        (labelBoxes.size() >= kCaptionLimit ||
         !(seenSound ? seen.contains(curve.labelPoint.x, curve.labelPoint.y)
                     : device.contains(world.map(QPointF(curve.labelPoint.x, curve.labelPoint.y)))) ||
         !hasRoom(curve, edge.label)))
      continue;
    const QColor ink = over(look.emphasised ? colors.accent : colors.primary, look.opacity, colors.background);
    if (pixels) {
      const auto& label = textCache().label(edge.label, deviceEdgeFont, ink.rgba(), 6 * s);
      const QPointF at = world.map(QPointF(curve.labelPoint.x, curve.labelPoint.y));
      const double ratio = label.image.devicePixelRatio();
      layer.addImage(label.image, QTransform::fromScale(1 / ratio, 1 / ratio) *
                                      QTransform::fromTranslate(label.origin.x(), label.origin.y()) *
                                      QTransform().rotateRadians(curve.labelAngle) *
                                      QTransform::fromTranslate(at.x(), at.y()));
    } else {
      painter.save();
      painter.translate(curve.labelPoint.x, curve.labelPoint.y);
      painter.rotate(curve.labelAngle * 180 / std::numbers::pi);
      painter.setFont(edgeFont);
      painter.setPen(ink);
      const QString text = QString::fromStdString(edge.label);
      const QFontMetricsF metrics(edgeFont);
      const double w = metrics.horizontalAdvance(text);
      painter.drawText(QPointF(-w / 2, -6 + (metrics.ascent() - metrics.descent()) / 2), text);
      painter.restore();
    }
  }

  // Vertices. On a raster device the marks of vertices without a ring come
  // from the cache, laid by the edge layer over the edges; a vertex with a
  // ring is drawn whole after them, its ring under its mark.
  auto vertexOpacity = [&](std::int64_t id) {
    if (focus.active && !focus.ids.contains(id)) return 0.2;
    if (!hovered) return 1.0;
    return around.contains(id) || id == selectedNode ? 1.0 : 0.2;
  };
  const auto& group = model.group();
  const auto& badges = model.badges();
  const auto& notes = model.noteCounts();
  const QFont badgeFont = fontOfSize(painter, 8.5 * k, true);
  auto ringed = [&](std::int64_t id) { return !forExport && (id == selectedNode || group.contains(id)); };
  // In a dense answer the marks shrink to the room a vertex has in the
  // layout's area (down to a third), so they lie apart rather than as one
  // solid disc.
  const double room = std::sqrt(GraphViewModel::kAreaWidth * GraphViewModel::kAreaHeight /
                                static_cast<double>(nodes.size()));
  const double markFactor =
      nodes.size() > kCaptionLimit ? std::clamp(0.8 * room / (2 * GraphViewModel::kNodeRadius), 1.0 / 3, 1.0) : 1.0;
  const double markRadius = GraphViewModel::kNodeRadius * markFactor;
  // Past that many vertices a mark is a sprite laid on whole device pixels
  // (the vertex up to half a pixel off), and marks off the device are left
  // out.
  const bool sprites = nodes.size() > kCaptionLimit;
  const double deviceRatio = painter.device() ? painter.device()->devicePixelRatio() : 1.0;
  std::vector<double> opacity(nodes.size());
  // The mark of each label and opacity, looked up once a frame: labels are few.
  // (Copies: the cache may start over while a frame asks it.)
  std::unordered_map<std::string, std::array<std::optional<TextCache::Mark>, 2>> marksOf;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    opacity[i] = vertexOpacity(node.id);
    if (!pixels || ringed(node.id)) continue;
    auto& known = marksOf[node.label];
    auto& cached = known[opacity[i] == 1.0 ? 0 : 1];
    if (!cached || opacity[i] != 1.0) {
      const auto slot = model.labelSlot(node.label);
      const QRgb colour = over(GraphPalette::color(slot, colors.dark), opacity[i], colors.background).rgb();
      cached = textCache().mark(GraphPalette::shape(slot), colour, s * markFactor, sprites, deviceRatio);
    }
    const auto& mark = *cached;
    const QPointF at = world.map(QPointF(drawn.points[i].x, drawn.points[i].y));
    const double ratio = mark.image.devicePixelRatio();
    QPointF corner(at.x() - mark.offset, at.y() - mark.offset);
    if (sprites) {
      const double side = mark.image.width() / ratio;
      if (device.intersects(QRectF(corner, QSizeF(side, side)))) layer.addSprite(mark.image, corner);
      continue;
    }
    layer.addImage(mark.image, QTransform::fromScale(1 / ratio, 1 / ratio) *
                                   QTransform::fromTranslate(corner.x(), corner.y()));
  }
  if (pixels) layer.drawInto(painter);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    // Most vertices of a dense answer are done: their marks are laid, and
    // they have no ring, badge or note marker.
    const bool ring = ringed(node.id);
    const auto badge = forExport ? badges.end() : badges.find(node.id);
    const auto count = forExport ? notes.end() : notes.find(node.id);
    const bool noted = count != notes.end() && count->second > 0;
    if (pixels && !ring && badge == badges.end() && !noted) continue;
    const QPointF p(drawn.points[i].x, drawn.points[i].y);
    const double o = opacity[i];
    const auto slot = model.labelSlot(node.label);
    const QColor colour = over(GraphPalette::color(slot, colors.dark), o, colors.background);
    const QColor accent = over(colors.accent, o, colors.background);
    const QRectF box(p.x() - markRadius, p.y() - markRadius, 2 * markRadius, 2 * markRadius);
    if (!forExport) {
      const QRectF ring = box.adjusted(-4, -4, 4, 4);
      if (node.id == selectedNode) {
        painter.setPen(QPen(accent, 2.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(ring);
      } else if (group.contains(node.id)) {
        QPen pen(accent, 1.8, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setDashPattern({3 / 1.8, 2.5 / 1.8});
        pen.setMiterLimit(10);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(ring);
      }
    }
    if (!pixels || ring) {
      const auto shape = GraphPalette::shape(slot);
      const auto path = labelShapePath(shape, box);
      if (shape == LabelShape::ring) painter.strokePath(path, QPen(colour, 2.4));
      else painter.fillPath(path, colour);
    }
    if (forExport) continue;
    painter.setOpacity(o);  // badges and note markers are few
    if (badge != badges.end()) {
      const QPointF corner(p.x() + 9, p.y() - 9);
      painter.setBrush(colors.accent);
      painter.setPen(QPen(withAlpha(QColor(Qt::white), 0.85), 1));
      painter.drawEllipse(corner, 6.5, 6.5);
      painter.setFont(badgeFont);
      painter.setPen(Qt::white);
      const QString text = QString::number(badge->second);
      painter.drawText(QRectF(corner.x() - 20 * k, corner.y() - 10 * k, 40 * k, 20 * k), Qt::AlignCenter, text);
    }
    if (noted) drawNoteMarker(painter, p.x() - 9, p.y() - 9, k);
    painter.setOpacity(1);
  }

  // Captions, highest priority first; they avoid each other only.
  const auto priority = captionPriorities(model, drawn, hovered);
  std::vector<std::size_t> order(nodes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto attempts = std::min(order.size(), kCaptionLimit);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(attempts), order.end(),
                    [&](std::size_t a, std::size_t b) { return priority[a] != priority[b] ? priority[a] > priority[b] : a < b; });
  // Captions are drawn in device space at the size they appear: glyphs drawn
  // through a scaling transform are outlined anew every frame, while
  // untransformed ones come from the glyph cache. The canvas and export
  // transforms scale uniformly and do not rotate.
  const QFont captionFont = fontOfSize(painter, 11 * k * s);
  painter.resetTransform();
  painter.setFont(captionFont);
  const QFontMetricsF metrics(captionFont);
  const double h = metrics.height() / s;
  const double ascent = metrics.ascent();
  std::vector<QRectF> placed;
  placed.reserve(attempts);
  // In a dense answer a caption also keeps off the other vertices' marks:
  // the marks lie in cells about one caption high over the vertices'
  // extent (at most 1024 each way), a chain through markNext per cell made
  // in one pass, so a candidate looks at the few marks near it.
  const bool dense = nodes.size() > kCaptionLimit;
  const double cell = std::max(h, 2.0 * GraphViewModel::kNodeRadius);
  double minX = 0, minY = 0, markWidth = cell, markHeight = cell;
  int columns = 1, rows = 1;
  std::vector<int> markFirst, markNext;
  if (dense) {
    double maxX = drawn.points[0].x, maxY = drawn.points[0].y;
    minX = maxX, minY = maxY;
    for (const kit::Point& point : drawn.points) {
      minX = std::min(minX, point.x), maxX = std::max(maxX, point.x);
      minY = std::min(minY, point.y), maxY = std::max(maxY, point.y);
    }
    markWidth = std::max(cell, (maxX - minX) / 1024), markHeight = std::max(cell, (maxY - minY) / 1024);
    columns = static_cast<int>((maxX - minX) / markWidth) + 1, rows = static_cast<int>((maxY - minY) / markHeight) + 1;
    markFirst.assign(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), -1);
    markNext.resize(nodes.size());
  }
  auto markColumn = [&](double x) { return cellOf((x - minX) / markWidth, columns); };
  auto markRow = [&](double y) { return cellOf((y - minY) / markHeight, rows); };
  if (dense) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      int& first = markFirst[static_cast<std::size_t>(markRow(drawn.points[i].y) * columns + markColumn(drawn.points[i].x))];
      markNext[i] = first;
      first = static_cast<int>(i);
    }
  }
  auto coversMark = [&](const QRectF& candidate, std::size_t self) {
    const QRectF reach = candidate.adjusted(-GraphViewModel::kNodeRadius, -GraphViewModel::kNodeRadius,
                                            GraphViewModel::kNodeRadius, GraphViewModel::kNodeRadius);
    const int x0 = markColumn(reach.left()), x1 = markColumn(reach.right());
    const int y0 = markRow(reach.top()), y1 = markRow(reach.bottom());
    for (int cy = y0; cy <= y1; ++cy)
      for (int cx = x0; cx <= x1; ++cx)
        for (int i = markFirst[static_cast<std::size_t>(cy * columns + cx)]; i >= 0; i = markNext[static_cast<std::size_t>(i)])
          if (static_cast<std::size_t>(i) != self && reach.contains(drawn.points[static_cast<std::size_t>(i)].x,
                                                                     drawn.points[static_cast<std::size_t>(i)].y))
            return true;
    return false;
  };
  auto isFree = [&](const QRectF& candidate, std::size_t self) {
    for (const auto& rect : placed)
      if (rect.adjusted(-3 * k, -1, 3 * k, 1).intersects(candidate)) return false;
    return !dense || !coversMark(candidate, self);
  };
  for (std::size_t n = 0; n < attempts; ++n) {
    const auto i = order[n];
    const std::string caption = nodes[i].caption();
    // A caption that breaks lines is drawn as text draws it, on one line.
    const bool oneLine = caption.find_first_of("\r\n") == std::string::npos;
    const TextCache::Caption* cached = pixels && oneLine ? &textCache().caption(caption, captionFont, metrics) : nullptr;
    const QString text = cached ? QString() : QString::fromStdString(caption);
    const double w = std::min((cached ? cached->advance : metrics.horizontalAdvance(text)) / s, 1000 * k);
    const double x = drawn.points[i].x, y = drawn.points[i].y;
    const QRectF right(x + 13, y - h / 2, w, h);
    const QRectF left(x - 13 - w, y - h / 2, w, h);
    const QRectF* chosen = isFree(right, i) ? &right : isFree(left, i) ? &left
                           : priority[i] >= kCaptionFocused   ? &right
                                                              : nullptr;
    if (!chosen) continue;
    placed.push_back(*chosen);
    painter.setPen(over(colors.primary, opacity[i], colors.background));
    const QPointF topLeft = world.map(chosen->topLeft());
    if (cached) painter.drawStaticText(topLeft, cached->text);
    else painter.drawText(QPointF(topLeft.x(), topLeft.y() + ascent), text);
  }
  painter.restore();
}

}  // namespace ostrel::app

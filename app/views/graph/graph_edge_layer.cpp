#include "app/views/graph/graph_edge_layer.h"

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <memory>

namespace ostrel::app {
namespace {

// Past this many pixels (a large export) the shapes go through the painter
// rather than a layer as large as the picture.
constexpr qint64 kMostLayerPixels = 4096LL * 4096;
// A layer this large is kept however small the frames that follow.
constexpr std::size_t kKeptPixels = 2048 * 2048;
// Rows a band takes at least, the most bands of a frame, and the most
// threads that rasterize them at once (the calling thread among them). The
// threads take the bands one after another, so a band crowded with edges
// holds up no one.
constexpr int kLeastBandRows = 48;
constexpr int kMostBands = 16;
constexpr int kMostThreads = 4;
// How far, in pixels, a curve's segments may stray from it.
constexpr double kCurveTolerance = 0.1;
// A thin line is at most this many pixels wide each way; a wider one keeps
// its width, antialiased.
constexpr double kThinestHalf = 0.75;

// `colour` over `pixel`, both premultiplied, with coverage 0..256: the mix
// of the two.
inline quint32 blend(quint32 pixel, quint32 colour, quint32 coverage) {
  const quint32 rest = 256 - coverage;
  const quint32 redBlue = (((colour & 0xff00ff) * coverage + (pixel & 0xff00ff) * rest) >> 8) & 0xff00ff;
  const quint32 alphaGreen = (((colour >> 8) & 0xff00ff) * coverage + ((pixel >> 8) & 0xff00ff) * rest) & 0xff00ff00;
  return redBlue | alphaGreen;
}

// Nearest integer, halves away from zero; std::lround is a library call.
inline qint64 nearest(double value) { return static_cast<qint64>(value + (value >= 0 ? 0.5 : -0.5)); }

// Shapes of one colour merge: a pixel keeps the coverage of the shape that
// covers it most.
inline void cover(quint8* cell, unsigned coverage) {
  *cell = static_cast<quint8>(std::max<unsigned>(*cell, coverage));
}

// The threads that rasterize bands beside the calling thread. Never
// destroyed: the pool's threads end with the process.
QThreadPool& bandThreads() {
  static auto* pool = [] {
    auto* threads = new QThreadPool;
    threads->setMaxThreadCount(std::clamp(QThread::idealThreadCount() - 1, 1, kMostThreads - 1));
    return threads;
  }();
  return *pool;
}

}  // namespace

void EdgeLayer::addLine(QPointF start, QPointF end, double width, QRgb colour) {
  shapes_.push_back({Kind::line, {start, end, end}, width, colour, thin_});
}

void EdgeLayer::addCurve(QPointF start, QPointF control, QPointF end, double width, QRgb colour) {
  shapes_.push_back({Kind::curve, {start, control, end}, width, colour, thin_});
}

void EdgeLayer::addTriangle(const std::array<QPointF, 3>& corners, QRgb colour) {
  shapes_.push_back({Kind::triangle, corners, 0, colour, false});
}

void EdgeLayer::addImage(const QImage& image, const QTransform& toBase) {
  if (!image.isNull()) added_.push_back({image, toBase, false, {}});
}

void EdgeLayer::addSprite(const QImage& image, QPointF topLeft) {
  if (!image.isNull()) added_.push_back({image, {}, true, topLeft});
}

void EdgeLayer::drawThroughPainter(QPainter& painter) const {
  painter.save();
  for (const Shape& shape : shapes_) {
    const QColor colour = QColor::fromRgba(shape.colour);
    switch (shape.kind) {
      case Kind::line:
        painter.setPen(QPen(colour, shape.width));
        painter.setBrush(Qt::NoBrush);
        painter.drawLine(shape.points[0], shape.points[1]);
        break;
      case Kind::curve: {
        QPainterPath path(shape.points[0]);
        path.quadTo(shape.points[1], shape.points[2]);
        painter.strokePath(path, QPen(colour, shape.width));
        break;
      }
      case Kind::triangle:
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawConvexPolygon(shape.points.data(), 3);
        break;
    }
  }
  for (const Image& added : added_) {
    const QTransform world = painter.worldTransform();
    const bool antialiased = painter.testRenderHint(QPainter::Antialiasing);
    // The image's border is transparent: its edges need no antialiasing,
    // and without it the raster engine fills a few long spans in place of
    // many short ones.
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (added.sprite) {
      painter.resetTransform();
      painter.drawImage(added.topLeft, added.image);
    } else {
      painter.setTransform(added.toBase);
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      QImage plain = added.image;
      plain.setDevicePixelRatio(1);
      painter.drawImage(QPointF(0, 0), plain);
    }
    painter.setRenderHint(QPainter::Antialiasing, antialiased);
    painter.setTransform(world);
  }
  painter.restore();
}

void EdgeLayer::drawInto(QPainter& painter) {
  if (shapes_.empty() && added_.empty()) return;
  const QTransform world = painter.worldTransform();
  const QPaintDevice* device = painter.device();
  const bool plain = device && painter.paintEngine() && painter.paintEngine()->type() == QPaintEngine::Raster &&
                     world.type() <= QTransform::TxScale && world.m11() > 0 && world.m11() == world.m22() &&
                     painter.window() == painter.viewport();
  if (!plain) {
    drawThroughPainter(painter);
    shapes_.clear();
    added_.clear();
    return;
  }
  const double ratio = device->devicePixelRatio();
  const QTransform toPixels = world * QTransform::fromScale(ratio, ratio);
  const double scale = toPixels.m11();

  // The shapes in device pixels, by colour, and the area they touch.
  for (std::size_t g = 0; g < groupCount_; ++g) {
    groups_[g].segments.clear();
    groups_[g].triangles.clear();
    groups_[g].walks.clear();
  }
  groupCount_ = 0;
  images_.clear();
  double left = 1e300, top = 1e300, right = -1e300, bottom = -1e300;
  auto touch = [&](QPointF p, double reach) {
    left = std::min(left, p.x() - reach);
    right = std::max(right, p.x() + reach);
    top = std::min(top, p.y() - reach);
    bottom = std::max(bottom, p.y() + reach);
  };
  for (const Image& added : added_) {
    if (added.sprite) {  // on whole pixels: no inverse or mapped box to work out
      const QRect box(QPoint(static_cast<int>(nearest(added.topLeft.x() * ratio)),
                             static_cast<int>(nearest(added.topLeft.y() * ratio))),
                      added.image.size());
      touch(box.topLeft(), 1);
      touch(box.bottomRight() + QPoint(1, 1), 1);
      images_.push_back({added.image, QTransform::fromTranslate(-box.x(), -box.y()), box.adjusted(-1, -1, 1, 1), true});
      continue;
    }
    const QTransform toPixel = added.toBase * QTransform::fromScale(ratio, ratio);
    const QRectF box = toPixel.mapRect(QRectF(0, 0, added.image.width(), added.image.height()));
    touch(box.topLeft(), 1);
    touch(box.bottomRight(), 1);
    images_.push_back({added.image, toPixel.inverted(), box.adjusted(-1, -1, 1, 1).toAlignedRect(), false});
  }
  // The world transform only scales and moves (checked above).
  const double scaleX = toPixels.m11(), scaleY = toPixels.m22(), moveX = toPixels.dx(), moveY = toPixels.dy();
  const auto frameGroups = [this] { return groups_.begin() + static_cast<std::ptrdiff_t>(groupCount_); };
  std::size_t lastGroup = 0;  // shapes come in runs of one colour
  for (const Shape& shape : shapes_) {
    auto group = lastGroup < groupCount_ && groups_[lastGroup].colour == shape.colour
                     ? groups_.begin() + static_cast<std::ptrdiff_t>(lastGroup)
                     : std::find_if(groups_.begin(), frameGroups(), [&](const Group& g) { return g.colour == shape.colour; });
    if (group == frameGroups()) {
      if (groupCount_ == groups_.size()) groups_.emplace_back();
      group = groups_.begin() + static_cast<std::ptrdiff_t>(groupCount_++);
      group->colour = shape.colour;
    }
    lastGroup = static_cast<std::size_t>(group - groups_.begin());
    const int corners = shape.kind == Kind::line ? 2 : 3;
    std::array<QPointF, 3> p;
    for (int i = 0; i < corners; ++i)
      p[i] = QPointF(shape.points[i].x() * scaleX + moveX, shape.points[i].y() * scaleY + moveY);
    const double half = shape.width * scale / 2;
    const bool thin = shape.thin && half <= kThinestHalf;
    for (int i = 0; i < corners; ++i) touch(p[i], half + 1);
    switch (shape.kind) {
      case Kind::line:
        group->segments.push_back({p[0], p[1], half, 0, thin});
        break;
      case Kind::curve: {
        const QPointF bend = p[1] - (p[0] + p[2]) / 2;
        const double deviation = std::hypot(bend.x(), bend.y()) / 4;  // of one chord, per 1 / n^2
        const int n = std::clamp(static_cast<int>(std::ceil(std::sqrt(deviation / kCurveTolerance))), 1, 64);
        QPointF from = p[0];
        for (int i = 1; i <= n; ++i) {
          const double t = static_cast<double>(i) / n;
          const QPointF to = (1 - t) * (1 - t) * p[0] + 2 * t * (1 - t) * p[1] + t * t * p[2];
          group->segments.push_back({from, to, half, 0, thin});
          from = to;
        }
        break;
      }
      case Kind::triangle:
        group->triangles.push_back(p);
        break;
    }
  }
  const QRect bounds(0, 0, static_cast<int>(std::ceil(device->width() * ratio)),
                     static_cast<int>(std::ceil(device->height() * ratio)));
  const QRect area = right > left && bottom > top
                         ? QRectF(QPointF(std::max(left, -1.0), std::max(top, -1.0)),
                                  QPointF(std::min(right, bounds.right() + 2.0), std::min(bottom, bounds.bottom() + 2.0)))
                                   .toAlignedRect() &
                               bounds
                         : QRect();
  if (static_cast<qint64>(area.width()) * area.height() > kMostLayerPixels) {
    drawThroughPainter(painter);
    shapes_.clear();
    added_.clear();
    return;
  }
  shapes_.clear();
  added_.clear();
  if (area.isEmpty()) return;

  // Into the layer's own coordinates.
  const QPointF origin = area.topLeft();
  const QSize size = area.size();
  tables_.clear();
  for (std::size_t g = 0; g < groupCount_; ++g) {
    Group& group = groups_[g];
    group.walks.resize(group.segments.size());
    for (std::size_t i = 0; i < group.segments.size(); ++i) {
      Segment& segment = group.segments[i];
      segment.start -= origin;
      segment.end -= origin;
      if (segment.thin) group.walks[i] = thinWalk(segment, size);
      else segment.table = acrossTable(segment.half);
    }
    for (auto& triangle : group.triangles)
      for (QPointF& corner : triangle) corner -= origin;
    group.direct = g == 0 && group.triangles.empty() && !group.segments.empty() &&
                   std::all_of(group.segments.begin(), group.segments.end(), [](const Segment& s) { return s.thin; }) &&
                   std::all_of(group.walks.begin(), group.walks.end(),
                               [&](const ThinWalk& w) { return w.coverage == group.walks.front().coverage; });
    if (group.direct) {
      const quint32 coverage = group.walks.front().coverage;
      group.directPixel = blend(0, group.colour | 0xff000000u, coverage + (coverage >> 7));
    }
  }
  for (Placed& image : images_) {
    image.bounds.translate(-area.topLeft());
    if (image.whole) {  // a sprite: moved by whole pixels, as the origin is
      image.fromLayer = QTransform::fromTranslate(origin.x() + image.fromLayer.dx(), origin.y() + image.fromLayer.dy());
      continue;
    }
    image.fromLayer = QTransform::fromTranslate(origin.x(), origin.y()) * image.fromLayer;
    const QTransform& m = image.fromLayer;
    image.whole = m.type() <= QTransform::TxTranslate && std::abs(m.dx() - std::round(m.dx())) < 1e-6 &&
                  std::abs(m.dy() - std::round(m.dy())) < 1e-6;
  }
  // The layer grows to the largest area drawn, and gives back what a large
  // export took once frames need much less.
  const std::size_t cells = static_cast<std::size_t>(area.width()) * static_cast<std::size_t>(area.height());
  const auto held = static_cast<std::size_t>(image_.width()) * static_cast<std::size_t>(image_.height());
  if (held > 4 * std::max<std::size_t>(cells, kKeptPixels)) {
    image_ = QImage();
    mask_ = {};
  }
  if (image_.width() < area.width() || image_.height() < area.height())
    image_ = QImage(std::max(image_.width(), area.width()), std::max(image_.height(), area.height()),
                    QImage::Format_ARGB32_Premultiplied);
  // Taken here: bits() may detach, which the bands must not do at once.
  pixels_ = image_.bits();
  stride_ = image_.bytesPerLine();
  if (mask_.size() < cells) mask_.assign(cells, 0);

  // Each band takes its shapes and images from lists made here once, rather
  // than looking over every shape of the frame: a dense graph's long edges
  // cross many bands.
  const int count = std::clamp(size.height() / kLeastBandRows, 1, kMostBands);
  const auto bandTop = [&](int index) { return size.height() * index / count; };
  bandOfRow_.resize(static_cast<std::size_t>(size.height()));
  for (int index = 0; index < count; ++index)
    std::fill(bandOfRow_.begin() + bandTop(index), bandOfRow_.begin() + bandTop(index + 1), index);
  // The bands [top, bottom) with low < bottom and high >= top: those of
  // the rows floor(low) .. floor(high) (tops are whole rows).
  const auto forBands = [&](double low, double high, auto&& add) {
    if (!(low < size.height() && high >= 0)) return;
    const int first = low < 0 ? 0 : bandOfRow_[static_cast<std::size_t>(low)];
    const int last = bandOfRow_[static_cast<std::size_t>(std::min<double>(high, size.height() - 1))];
    for (int index = first; index <= last; ++index) add(index);
  };
  for (std::size_t g = 0; g < groupCount_; ++g) {
    Group& group = groups_[g];
    group.bandSegments.resize(static_cast<std::size_t>(count));
    group.bandTriangles.resize(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
      group.bandSegments[static_cast<std::size_t>(index)].clear();
      group.bandTriangles[static_cast<std::size_t>(index)].clear();
    }
    for (std::size_t i = 0; i < group.segments.size(); ++i) {
      const Segment& segment = group.segments[i];
      const double reach = segment.half + 1;  // rows the segment can touch
      forBands(std::min(segment.start.y(), segment.end.y()) - reach, std::max(segment.start.y(), segment.end.y()) + reach,
               [&](int index) { group.bandSegments[static_cast<std::size_t>(index)].push_back(static_cast<std::uint32_t>(i)); });
    }
    for (std::size_t i = 0; i < group.triangles.size(); ++i) {
      const auto& triangle = group.triangles[i];
      const auto [low, high] = std::minmax({triangle[0].y(), triangle[1].y(), triangle[2].y()});
      forBands(low - 1, high + 1, [&](int index) {
        group.bandTriangles[static_cast<std::size_t>(index)].push_back(static_cast<std::uint32_t>(i));
      });
    }
  }
  bandImages_.resize(static_cast<std::size_t>(std::max<std::size_t>(bandImages_.size(), static_cast<std::size_t>(count))));
  for (auto& images : bandImages_) images.clear();
  for (std::size_t i = 0; i < images_.size(); ++i) {
    const QRect& box = images_[i].bounds;
    forBands(box.top(), box.bottom(), [&](int index) {
      bandImages_[static_cast<std::size_t>(index)].push_back(static_cast<std::uint32_t>(i));
    });
  }

  auto band = [&](int index) {
    const int from = bandTop(index), to = bandTop(index + 1);
    const auto b = static_cast<std::size_t>(index);
    for (std::size_t g = 0; g < groupCount_; ++g) {
      const Group& group = groups_[g];
      if (group.direct) {
        for (int y = from; y < to; ++y)
          std::fill_n(reinterpret_cast<quint32*>(pixels_ + y * stride_), size.width(), 0u);
        uchar* const bits = pixels_;
        const auto stride = stride_;
        const quint32 value = group.directPixel;
        for (const std::uint32_t i : group.bandSegments[b])
          walkThin(group.walks[i], size, from, to,
                   [bits, stride, value](int x, int y) { reinterpret_cast<quint32*>(bits + y * stride)[x] = value; });
        continue;
      }
      quint8* const mask = mask_.data();
      const int width = size.width();
      for (const std::uint32_t i : group.bandSegments[b]) {
        const Segment& segment = group.segments[i];
        if (!segment.thin) {
          rasterize(segment, size, from, to);
          continue;
        }
        const quint8 coverage = group.walks[i].coverage;
        walkThin(group.walks[i], size, from, to, [mask, width, coverage](int x, int y) {
          cover(mask + static_cast<std::ptrdiff_t>(y) * width + x, coverage);
        });
      }
      for (const std::uint32_t i : group.bandTriangles[b]) rasterize(group.triangles[i], size, from, to);
      // A band no shape of a later colour reaches keeps its pixels.
      if (g == 0 || !group.bandSegments[b].empty() || !group.bandTriangles[b].empty())
        apply(group.colour, size, g == 0, from, to);
    }
    if (groupCount_ == 0)
      for (int y = from; y < to; ++y)
        std::fill_n(reinterpret_cast<quint32*>(pixels_ + y * stride_), size.width(), 0u);
    for (const std::uint32_t i : bandImages_[b]) lay(images_[i], size, from, to);
  };
  const int helpers = std::min(count - 1, bandThreads().maxThreadCount());
  std::atomic<int> next = 0;
  auto work = [&band, &next, count] {
    for (int index = next++; index < count; index = next++) band(index);
  };
  // Shared: a helper may still be inside count_down() when the wait ends.
  const auto done = std::make_shared<std::latch>(helpers);
  for (int helper = 0; helper < helpers; ++helper)
    bandThreads().start([&work, done] {
      work();
      done->count_down();
    });
  work();
  done->wait();

  painter.save();
  painter.resetTransform();
  painter.drawImage(QRectF(area.x() / ratio, area.y() / ratio, area.width() / ratio, area.height() / ratio), image_,
                    QRectF(0, 0, area.width(), area.height()));
  painter.restore();
}

void EdgeLayer::rasterize(const Segment& segment, QSize size, int top, int bottom) {
  const QPointF a = segment.start, b = segment.end;
  const double half = segment.half;
  const double length = std::hypot(b.x() - a.x(), b.y() - a.y());
  if (length < 1e-9 || half <= 0) return;
  const double ux = (b.x() - a.x()) / length, uy = (b.y() - a.y()) / length;
  // The line's rectangle runs from s along u for `span`, `half` to either side.
  const double sx = a.x() - ux * half, sy = a.y() - uy * half;
  const double span = length + 2 * half;
  // Walk the axis the line runs along more steeply: per step, the pixels
  // across the line within half + 0.5 of its middle.
  const bool xMajor = std::abs(ux) >= std::abs(uy);
  const double alongMajor = xMajor ? ux : uy, alongMinor = xMajor ? uy : ux;
  const double startMajor = xMajor ? sx : sy, startMinor = xMajor ? sy : sx;
  const double endMajor = startMajor + alongMajor * span;
  const double slope = alongMinor / alongMajor;
  const double cosine = std::abs(alongMajor);  // distance across the line per pixel across the axis
  const double reach = (half + 0.5) / cosine;  // how far across the axis the line touches pixels, each way
  // The band, rows [top, bottom), bounds the minor coordinate when x is
  // major and the major one otherwise.
  const int minorLow = xMajor ? top : 0, minorHigh = xMajor ? bottom - 1 : size.width() - 1;
  int first = static_cast<int>(std::floor(std::min(startMajor, endMajor) - half - 1));
  int last = static_cast<int>(std::floor(std::max(startMajor, endMajor) + half + 1));
  if (xMajor) {
    first = std::max(first, 0);
    last = std::min(last, size.width() - 1);
    if (std::abs(slope) > 1e-9) {  // only the steps whose middle comes near the band
      const double from = (top - reach - 2 - startMinor) / slope + startMajor - 0.5;
      const double to = (bottom + reach + 2 - startMinor) / slope + startMajor - 0.5;
      first = std::max(first, static_cast<int>(std::floor(std::min(from, to))));
      last = std::min(last, static_cast<int>(std::ceil(std::max(from, to))));
    } else if (startMinor < top - reach - 2 || startMinor > bottom + reach + 2) {
      return;
    }
  } else {
    first = std::max(first, top);
    last = std::min(last, bottom - 1);
  }
  const auto& table = tables_[segment.table].second;
  const quint8* coverage = table.data();
  const int lastDistance = static_cast<int>(table.size()) - 1;
  // Steps whose pixels all lie well inside the rectangle's length need no
  // coverage along the line.
  const double inFirst = std::min(startMajor, endMajor) + half + 1.5;
  const double inLast = std::max(startMajor, endMajor) - half - 1.5;
  const std::ptrdiff_t majorStep = xMajor ? 1 : size.width();
  const std::ptrdiff_t minorStep = xMajor ? size.width() : 1;
  // Distances across the line in table steps, as integers: rounding the
  // step costs at most a few 256ths of a pixel over the pixels of a step.
  const int distanceStep = static_cast<int>(nearest(cosine * kTableSteps));
  quint8* const mask = mask_.data();
  for (int major = first; major <= last; ++major) {
    const double centre = startMinor + (major + 0.5 - startMajor) * slope;
    const bool inside = major + 0.5 >= inFirst && major + 0.5 <= inLast;
    const int low = std::max(minorLow, static_cast<int>(std::floor(centre - reach)));
    const int high = std::min(minorHigh, static_cast<int>(std::floor(centre + reach)));
    int distance = static_cast<int>(nearest((low + 0.5 - centre) * cosine * kTableSteps));  // signed
    quint8* cell = mask + major * majorStep + low * minorStep;
    if (inside) {
      for (int minor = low; minor <= high; ++minor, cell += minorStep, distance += distanceStep)
        cover(cell, coverage[std::min(std::abs(distance), lastDistance)]);
      continue;
    }
    for (int minor = low; minor <= high; ++minor, cell += minorStep, distance += distanceStep) {
      const int x = xMajor ? major : minor, y = xMajor ? minor : major;
      const double along = (x + 0.5 - sx) * ux + (y + 0.5 - sy) * uy;
      const double lengthwise = std::clamp(std::min(along + 0.5, span) - std::max(along - 0.5, 0.0), 0.0, 1.0);
      cover(cell, static_cast<unsigned>(coverage[std::min(std::abs(distance), lastDistance)] * lengthwise + 0.5));
    }
  }
}

EdgeLayer::ThinWalk EdgeLayer::thinWalk(const Segment& segment, QSize size) {
  // One pixel a step along the axis the line runs along more steeply: the
  // pixel whose middle the line passes nearest, for each pixel middle the
  // line spans on that axis.
  ThinWalk walk;
  walk.coverage = static_cast<quint8>(std::clamp(nearest(2 * segment.half * 255), qint64{1}, qint64{255}));
  QPointF a = segment.start, b = segment.end;
  walk.xMajor = std::abs(b.x() - a.x()) >= std::abs(b.y() - a.y());
  if ((walk.xMajor ? a.x() > b.x() : a.y() > b.y())) std::swap(a, b);
  // Taken after the ends are ordered: the slope of a line drawn against the
  // axis keeps its sign.
  const double dx = b.x() - a.x(), dy = b.y() - a.y();
  const double startMajor = walk.xMajor ? a.x() : a.y(), endMajor = walk.xMajor ? b.x() : b.y();
  const double startMinor = walk.xMajor ? a.y() : a.x();
  if (endMajor - startMajor < 1e-9) {  // shorter than a pixel's step: the pixel it lies in
    walk.dot = true;
    walk.first = static_cast<int>(std::floor(a.x()));
    walk.last = static_cast<int>(std::floor(a.y()));
    return walk;
  }
  const double slope = (walk.xMajor ? dy : dx) / (endMajor - startMajor);
  walk.first = static_cast<int>(std::ceil(startMajor - 0.5));
  walk.last = static_cast<int>(std::floor(endMajor - 0.5));
  if (walk.xMajor) {  // the columns of the layer
    walk.first = std::max(walk.first, 0);
    walk.last = std::min(walk.last, size.width() - 1);
  }
  walk.startMajor = startMajor;
  walk.startMinor = startMinor;
  walk.inverseSlope = std::abs(slope) > 1e-9 ? 1 / slope : 0;
  // The minor coordinate in 32.32 fixed point, stepped along: a shift
  // floors it (hot path: no library call a pixel).
  constexpr double kOne = 4294967296.0;
  walk.position = nearest((startMinor + (walk.first + 0.5 - startMajor) * slope) * kOne);
  walk.step = nearest(slope * kOne);
  return walk;
}

template <class Mark>
void EdgeLayer::walkThin(const ThinWalk& walk, QSize size, int top, int bottom, Mark mark) {
  if (walk.dot) {
    const int x = walk.first, y = walk.last;
    if (x >= 0 && x < size.width() && y >= top && y < bottom) mark(x, y);
    return;
  }
  int first = walk.first, last = walk.last;
  if (walk.xMajor) {
    if (walk.inverseSlope != 0) {  // only the steps whose pixel may lie in the band
      const double from = (top - 1 - walk.startMinor) * walk.inverseSlope + walk.startMajor - 0.5;
      const double to = (bottom + 1 - walk.startMinor) * walk.inverseSlope + walk.startMajor - 0.5;
      first = std::max(first, static_cast<int>(std::floor(std::min(from, to))));
      last = std::min(last, static_cast<int>(std::ceil(std::max(from, to))));
    }
  } else {
    first = std::max(first, top);
    last = std::min(last, bottom - 1);
  }
  if (first > last) return;
  // The same steps whichever band takes them: the walk is cut, not begun
  // again. Hot path: a shift and a compare a pixel.
  qint64 position = walk.position + static_cast<qint64>(first - walk.first) * walk.step;
  if (walk.xMajor) {
    for (int x = first; x <= last; ++x, position += walk.step) {
      const auto y = static_cast<int>(position >> 32);
      if (y >= top && y < bottom) mark(x, y);
    }
  } else {
    for (int y = first; y <= last; ++y, position += walk.step) {
      const auto x = static_cast<int>(position >> 32);
      if (x >= 0 && x < size.width()) mark(x, y);
    }
  }
}

void EdgeLayer::rasterize(const std::array<QPointF, 3>& triangle, QSize size, int top, int bottom) {
  // Each edge as a unit normal pointing inwards and an offset, so that
  // n . p + offset is the signed distance of p inside that edge.
  const double area = (triangle[1].x() - triangle[0].x()) * (triangle[2].y() - triangle[0].y()) -
                      (triangle[2].x() - triangle[0].x()) * (triangle[1].y() - triangle[0].y());
  if (std::abs(area) < 1e-12) return;
  const double sense = area > 0 ? 1 : -1;
  std::array<std::array<double, 3>, 3> edges;
  for (int i = 0; i < 3; ++i) {
    const QPointF a = triangle[i], b = triangle[(i + 1) % 3];
    const double length = std::hypot(b.x() - a.x(), b.y() - a.y());
    if (length < 1e-12) return;
    const double nx = -(b.y() - a.y()) / length * sense, ny = (b.x() - a.x()) / length * sense;
    edges[i] = {nx, ny, -(nx * a.x() + ny * a.y())};
  }
  double minX = triangle[0].x(), maxX = minX, minY = triangle[0].y(), maxY = minY;
  for (const QPointF& p : triangle) {
    minX = std::min(minX, p.x());
    maxX = std::max(maxX, p.x());
    minY = std::min(minY, p.y());
    maxY = std::max(maxY, p.y());
  }
  const int x0 = std::max(0, static_cast<int>(std::floor(minX - 0.5)));
  const int x1 = std::min(size.width() - 1, static_cast<int>(std::floor(maxX + 0.5)));
  const int y0 = std::max(top, static_cast<int>(std::floor(minY - 0.5)));
  const int y1 = std::min(bottom - 1, static_cast<int>(std::floor(maxY + 0.5)));
  for (int y = y0; y <= y1; ++y) {
    // Per edge, the distance inside it plus a half at this row's first
    // pixel; it grows by nx a pixel. Only the pixels inside all three
    // edges by more than -0.5 are touched.
    double from = x0, to = x1;
    std::array<double, 3> start;
    for (int i = 0; i < 3; ++i) {
      const auto& [nx, ny, offset] = edges[i];
      start[i] = nx * (x0 + 0.5) + ny * (y + 0.5) + offset + 0.5;
      if (std::abs(nx) < 1e-12) {
        if (start[i] <= 0) to = from - 1;
      } else if (nx > 0) {
        from = std::max(from, x0 + std::floor(-start[i] / nx));
      } else {
        to = std::min(to, x0 + std::ceil(-start[i] / nx));
      }
    }
    const int first = static_cast<int>(from), last = static_cast<int>(to);
    quint8* cell = mask_.data() + static_cast<std::ptrdiff_t>(y) * size.width() + first;
    for (int x = first; x <= last; ++x, ++cell) {
      double coverage = 1;
      for (int i = 0; i < 3; ++i) coverage *= std::clamp(start[i] + edges[i][0] * (x - x0), 0.0, 1.0);
      cover(cell, static_cast<unsigned>(coverage * 255 + 0.5));
    }
  }
}

void EdgeLayer::lay(const Placed& placed, QSize size, int top, int bottom) {
  const QImage& source = placed.image;
  const int width = source.width(), height = source.height();
  const auto* sourceBits = source.constBits();
  const auto sourceStride = source.bytesPerLine();
  if (placed.whole) {  // pixel over pixel
    const int du = static_cast<int>(std::round(placed.fromLayer.dx()));
    const int dv = static_cast<int>(std::round(placed.fromLayer.dy()));
    const int x0 = std::max(0, -du), x1 = std::min(size.width(), width - du);
    const int y0 = std::max(top, -dv), y1 = std::min(bottom, height - dv);
    for (int y = y0; y < y1; ++y) {
      auto* pixel = reinterpret_cast<quint32*>(pixels_ + y * stride_);
      const auto* row = reinterpret_cast<const quint32*>(sourceBits + (y + dv) * sourceStride) + du;
      for (int x = x0; x < x1; ++x) {
        const quint32 sample = row[x];
        if (sample == 0) continue;
        const quint32 rest = 255 - qAlpha(sample);
        pixel[x] = rest == 0 ? sample : sample + blend(0, pixel[x], rest + (rest >> 7));
      }
    }
    return;
  }
  // A source pixel, transparent outside the image.
  auto at = [&](int u, int v) -> quint32 {
    if (u < 0 || v < 0 || u >= width || v >= height) return 0;
    return reinterpret_cast<const quint32*>(sourceBits + v * sourceStride)[u];
  };
  const QTransform& m = placed.fromLayer;  // u = m11 x + m21 y + dx, v = m12 x + m22 y + dy
  const int x0 = std::max(0, placed.bounds.left()), x1 = std::min(size.width() - 1, placed.bounds.right());
  const int y0 = std::max(top, placed.bounds.top()), y1 = std::min(bottom - 1, placed.bounds.bottom());
  uchar* const bits = pixels_;
  const auto stride = stride_;
  for (int y = y0; y <= y1; ++y) {
    // The pixels of this row whose sample falls within a pixel of the image.
    double from = x0, to = x1 + 1;
    const double yc = y + 0.5;
    // Keeps the x whose start + slope * (x + 0.5) lies in (-1, limit + 1),
    // a little more than the samples that reach the image.
    auto within = [&](double slope, double start, double limit) {
      if (std::abs(slope) < 1e-12) {
        if (start <= -1 || start >= limit + 1) to = from - 1;
        return;
      }
      double a = (-1 - start) / slope - 0.5, b = (limit + 1 - start) / slope - 0.5;
      if (a > b) std::swap(a, b);
      from = std::max(from, std::floor(a));
      to = std::min(to, std::ceil(b));
    };
    within(m.m11(), m.m21() * yc + m.dx(), width);
    within(m.m12(), m.m22() * yc + m.dy(), height);
    auto* pixel = reinterpret_cast<quint32*>(bits + y * stride);
    const int first = std::max(x0, static_cast<int>(from)), last = std::min(x1, static_cast<int>(to));
    if (first > last) continue;
    // The sample point in 16.16 fixed point, stepped along the row.
    constexpr double kOne = 65536;
    qint64 u = nearest((m.m11() * (first + 0.5) + m.m21() * yc + m.dx() - 0.5) * kOne);
    qint64 v = nearest((m.m12() * (first + 0.5) + m.m22() * yc + m.dy() - 0.5) * kOne);
    const qint64 du = nearest(m.m11() * kOne), dv = nearest(m.m12() * kOne);
    for (int x = first; x <= last; ++x, u += du, v += dv) {
      const int iu = static_cast<int>(u >> 16), iv = static_cast<int>(v >> 16);
      const auto fu = static_cast<quint32>((u & 0xffff) >> 8), fv = static_cast<quint32>((v & 0xffff) >> 8);
      quint32 p00, p10, p01, p11;
      if (iu >= 0 && iv >= 0 && iu + 1 < width && iv + 1 < height) {
        const auto* row = reinterpret_cast<const quint32*>(sourceBits + iv * sourceStride) + iu;
        const auto* next = reinterpret_cast<const quint32*>(reinterpret_cast<const uchar*>(row) + sourceStride);
        p00 = row[0], p10 = row[1], p01 = next[0], p11 = next[1];
      } else {
        p00 = at(iu, iv), p10 = at(iu + 1, iv), p01 = at(iu, iv + 1), p11 = at(iu + 1, iv + 1);
      }
      if ((p00 | p10 | p01 | p11) == 0) continue;
      const quint32 sample = blend(blend(p00, p10, fu), blend(p01, p11, fu), fv);
      if (sample == 0) continue;
      const quint32 rest = 255 - qAlpha(sample);  // what the image lets through
      pixel[x] = sample + blend(0, pixel[x], rest + (rest >> 7));
    }
  }
}

void EdgeLayer::apply(QRgb colour, QSize size, bool first, int top, int bottom) {
  const quint32 opaque = colour | 0xff000000u;
  const auto stride = stride_;
  uchar* const bits = pixels_;
  for (int y = top; y < bottom; ++y) {
    auto* pixel = reinterpret_cast<quint32*>(bits + y * stride);
    quint8* cell = mask_.data() + static_cast<std::ptrdiff_t>(y) * size.width();
    for (int x = 0; x < size.width(); ++x) {
      const quint32 coverage = cell[x];
      if (coverage == 0) {
        if (first) pixel[x] = 0;
        continue;
      }
      cell[x] = 0;
      pixel[x] = blend(first ? 0u : pixel[x], opaque, coverage + (coverage >> 7));
    }
  }
}

std::size_t EdgeLayer::acrossTable(double half) {
  for (std::size_t i = 0; i < tables_.size(); ++i)
    if (tables_[i].first == half) return i;
  // The overlap of a pixel (a unit across) with the line's [-half, half],
  // for a pixel middle i / kTableSteps from the line's middle; the last
  // entry is 0.
  std::vector<quint8> table(static_cast<std::size_t>(std::ceil((half + 0.5) * kTableSteps)) + 2, 0);
  for (std::size_t i = 0; i + 1 < table.size(); ++i) {
    const double d = static_cast<double>(i) / kTableSteps;
    table[i] = static_cast<quint8>(std::clamp(std::min(d + 0.5, half) - std::max(d - 0.5, -half), 0.0, 1.0) * 255 + 0.5);
  }
  tables_.emplace_back(half, std::move(table));
  return tables_.size() - 1;
}

}  // namespace ostrel::app

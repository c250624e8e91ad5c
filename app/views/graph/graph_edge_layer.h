#pragma once
// The edges of one frame (lines, quadratic curves and arrowheads),
// rasterized antialiased into a layer of their own and laid over the
// painter's device in one composite. The raster engine strokes and fills
// them one short span at a time, which makes a graph of a few hundred long
// edges cost several milliseconds a frame; here a pixel's coverage comes
// from a table lookup, and horizontal bands of the layer are rasterized
// side by side on a few threads of the layer's own (only the calling thread
// touches the painter, and it waits for them).
//
// Coverage is the overlap of a pixel with a line's rectangle (square caps,
// as a default QPen draws) measured across and along the line, and for an
// arrowhead the product of its three edges' coverages; curves are cut into
// segments within a tenth of a pixel of the curve. Colours are opaque;
// shapes of one colour merge as one filled outline would, and colours are
// laid in the order they first come. Where the painter does not draw pixels
// at a plain scale (a PDF, a rotated or very large device) every shape goes
// through the painter itself, in order.
//
// A dense graph's edges may be drawn thin: one pixel across, without
// antialiasing, their ink along the line weighed by their width (a line
// half a pixel wide gets half the colour), so tens of thousands of edges
// cost one write a pixel of their length. An image placed on whole device
// pixels at its own size (a vertex mark of a dense graph) is copied over
// without filtering.

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QSize>
#include <QTransform>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

class QPainter;

namespace ostrel::app {

class EdgeLayer {
 public:
  // In the painter's world coordinates; `width` in the same units.
  void addLine(QPointF start, QPointF end, double width, QRgb colour);
  void addCurve(QPointF start, QPointF control, QPointF end, double width, QRgb colour);
  // Lines and curves added while thin is set are drawn thin where they are
  // at most a pixel and a half wide on the device (else as above).
  void setThin(bool thin) { thin_ = thin; }
  void addTriangle(const std::array<QPointF, 3>& corners, QRgb colour);
  // A premultiplied image laid over the shapes, filtered, through a
  // transform from its pixels to the painter's base coordinates (those of
  // an identity world transform). Images lie over every shape, in order.
  void addImage(const QImage& image, const QTransform& toBase);
  // An image whose pixels are the device's (its device pixel ratio that of
  // the device), laid unscaled with its top-left corner at `topLeft` in base
  // coordinates, moved to the nearest whole device pixel.
  void addSprite(const QImage& image, QPointF topLeft);
  // Draws what was added since the last call and forgets it.
  void drawInto(QPainter& painter);

 private:
  enum class Kind { line, curve, triangle };
  struct Shape {
    Kind kind;
    std::array<QPointF, 3> points;  // line: start, end; curve: start, control, end; triangle: corners
    double width;
    QRgb colour;
    bool thin;
  };
  struct Image {
    QImage image;
    QTransform toBase;  // unless a sprite
    bool sprite;
    QPointF topLeft;    // a sprite's
  };
  // In layer pixels, grouped by colour.
  struct Segment {
    QPointF start, end;
    double half;
    std::size_t table = 0;  // its coverage table in tables_
    bool thin = false;      // one pixel across, weighed by its width
  };
  // A thin segment's walk along the axis it runs along more steeply, worked
  // out once a frame and taken up by every band it crosses: steps first ..
  // last of that axis, the other coordinate in 32.32 fixed point at step
  // `first` and its change a step.
  struct ThinWalk {
    bool xMajor = true;
    bool dot = false;  // shorter than a step: the pixel (first, last) alone
    quint8 coverage = 0;
    int first = 0, last = -1;
    qint64 position = 0, step = 0;
    double startMajor = 0, startMinor = 0, inverseSlope = 0;  // inverseSlope 0: level
  };
  struct Group {
    QRgb colour;
    std::vector<Segment> segments;
    std::vector<std::array<QPointF, 3>> triangles;
    std::vector<ThinWalk> walks;  // by segment, for the thin ones
    // The first group, when it holds only thin lines of one coverage, is
    // written straight into the cleared image: every pixel it covers takes
    // the same value, as the mask and its application would give.
    bool direct = false;
    quint32 directPixel = 0;
    // Per band, the segments and triangles that reach its rows, in order.
    std::vector<std::vector<std::uint32_t>> bandSegments, bandTriangles;
  };
  struct Placed {
    QImage image;
    QTransform fromLayer;  // layer pixel to image pixel
    QRect bounds;          // in layer pixels
    bool whole = false;    // fromLayer moves by whole pixels only: copied, not filtered
  };

  void drawThroughPainter(QPainter& painter) const;
  void rasterize(const Segment& segment, QSize size, int top, int bottom);
  static ThinWalk thinWalk(const Segment& segment, QSize size);
  // Calls mark(x, y) for each pixel of the walk within rows [top, bottom).
  template <class Mark>
  static void walkThin(const ThinWalk& walk, QSize size, int top, int bottom, Mark mark);
  void rasterize(const std::array<QPointF, 3>& triangle, QSize size, int top, int bottom);
  void lay(const Placed& image, QSize size, int top, int bottom);
  // Lays `colour` through the mask over the image (onto a clear image when
  // `first`) within rows [top, bottom), clearing the mask as it goes.
  void apply(QRgb colour, QSize size, bool first, int top, int bottom);
  // The index in tables_ of the coverage 0..255 of a pixel whose middle
  // lies i / kTableSteps pixels from the middle of a line `half` pixels wide
  // each way, by i; made before the bands start, which only read them.
  std::size_t acrossTable(double half);
  static constexpr int kTableSteps = 256;

  std::vector<Shape> shapes_;
  std::vector<Image> added_;  // images, laid over the shapes
  bool thin_ = false;
  // This frame's groups are the first groupCount_; the others keep their
  // vectors' room for the frames that follow.
  std::vector<Group> groups_;
  std::size_t groupCount_ = 0;
  std::vector<Placed> images_;                                  // this frame's
  std::vector<std::vector<std::uint32_t>> bandImages_;          // per band, the images that reach its rows, in order
  std::vector<int> bandOfRow_;                                  // this frame's, by layer row
  std::vector<std::pair<double, std::vector<quint8>>> tables_;  // this frame's, by half width
  // Kept between frames. The mask, one byte a pixel, takes the shapes of
  // one colour at a time and is small enough for a line's scattered steps
  // to stay in the cache; the image is then written in order and laid over
  // the device.
  std::vector<quint8> mask_;
  QImage image_;
  uchar* pixels_ = nullptr;  // image_'s, for the bands of this frame
  qsizetype stride_ = 0;
};

}  // namespace ostrel::app

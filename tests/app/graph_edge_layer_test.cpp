// The edge layer against QPainter: lines, curves and arrowheads rasterized
// by the layer look as the painter draws them to within antialiasing
// levels, at any scale and device pixel ratio; devices that are not plain
// pixels (a picture, a rotated painter) get the painter's own drawing.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPicture>

#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/views/graph/graph_edge_layer.h"

namespace ostrel::app {
namespace {

// The distance from this grey decides in compare() what counts as ink. kGrey is 86 away in each
// channel and kBlue 368 away in all, so both stand far above the threshold of 24 there, and even
// thinly covered edge pixels count.
const QColor kBackground(236, 236, 236);
const QRgb kGrey = qRgb(150, 150, 150);
const QRgb kBlue = qRgb(30, 90, 220);

// One shape for both ways of drawing. A line reads only the first two points, a curve takes them
// as start, control point and end, and a triangle takes them as corners and ignores the width,
// which the cases give as 0.
struct Shape {
  enum Kind { line, curve, triangle } kind;
  std::array<QPointF, 3> points;
  double width;
  QRgb colour;
};

void addTo(EdgeLayer& layer, const Shape& shape) {
  switch (shape.kind) {
    case Shape::line: layer.addLine(shape.points[0], shape.points[1], shape.width, shape.colour); break;
    case Shape::curve:
      layer.addCurve(shape.points[0], shape.points[1], shape.points[2], shape.width, shape.colour);
      break;
    case Shape::triangle: layer.addTriangle(shape.points, shape.colour); break;
  }
}

// The reference drawing. Each case sets the pen or brush it needs, so the order of shapes in a
// list does not change how one of them looks.
void paint(QPainter& painter, const Shape& shape) {
  const QColor colour = QColor::fromRgb(shape.colour);
  switch (shape.kind) {
    case Shape::line:
      painter.setPen(QPen(colour, shape.width));
      painter.drawLine(shape.points[0], shape.points[1]);
      break;
    case Shape::curve: {
      QPainterPath path(shape.points[0]);
      path.quadTo(shape.points[1], shape.points[2]);
      // strokePath takes its own pen and never fills, so a brush left behind by an earlier
      // triangle cannot fill the area under the curve.
      painter.strokePath(path, QPen(colour, shape.width));
      break;
    }
    case Shape::triangle:
      // An outline would widen the triangle by half the pen's width on each side; without a pen
      // only the area between the corners is inked.
      painter.setPen(Qt::NoPen);
      painter.setBrush(colour);
      painter.drawConvexPolygon(shape.points.data(), 3);
      break;
  }
}

QImage canvas(QSize size, double ratio) {
  // The size is in points and the image in pixels: at ratio 2 a canvas of 200 by 150 has 400 by
  // 300 pixels, yet painters still address it as 200 by 150.
  QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  // A new QImage has undefined pixels, so the fill is needed before images can be compared.
  image.fill(kBackground);
  return image;
}

// Draws the shapes into an image through `draw`, with the world transform.
QImage drawn(const std::vector<Shape>& shapes, const QTransform& world, double ratio,
             const std::function<void(QPainter&, const std::vector<Shape>&)>& draw) {
  QImage image = canvas(QSize(200, 150), ratio);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setTransform(world);
  draw(painter, shapes);
  return image;
}

void throughLayer(QPainter& painter, const std::vector<Shape>& shapes) {
  // Shapes are only gathered by the add calls; drawInto() puts them out under the painter's
  // transform and hints at that moment.
  EdgeLayer layer;
  for (const Shape& shape : shapes) addTo(layer, shape);
  layer.drawInto(painter);
}

void throughPainter(QPainter& painter, const std::vector<Shape>& shapes) {
  for (const Shape& shape : shapes) paint(painter, shape);
}

struct Difference {
  int most = 0;        // largest difference of a channel
  double mean = 0;     // mean difference over the channels of pixels either image inks
  long inked = 0;      // pixels away from the background in the painter's image
  long inkedHere = 0;  // the same in the layer's image
};

// Both images must have the same size, as the loops run over the painter's image and read the
// layer's at the same places. They count device pixels, so an image at ratio 2 is compared at its
// full resolution.
Difference compare(const QImage& layer, const QImage& painter) {
  Difference result;
  long total = 0, count = 0;
  // The distance is summed over the three channels: a grey 8 levels off gives 24 and is still
  // background, one 9 levels off gives 27 and is ink.
  auto inked = [](QRgb pixel) {
    return std::abs(qRed(pixel) - kBackground.red()) + std::abs(qGreen(pixel) - kBackground.green()) +
               std::abs(qBlue(pixel) - kBackground.blue()) > 24;
  };
  for (int y = 0; y < painter.height(); ++y)
    for (int x = 0; x < painter.width(); ++x) {
      const QRgb a = layer.pixel(x, y), b = painter.pixel(x, y);
      result.inked += inked(b);
      result.inkedHere += inked(a);
      // Most of a canvas is bare background. Counting it would pull the mean towards zero and hide
      // a badly drawn thin line.
      if (!inked(a) && !inked(b)) continue;
      for (int d : {std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))}) {
        result.most = std::max(result.most, d);
        total += d;
        ++count;
      }
    }
  // Two blank images count no channels, so the mean is set to 0 instead of dividing by zero.
  result.mean = count ? static_cast<double>(total) / static_cast<double>(count) : 0;
  return result;
}

TEST(GraphEdgeLayer, ShapesLookAsThePainterDrawsThem) {
  struct Case {
    std::string name;
    std::vector<Shape> shapes;
  };
  // Coordinates are mostly fractional so that coverage is partial. Unscaled, the level line of
  // width 1.2 at y 20.3 spans 19.7 to 20.9, which covers row 19 by 0.3 and row 20 by 0.9.
  const std::vector<Case> cases = {
      {"level line", {{Shape::line, {QPointF(10, 20.3), QPointF(150, 20.3)}, 1.2, kGrey}}},
      {"shallow line", {{Shape::line, {QPointF(12, 30), QPointF(160, 71)}, 1.2, kGrey}}},
      {"steep line", {{Shape::line, {QPointF(40.5, 10), QPointF(61, 120)}, 1.2, kGrey}}},
      {"wide diagonal", {{Shape::line, {QPointF(20, 110), QPointF(120, 10)}, 2, kBlue}}},
      {"curve", {{Shape::curve, {QPointF(20, 100), QPointF(80, 20), QPointF(160, 110)}, 1.2, kGrey}}},
      {"loop", {{Shape::curve, {QPointF(90, 80), QPointF(100, 20), QPointF(110, 80)}, 1.2, kGrey}}},
      {"arrowhead", {{Shape::triangle, {QPointF(100, 60), QPointF(93, 54), QPointF(92.5, 64)}, 0, kGrey}}},
      {"crossing colours",
       {{Shape::line, {QPointF(10, 10), QPointF(150, 120)}, 1.2, kGrey},
        {Shape::line, {QPointF(10, 120), QPointF(150, 10)}, 2, kBlue},
        {Shape::triangle, {QPointF(150, 10), QPointF(142, 12), QPointF(146, 19)}, 0, kBlue}}},
  };
  // scale() applies before the translation already in the transform, so zoomed in, the arrowhead's
  // tip (100, 60) lands on (1.7 * 100 - 40, 1.7 * 60 - 20) = (130, 82). The scales also vary the
  // stroke: a width of 1.2 becomes 0.72, 2.04 and, at ratio 2, 2.4 pixels.
  for (const auto& [transformName, world, ratio] :
       std::vector<std::tuple<std::string, QTransform, double>>{
           {"plain", QTransform(), 1.0},
           {"zoomed out", QTransform::fromTranslate(13.5, 7.25).scale(0.6, 0.6), 1.0},
           {"zoomed in", QTransform::fromTranslate(-40, -20).scale(1.7, 1.7), 1.0},
           {"two pixels a point", QTransform(), 2.0}}) {
    for (const auto& [name, shapes] : cases) {
      SCOPED_TRACE(name + ", " + transformName);
      const Difference difference =
          compare(drawn(shapes, world, ratio, throughLayer), drawn(shapes, world, ratio, throughPainter));
      // Two blank images would pass all the bounds below, so the painter's image must hold ink
      // first.
      EXPECT_GT(difference.inked, 0);
      // Edge pixels differ by antialiasing levels: most where a curve's
      // segments meet and where colours cross.
      EXPECT_LE(difference.most, 48);
      EXPECT_LE(difference.mean, 12.0);
      // The share alone would be too strict for small shapes: the arrowhead covers about 37 square
      // points, 12% of which is 4 pixels, so 4 more are allowed.
      EXPECT_NEAR(static_cast<double>(difference.inkedHere), static_cast<double>(difference.inked),
                  0.12 * static_cast<double>(difference.inked) + 4);
    }
  }
}

// A text rendered into an image at twice its size, as edge labels are.
QImage label() {
  // 120 by 48 pixels, drawn on as 60 by 24 points because of the ratio.
  QImage image(QSize(60, 24) * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  // The ground must be clear, or the label would hide the line beneath it as a solid box.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setPen(QColor(40, 40, 40));
  painter.drawText(QRectF(0, 0, 60, 24), Qt::AlignCenter, "knows");
  return image;
}

TEST(GraphEdgeLayer, ImagesLieOverTheShapesAsThePainterFiltersThem) {
  const QImage text = label();
  const Shape under{Shape::line, {QPointF(10, 60), QPointF(190, 80)}, 2, kBlue};
  // Products of transforms apply from left to right. The first factor halves the 120 by 48 pixels
  // to 60 by 24 points; the turned cases then move (30, 6) to the origin, rotate about it and move
  // it to its place. The line under them passes y = 70 at x = 100, so each label lies across it.
  for (const auto& [name, toBase] : std::vector<std::pair<std::string, QTransform>>{
           {"upright", QTransform::fromScale(0.5, 0.5) * QTransform::fromTranslate(70.25, 55.5)},
           {"turned", QTransform::fromScale(0.5, 0.5) * QTransform::fromTranslate(-30, -6) *
                          QTransform().rotate(-28) * QTransform::fromTranslate(100.4, 70.7)},
           {"on end", QTransform::fromScale(0.5, 0.5) * QTransform::fromTranslate(-30, -6) *
                          QTransform().rotate(90) * QTransform::fromTranslate(100, 75)}}) {
    SCOPED_TRACE(name);
    // Both calls fill a fresh layer with the same line and image, so the two results differ only
    // in the device that drawInto() meets.
    auto draw = [&, toBase = toBase](bool layered) {
      QImage image = canvas(QSize(200, 150), 1);
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setTransform(QTransform::fromScale(1.3, 1.3));
      EdgeLayer layer;
      addTo(layer, under);
      layer.addImage(text, toBase);
      if (layered) {
        layer.drawInto(painter);
      } else {
        QPicture picture;  // not a raster device: the layer draws through the painter
        QPainter recorder(&picture);
        recorder.setRenderHint(QPainter::Antialiasing);
        recorder.setTransform(QTransform::fromScale(1.3, 1.3));
        layer.drawInto(recorder);
        // The recording must be finished before it can be played back.
        recorder.end();
        // The recording already holds the scale of 1.3. Playing it under the same transform would
        // scale twice, by 1.69.
        painter.resetTransform();
        painter.drawPicture(0, 0, picture);
      }
      return image;
    };
    const Difference difference = compare(draw(true), draw(false));
    // The line alone inks more than this on the device, so a frame left blank fails here and not
    // only in the comparisons.
    EXPECT_GT(difference.inked, 200);
    EXPECT_LE(difference.most, 16);
    EXPECT_LE(difference.mean, 2.0);
    EXPECT_NEAR(static_cast<double>(difference.inkedHere), static_cast<double>(difference.inked),
                0.02 * static_cast<double>(difference.inked));
  }
}

TEST(GraphEdgeLayer, PicturesAndRotatedPaintersGetThePaintersDrawing) {
  const std::vector<Shape> shapes = {
      {Shape::line, {QPointF(10, 10), QPointF(150, 120)}, 1.2, kGrey},
      {Shape::curve, {QPointF(20, 100), QPointF(80, 20), QPointF(160, 110)}, 2, kBlue},
      {Shape::triangle, {QPointF(150, 10), QPointF(142, 12), QPointF(146, 19)}, 0, kBlue}};
  // Recorded into a picture and played back, the layer's shapes are the
  // painter's own.
  auto replayed = [&](const std::function<void(QPainter&, const std::vector<Shape>&)>& draw) {
    // The inner block ends the recorder before the picture is played. The antialiasing hint is set
    // on the recorder because the painter playing it back sets none.
    QPicture picture;
    {
      QPainter recorder(&picture);
      recorder.setRenderHint(QPainter::Antialiasing);
      draw(recorder, shapes);
    }
    QImage image = canvas(QSize(200, 150), 1);
    QPainter painter(&image);
    painter.drawPicture(0, 0, picture);
    painter.end();
    return image;
  };
  // Exact equality, with no tolerance: the layer has to issue drawing that gives the painter's
  // very pixels, not a close likeness.
  EXPECT_EQ(replayed(throughLayer), replayed(throughPainter));
  // A turn by 30 degrees about the canvas centre. The last call applies first, so (100, 75) goes
  // to the origin, is rotated and comes back to where it was, which keeps the shapes on the
  // device.
  const QTransform rotated = QTransform().translate(100, 75).rotate(30).translate(-100, -75);
  EXPECT_EQ(drawn(shapes, rotated, 1, throughLayer), drawn(shapes, rotated, 1, throughPainter));
}

TEST(GraphEdgeLayer, ShapesOffTheDeviceAndEmptyFramesDrawNothing) {
  const QImage blank = canvas(QSize(200, 150), 1);
  // In turn: no shapes, a line wholly above and left of the canvas, a line of no length, and a
  // triangle whose corners lie on one line and enclose no area. The expected image is the
  // untouched canvas, not the painter's drawing.
  for (const std::vector<Shape>& shapes : std::vector<std::vector<Shape>>{
           {},
           {{Shape::line, {QPointF(-500, -40), QPointF(-20, -300)}, 1.2, kGrey}},
           {{Shape::line, {QPointF(50, 50), QPointF(50, 50)}, 1.2, kGrey}},
           {{Shape::triangle, {QPointF(60, 60), QPointF(70, 70), QPointF(80, 80)}, 0, kGrey}}})
    EXPECT_EQ(drawn(shapes, QTransform(), 1, throughLayer), blank);
  // Partly on the device: drawn where it is, nothing written past the edges.
  const std::vector<Shape> across = {{Shape::line, {QPointF(-100, 75), QPointF(400, 75)}, 3, kBlue}};
  // The line runs past both sides. Width 3 at y 75 spans 73.5 to 76.5, so rows 74 and 75 are full
  // and 73 and 76 half covered, over all 200 columns.
  const Difference difference =
      compare(drawn(across, QTransform(), 1, throughLayer), drawn(across, QTransform(), 1, throughPainter));
  EXPECT_EQ(difference.inkedHere, difference.inked);
  EXPECT_LE(difference.most, 8);
}

// A thin line is one pixel a step along the axis it runs along more
// steeply, from its first step to its last, however many bands of the
// layer it crosses: nothing missed or doubled where bands meet. Alone, its
// pixels are written straight into the layer; beside a lighter thin line of
// its colour they go through the mask: the same pixels either way.
TEST(GraphEdgeLayer, ThinLinesTakeOnePixelAStepAcrossEveryBand) {
 // The first pass draws the line alone, the second with a lighter one beside it, to take both ways
 // through the layer.
 for (const bool beside : {false, true}) {
  struct Case {
    const char* what;
    QPointF from, to;
  };
  const Case cases[] = {
      {"steep, down across the bands", {20.3, 3.7}, {170.9, 590.2}},
      {"steep, drawn upwards", {170.9, 590.2}, {20.3, 3.7}},
      {"shallow, across a band's edge", {2.5, 90.2}, {197.5, 101.8}},
      {"vertical", {100.5, 10.0}, {100.5, 580.0}},
      {"level", {5.0, 144.5}, {195.0, 144.5}},
  };
  for (const Case& c : cases) {
    QImage image = canvas(QSize(200, 600), 1);
    {
      QPainter painter(&image);
      EdgeLayer layer;
      layer.setThin(true);
      // Its row 597 lies below the lowest end of the measured lines, 590.2, and its width of 0.5
      // makes it lighter than pure kBlue, so it never enters the counts below.
      if (beside) layer.addLine(QPointF(0.2, 597.5), QPointF(3.8, 597.5), 0.5, kBlue);  // in the corner
      layer.addLine(c.from, c.to, 1.0, kBlue);
      layer.drawInto(painter);
    }
    // A step is a row for a steep line and a column for a shallow one; a line at exactly 45
    // degrees would count as steep.
    const bool steep = std::abs(c.to.y() - c.from.y()) >= std::abs(c.to.x() - c.from.x());
    const double low = steep ? std::min(c.from.y(), c.to.y()) : std::min(c.from.x(), c.to.x());
    const double high = steep ? std::max(c.from.y(), c.to.y()) : std::max(c.from.x(), c.to.x());
    // A step belongs to the line when its middle lies between the ends. From 3.7 to 590.2, row 3
    // (middle 3.5) is out and row 4 is in, and row 589 (middle 589.5) is the last: 586 pixels.
    const int first = static_cast<int>(std::ceil(low - 0.5)), last = static_cast<int>(std::floor(high - 0.5));
    long inked = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) inked += image.pixel(x, y) == (kBlue | 0xff000000u);
    // The total also catches stray pixels beyond the first and last step, which the loop below
    // never visits.
    EXPECT_EQ(inked, last - first + 1) << c.what << (beside ? ", beside" : "");
    for (int step = first; step <= last; ++step) {
      // Where the line crosses the middle of this step, and the one pixel inked there.
      const double t = ((step + 0.5) - (steep ? c.from.y() : c.from.x())) /
                       ((steep ? c.to.y() : c.to.x()) - (steep ? c.from.y() : c.from.x()));
      const double across = steep ? c.from.x() + t * (c.to.x() - c.from.x()) : c.from.y() + t * (c.to.y() - c.from.y());
      // For the first case at step 4, t = 0.8 / 586.5 and the line crosses at x = 20.505, so the
      // pixel expected is 20, whose middle is 20.5.
      int found = 0, at = -1;
      const int span = steep ? image.width() : image.height();
      for (int other = 0; other < span; ++other) {
        const QRgb pixel = steep ? image.pixel(other, step) : image.pixel(step, other);
        if (pixel == (kBlue | 0xff000000u)) ++found, at = other;
      }
      // Must stop here on failure: with nothing found, `at` is still -1 and the distance below
      // would mean nothing.
      ASSERT_EQ(found, 1) << c.what << ", step " << step << (beside ? ", beside" : "");
      // The nearest pixel middle is never more than 0.5 away; the extra 0.01 allows for rounding
      // where the line crosses midway between two.
      EXPECT_LE(std::abs(at + 0.5 - across), 0.51) << c.what << ", step " << step << (beside ? ", beside" : "");
    }
    if (beside) {
      EXPECT_NE(image.pixel(0, 597), kBackground.rgb()) << c.what << ": the lighter line is drawn";
    }
  }
 }
}

TEST(GraphEdgeLayer, OneLayerDrawsFrameAfterFrame) {
  EdgeLayer layer;
  const Shape first{Shape::line, {QPointF(10, 10), QPointF(190, 140)}, 1.2, kGrey};
  const Shape second{Shape::line, {QPointF(10, 140), QPointF(190, 10)}, 1.2, kBlue};
  // The layer outlives each frame, so drawInto() has to leave it empty for the next one. The third
  // frame repeats the first shape after another was drawn, which shows that no state carried over
  // changes the result.
  auto frame = [&](const Shape& shape) {
    QImage image = canvas(QSize(200, 150), 1);
    QPainter painter(&image);
    addTo(layer, shape);
    layer.drawInto(painter);
    return image;
  };
  const QImage one = frame(first);
  const QImage two = frame(second);
  EXPECT_EQ(two, drawn({second}, QTransform(), 1, throughLayer)) << "nothing of the first frame is left";
  EXPECT_EQ(frame(first), one);
}

}  // namespace
}  // namespace ostrel::app

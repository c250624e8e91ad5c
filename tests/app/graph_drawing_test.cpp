// A frame drawn into pixels (edges, labels and marks through the edge
// layer and the caches) looks as the same frame drawn through the painter
// alone, which a recorded picture gets: every mark shape, curves, loops,
// edge labels, rings, badges and captions, at two zooms.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPicture>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/models/engine_model.h"
#include "app/models/graph_view_model.h"
#include "app/views/graph/graph_drawing.h"
#include "app/views/graph/graph_view.h"
#include "tests/app/app_test_support.h"
#include "tests/app/graph_test_support.h"

namespace ostrel::app {
namespace {

using testing::E;
using testing::graphOf;
using testing::V;
using testing::waitUntil;

struct GraphDrawing : ::testing::Test, testing::GraphViewHarness {
  const QSize size{900, 600};

  GraphViewModel& model() { return view->model(); }

  // Nine labels (every palette slot and the overflow), two edge labels, a
  // pair of parallel edges, a loop.
  void showGraph() {
    std::vector<V> vertices;
    std::vector<E> edges;
    for (int i = 1; i <= 18; ++i) vertices.push_back({i, "kind" + std::to_string(i % 9), "vertex " + std::to_string(i)});
    for (int i = 2; i <= 18; ++i) edges.push_back({100 + i, i % 2 ? "knows" : "likes", i - 1, i});
    edges.push_back({200, "knows", 2, 1});
    edges.push_back({201, "likes", 5, 5});
    edges.push_back({202, "knows", 3, 12});
    view->showGraph(graphOf(vertices, edges));
    ASSERT_TRUE(waitUntil([&] { return model().pendingWork() == 0; }));
  }

  QImage frame(bool throughPicture, std::optional<std::int64_t> hovered) {
    const auto colors = GraphColors::from(QApplication::palette());
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(colors.background);
    QPainter painter(&image);
    const QTransform transform = model().canvasTransform(QSizeF(size));
    if (!throughPicture) {
      painter.setTransform(transform);
      drawGraph(painter, model(), hovered, false, model().labelScale(), colors);
      return image;
    }
    QPicture picture;
    QPainter recorder(&picture);
    recorder.setTransform(transform);
    drawGraph(recorder, model(), hovered, false, model().labelScale(), colors);
    recorder.end();
    painter.drawPicture(0, 0, picture);
    return image;
  }
};

// Mean difference over all channels, and the share of pixels more than 96
// apart in some channel.
std::pair<double, double> difference(const QImage& a, const QImage& b) {
  double total = 0;
  long far = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      const int most = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                 std::abs(qBlue(p) - qBlue(q))});
      total += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
      far += most > 96;
    }
  const double pixels = static_cast<double>(a.width()) * a.height();
  return {total / (3 * pixels), static_cast<double>(far) / pixels};
}

TEST_F(GraphDrawing, PixelsLookAsThePainterDrawsThem) {
  showGraph();
  model().setSelection(GraphSelection{GraphSelection::Kind::node, 4});
  model().setBadges({{6, 3}, {7, 0}});
  for (double zoom : {1.0, 0.45}) {
    model().fitGraph(QSizeF(size));
    model().magnifyChanged(zoom);
    model().magnifyEnded(zoom);
    for (const auto hovered : {std::optional<std::int64_t>(), std::optional<std::int64_t>(3)}) {
      SCOPED_TRACE(::testing::Message() << "zoom " << zoom << (hovered ? ", hovering" : ""));
      const QImage pixels = frame(false, hovered);
      const QImage painted = frame(true, hovered);
      QImage blank(size, QImage::Format_ARGB32_Premultiplied);
      blank.fill(GraphColors::from(QApplication::palette()).background);
      EXPECT_GT(difference(pixels, blank).second, 0.001) << "the graph is drawn";
      const auto [mean, far] = difference(pixels, painted);
      EXPECT_LT(mean, 1.0);
      EXPECT_LT(far, 0.002);
    }
  }
}

}  // namespace
}  // namespace ostrel::app

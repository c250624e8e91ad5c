/*
 * Draws the whole graph off screen and hands it out as a bitmap, a clipboard PNG, a PNG file or a
 * PDF. Each of these first takes the rectangle of the placed vertices; bitmaps must then pass the
 * size check before their memory is allocated, while the PDF skips it. All of them paint through
 * drawPicture, which moves that rectangle to the painter's origin. The file writers go through a
 * QSaveFile, so a file already at the path is replaced only when the final commit succeeds.
 */
#include "app/views/graph/graph_export.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>

#include <cmath>
#include <limits>

#include "app/models/graph_view_model.h"

namespace ostrel::app {

namespace {

// The background is filled before the translation, while the rectangle still starts at the origin.
// The painter stays translated afterwards, so one painter serves one picture.
void drawPicture(QPainter& painter, const GraphViewModel& model, const GraphColors& colors, const QRectF& rect) {
  painter.fillRect(QRectF(QPointF(0, 0), rect.size()), colors.background);
  painter.translate(-rect.left(), -rect.top());
  drawGraph(painter, model, std::nullopt, true, 1, colors);
}

QString cannotWrite(const QString& path, const QString& why) {
  return QStringLiteral("The file \u201C%1\u201D couldn\u2019t be saved: %2").arg(path, why);
}

}  // namespace

// The bounds start as infinities, so the first placed vertex sets all four. A lone vertex at (10,
// 20) gives a rectangle from (-130, -20), 280 wide and 80 high.
std::optional<QRectF> graphImageRect(const GraphViewModel& model) {
  double minX = std::numeric_limits<double>::infinity(), minY = minX, maxX = -minX, maxY = -minX;
  bool any = false;
  for (const auto& node : model.graph().nodes()) {
    const auto it = model.positions().find(node.id);
    if (it == model.positions().end()) continue;
    any = true;
    minX = std::min(minX, it->second.x());
    maxX = std::max(maxX, it->second.x());
    minY = std::min(minY, it->second.y());
    maxY = std::max(maxY, it->second.y());
  }
  if (!any) return std::nullopt;
  return QRectF(minX - 140, minY - 40, maxX - minX + 280, maxY - minY + 80);
}

// The sides are rounded up just as graphImage does, and the two must stay alike. The negated test
// also turns away NaN, and the product is taken in doubles because it can exceed an int.
bool graphImageFits(QSizeF points, double pixelRatio) {
  const double w = std::ceil(points.width() * pixelRatio), h = std::ceil(points.height() * pixelRatio);
  if (!(w >= 1 && h >= 1) || w > kGraphImageMaxSide || h > kGraphImageMaxSide) return false;
  return w * h * 4 <= static_cast<double>(kGraphImageMaxBytes);
}

std::optional<QImage> graphImage(const GraphViewModel& model, const GraphColors& colors, double pixelRatio) {
  const auto rect = graphImageRect(model);
  if (!rect || !graphImageFits(rect->size(), pixelRatio)) return std::nullopt;
  QImage image(static_cast<int>(std::ceil(rect->width() * pixelRatio)),
               static_cast<int>(std::ceil(rect->height() * pixelRatio)), QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return std::nullopt;
  image.setDevicePixelRatio(pixelRatio);
  // A new QImage's memory is uninitialised, and rounding up can leave an edge the background only
  // partly covers: 100.3 points at ratio 2 fill 200.6 of 201 pixels.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  drawPicture(painter, model, colors, *rect);
  painter.end();
  return image;
}

bool copyGraphImage(const GraphViewModel& model, const GraphColors& colors) {
  const auto image = graphImage(model, colors);
  if (!image) return false;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image->save(&buffer, "PNG")) return false;
  auto* data = new QMimeData;
  data->setData(QStringLiteral("image/png"), png);
  // The clipboard takes ownership of the data object, so it is not deleted here.
  QGuiApplication::clipboard()->setMimeData(data);
  return true;
}

std::expected<void, QString> writeGraphPng(const GraphViewModel& model, const GraphColors& colors,
                                           const QString& path) {
  const auto image = graphImage(model, colors);
  if (!image) return std::unexpected(cannotWrite(path, QStringLiteral("the picture is too large or empty.")));
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return std::unexpected(cannotWrite(path, file.errorString()));
  if (!image->save(&file, "PNG")) {
    file.cancelWriting();
    return std::unexpected(cannotWrite(path, QStringLiteral("the image could not be encoded.")));
  }
  if (!file.commit()) return std::unexpected(cannotWrite(path, file.errorString()));
  return {};
}

std::expected<void, QString> writeGraphPdf(const GraphViewModel& model, const GraphColors& colors,
                                           const QString& path) {
  const auto rect = graphImageRect(model);
  if (!rect) return std::unexpected(cannotWrite(path, QStringLiteral("nothing is drawn.")));
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return std::unexpected(cannotWrite(path, file.errorString()));
  {
    // The writer lives in a block of its own so that it is gone before the file it points to is
    // committed.
    QPdfWriter writer(&file);
    writer.setResolution(72);  // one unit a point
    // ExactMatch keeps Qt from snapping the page to a standard size close to the picture's.
    writer.setPageLayout(QPageLayout(QPageSize(rect->size(), QPageSize::Point, QString(), QPageSize::ExactMatch), QPageLayout::Portrait, QMarginsF()));
    QPainter painter;
    if (!painter.begin(&writer)) {
      file.cancelWriting();
      return std::unexpected(cannotWrite(path, QStringLiteral("the PDF could not be started.")));
    }
    drawPicture(painter, model, colors, *rect);
    // Ending the painter writes the closing part of the PDF, so it must come before the commit.
    painter.end();
  }
  if (!file.commit()) return std::unexpected(cannotWrite(path, file.errorString()));
  return {};
}

// "a/b:c" with no extension gives "a-b-c graph.png", and an empty database gives "graph.png".
QString graphExportFileName(const QString& database, const QString& extension) {
  QStringList parts;
  for (const auto& part : {database, QStringLiteral("graph")})
    if (!part.isEmpty()) parts << part;
  QString name = parts.join(QLatin1Char(' '));
  name.replace(QLatin1Char('/'), QLatin1Char('-')).replace(QLatin1Char(':'), QLatin1Char('-'));
  return name + QLatin1Char('.') + (extension.isEmpty() ? QStringLiteral("png") : extension);
}

}  // namespace ostrel::app

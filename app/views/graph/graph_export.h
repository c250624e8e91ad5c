#pragma once
// The whole drawn graph as a picture: every drawn vertex at zoom 1 with
// margins of 140 left and right and 40 above and below, on the window
// background, without the on-screen extras. PNG at 2 pixels a point (to the
// clipboard or a file) or a one-page vector PDF of the picture's point size.
//
// Bitmaps are capped at 32,767 pixels a side and 512 MiB: past that Copy
// does nothing and Save reports a failure. PDF pages are vectors: no cap.

#include <QImage>
#include <QRectF>
#include <QString>

#include <expected>
#include <optional>

#include "app/views/graph/graph_drawing.h"

namespace ostrel::app {

class GraphViewModel;

inline constexpr int kGraphImageMaxSide = 32767;
inline constexpr qint64 kGraphImageMaxBytes = 512LL * 1024 * 1024;
inline constexpr double kGraphImagePixelRatio = 2;

// The picture's rectangle in graph coordinates; nothing when no drawn
// vertex has a position.
std::optional<QRectF> graphImageRect(const GraphViewModel& model);
// Whether a bitmap of this point size at this ratio stays within the caps.
bool graphImageFits(QSizeF points, double pixelRatio);
// The bitmap; nothing when empty or over the caps.
std::optional<QImage> graphImage(const GraphViewModel& model, const GraphColors& colors,
                                 double pixelRatio = kGraphImagePixelRatio);
// Puts the PNG on the clipboard; false (clipboard untouched) when there is none.
bool copyGraphImage(const GraphViewModel& model, const GraphColors& colors);
// Write atomically; the error is a sentence for the user.
std::expected<void, QString> writeGraphPng(const GraphViewModel& model, const GraphColors& colors,
                                           const QString& path);
std::expected<void, QString> writeGraphPdf(const GraphViewModel& model, const GraphColors& colors,
                                           const QString& path);
// "<database> graph.<extension>", parts that are empty left out, "/" and ":" as "-".
QString graphExportFileName(const QString& database, const QString& extension);

}  // namespace ostrel::app

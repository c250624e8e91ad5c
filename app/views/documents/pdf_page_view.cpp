/*
 * Shows a cited place in a document and scrolls to it once. For a PDF, the view passes its
 * viewport width to a canvas on each resize; the canvas stacks the pages and renders each one when
 * it is first painted. The first usable resize also queues a jump, which looks for the snippet on
 * the target page, leaves its bounds with the canvas and moves the scroll bar. For plain text, the
 * constructor marks the range and queues the scroll itself. Each view emits a signal once its move
 * has run.
 */
#include "app/views/documents/pdf_page_view.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPaintEvent>
#include <QPdfDocument>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>

#include <map>

namespace ostrel::app {

QColor findHighlightColor(qreal alpha) {
  QColor color(255, 230, 0);
  color.setAlphaF(alpha);
  return color;
}

// The column of pages: each page as wide as the column allows, rendered
// when first painted at that size and kept until the width changes.
class PdfPagesCanvas : public QWidget {
 public:
  PdfPagesCanvas(QPdfDocument& document, QWidget* parent) : QWidget(parent), document_(document) {
    // Qt does not clear an opaque widget before painting, so paintEvent has to fill the whole
    // exposed area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

  // Places the pages from the top down and drops the images made for the previous width. At width
  // 616 the pages are 616 - 16 = 600 wide; a first page of 600 x 800 points gets scale 1.0 and
  // spans y 8 to 808, and the next one starts at 816.
  void layoutFor(int width) {
    rects_.clear();
    scales_.clear();
    images_.clear();
    double y = PdfPageView::kMargin;
    const double pageWidth = std::max(1, width - 2 * PdfPageView::kMargin);
    for (int page = 0; page < document_.pageCount(); ++page) {
      const QSizeF points = document_.pagePointSize(page);
      const double scale = points.width() > 0 ? pageWidth / points.width() : 1.0;
      rects_.push_back(QRectF(PdfPageView::kMargin, y, pageWidth, points.height() * scale));
      scales_.push_back(scale);
      y += points.height() * scale + PdfPageView::kPageSpacing;
    }
    // The loop also adds a gap after the last page; it is taken back here and the bottom margin
    // put in its place. Adding 0.5 rounds to the nearest pixel.
    resize(width, int(y - PdfPageView::kPageSpacing + PdfPageView::kMargin + 0.5));
  }

  QRectF rect(int page) const { return page >= 0 && page < int(rects_.size()) ? rects_[page] : QRectF(); }
  double scale(int page) const { return page >= 0 && page < int(scales_.size()) ? scales_[page] : 1.0; }

  // Set together with the bounds below by PdfPageView::jump, which must then ask for a repaint.
  std::optional<int> highlightPage;
  std::optional<QRectF> highlight;  // page points

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.fillRect(event->rect(), palette().color(QPalette::Dark));
    const qreal ratio = devicePixelRatioF();
    for (int page = 0; page < int(rects_.size()); ++page) {
      const QRectF area = rects_[page];
      if (!area.intersects(event->rect())) continue;
      auto image = images_.find(page);
      if (image == images_.end()) {
        // Rendered in device pixels, so a 600 wide page at ratio 2 becomes an image 1200 wide and
        // stays sharp.
        const QSize size = (area.size() * ratio).toSize();
        QImage rendered = document_.render(page, size);
        rendered.setDevicePixelRatio(ratio);
        image = images_.emplace(page, std::move(rendered)).first;
      }
      painter.fillRect(area, Qt::white);
      painter.drawImage(area, image->second);
      if (highlightPage == page && highlight) {
        const double s = scales_[page];
        // From page points to column pixels: at scale 1.25, a passage at (72, 100) on a page at
        // (8, 8) is drawn at (98, 133).
        const QRectF marked(area.x() + highlight->x() * s, area.y() + highlight->y() * s, highlight->width() * s,
                            highlight->height() * s);
        // Painted over the page image, so the colour must stay translucent or it would hide the
        // text.
        painter.fillRect(marked, findHighlightColor(0.45));
      }
    }
  }

 private:
  QPdfDocument& document_;
  std::vector<QRectF> rects_;
  std::vector<double> scales_;
  std::map<int, QImage> images_;
};

PdfPageView::PdfPageView(std::shared_ptr<QPdfDocument> document, int pageIndex, QString snippet, QWidget* parent)
    : QScrollArea(parent), document_(std::move(document)), pageIndex_(pageIndex), snippet_(std::move(snippet)) {
  canvas_ = new PdfPagesCanvas(*document_, this);
  setWidget(canvas_);
  setWidgetResizable(false);
  // Always there, so the column's width never depends on its own height.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setBackgroundRole(QPalette::Dark);
}

PdfPageView::~PdfPageView() = default;

std::optional<QPdfSelection> PdfPageView::findSnippet(QPdfDocument& document, int page, const QString& snippet) {
  if (snippet.isEmpty() || page < 0 || page >= document.pageCount()) return std::nullopt;
  const QString text = document.getAllText(page).text();
  const auto at = text.indexOf(snippet, 0, Qt::CaseInsensitive);
  if (at < 0) return std::nullopt;
  // Selects as many characters as the snippet has, from its first occurrence on the page.
  auto selection = document.getSelectionAtIndex(page, int(at), int(snippet.size()));
  if (!selection.isValid()) return std::nullopt;
  return selection;
}

std::optional<int> PdfPageView::highlightPage() const { return canvas_->highlightPage; }
std::optional<QRectF> PdfPageView::highlightBounds() const { return canvas_->highlight; }
QRectF PdfPageView::pageRect(int page) const { return canvas_->rect(page); }
double PdfPageView::pageScale(int page) const { return canvas_->scale(page); }

void PdfPageView::layoutColumn() { canvas_->layoutFor(viewport()->width()); }

void PdfPageView::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  layoutColumn();
  // The flag is cleared before the jump is queued, so further resizes cannot queue a second one.
  if (jumpPending_ && viewport()->width() > 0 && width() > 0) {
    jumpPending_ = false;
    QTimer::singleShot(0, this, &PdfPageView::jump);
  }
}

void PdfPageView::jump() {
  jumped_ = true;
  if (pageIndex_ < 0 || pageIndex_ >= document_->pageCount()) return emit jumpFinished();
  const QRectF page = canvas_->rect(pageIndex_);
  double y = page.y();
  if (const auto found = findSnippet(*document_, pageIndex_, snippet_)) {
    const QRectF bounds = found->boundingRectangle();
    canvas_->highlightPage = pageIndex_;
    canvas_->highlight = bounds;
    // Some room above the passage, but never above the page's top.
    y += std::max(0.0, bounds.top() - kAbovePassage) * canvas_->scale(pageIndex_);
    canvas_->update();
  }
  verticalScrollBar()->setValue(int(y));
  emit jumpFinished();
}

SectionTextView::SectionTextView(const QString& text, std::optional<kit::Utf16Range> range, QWidget* parent)
    : QTextEdit(parent) {
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setAcceptRichText(false);
  QFont bigger = font();
  // A font sized in pixels reports a point size of -1 and is left as it is.
  if (bigger.pointSizeF() > 0) bigger.setPointSizeF(bigger.pointSizeF() + 1);
  setFont(bigger);
  document()->setDocumentMargin(kInset);
  setPlainText(text);
  // Without a range, or with one past the text's end, no scroll is queued and scrollFinished is
  // not emitted.
  if (!range || range->location + range->length > static_cast<std::size_t>(text.size())) return;
  QTextCursor cursor(document());
  cursor.setPosition(int(range->location));
  cursor.setPosition(int(range->location + range->length), QTextCursor::KeepAnchor);
  QTextCharFormat marked;
  marked.setBackground(findHighlightColor(0.35));
  cursor.mergeCharFormat(marked);
  highlighted_ = true;
  const int location = int(range->location);
  QTimer::singleShot(0, this, [this, location] { scrollTo(location); });
}

void SectionTextView::scrollTo(int location) {
  // Lay out the whole text so the position is where it will be drawn.
  document()->setTextWidth(viewport()->width());
  (void)document()->documentLayout()->documentSize();
  QTextCursor cursor(document());
  cursor.setPosition(location);
  // cursorRect is relative to the viewport, so the current scroll value is added to get a position
  // in the document.
  const int top = cursorRect(cursor).top() + verticalScrollBar()->value();
  verticalScrollBar()->setValue(std::max(0, top - kAboveSection));
  scrolled_ = true;
  emit scrollFinished();
}

}  // namespace ostrel::app

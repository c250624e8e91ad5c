#pragma once
// The two views that show a cited place: PdfPageView shows a whole PDF as
// one scrolling column of pages fitted to its width, moved to the section's
// page with the section's first line found and highlighted there;
// SectionTextView shows a text file read-only with the section's range
// highlighted and scrolled into view.
//
// Both act once: PdfPageView on the first resize that gives it a positive
// width (after that resize has finished), SectionTextView on the next turn
// of the event loop after it was made. Later resizes never move them.

#include <QPdfSelection>
#include <QScrollArea>
#include <QTextEdit>

#include <memory>
#include <optional>
#include <vector>

#include "kit/documents/document_place.h"

class QPdfDocument;

namespace ostrel::app {

class PdfPagesCanvas;

// The colour of found text.
QColor findHighlightColor(qreal alpha = 1.0);

class PdfPageView : public QScrollArea {
  Q_OBJECT
 public:
  static constexpr int kMargin = 8;
  static constexpr int kPageSpacing = 8;
  static constexpr double kAbovePassage = 48;  // points shown above the found line

  PdfPageView(std::shared_ptr<QPdfDocument> document, int pageIndex, QString snippet, QWidget* parent = nullptr);
  ~PdfPageView() override;

  // The snippet on the page, case-insensitively; none for an empty snippet
  // or when the page's text does not hold it.
  static std::optional<QPdfSelection> findSnippet(QPdfDocument& document, int page, const QString& snippet);

  bool jumped() const { return jumped_; }
  // The highlighted passage's page and bounds in page points (origin at
  // the page's top left); none when nothing is highlighted.
  std::optional<int> highlightPage() const;
  std::optional<QRectF> highlightBounds() const;
  // A page's rectangle in the column's coordinates, and the scale from
  // page points to pixels.
  QRectF pageRect(int page) const;
  double pageScale(int page) const;

 signals:
  void jumpFinished();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutColumn();
  void jump();

  std::shared_ptr<QPdfDocument> document_;
  int pageIndex_;
  QString snippet_;
  PdfPagesCanvas* canvas_;
  bool jumpPending_ = true;
  bool jumped_ = false;
};

class SectionTextView : public QTextEdit {
  Q_OBJECT
 public:
  static constexpr int kInset = 16;
  static constexpr int kAboveSection = 24;

  SectionTextView(const QString& text, std::optional<kit::Utf16Range> range, QWidget* parent = nullptr);

  // Whether the range was highlighted (it fits the text).
  bool highlighted() const { return highlighted_; }
  bool scrolled() const { return scrolled_; }

 signals:
  void scrollFinished();

 private:
  void scrollTo(int location);

  bool highlighted_ = false;
  bool scrolled_ = false;
};

}  // namespace ostrel::app

// The PDF page view on a PDF made here, and the section text view.
#include <QPdfDocument>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>

#include <gtest/gtest.h>

#include "app/views/documents/pdf_page_view.h"
#include "tests/app/place_test_support.h"

namespace ostrel::app {
namespace {

using testing::waitUntil;

// Three pages of one line each. The middle line is in capitals, so a snippet written in lower or
// mixed case finds it only if case is ignored.
struct PdfFixture {
  QTemporaryDir dir;
  std::shared_ptr<QPdfDocument> document = std::make_shared<QPdfDocument>();
  PdfFixture() {
    const QString path = dir.filePath("guide.pdf");
    testing::writePdf(path, {"Alpha opening words", "BETA MIDDLE WORDS", "Gamma closing words"});
    document->load(path);
    // The status is read straight after load, with no wait: a local file is loaded when the call
    // returns.
    EXPECT_EQ(document->status(), QPdfDocument::Status::Ready);
  }
};

// White paper fails on blue and black text fails on red, so only the highlight's tint passes.
bool yellowish(QRgb pixel) { return qRed(pixel) > 200 && qGreen(pixel) > 180 && qBlue(pixel) < 150; }

TEST(PdfPageView, FindsTheSnippetOnItsPageInAnyCase) {
  PdfFixture f;
  // Page numbers count from 0, so 1 is the middle page. An empty snippet and a page past the end,
  // such as 9 of 3, give no match.
  EXPECT_TRUE(PdfPageView::findSnippet(*f.document, 1, "beta middle"));
  EXPECT_FALSE(PdfPageView::findSnippet(*f.document, 1, "Gamma")) << "on a later page only";
  EXPECT_FALSE(PdfPageView::findSnippet(*f.document, 1, "Alpha")) << "on an earlier page only";
  EXPECT_FALSE(PdfPageView::findSnippet(*f.document, 1, ""));
  EXPECT_FALSE(PdfPageView::findSnippet(*f.document, 9, "beta"));
}

TEST(PdfPageView, JumpsOnceAfterTheFirstLayoutWithAWidthAndHighlightsTheLine) {
  PdfFixture f;
  PdfPageView view(f.document, 1, "Beta middle words");
  view.resize(0, 300);
  view.show();
  // Two rounds, so that work queued by the first one runs as well before the test says that no
  // jump happened.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_FALSE(view.jumped()) << "no jump without a width";

  // Set up before the view gets its width, so that the first jump is counted too.
  QSignalSpy jumps(&view, &PdfPageView::jumpFinished);
  view.resize(420, 320);
  ASSERT_TRUE(waitUntil([&] { return view.jumped(); }));
  ASSERT_EQ(view.highlightPage(), 1);
  const QRectF bounds = *view.highlightBounds();
  const double scale = view.pageScale(1);
  // The bounds are in page units and are scaled to pixels; the page's own place is in pixels
  // already. The jump leaves kAbovePassage page units above the line but doesn't go above the
  // page's top.
  const int expected = int(view.pageRect(1).y() + std::max(0.0, bounds.top() - PdfPageView::kAbovePassage) * scale);
  EXPECT_EQ(view.verticalScrollBar()->value(), expected);
  EXPECT_GT(bounds.top(), PdfPageView::kAbovePassage) << "the line stands well below the page's top";

  // The highlight is drawn where the line is.
  const QImage image = view.viewport()->grab().toImage();
  // From page to viewport: scale, add the page's place, then subtract how far the view is
  // scrolled.
  const QRectF marked(view.pageRect(1).x() + bounds.x() * scale, view.pageRect(1).y() + bounds.y() * scale - expected,
                      bounds.width() * scale, bounds.height() * scale);
  int hits = 0;
  // Samples every third pixel in a row just under the highlight's top edge, where letters are
  // least likely to cover the tint.
  for (int x = int(marked.left()) + 1; x < int(marked.right()); x += 3)
    if (yellowish(image.pixel(x, int(marked.top()) + 1))) ++hits;
  EXPECT_GT(hits, 3);

  const int after = view.verticalScrollBar()->value();
  view.resize(500, 400);
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(jumps.count(), 1) << "later layouts never jump again";
  (void)after;
}

TEST(PdfPageView, ASnippetOffThePageGoesToThePageWithoutHighlight) {
  PdfFixture f;
  PdfPageView view(f.document, 1, "Gamma closing");
  view.resize(420, 320);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.jumped(); }));
  // The words are on the next page. The cited page wins: the view doesn't search elsewhere and
  // goes to the top of page 1.
  EXPECT_FALSE(view.highlightPage());
  EXPECT_EQ(view.verticalScrollBar()->value(), int(view.pageRect(1).y()));
}

TEST(PdfPageView, APassageAtThePagesTopScrollsToThePagesTop) {
  QTemporaryDir dir;
  const QString path = dir.filePath("top.pdf");
  {
    // The inner scope ends the painter and the writer before the load, since the file is complete
    // only then.
    QPdfWriter writer(path);
    writer.setResolution(72);
    QPainter painter(&writer);
    painter.drawText(QPointF(40, 60), "First page");
    writer.newPage();
    // The baseline is 14 units below the top of the drawing area, so less than kAbovePassage is
    // left above the line and the scroll stops at the page's top.
    painter.drawText(QPointF(40, 14), "Topmost line");
  }
  auto document = std::make_shared<QPdfDocument>();
  document->load(path);
  PdfPageView view(document, 1, "topmost line");
  view.resize(420, 320);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.jumped(); }));
  EXPECT_EQ(view.highlightPage(), 1);
  EXPECT_EQ(view.verticalScrollBar()->value(), int(view.pageRect(1).y()));
}

QString longText(int lines, int sectionLine) {
  QString text;
  for (int i = 0; i < lines; ++i) text += i == sectionLine ? "# Pricing\n" : QStringLiteral("line %1\n").arg(i);
  return text;
}

TEST(SectionTextView, HighlightsTheRangeAndScrollsItNearTheTop) {
  const QString text = longText(300, 200);
  // Offsets count UTF-16 units, as QString does; 9 is the length of "# Pricing".
  const auto location = std::size_t(text.indexOf("# Pricing"));
  SectionTextView view(text, kit::Utf16Range{location, 9});
  view.resize(400, 300);
  view.show();
  EXPECT_TRUE(view.highlighted());
  ASSERT_TRUE(waitUntil([&] { return view.scrolled(); }));
  QTextCursor cursor(view.document());
  cursor.setPosition(int(location));
  EXPECT_NEAR(view.cursorRect(cursor).top(), SectionTextView::kAboveSection, 2);
  EXPECT_TRUE(view.isReadOnly());

  // A cursor's charFormat is that of the character before it, so one step past the start reads the
  // '#'.
  cursor.setPosition(int(location) + 1);
  EXPECT_EQ(cursor.charFormat().background().color(), findHighlightColor(0.35));
}

TEST(SectionTextView, RangesAtAndPastTheEnd) {
  const QString text = "abc\ndef";
  // The text has 7 units. A range of 4 + 3 ends exactly there and is valid; 4 + 4 runs past the
  // end and is dropped, not shortened.
  SectionTextView atEnd(text, kit::Utf16Range{4, 3});
  EXPECT_TRUE(atEnd.highlighted());
  SectionTextView past(text, kit::Utf16Range{4, 4});
  EXPECT_FALSE(past.highlighted());
  SectionTextView none(text, std::nullopt);
  EXPECT_FALSE(none.highlighted());

  const QString longer = longText(300, 250);
  SectionTextView empty(longer, kit::Utf16Range{std::size_t(longer.indexOf("# Pricing")), 0});
  empty.resize(400, 300);
  empty.show();
  ASSERT_TRUE(waitUntil([&] { return empty.scrolled(); }));
  EXPECT_GT(empty.verticalScrollBar()->value(), 0) << "an empty range still scrolls";
}

}  // namespace
}  // namespace ostrel::app

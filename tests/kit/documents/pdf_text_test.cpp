// PDF page maps from PDFs generated here with cairo: page layout, outline
// layout, page labels, cleaning, the cache and the engine's extractor.
#include <cairo-pdf.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <filesystem>
#include <fstream>

#include "kit/documents/pdf_text.h"
#include "tests/kit/engine/kit_test_support.h"

// Fontconfig, which cairo's text drawing loads, keeps its configuration for
// the life of the process.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace ostrel::kit {
namespace {

// Entries name their parent by position, so {"L2", 1, 1} hangs below the first entry. A parent
// must stand before its children, because writePdf looks up the cairo id it stored for it earlier.
struct OutlineEntry {
  OutlineEntry(std::string title, int page, int parent = 0, std::optional<double> top = std::nullopt)
      : title(std::move(title)), page(page), parent(parent), top(top) {}
  std::string title;
  int page;                   // 1-based
  int parent;                 // index + 1 of the parent entry, 0 for the root
  std::optional<double> top;  // destination y from the top; none leaves it open
};

// labels runs parallel to pages and may be shorter: a page without an entry, or with an empty one,
// gets no label call. An empty outline leads to the page layout, a filled one to the outline
// layout.
struct PdfSpec {
  std::string title;
  std::vector<std::vector<std::string>> pages;  // lines of each page
  std::vector<std::string> labels;               // page labels, empty for none
  std::vector<OutlineEntry> outline;
};

// Draws the pages first and then adds the outline, whose entries point at pages by number. An
// existing file at the path is replaced, which the cache test relies on.
void writePdf(const std::string& path, const PdfSpec& spec) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  if (!spec.title.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, spec.title.c_str());
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  std::vector<int> ids;
  for (std::size_t p = 0; p < spec.pages.size(); ++p) {
    // The label applies to the current page, so it has to be set before cairo_show_page ends that
    // page.
    if (p < spec.labels.size() && !spec.labels[p].empty()) cairo_pdf_surface_set_page_label(surface, spec.labels[p].c_str());
    // Cairo measures y from the top, so the lines of a page stand at 60, 100, 140 and so on.
    double y = 60;
    for (const auto& line : spec.pages[p]) {
      cairo_move_to(cr, 50, y);
      cairo_show_text(cr, line.c_str());
      y += 40;
    }
    // This runs for a page without lines too, which is how the empty PDF gets its pages.
    cairo_show_page(cr);
  }
  for (const auto& entry : spec.outline) {
    std::string attributes = "page=" + std::to_string(entry.page);
    if (entry.top) attributes += " pos=[50 " + std::to_string(*entry.top) + "]";
    // Parents count from 1, so parent 1 is ids[0]. Cairo wants the id it returned for that entry,
    // not its position.
    const int parent = entry.parent == 0 ? CAIRO_PDF_OUTLINE_ROOT : ids[static_cast<std::size_t>(entry.parent - 1)];
    ids.push_back(cairo_pdf_surface_add_outline(surface, parent, entry.title.c_str(), attributes.c_str(),
                                                CAIRO_PDF_OUTLINE_FLAG_OPEN));
  }
  cairo_destroy(cr);
  // Finishing writes the rest of the file, so it can be read as soon as this function returns.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

class PdfTextTest : public ::testing::Test {
 protected:
  // The file name matters to some tests, because the document title falls back to it without the
  // extension.
  std::string make(const std::string& name, const PdfSpec& spec) {
    const std::string path = dir_ / name;
    writePdf(path, spec);
    return path;
  }
  test::TempDir dir_;
};

TEST_F(PdfTextTest, PageLayoutWithoutOutline) {
  const auto path = make("r.pdf", {"Report", {{"A"}, {"B"}, {"C"}}, {}, {}});
  auto map = PDFText::pageMap(path);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->text, "# Report\n\nA\n\n## Page 2\n\nB\n\n## Page 3\n\nC\n\n");
  EXPECT_EQ(map->text.size(), 41u);
  // Offsets count bytes and point at a page's text, behind its heading. "# Report" and two
  // newlines take 10 bytes, "A" and its newlines reach 13, and the 11 bytes of the next heading
  // lead to 24.
  EXPECT_EQ(map->pageStarts, (std::vector<PDFPageMap::PageStart>{{10, 0}, {24, 1}, {38, 2}}));
  EXPECT_EQ(map->page(0), 0);
  // Offset 23 lies in the heading of page 2, before that page's start, so it still belongs to the
  // first page. Offsets before the first start give the first page, and those past the end give
  // the last.
  EXPECT_EQ(map->page(23), 0);
  EXPECT_EQ(map->page(24), 1);
  EXPECT_EQ(map->page(38), 2);
  EXPECT_EQ(map->page(1000), 2);
  EXPECT_EQ(PDFPageMap{}.page(3), std::nullopt);
  EXPECT_EQ(PDFText::text(path), map->text);
}

TEST_F(PdfTextTest, OutlineLayout) {
  PdfSpec spec{"Guide", {{"Intro", "Hello"}, {"Setup", "Step one"}}, {}, {{"Intro", 1}, {"Setup", 2}}};
  auto map = PDFText::pageMap(make("g.pdf", spec));
  ASSERT_TRUE(map);
  // The extra blank lines after the title are the empty part before the first heading. It holds no
  // text, so it gets no page start.
  EXPECT_EQ(map->text, "# Guide\n\n\n\n## Intro (p. 1)\n\nIntro\nHello\n\n## Setup (p. 2)\n\nSetup\nStep one\n\n");
  EXPECT_EQ(map->text.size(), 74u);
  EXPECT_EQ(map->pageStarts, (std::vector<PDFPageMap::PageStart>{{28, 0}, {58, 1}}));
}

TEST_F(PdfTextTest, PageLabelsPreambleNestingAndSectionsAcrossPages) {
  // The labels shift the printed numbers: the second page is labelled 1, so the chapter there
  // shows as page 1. The entry named like a PDF file gets no heading, and its child moves up to
  // its level.
  PdfSpec spec{"Handbook",
               {{"Front matter"}, {"Chapter", "body one"}, {"more body", "Part two", "tail"}, {"end page"}},
               {"i", "1", "2", "3"},
               {{"Chapter", 2}, {"12 12 Results", 3, 1}, {"bundle.PDF", 4}, {"Inside", 4, 3}}};
  // "Part two" is the next mark's line on page 3: the chapter runs on to it.
  spec.outline[1].title = "12 12 Part two";
  // The doubled number is reduced to one in the heading, while the line in the body keeps both.
  spec.pages[2][1] = "12 12 Part two";
  auto map = PDFText::pageMap(make("h.pdf", spec));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->text,
            "# Handbook\n\nFront matter\n\n"
            "## Chapter (pp. 1\u20132)\n\nChapter\nbody one\n\nmore body\n\n"
            "### 12 Part two (p. 2)\n\n12 12 Part two\ntail\n\n"
            "## Inside (p. 3)\n\nend page\n\n");
  // Four pages give five starts, because the third page is split between the end of the chapter
  // and the part that begins in its middle.
  ASSERT_EQ(map->pageStarts.size(), 5u);
  EXPECT_EQ(map->pageStarts[0], (PDFPageMap::PageStart{12, 0}));
  EXPECT_EQ(map->pageStarts[1].page, 1);
  EXPECT_EQ(map->pageStarts[2].page, 2);
  EXPECT_EQ(map->pageStarts[3].page, 2);
  EXPECT_EQ(map->pageStarts[4].page, 3);
}

TEST_F(PdfTextTest, DestinationPointPicksTheNearestMatchingLine) {
  // "Summary" stands twice on the page; the entry points at the lower one
  // (lines are drawn 40 points apart from y = 60, top down).
  PdfSpec spec{"Twice", {{"Summary", "first part", "Summary", "second part"}}, {}, {{"Summary", 1, 0, 130.0}}};
  // The second "Summary" is drawn at y = 140, which is 10 away from the destination at 130, while
  // the first at 60 is 70 away. The text above the match stays in front of the heading.
  auto map = PDFText::pageMap(make("t.pdf", spec));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->text, "# Twice\n\nSummary\nfirst part\n\n## Summary (p. 1)\n\nSummary\nsecond part\n\n");
  EXPECT_EQ(map->pageStarts, (std::vector<PDFPageMap::PageStart>{{9, 0}, {48, 0}}));
}

TEST_F(PdfTextTest, CleaningTitlesAndDeepLevels) {
  // "untitled" is not accepted as a title, so the file name replaces it. Five nested entries reach
  // from ## down to ######.
  PdfSpec spec{"untitled",
               {{"# not a heading", "  ```fence", "~~~", "  # indented", std::string(61, 'x')}},
               {},
               {{"L1", 1}, {"L2", 1, 1}, {"L3", 1, 2}, {"L4", 1, 3}, {std::string(61, 'x'), 1, 4}}};
  auto map = PDFText::pageMap(make("Plain Name.pdf", spec));
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->text.starts_with("# Plain Name\n\n")) << map->text;
  // The text layer keeps no indentation, so the indented lines come back
  // flush left and are marked too.
  EXPECT_NE(map->text.find("\n\u200B# not a heading\n\u200B```fence\n\u200B~~~\n\u200B# indented\n"), std::string::npos)
      << map->text;
  // Outline titles are kept to 60 characters: 61 become 59 and an ellipsis.
  EXPECT_NE(map->text.find("\n###### " + std::string(59, 'x') + "\u2026 (p. 1)\n\n"), std::string::npos) << map->text;
}

TEST_F(PdfTextTest, DocumentTitles) {
  // Titles that are too short, stand for none, or look like a file name give way to the file's own
  // name. The others are stripped of decoration at the ends and put on one line.
  const std::pair<std::string, std::string> cases[] = {
      {"Ab", "file"},        {"UNTITLED", "file"},        {"Microsoft Word - x", "file"},
      {"notes.DOCX", "file"}, {"-- Real Title |", "Real Title"}, {"Two\nLines", "Two Lines"}};
  for (const auto& [title, expected] : cases) {
    auto map = PDFText::pageMap(make("file.pdf", {title, {{"x"}}, {}, {}}));
    ASSERT_TRUE(map);
    EXPECT_TRUE(map->text.starts_with("# " + expected + "\n\n")) << title << " -> " << map->text;
  }
}

TEST_F(PdfTextTest, ManyPagesAreGrouped) {
  // With this many pages two share a heading, so page 2 has none of its own and the odd last page
  // stands alone. Each page keeps its own start all the same.
  PdfSpec spec{"Big", std::vector<std::vector<std::string>>(2501, {"p"}), {}, {}};
  auto map = PDFText::pageMap(make("big.pdf", spec));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->pageStarts.size(), 2501u);
  EXPECT_NE(map->text.find("## Pages 3\u20134\n\n"), std::string::npos);
  EXPECT_NE(map->text.find("## Page 2501\n\n"), std::string::npos);
  EXPECT_EQ(map->text.find("## Page 2\n\n"), std::string::npos);
}

TEST_F(PdfTextTest, NotAPdfNoTextAndTheExtractor) {
  const std::string bogus = dir_ / "bogus.pdf";
  std::ofstream(bogus) << "not a pdf";
  EXPECT_FALSE(PDFText::pageMap(bogus));
  EXPECT_FALSE(PDFText::pageMap(dir_ / "missing.pdf"));

  const auto empty = make("empty.pdf", {"Empty", {{}, {}}, {}, {}});
  // A readable PDF without text gives an empty map, without even a title line, while an unreadable
  // file gives none.
  EXPECT_EQ(PDFText::pageMap(empty), PDFPageMap{});

  std::uint64_t length = 99;
  EXPECT_EQ(pdfTextExtractor(nullptr, &length), nullptr);
  EXPECT_EQ(pdfTextExtractor(empty.c_str(), nullptr), nullptr);
  EXPECT_EQ(pdfTextExtractor(bogus.c_str(), &length), nullptr);
  // Null means failure, so a PDF without text still gives a buffer, with length 0. The caller
  // frees it.
  char* buffer = pdfTextExtractor(empty.c_str(), &length);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(length, 0u);
  std::free(buffer);

  const auto report = make("r.pdf", {"Report", {{"A"}, {"B"}, {"C"}}, {}, {}});
  buffer = pdfTextExtractor(report.c_str(), &length);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::string(buffer, length), PDFText::text(report));
  std::free(buffer);
}

TEST_F(PdfTextTest, ExtractorFromSeveralThreadsAtOnce) {
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) paths.push_back(make(fmt::format("f{}.pdf", i), {"Threads", {{fmt::format("page of {}", i)}}, {}, {}}));
  std::vector<std::string> expected;
  // The expected texts are read before any thread starts. The threads only read them and the
  // paths, so these need no lock.
  for (const auto& path : paths) expected.push_back(PDFText::text(path).value());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < paths.size(); ++i) {
          // Each thread starts one file further on, so different files are extracted at the same
          // moment: thread 3 begins with f3.pdf and wraps round to f2.pdf.
          const std::size_t k = (i + static_cast<std::size_t>(t)) % paths.size();
          std::uint64_t length = 0;
          char* buffer = pdfTextExtractor(paths[k].c_str(), &length);
          if (buffer == nullptr || std::string(buffer, length) != expected[k]) ++wrong;
          std::free(buffer);
        }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(PdfTextTest, CacheFollowsSizeAndModificationTime) {
  const auto path = make("c.pdf", {"Cached", {{"one"}}, {}, {}});
  // The counter is shared by the whole process and may have been raised by earlier tests, so only
  // differences are compared.
  const auto before = PDFText::cacheExtractions();
  auto first = PDFText::cachedPageMap(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(PDFText::cachedPageMap(path), first);
  EXPECT_EQ(PDFText::cacheExtractions(), before + 1);

  // Touching the file makes the next request extract it again.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  // Only the modification time changes here, since the access time is left out and the size stays.
  // That alone makes the cached entry stale.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(PDFText::cachedPageMap(path), first);
  EXPECT_EQ(PDFText::cacheExtractions(), before + 2);

  writePdf(path, {"Cached", {{"two"}}, {}, {}});
  auto second = PDFText::cachedPageMap(path);
  ASSERT_TRUE(second);
  EXPECT_NE(second->text.find("two"), std::string::npos);

  const std::string bogus = dir_ / "bogus.pdf";
  std::ofstream(bogus) << "not a pdf";
  EXPECT_FALSE(PDFText::cachedPageMap(bogus));
  // Taken after the first failed request, so that the second can be seen to add nothing. A missing
  // file does not count as an extraction either.
  const auto count = PDFText::cacheExtractions();
  EXPECT_FALSE(PDFText::cachedPageMap(bogus));  // the failure is cached too
  EXPECT_EQ(PDFText::cacheExtractions(), count);
  EXPECT_FALSE(PDFText::cachedPageMap(dir_ / "missing.pdf"));
  EXPECT_EQ(PDFText::cacheExtractions(), count);
}

}  // namespace
}  // namespace ostrel::kit

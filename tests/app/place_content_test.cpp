// Resolving a cited place: PDF pages through the page map, text sections,
// missing files, and everything that must not be read.
#include <QPdfDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/models/place_content.h"
#include "tests/app/place_test_support.h"

namespace ostrel::app {
namespace {

using testing::waitUntil;
using Kind = PlaceContent::Kind;

// Turns the callback into a return value by waiting for it. If no answer comes, the expectation
// fails and a default content is returned, so the caller has something to compare.
PlaceContent load(const kit::DocumentPlace& place, bool remote = false) {
  QObject context;
  std::optional<PlaceContent> out;
  loadPlaceContent(place, remote, &context, [&](PlaceContent content) { out = std::move(content); });
  EXPECT_TRUE(waitUntil([&] { return out.has_value(); }));
  return out.value_or(PlaceContent{});
}

kit::DocumentPlace placeAt(const std::string& path, std::int64_t start = 0, std::int64_t end = 0,
                           std::string hash = {}) {
  return kit::DocumentPlace(path, "Guide", "Pricing", 0, start, end, std::move(hash));
}

// Binary mode writes the bytes as given, which the test with invalid UTF-8 depends on.
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(PlaceContent, PdfOpensOnThePageTheMapGivesWithTheSectionsFirstLine) {
  QTemporaryDir dir;
  const QString path = dir.filePath("guide.PDF");
  testing::writePdf(path, {"Alpha opening words", "Beta middle words", "Gamma closing words"});
  // The offsets of a place refer to the text extracted from the PDF, so the test takes its own
  // from the same page map.
  const auto map = kit::PDFText::pageMap(path.toStdString());
  ASSERT_TRUE(map);
  ASSERT_EQ(map->pageStarts.size(), 3u) << map->text;
  const auto start = static_cast<std::int64_t>(map->text.find("Beta"));
  // find gives npos when nothing is found, and the cast turns that into -1.
  ASSERT_NE(start, -1) << map->text;
  const std::int64_t end = start + 17;

  // The hash is made over the extracted text and not over the bytes of the PDF file.
  auto content = load(placeAt(path.toStdString(), start, end, kit::sha256Hex(map->text)));
  ASSERT_EQ(content.kind, Kind::pdf) << "an upper-case extension is a PDF too";
  ASSERT_TRUE(content.document);
  EXPECT_EQ(content.document->pageCount(), 3);
  EXPECT_EQ(content.pageIndex, 1);
  EXPECT_EQ(content.snippet, "Beta middle words");
  EXPECT_FALSE(content.changed);

  EXPECT_TRUE(load(placeAt(path.toStdString(), start, end, kit::sha256Hex("other text"))).changed)
      << "a different hash is a changed file";
  EXPECT_FALSE(load(placeAt(path.toStdString(), start, end, "")).changed) << "no stored hash, no warning";
  EXPECT_EQ(load(placeAt(path.toStdString(), 0, 1)).pageIndex, 0) << "before the first page start: the first page";
}

TEST(PlaceContent, PageIndexStaysInsideTheDocument) {
  kit::PDFPageMap map;
  map.text = "# T\n\none\ntwo\nthree\n";
  // Each pair is an offset in the text and a page. Offset 9 is the start of "two" and gives page
  // 1. Offset 13 names page 7, which is held to index 2 in a document of three pages.
  map.pageStarts = {{5, 0}, {9, 1}, {13, 7}};
  EXPECT_EQ(PlaceFiles::pageIndex(map, 9, 12, 3), 1);
  EXPECT_EQ(PlaceFiles::pageIndex(map, 13, 18, 3), 2) << "a page past the last opens the last";
  EXPECT_EQ(PlaceFiles::pageIndex(map, 0, 4, 3), 0);
  EXPECT_EQ(PlaceFiles::pageIndex(kit::PDFPageMap{"text", {}}, 0, 4, 3), 0) << "no page starts: the first page";
}

TEST(PlaceContent, TextFileGivesTheWholeTextTheRangeAndTheChangedCheck) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("notes.md").toStdString();
  // The accented letters take two bytes each but one UTF-16 unit. The heading is at byte 13 and at
  // unit 11, so a range that was not converted would cut the wrong text.
  const std::string text = "Intro \u00e9t\u00e9\n\n# Pricing\nCosts are low.\n";
  writeFile(path, text);
  const auto start = static_cast<std::int64_t>(text.find("# Pricing"));
  const auto end = static_cast<std::int64_t>(text.size());

  auto content = load(placeAt(path, start, end, kit::sha256Hex(text)));
  ASSERT_EQ(content.kind, Kind::text);
  EXPECT_EQ(content.text, QString::fromUtf8(text));
  ASSERT_TRUE(content.range);
  EXPECT_EQ(content.text.mid(int(content.range->location), int(content.range->length)),
            "# Pricing\nCosts are low.\n");
  EXPECT_FALSE(content.changed);

  // The stored offsets still fit, but the hash no longer does. The text is shown all the same,
  // with the changed mark.
  writeFile(path, text + "More.\n");
  content = load(placeAt(path, start, end, kit::sha256Hex(text)));
  EXPECT_EQ(content.kind, Kind::text) << "a changed file is still shown";
  EXPECT_TRUE(content.changed);

  EXPECT_FALSE(load(placeAt(path, 0, 1000)).range) << "offsets past the text give no range";

  const std::string bare = dir.filePath("README").toStdString();
  writeFile(bare, "plain");
  EXPECT_EQ(load(placeAt(bare, 0, 5)).kind, Kind::text) << "a file without extension is text";
}

TEST(PlaceContent, MissingAndUnreadablePlaces) {
  QTemporaryDir dir;
  const auto at = [&](const char* name) { return dir.filePath(name).toStdString(); };
  EXPECT_EQ(load(placeAt(at("gone.pdf"))).kind, Kind::missing);
  std::filesystem::create_symlink(at("nowhere.txt"), at("dangling.txt"));
  EXPECT_EQ(load(placeAt(at("dangling.txt"))).kind, Kind::missing) << "a link to nothing names nothing";

  // The byte 0xE9 followed by a line break is no valid UTF-8. The file is refused and not shown
  // with replacement characters.
  writeFile(at("latin1.txt"), "caf\xe9\n");
  EXPECT_EQ(load(placeAt(at("latin1.txt"))).kind, Kind::unreadable) << "not UTF-8";
  writeFile(at("broken.pdf"), "%PDF-1.4 not really");
  EXPECT_EQ(load(placeAt(at("broken.pdf"))).kind, Kind::unreadable);
  // The extension says text, but a directory is not a regular file, so its name doesn't help it.
  std::filesystem::create_directory(at("folder.md"));
  EXPECT_EQ(load(placeAt(at("folder.md"))).kind, Kind::unreadable);

  // A FIFO with no writer: reading it would wait forever.
  ASSERT_EQ(::mkfifo(at("pipe.txt").c_str(), 0600), 0);
  EXPECT_EQ(load(placeAt(at("pipe.txt"))).kind, Kind::unreadable);
  EXPECT_FALSE(PlaceFiles::readRegular(at("pipe.txt")));

  // A sparse file past the cap: refused before a byte is read.
  {
    const int fd = ::open(at("huge.txt").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length to one byte over the limit without writing data, so the test needs hardly
    // any disk space.
    ASSERT_EQ(::ftruncate(fd, PlaceFiles::kMaxBytes + 1), 0);
    ::close(fd);
  }
  EXPECT_EQ(PlaceFiles::probe(at("huge.txt")), PlaceFiles::Probe::unreadable);
  EXPECT_EQ(load(placeAt(at("huge.txt"))).kind, Kind::unreadable);
  EXPECT_FALSE(PlaceFiles::readRegular(at("huge.txt")));

  // The link itself is harmless in size and name, so the check has to look at its target. Reading
  // this device would never reach an end.
  std::filesystem::create_symlink("/dev/zero", at("zero.txt"));
  EXPECT_EQ(load(placeAt(at("zero.txt"))).kind, Kind::unreadable) << "a link to a device";
  // The same link with a PDF extension, since PDFs are opened another way and need the check there
  // too.
  std::filesystem::create_symlink("/dev/zero", at("zero.pdf"));
  EXPECT_EQ(load(placeAt(at("zero.pdf"))).kind, Kind::unreadable);
}

TEST(PlaceContent, NothingIsReadForARemoteTarget) {
  QTemporaryDir dir;
  const std::string path = dir.filePath("plain.txt").toStdString();
  writeFile(path, "readable here");
  // The file is readable for a local target, so the refusal on the next line comes from the remote
  // flag alone: a path on a server must not be looked up on this computer.
  EXPECT_EQ(load(placeAt(path, 0, 4)).kind, Kind::text);
  EXPECT_EQ(load(placeAt(path, 0, 4), true).kind, Kind::unreadable);
}

}  // namespace
}  // namespace ostrel::app

/*
 * Checks how readDocumentText resolves a path, holds it against the chosen folders and returns
 * either the text or a named error. The fixture builds a small tree of files and symbolic links
 * and lists two of its folders in rag_; the tests read one path at a time through it. The PDF
 * checks depend on their order: the text extractor is set by a call that takes no handle, so each
 * setting stays until the next, and null is set at the end.
 */
#include "engine/assistant/document_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/host/include/ostreldb.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class DocumentTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare paths as strings with resolved ones, so a temporary directory that lies
    // behind a link must be resolved first.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "docs" / "sub");
    fs::create_directories(root_ / "docs2");
    fs::create_directories(root_ / "light");
    fs::create_directories(root_ / "outside");
    writeFile(root_ / "docs" / "a.md", "# A\nbody\n");
    writeFile(root_ / "docs2" / "x.md", "x");
    writeFile(root_ / "light" / "l.txt", "light text");
    writeFile(root_ / "outside" / "secret.md", "secret");
    writeFile(root_ / "docs" / "a.docx", "doc");
    fs::create_symlink(root_ / "outside" / "secret.md", root_ / "docs" / "leak.md");
    fs::create_symlink(root_ / "docs" / "a.md", root_ / "outside" / "in.md");
    docs_ = (root_ / "docs").string();
    // The word light and a tab before the path make the folder a Light one; a plain path is a full
    // one.
    light_ = "light\t" + (root_ / "light").string();
    rag_.folders = {docs_, light_};
  }

  Result<DocumentContent> read(const fs::path& path) {
    NoteToolContext context;
    return readDocumentText(rag_, context, path.string());
  }

  test::TempDir dir_;
  fs::path root_;
  std::string docs_, light_;
  RagContext rag_;
};

TEST_F(DocumentTextTest, FolderChecksFollowLinksToTheirTargets) {
  auto content = read(root_ / "docs" / "a.md");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->text, "# A\nbody\n");
  EXPECT_EQ(content->path, (root_ / "docs" / "a.md").string());
  EXPECT_EQ(content->size, 9u);
  EXPECT_FALSE(content->light);
  EXPECT_GT(content->modified, 0);

  // A link from outside to a file inside is read as its target.
  content = read(root_ / "outside" / "in.md");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->path, (root_ / "docs" / "a.md").string());

  content = read(root_ / "light" / "l.txt");
  ASSERT_TRUE(content.has_value());
  EXPECT_TRUE(content->light);

  struct Refusal {
    fs::path path;
    Error error;
  };
  const Refusal kRefusals[] = {
      {root_ / "docs" / "leak.md", Error::NotInAChosenFolder},  // link inside pointing outside
      {root_ / "docs2" / "x.md", Error::NotInAChosenFolder},     // a sibling with the folder's prefix
      {root_ / "docs" / "missing.md", Error::FileNotFound},
      {root_ / "docs" / "sub", Error::NotAFile},
      {root_ / "docs" / "a.docx", Error::UnsupportedFileType},
  };
  for (const Refusal& r : kRefusals) {
    auto refused = read(r.path);
    ASSERT_FALSE(refused.has_value()) << r.path;
    EXPECT_EQ(refused.error(), r.error) << r.path;
  }
  // A folder is not inside itself. The root needs its own check, since its name already ends in
  // the separator: files below it are inside, "/" is not.
  EXPECT_FALSE(isInChosenFolder(rag_.folders, docs_));
  EXPECT_TRUE(isInChosenFolder({"/"}, (root_ / "outside" / "secret.md").string()));
  EXPECT_FALSE(isInChosenFolder({"/"}, "/"));
}

TEST_F(DocumentTextTest, SizeLimitsAndPdfs) {
  // The limit is exclusive: one byte below it is read, exactly kPlainTextLimit bytes are refused.
  writeFile(root_ / "docs" / "big.md", std::string(kPlainTextLimit - 1, 'b'));
  EXPECT_TRUE(read(root_ / "docs" / "big.md").has_value());
  writeFile(root_ / "docs" / "big.md", std::string(kPlainTextLimit, 'b'));
  EXPECT_EQ(read(root_ / "docs" / "big.md").error(), Error::FileTooLarge);
  writeFile(root_ / "docs" / "latin.txt", "caf\xE9");
  // Not UTF-8: no tool answer could carry the text as JSON.
  EXPECT_EQ(read(root_ / "docs" / "latin.txt").error(), Error::FileNotReadable);

  // With no extractor set a PDF is an unsupported type. The upper-case ending shows that case does
  // not matter.
  writeFile(root_ / "docs" / "Report.PDF", "%PDF");
  EXPECT_EQ(read(root_ / "docs" / "Report.PDF").error(), Error::UnsupportedFileType);
  ostreldb_mcp_set_text_extractor([](const char*, uint64_t* length) {
    // Allocated with malloc because the reader takes the buffer over and frees it. There is no
    // closing zero byte; the length alone bounds the text.
    char* text = static_cast<char*>(std::malloc(5));
    std::memcpy(text, "hello", 5);
    *length = 5;
    return text;
  });
  auto pdf = read(root_ / "docs" / "Report.PDF");
  ASSERT_TRUE(pdf.has_value());
  EXPECT_EQ(pdf->text, "hello");
  EXPECT_TRUE(pdf->isPdf);
  // The size is that of the file, the four bytes of "%PDF", not of the five extracted.
  EXPECT_EQ(pdf->size, 4u);
  // Text that is not UTF-8: refused, and the buffer is freed (ASan).
  ostreldb_mcp_set_text_extractor([](const char*, uint64_t* length) {
    char* text = static_cast<char*>(std::malloc(2));
    std::memcpy(text, "\xFF\xFE", 2);
    *length = 2;
    return text;
  });
  EXPECT_EQ(read(root_ / "docs" / "Report.PDF").error(), Error::FileNotReadable);
  ostreldb_mcp_set_text_extractor([](const char*, uint64_t*) -> char* { return nullptr; });
  EXPECT_EQ(read(root_ / "docs" / "Report.PDF").error(), Error::FileNotReadable);
  ostreldb_mcp_set_text_extractor(nullptr);
}

TEST_F(DocumentTextTest, MemoryPathsNeedADocumentWord) {
  EXPECT_EQ(read("memory:").error(), Error::NotAMemoryDocument);
  // No document words are set in rag_, so no note name can qualify.
  EXPECT_EQ(read("memory:project notes").error(), Error::NotAMemoryDocument);
  // Case is ignored, and '_' and '.' separate words; "footnotes" holds the letters but not the
  // word.
  EXPECT_TRUE(nameHasWord({"notes"}, "Project_NOTES.v2"));
  EXPECT_FALSE(nameHasWord({"notes"}, "footnotes"));
}

}  // namespace
}  // namespace ostrel

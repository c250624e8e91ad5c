#include "engine/storage/index_run_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/system.h"
#include "tests/engine/storage/layout_b_fixture.h"
#include "tests/support/temp_dir.h"

namespace ostrel::test {
namespace {

void writeFile(const std::string& path, std::string_view bytes) {
  auto file = must(File::open(path, O_WRONLY | O_CREAT | O_TRUNC));
  must(file.writeAllAt(bytes, 0));
}

// Unwraps a writer or reader (neither has an empty state for must()).
template <class T>
T opened(Result<T> result) {
  if (!result) throw std::runtime_error(std::string(errorName(result.error())));
  return std::move(*result);
}

std::vector<std::string> readAll(const std::string& path, Error* error = nullptr) {
  std::vector<std::string> keys;
  auto reader = opened(RunFileReader::open(path));
  while (true) {
    auto more = reader.next();
    if (!more) {
      if (error) *error = more.error();
      return keys;
    }
    if (!*more) return keys;
    keys.emplace_back(reader.key());
  }
}

TEST(IndexRunFile, RecordsRoundTripInOrder) {
  TempDir dir;
  std::vector<std::string> keys = {"a", std::string(511, 'b'), "c"};
  for (int i = 0; i < 5000; ++i) keys.push_back("d" + std::to_string(100000 + i));  // past one buffer
  auto writer = opened(RunFileWriter::create(dir / "run.bin"));
  for (const auto& key : keys) must(writer.append(key));
  must(writer.finish());
  EXPECT_EQ(writer.bytesWritten(), must(readWholeFile(dir / "run.bin")).size());
  EXPECT_EQ(readAll(dir / "run.bin"), keys);

  // The byte form: u16 big-endian length, then the key.
  auto small = opened(RunFileWriter::create(dir / "small.bin"));
  must(small.append("xy"));
  must(small.finish());
  EXPECT_EQ(must(readWholeFile(dir / "small.bin")), std::string("\x00\x02xy", 4));
}

TEST(IndexRunFile, AShortFileIsTruncatedInputNotTheEnd) {
  TempDir dir;
  struct Case {
    std::string bytes;
    Error error;
    std::size_t keysBefore;
  };
  const Case kCases[] = {
      {"", Error::None, 0},
      {std::string("\x00\x01" "a", 3), Error::None, 1},
      {std::string("\x00\x01" "a\x00", 4), Error::TruncatedInput, 1},        // cut inside a length
      {std::string("\x00\x03" "ab", 4), Error::TruncatedInput, 0},           // cut inside a key
      {std::string("\x02\x00", 2) + std::string(600, 'k'), Error::MalformedRecord, 0},  // 512: never written
      {std::string("\x00\x00", 2), Error::MalformedRecord, 0},
  };
  for (const Case& c : kCases) {
    writeFile(dir / "run.bin", c.bytes);
    Error error = Error::None;
    EXPECT_EQ(readAll(dir / "run.bin", &error).size(), c.keysBefore) << c.bytes.size();
    EXPECT_EQ(error, c.error) << c.bytes.size();
  }
}

TEST(IndexRunFile, FilesAreCreatedFreshAndNeverThroughALink) {
  TempDir dir;
  writeFile(dir / "theirs.bin", "keep");
  EXPECT_EQ(errorOf(RunFileWriter::create(dir / "theirs.bin")), Error::PathAlreadyExists);
  ASSERT_EQ(::symlink((dir / "target.bin").c_str(), (dir / "link.bin").c_str()), 0);
  EXPECT_EQ(errorOf(RunFileWriter::create(dir / "link.bin")), Error::PathAlreadyExists);
  EXPECT_FALSE(pathExists(dir / "target.bin"));  // the dangling link was not followed
  EXPECT_EQ(must(readWholeFile(dir / "theirs.bin")), "keep");

  ASSERT_EQ(::symlink((dir / "theirs.bin").c_str(), (dir / "read-link.bin").c_str()), 0);
  EXPECT_FALSE(RunFileReader::open(dir / "read-link.bin"));
}

TEST(IndexRunFile, RunsDirectoryIsMadeFreshAndLeftoversOfOursAreCleared) {
  TempDir dir;
  std::string runs = dir / "db_vertex_reindex_runs";
  must(createRunsDirectory(runs));
  struct stat st{};
  ASSERT_EQ(::lstat(runs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A leftover of a build that was cut off is ours: cleared and made again.
  writeFile(runs + "/idx_run_0.bin", "old");
  must(createRunsDirectory(runs));
  EXPECT_TRUE(must(listDirectory(runs)).empty());
  must(removeTree(runs));

  // A link or a file at the path is someone else's: refused, left alone.
  std::string elsewhere = dir / "elsewhere";
  must(makeDirectories(elsewhere));
  writeFile(elsewhere + "/precious", "data");
  ASSERT_EQ(::symlink(elsewhere.c_str(), runs.c_str()), 0);
  EXPECT_EQ(errorOf(createRunsDirectory(runs)), Error::PathAlreadyExists);
  EXPECT_EQ(must(readWholeFile(elsewhere + "/precious")), "data");
  ASSERT_EQ(::unlink(runs.c_str()), 0);
  writeFile(runs, "a file");
  EXPECT_EQ(errorOf(createRunsDirectory(runs)), Error::PathAlreadyExists);
}

// Runs of keys shorter and longer than 8 bytes, sharing their first 8
// bytes or a proper prefix, with bytes of either sign, merge into the
// order of all their keys.
TEST(IndexRunFile, RunsMergeIntoTheOrderOfAllTheirKeys) {
  TempDir dir;
  std::mt19937 random(5);
  const char kBytes[] = {'\x00', '\x01', 'a', '\x80', '\xff'};
  std::vector<std::string> all;
  std::vector<std::string> paths;
  for (int run = 0; run < 5; ++run) {
    std::vector<std::string> keys;
    for (int i = 0; i < 400; ++i) {
      std::string key(1 + random() % 12, 'a');
      for (char& byte : key) byte = kBytes[random() % 3 == 0 ? random() % 5 : 2];
      keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    paths.push_back(dir / ("run" + std::to_string(run) + ".bin"));
    auto writer = opened(RunFileWriter::create(paths.back()));
    for (const auto& key : keys) must(writer.append(key));
    must(writer.finish());
    all.insert(all.end(), keys.begin(), keys.end());
  }
  std::sort(all.begin(), all.end());
  RunMerger merger;
  must(merger.open(paths));
  std::vector<std::string> merged;
  while (RunFileReader* reader = merger.smallest()) {
    merged.emplace_back(reader->key());
    must(merger.advance(reader));
  }
  EXPECT_EQ(merged, all);
}

// The order of an LMDB table with the default comparison: unsigned bytes,
// then a proper prefix first; within the first 8 bytes and past them.
TEST(IndexRunFile, KeysOrderAsTheTableOrdersThem) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view a, b;
    bool before;
  };
  const Case kCases[] = {
      {"", "", false},
      {"", "a", true},
      {"a", "", false},
      {"abc", "abd", true},
      {"abc", "ab", false},
      {"ab", "abc", true},
      {"\x7f", "\x80", true},                                   // bytes are unsigned
      {"\x80\x00\x00\x00\x00\x00\x00\x00"sv, "\x7f\xff\xff\xff\xff\xff\xff\xff\xff"sv, false},
      {"12345678", "12345678", false},
      {"12345678", "123456789", true},                         // equal first 8 bytes: the prefix first
      {"12345678a", "12345678b", true},                         // decided past the first 8 bytes
      {"12345678b", "12345678a", false},
      {"12345679", "12345678zzzz", false},                      // decided in the first 8 bytes
      {"1234567", "12345678", true},                            // shorter than 8
      {"1234568", "12345678", false},
      {"\x00\x00\x00\x00\x00\x00\x00\x00\x01"sv, "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02"sv, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(keyBefore(c.a, c.b), c.before)
        << testing::PrintToString(std::string(c.a)) << " " << testing::PrintToString(std::string(c.b));
  }
}

}  // namespace
}  // namespace ostrel::test

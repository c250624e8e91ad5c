#pragma once
// Sorted runs of index rows on disk: the temporary files of the bulk index
// build's external sort (layout_b_index_build.h).
//
// A run file is a sequence of records in ascending key order, with no
// header, count or trailer:
//   u16 big-endian key length n (1..511) | n key bytes
//
// Run files live in a directory of their own that the build creates and
// removes. Neither the directory nor a file is ever opened through a
// symbolic link or taken over from someone else: the directory is made
// fresh (private to the user), each file is created exclusively.
//
// Thread safety: a writer or reader belongs to one thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/system.h"

namespace ostrel {

inline constexpr std::size_t kMaxRunKeyBytes = 511;

// Creates `path` as a new directory (mode 0700). An existing real directory
// owned by this user is the leftover of a build that was cut off (a crash):
// it is removed, without following links, and made again. Anything else at
// the path (a link, a file, another user's directory) is PathAlreadyExists.
Result<void> createRunsDirectory(const std::string& path);

// Writes one run file through a buffer.
class RunFileWriter {
 public:
  // Creates the file exclusively (mode 0600): PathAlreadyExists when
  // anything, a link included, is already at the path.
  static Result<RunFileWriter> create(const std::string& path);

  // Appends one record; the key is 1..511 bytes. Keys must come in
  // ascending order; the writer does not check.
  Result<void> append(std::string_view key);
  // Writes what is buffered and closes the file.
  Result<void> finish();
  // Bytes written to the file so far (records, not buffer).
  std::uint64_t bytesWritten() const noexcept { return written_ + buffer_.size(); }

 private:
  explicit RunFileWriter(File file) : file_(std::move(file)) {}
  Result<void> flush();

  File file_;
  std::string buffer_;
  std::uint64_t written_ = 0;
};

// Reads one run file record by record through a buffer.
class RunFileReader {
 public:
  // Opens the file for reading, refusing a link (O_NOFOLLOW).
  static Result<RunFileReader> open(const std::string& path);

  // Loads the next record into key(): true, or false at the end of the
  // file. A file that ends inside a record is TruncatedInput; a length of
  // 0 or above 511 is MalformedRecord (no build writes one).
  Result<bool> next();
  // The current record's key; valid until the next call of next().
  std::string_view key() const noexcept { return key_; }

 private:
  explicit RunFileReader(File file) : file_(std::move(file)) {}
  // Makes at least `count` unread bytes available; false when the file
  // ends first.
  Result<bool> fill(std::size_t count);

  File file_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first unread byte of buffer_
  std::size_t end_ = 0;    // one past the last valid byte of buffer_
  std::uint64_t offset_ = 0;  // file offset of the byte after end_
  std::string_view key_;
};

// Plain unsigned byte order, a proper prefix first: the order of an LMDB
// table with the default comparison.
bool keyBefore(std::string_view a, std::string_view b) noexcept;

// Merges run files into one ascending sequence. Each step picks the reader
// whose current key is smallest (the earlier run on a tie) by a linear pass
// over the keys' first 8 bytes kept as words (the whole keys only where
// those are equal): builds have few runs.
class RunMerger {
 public:
  // Opens every run and reads its first record.
  Result<void> open(const std::vector<std::string>& paths);
  // The reader holding the smallest key, or none when all are exhausted.
  RunFileReader* smallest() noexcept;
  // Moves the reader past its key; an exhausted reader leaves the merge.
  Result<void> advance(RunFileReader* reader);

 private:
  std::vector<RunFileReader> readers_;
  // By reader: the first 8 bytes of its key, big-endian, zeros past a
  // shorter key's end; two keys whose words differ order as their words.
  std::vector<std::uint64_t> prefixes_;
};

}  // namespace ostrel

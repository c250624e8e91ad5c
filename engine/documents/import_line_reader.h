#pragma once
// Reads an import file as lines through one fixed buffer, so files of any
// size stream in constant memory.
//
// A line is the bytes up to the next line feed, which is not part of it;
// bytes after the last line feed form a last line. A line must fit into the
// buffer together with its line feed (a last line without one may fill the
// buffer exactly). A longer line is reported once as over-long, as soon as
// the buffer is full without a line feed; the rest of it is skipped through
// its line feed only when the next line is asked for, so a caller that stops
// at an over-long line never reads the rest of it (a file of gigabytes
// without a line feed is read up to the bound, not whole). Carriage returns
// are left to the caller.
//
// Thread safety: one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/system.h"

namespace ostrel {

class ImportLineReader {
 public:
  enum class Kind : std::uint8_t { line, overLong, end };
  struct Item {
    Kind kind = Kind::end;
    std::string_view line;  // Kind::line only; valid until the next call
  };

  // Opens the file (a relative path against the working directory) and
  // allocates the buffer (OutOfMemory). bufferSize must be above 0.
  static Result<ImportLineReader> open(const std::string& path, std::uint64_t bufferSize);

  // The next line, an over-long line skipped, or the end; a read error.
  // Hot path: no allocation, one scan per byte.
  Result<Item> next();

 private:
  ImportLineReader(File file, std::unique_ptr<char[]> buffer, std::size_t bufferSize)
      : file_(std::move(file)), buffer_(std::move(buffer)), limit_(bufferSize) {}

  // Reads more bytes behind the window, moving the window to the buffer's
  // start first. False at the end of the file.
  Result<bool> fill();
  // Drops bytes up to and including the next line feed (or to the end).
  Result<void> skipRestOfLine();

  File file_;
  std::unique_ptr<char[]> buffer_;  // limit_ + 1 bytes: one past a full line tells over-long from last
  std::size_t limit_;
  std::size_t start_ = 0;  // window of unread bytes
  std::size_t end_ = 0;
  bool atEnd_ = false;
  bool inOverLongLine_ = false;  // the rest of an over-long line is still unread
};

}  // namespace ostrel

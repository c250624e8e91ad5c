/*
 * Splits a file into lines over a window, start_ to end_, inside one reused buffer. next()
 * searches the window for a line feed and calls fill() when it finds none; fill() slides the
 * unread bytes to the front and reads more behind them. The lines handed out point into that
 * buffer, so the next call may overwrite them.
 */
#include "engine/documents/import_line_reader.h"

#include <fcntl.h>

#include <cstring>
#include <new>

namespace ostrel {

Result<ImportLineReader> ImportLineReader::open(const std::string& path, std::uint64_t bufferSize) {
  // The buffer takes bufferSize + 1 bytes, a sum that would wrap to 0 for SIZE_MAX.
  if (bufferSize == 0 || bufferSize >= SIZE_MAX) return fail(Error::InvalidArgument);
  auto file = File::open(path, O_RDONLY);
  if (!file) return fail(file.error());
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[bufferSize + 1]);
  if (!buffer) return fail(Error::OutOfMemory);
  return ImportLineReader(std::move(*file), std::move(buffer), static_cast<std::size_t>(bufferSize));
}

Result<bool> ImportLineReader::fill() {
  if (atEnd_) return false;
  if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  const std::size_t capacity = limit_ + 1;
  // The length asked for is at least 1, since callers come here with at most limit_ unread bytes;
  // a read of 0 bytes would pass for the end of the file.
  auto got = file_.read({buffer_.get() + end_, capacity - end_});
  if (!got) return fail(got.error());
  if (*got == 0) {
    atEnd_ = true;
    return false;
  }
  end_ += *got;
  return true;
}

Result<void> ImportLineReader::skipRestOfLine() {
  for (;;) {
    const char* from = buffer_.get() + start_;
    if (const void* feed = std::memchr(from, '\n', end_ - start_)) {
      start_ = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer_.get()) + 1;
      return {};
    }
    start_ = end_ = 0;
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return {};
  }
}

Result<ImportLineReader::Item> ImportLineReader::next() {
  if (inOverLongLine_) {
    inOverLongLine_ = false;
    if (auto skipped = skipRestOfLine(); !skipped) return fail(skipped.error());
  }
  std::size_t scanned = 0;  // bytes of the window already known to hold no line feed
  for (;;) {
    char* from = buffer_.get() + start_;
    std::size_t available = end_ - start_;
    // scanned counts from start_, so it stays right when fill() moves the window.
    if (const void* found = std::memchr(from + scanned, '\n', available - scanned)) {
      std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - from);
      start_ += length + 1;
      // With limit_ 8, 7 bytes and their feed fit, while 8 bytes and a feed are over-long. That
      // feed is already consumed, so inOverLongLine_ stays false.
      if (length + 1 > limit_) return Item{Kind::overLong, {}};
      return Item{Kind::line, {from, length}};
    }
    scanned = available;
    if (available > limit_) {
      // The buffer is full and holds no line feed: the line cannot fit.
      start_ = end_;
      inOverLongLine_ = true;
      return Item{Kind::overLong, {}};
    }
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) {
      if (end_ == start_) return Item{Kind::end, {}};
      from = buffer_.get() + start_;
      std::size_t length = end_ - start_;
      start_ = end_;
      return Item{Kind::line, {from, length}};
    }
  }
}

}  // namespace ostrel

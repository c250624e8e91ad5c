#include "engine/storage/index_run_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/base/endian.h"
#include "engine/base/log.h"

namespace ostrel {
namespace {

// Large enough that the sort's disk traffic is a few big transfers.
constexpr std::size_t kWriteBufferBytes = 64 * 1024;
constexpr std::size_t kReadBufferBytes = 64 * 1024;
constexpr std::size_t kLengthBytes = 2;

Result<void> makePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return fail(errorFromErrno(errno));
  return {};
}

}  // namespace

Result<void> createRunsDirectory(const std::string& path) {
  auto made = makePrivateDirectory(path);
  if (made || made.error() != Error::PathAlreadyExists) return made;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(errorFromErrno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail(Error::PathAlreadyExists);
  // Builds of one store never overlap (they run inside its one write
  // transaction), so a directory of ours here was left by a build that was
  // cut off. removeTree never follows a link.
  logWarning("lmdb_b", "create-index: removing leftover run directory '{}'", path);
  if (auto removed = removeTree(path); !removed) return removed;
  return makePrivateDirectory(path);
}

// --- Writer ------------------------------------------------------------------------

Result<RunFileWriter> RunFileWriter::create(const std::string& path) {
  auto file = File::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file) return fail(file.error());
  RunFileWriter writer(std::move(*file));
  writer.buffer_.reserve(kWriteBufferBytes);
  return writer;
}

Result<void> RunFileWriter::flush() {
  if (buffer_.empty()) return {};
  if (auto wrote = file_.writeAllAt(buffer_, written_); !wrote) return wrote;
  written_ += buffer_.size();
  buffer_.clear();
  return {};
}

Result<void> RunFileWriter::append(std::string_view key) {
  if (buffer_.size() + kLengthBytes + key.size() > kWriteBufferBytes) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  char length[kLengthBytes];
  storeBig(length, static_cast<std::uint16_t>(key.size()));
  buffer_.append(length, kLengthBytes);
  buffer_.append(key);
  return {};
}

Result<void> RunFileWriter::finish() {
  auto flushed = flush();
  file_ = File();
  return flushed;
}

// --- Reader ------------------------------------------------------------------------

Result<RunFileReader> RunFileReader::open(const std::string& path) {
  auto file = File::open(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return fail(file.error());
  RunFileReader reader(std::move(*file));
  reader.buffer_.resize(kReadBufferBytes);
  return reader;
}

Result<bool> RunFileReader::fill(std::size_t count) {
  if (end_ - begin_ >= count) return true;
  // Keep the unread tail and read after it (a record always fits the buffer).
  std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  while (end_ < count) {
    auto n = file_.readAt(std::span<char>(buffer_.data() + end_, buffer_.size() - end_), offset_);
    if (!n) return fail(n.error());
    if (*n == 0) return false;
    end_ += *n;
    offset_ += *n;
  }
  return true;
}

Result<bool> RunFileReader::next() {
  key_ = {};
  auto header = fill(kLengthBytes);
  if (!header) return fail(header.error());
  if (!*header) {
    // The end of the file may only fall between two records.
    if (end_ != begin_) return fail(Error::TruncatedInput);
    return false;
  }
  std::size_t length = loadBig<std::uint16_t>(buffer_.data() + begin_);
  if (length == 0 || length > kMaxRunKeyBytes) return fail(Error::MalformedRecord);
  auto body = fill(kLengthBytes + length);
  if (!body) return fail(body.error());
  if (!*body) return fail(Error::TruncatedInput);
  key_ = std::string_view(buffer_.data() + begin_ + kLengthBytes, length);
  begin_ += kLengthBytes + length;
  return true;
}

bool keyBefore(std::string_view a, std::string_view b) noexcept {
  // Hot path: once or more per record of a merge or a sort. Keys of 8 bytes
  // and more mostly differ in their first 8, compared as one word.
  if (a.size() >= 8 && b.size() >= 8) {
    const std::uint64_t first = loadBig<std::uint64_t>(a.data()), second = loadBig<std::uint64_t>(b.data());
    if (first != second) return first < second;
  }
  std::size_t common = std::min(a.size(), b.size());
  int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

namespace {

// The first 8 bytes of `key` as a big-endian word, zeros past its end.
std::uint64_t keyPrefix(std::string_view key) noexcept {
  if (key.size() >= 8) return loadBig<std::uint64_t>(key.data());
  char bytes[8] = {};
  std::memcpy(bytes, key.data(), key.size());
  return loadBig<std::uint64_t>(bytes);
}

}  // namespace

Result<void> RunMerger::open(const std::vector<std::string>& paths) {
  readers_.reserve(paths.size());
  prefixes_.reserve(paths.size());
  for (const std::string& path : paths) {
    auto reader = RunFileReader::open(path);
    if (!reader) return fail(reader.error());
    auto first = reader->next();
    if (!first) return fail(first.error());
    if (!*first) continue;
    prefixes_.push_back(keyPrefix(reader->key()));
    readers_.push_back(std::move(*reader));
  }
  return {};
}

RunFileReader* RunMerger::smallest() noexcept {
  // Hot path: once per record merged.
  std::size_t best = readers_.size();
  for (std::size_t i = 0; i < readers_.size(); ++i) {
    if (best == readers_.size() || prefixes_[i] < prefixes_[best] ||
        (prefixes_[i] == prefixes_[best] && keyBefore(readers_[i].key(), readers_[best].key()))) {
      best = i;
    }
  }
  return best == readers_.size() ? nullptr : &readers_[best];
}

Result<void> RunMerger::advance(RunFileReader* reader) {
  const std::size_t at = static_cast<std::size_t>(reader - readers_.data());
  auto more = reader->next();
  if (!more) return fail(more.error());
  if (*more) {
    prefixes_[at] = keyPrefix(reader->key());
    return {};
  }
  readers_.erase(readers_.begin() + static_cast<std::ptrdiff_t>(at));
  prefixes_.erase(prefixes_.begin() + static_cast<std::ptrdiff_t>(at));
  return {};
}

}  // namespace ostrel

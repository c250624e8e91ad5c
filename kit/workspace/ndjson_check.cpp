#include "kit/workspace/ndjson_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string_view>
#include <vector>

namespace ostrel::kit {
namespace {

constexpr std::string_view kNotText = "it isn't valid text (UTF-8)";
constexpr std::string_view kNotObject = "it isn't a JSON object";

bool isBlank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

std::optional<std::string> labelProblem(std::string_view label) {
  bool damaged = false;
  for (char c : label) damaged |= static_cast<unsigned char>(c) < 0x20;
  if (!damaged) return std::nullopt;
  std::string shown;
  for (char c : label) {
    if (static_cast<unsigned char>(c) >= 0x20) shown += c;
  }
  return "its label \u201C" + shown + "\u201D contains control characters, so the file is damaged";
}

// Lines simdjson cannot hold as numbers (integers beyond 64 bits, exponents
// beyond a double) are still JSON: they are parsed again by the slower
// parser, which keeps such numbers.
std::optional<std::string> slowLineProblem(std::string_view line) {
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::string(kNotObject);
  auto label = value.find("label");
  if (label != value.end() && label->is_string()) return labelProblem(label->get_ref<const std::string&>());
  return std::nullopt;
}

// Hot path: once per line of a possibly huge file. The line lies in the
// read buffer, with at least SIMDJSON_PADDING readable bytes after it, and
// is parsed in place without copies.
std::optional<std::string> lineProblem(simdjson::dom::parser& parser, std::string_view line) {
  if (isBlank(line)) return std::nullopt;
  if (!simdjson::validate_utf8(line.data(), line.size())) return std::string(kNotText);
  simdjson::dom::element root;
  auto error = parser.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), false).get(root);
  if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE) return slowLineProblem(line);
  if (error || !root.is_object()) return std::string(kNotObject);
  std::string_view label;
  if (root["label"].get_string().get(label) == simdjson::SUCCESS) return labelProblem(label);
  return std::nullopt;
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }  // a failure to close is of no consequence to a reader
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string NDJSONProblem::description() const { return "line " + std::to_string(line) + ": " + reason; }

std::expected<std::optional<NDJSONProblem>, std::error_code> NDJSONCheck::firstProblem(
    const std::filesystem::path& file, std::size_t chunkSize) {
  if (chunkSize == 0) chunkSize = 1;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  FileCloser closer(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  simdjson::dom::parser parser;
  // [0, pending): the unfinished line; the rest of the buffer is read into,
  // with SIMDJSON_PADDING spare bytes always beyond what was read.
  std::vector<char> buffer;
  std::size_t pending = 0;
  std::int64_t lineNumber = 0;
  auto found = [&](std::string reason) { return std::optional<NDJSONProblem>(NDJSONProblem{lineNumber, std::move(reason)}); };

  for (;;) {
    if (buffer.size() < pending + chunkSize + simdjson::SIMDJSON_PADDING) {
      buffer.resize(pending + chunkSize + simdjson::SIMDJSON_PADDING);
    }
    ssize_t got = ::read(fd, buffer.data() + pending, chunkSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (got == 0) break;
    std::size_t filled = pending + static_cast<std::size_t>(got);
    // Line feeds can only be in the new bytes; the pending line had none.
    std::size_t lineStart = 0;
    std::size_t searchFrom = pending;
    while (const void* feed = std::memchr(buffer.data() + searchFrom, '\n', filled - searchFrom)) {
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer.data());
      ++lineNumber;
      if (auto problem = lineProblem(parser, std::string_view(buffer.data() + lineStart, end - lineStart))) {
        return found(std::move(*problem));
      }
      lineStart = end + 1;
      searchFrom = lineStart;
    }
    pending = filled - lineStart;
    if (lineStart > 0 && pending > 0) std::memmove(buffer.data(), buffer.data() + lineStart, pending);
  }
  if (pending > 0) {
    ++lineNumber;
    if (auto problem = lineProblem(parser, std::string_view(buffer.data(), pending))) return found(std::move(*problem));
  }
  return std::optional<NDJSONProblem>();
}

}  // namespace ostrel::kit

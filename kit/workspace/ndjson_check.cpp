#include "kit/workspace/ndjson_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ostrel::kit {
namespace {

constexpr std::string_view kNotText = "it isn't valid text (UTF-8)";
constexpr std::string_view kNotObject = "it isn't a JSON object";
// The fast path's run length: the document stream's batch, within a
// processor's second-level cache.
constexpr std::size_t kFastRun = 512 * 1024;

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

// The import's own refusals, over the members of one line as either JSON
// reader gives them.
struct ImportLine {
  enum class Number : std::uint8_t { absent, positive, otherInteger, real, other };
  bool typeIsText = false;
  std::string_view type;
  Number id = Number::absent;
  std::uint64_t idValue = 0;
  bool labelIsText = false;
  Number out = Number::absent;
  std::uint64_t outValue = 0;
  Number in = Number::absent;
  std::uint64_t inValue = 0;
  bool propsAbsent = true;
  bool propsIsObject = false;
  bool propsHaveWeight = false;
  bool propsHaveTimestamp = false;
  Number weight = Number::absent;
  Number timestamp = Number::absent;
  bool timestampFits = true;  // a whole number within a signed 64-bit integer
};

// The vertex ids of the lines read so far. The ids a run of lines adds are
// noted, so that a run the fast path gives up on can be read again.
class ImportRules {
 public:
  std::optional<std::string> problem(const ImportLine& line) {
    if (!line.typeIsText || (line.type != "V" && line.type != "E")) {
      return std::string("it has no \"type\" of \"V\" or \"E\"");
    }
    if (line.type == "V") {
      if (line.id != ImportLine::Number::positive) return std::string("its vertex id isn't a whole number above 0");
      if (!line.labelIsText) return std::string("it has no text \"label\"");
      if (!line.propsAbsent && !line.propsIsObject) return std::string("its \"props\" isn't a JSON object");
      if (holds(line.idValue)) return "its vertex id " + std::to_string(line.idValue) + " is used by an earlier line";
      add(line.idValue);
      ++vertices_;
      return std::nullopt;
    }
    if (line.out != ImportLine::Number::positive) return std::string("its edge's \"out\" isn't a whole number above 0");
    if (line.in != ImportLine::Number::positive) return std::string("its edge's \"in\" isn't a whole number above 0");
    if (!line.labelIsText) return std::string("it has no text \"label\"");
    if (!holds(line.outValue)) {
      return "its edge leaves vertex " + std::to_string(line.outValue) + ", which no earlier line of the file defines";
    }
    if (!holds(line.inValue)) {
      return "its edge enters vertex " + std::to_string(line.inValue) + ", which no earlier line of the file defines";
    }
    const bool propsObject = line.propsIsObject;
    if (line.weight != ImportLine::Number::absent && !(propsObject && line.propsHaveWeight) &&
        line.weight == ImportLine::Number::other) {
      return std::string("its edge weight isn't a number");
    }
    if (line.timestamp != ImportLine::Number::absent && !(propsObject && line.propsHaveTimestamp) &&
        (line.timestamp == ImportLine::Number::real || line.timestamp == ImportLine::Number::other ||
         !line.timestampFits)) {
      return std::string("its edge timestamp isn't a whole number");
    }
    if (!line.propsAbsent && !line.propsIsObject) return std::string("its \"props\" isn't a JSON object");
    ++edges_;
    return std::nullopt;
  }

  // The vertex and edge lines passed (and kept) so far.
  std::int64_t vertices() const { return vertices_; }
  std::int64_t edges() const { return edges_; }

  // A run of lines begins: the ids it adds are noted until it is kept or
  // forgotten.
  void beginRun() {
    run_.clear();
    runVertices_ = vertices_;
    runEdges_ = edges_;
  }
  void forgetRun() {
    vertices_ = runVertices_;
    edges_ = runEdges_;
    for (std::uint64_t id : run_) {
      if (id < dense_.size()) {
        dense_[id] = false;
      } else {
        sparse_.erase(id);
      }
    }
    run_.clear();
  }

 private:
  // Ids up to this bound are kept in a bit table; above it, in a hash set.
  static constexpr std::uint64_t kDenseLimit = std::uint64_t{1} << 28;

  bool holds(std::uint64_t id) const {
    if (id < dense_.size()) return dense_[id];
    if (id < kDenseLimit) return false;
    return sparse_.contains(id);
  }
  void add(std::uint64_t id) {
    if (id < kDenseLimit) {
      if (id >= dense_.size()) dense_.resize(std::min<std::uint64_t>(kDenseLimit, std::max<std::uint64_t>(id + 1, 2 * dense_.size())));
      dense_[id] = true;
    } else {
      sparse_.insert(id);
    }
    run_.push_back(id);
  }

  std::vector<bool> dense_;
  std::unordered_set<std::uint64_t> sparse_;
  std::vector<std::uint64_t> run_;
  std::int64_t vertices_ = 0, edges_ = 0;
  std::int64_t runVertices_ = 0, runEdges_ = 0;  // at the start of the run
};

ImportLine::Number numberOf(simdjson::dom::element value, std::uint64_t& whole, bool* fits = nullptr) {
  switch (value.type()) {
    case simdjson::dom::element_type::INT64: {
      const std::int64_t number = int64_t(value);
      whole = static_cast<std::uint64_t>(number);
      return number > 0 ? ImportLine::Number::positive : ImportLine::Number::otherInteger;
    }
    case simdjson::dom::element_type::UINT64:
      whole = uint64_t(value);
      if (fits != nullptr) *fits = false;  // beyond a signed 64-bit integer
      return whole > 0 ? ImportLine::Number::positive : ImportLine::Number::otherInteger;
    case simdjson::dom::element_type::DOUBLE: return ImportLine::Number::real;
    default: return ImportLine::Number::other;
  }
}

ImportLine importLineOf(simdjson::dom::object root) {
  ImportLine line;
  for (auto [key, value] : root) {
    if (key == "type") {
      line.typeIsText = value.get_string().get(line.type) == simdjson::SUCCESS;
    } else if (key == "id") {
      line.id = numberOf(value, line.idValue);
    } else if (key == "label") {
      line.labelIsText = value.is_string();
    } else if (key == "out") {
      line.out = numberOf(value, line.outValue);
    } else if (key == "in") {
      line.in = numberOf(value, line.inValue);
    } else if (key == "weight") {
      std::uint64_t ignored = 0;
      line.weight = numberOf(value, ignored);
    } else if (key == "timestamp") {
      std::uint64_t ignored = 0;
      line.timestamp = numberOf(value, ignored, &line.timestampFits);
    } else if (key == "props") {
      line.propsAbsent = false;
      simdjson::dom::object props;
      line.propsIsObject = value.get_object().get(props) == simdjson::SUCCESS;
      if (line.propsIsObject) {
        for (auto [name, ignored] : props) {
          line.propsHaveWeight = line.propsHaveWeight || name == "weight";
          line.propsHaveTimestamp = line.propsHaveTimestamp || name == "timestamp";
        }
      }
    }
  }
  return line;
}

ImportLine::Number numberOf(const nlohmann::json& value, std::uint64_t& whole, bool* fits = nullptr) {
  if (value.is_number_unsigned()) {
    whole = value.get<std::uint64_t>();
    if (fits != nullptr && whole > static_cast<std::uint64_t>(INT64_MAX)) *fits = false;
    return whole > 0 ? ImportLine::Number::positive : ImportLine::Number::otherInteger;
  }
  if (value.is_number_integer()) return ImportLine::Number::otherInteger;  // below 0
  if (value.is_number_float()) {
    // The slower reader holds integers beyond 64 bits as reals: the import
    // keeps them as text, which is no id.
    return ImportLine::Number::real;
  }
  return ImportLine::Number::other;
}

ImportLine importLineOf(const nlohmann::json& root) {
  ImportLine line;
  for (const auto& [key, value] : root.items()) {
    if (key == "type") {
      line.typeIsText = value.is_string();
      if (line.typeIsText) line.type = value.get_ref<const std::string&>();
    } else if (key == "id") {
      line.id = numberOf(value, line.idValue);
    } else if (key == "label") {
      line.labelIsText = value.is_string();
    } else if (key == "out") {
      line.out = numberOf(value, line.outValue);
    } else if (key == "in") {
      line.in = numberOf(value, line.inValue);
    } else if (key == "weight") {
      std::uint64_t ignored = 0;
      line.weight = numberOf(value, ignored);
    } else if (key == "timestamp") {
      std::uint64_t ignored = 0;
      line.timestamp = numberOf(value, ignored, &line.timestampFits);
    } else if (key == "props") {
      line.propsAbsent = false;
      line.propsIsObject = value.is_object();
      if (line.propsIsObject) {
        line.propsHaveWeight = value.contains("weight");
        line.propsHaveTimestamp = value.contains("timestamp");
      }
    }
  }
  return line;
}

// Lines simdjson cannot hold as numbers (integers beyond 64 bits, exponents
// beyond a double) are still JSON: they are parsed again by the slower
// parser, which keeps such numbers.
std::optional<std::string> slowLineProblem(std::string_view line, ImportRules* rules) {
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::string(kNotObject);
  auto label = value.find("label");
  if (label != value.end() && label->is_string()) {
    if (auto problem = labelProblem(label->get_ref<const std::string&>())) return problem;
  }
  if (rules != nullptr) return rules->problem(importLineOf(value));
  return std::nullopt;
}

// Hot path: once per line of a possibly huge file. The line lies in the
// read buffer, with at least SIMDJSON_PADDING readable bytes after it, and
// is parsed in place without copies.
std::optional<std::string> lineProblem(simdjson::dom::parser& parser, std::string_view line, ImportRules* rules) {
  if (isBlank(line)) return std::nullopt;
  if (!simdjson::validate_utf8(line.data(), line.size())) return std::string(kNotText);
  simdjson::dom::element root;
  auto error = parser.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), false).get(root);
  if (error == simdjson::NUMBER_ERROR || error == simdjson::NUMBER_OUT_OF_RANGE) return slowLineProblem(line, rules);
  if (error || !root.is_object()) return std::string(kNotObject);
  std::string_view label;
  if (root["label"].get_string().get(label) == simdjson::SUCCESS) {
    if (auto problem = labelProblem(label)) return problem;
  }
  if (rules != nullptr) return rules->problem(importLineOf(simdjson::dom::object(root)));
  return std::nullopt;
}

bool isLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool onlyLineSpace(const char* begin, const char* end) {
  for (; begin < end; ++begin) {
    if (!isLineSpace(*begin)) return false;
  }
  return true;
}

// The fast path over a run of whole lines (ending in a line feed, padded):
// one simdjson document stream instead of one parse per line. It answers
// only "every line passes", with the number of lines, when each non-blank
// line holds exactly one document, an object with a sound label, and the
// bytes are UTF-8; for anything else it answers nothing and the caller
// checks the run line by line, which names the first bad line.
std::optional<std::int64_t> passingLines(simdjson::dom::parser& parser, const char* run, std::size_t size,
                                        ImportRules* rules) {
  // The stream's first stage validates UTF-8 as it indexes: a bad byte is
  // an error here, and the line-by-line check then names its line.
  simdjson::dom::document_stream stream;
  // One batch for the whole run: the run was cut to fit the cache.
  auto parsed = parser.parse_many(reinterpret_cast<const std::uint8_t*>(run), size, std::max(size, kFastRun));
  if (std::move(parsed).get(stream)) return std::nullopt;
  const char* end = run + size;
  const char* lineEnd = run;  // just past the line feed of the last document's line
  std::int64_t lines = 0;
  for (auto it = stream.begin(); it != stream.end(); ++it) {
    simdjson::dom::element root;
    if ((*it).get(root) || !root.is_object()) return std::nullopt;
    std::string_view label;
    if (root["label"].get_string().get(label) == simdjson::SUCCESS && labelProblem(label)) return std::nullopt;
    if (rules != nullptr && rules->problem(importLineOf(simdjson::dom::object(root)))) return std::nullopt;
    const char* start = run + it.current_index();
    // Between documents only blank lines: a document that began on an
    // earlier line and spilled onto this one, or two documents on one line,
    // fail here.
    if (start < lineEnd || !onlyLineSpace(lineEnd, start)) return std::nullopt;
    lines += std::count(lineEnd, start, '\n');
    const void* feed = std::memchr(start, '\n', static_cast<std::size_t>(end - start));
    if (!feed) return std::nullopt;
    lineEnd = static_cast<const char*>(feed) + 1;
    ++lines;
  }
  if (stream.truncated_bytes() != 0 || !onlyLineSpace(lineEnd, end)) return std::nullopt;
  return lines + std::count(lineEnd, end, '\n');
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

namespace {

std::expected<std::optional<NDJSONProblem>, std::error_code> scan(const std::filesystem::path& file,
                                                                  std::size_t chunkSize, ImportRules* rules) {
  if (chunkSize == 0) chunkSize = 1;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  FileCloser closer(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  simdjson::dom::parser parser;
  simdjson::dom::parser streamParser;
  // A helper thread per document stream costs more than it gains on runs of
  // a few megabytes, and more still on a busy machine.
  streamParser.threaded = false;
  // [0, pending): the unfinished line; the rest of the buffer is read into,
  // with SIMDJSON_PADDING spare bytes always beyond what was read. Never
  // zero-filled, and grown only for a line longer than the spare room.
  constexpr std::size_t kLineRoom = 64 * 1024;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  std::size_t pending = 0;
  auto reserve = [&](std::size_t needed) {
    if (needed <= capacity) return;
    std::size_t grown = std::max(needed + kLineRoom, capacity + capacity / 2);
    auto fresh = std::make_unique_for_overwrite<char[]>(grown);
    if (pending > 0) std::memcpy(fresh.get(), buffer.get(), pending);
    buffer = std::move(fresh);
    capacity = grown;
  };
  std::int64_t lineNumber = 0;
  auto found = [&](std::string reason) {
    return std::optional<NDJSONProblem>(NDJSONProblem{lineNumber, std::move(reason)});
  };
  auto tooLong = [&] {
    return std::optional<NDJSONProblem>(NDJSONProblem{
        lineNumber,
        "longer than 64 MiB (67,108,864 bytes), the longest line an import takes", true});
  };

  for (;;) {
    reserve(pending + chunkSize + simdjson::SIMDJSON_PADDING);
    ssize_t got = ::read(fd, buffer.get() + pending, chunkSize);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (got == 0) break;
    std::size_t filled = pending + static_cast<std::size_t>(got);
    // Line feeds can only be in the new bytes; the pending line had none.
    std::size_t lineStart = 0;
    std::size_t searchFrom = pending;
    // Whole lines go through the fast path in runs small enough to stay in
    // the processor's cache between its passes; the first run that does not
    // pass is left to the line-by-line check.
    while (lineStart < filled) {
      std::size_t limit = std::min(filled, lineStart + kFastRun);
      const void* lastFeed = ::memrchr(buffer.get() + lineStart, '\n', limit - lineStart);
      if (!lastFeed) break;
      std::size_t runEnd = static_cast<std::size_t>(static_cast<const char*>(lastFeed) - buffer.get()) + 1;
      if (rules != nullptr) rules->beginRun();
      auto lines = passingLines(streamParser, buffer.get() + lineStart, runEnd - lineStart, rules);
      if (!lines) {
        // The run is read again line by line: the ids it noted are not yet
        // seen.
        if (rules != nullptr) rules->forgetRun();
        break;
      }
      lineNumber += *lines;
      lineStart = runEnd;
    }
    searchFrom = std::max(searchFrom, lineStart);
    while (const void* feed = std::memchr(buffer.get() + searchFrom, '\n', filled - searchFrom)) {
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer.get());
      ++lineNumber;
      if (end - lineStart > NDJSONCheck::kMaxLineBytes) return tooLong();
      if (auto problem = lineProblem(parser, std::string_view(buffer.get() + lineStart, end - lineStart), rules)) {
        return found(std::move(*problem));
      }
      lineStart = end + 1;
      searchFrom = lineStart;
    }
    pending = filled - lineStart;
    if (pending > NDJSONCheck::kMaxLineBytes) {
      ++lineNumber;
      return tooLong();
    }
    if (lineStart > 0 && pending > 0) std::memmove(buffer.get(), buffer.get() + lineStart, pending);
  }
  if (pending > 0) {
    ++lineNumber;
    if (auto problem = lineProblem(parser, std::string_view(buffer.get(), pending), rules)) return found(std::move(*problem));
  }
  return std::optional<NDJSONProblem>();
}

}  // namespace

std::expected<std::optional<NDJSONProblem>, std::error_code> NDJSONCheck::firstProblem(
    const std::filesystem::path& file, std::size_t chunkSize) {
  return scan(file, chunkSize, nullptr);
}

std::expected<std::optional<NDJSONProblem>, std::error_code> NDJSONCheck::firstImportProblem(
    const std::filesystem::path& file, std::size_t chunkSize) {
  auto checked = importCheck(file, chunkSize);
  if (!checked) return std::unexpected(checked.error());
  return std::move(checked->problem);
}

std::expected<NDJSONImportCheck, std::error_code> NDJSONCheck::importCheck(const std::filesystem::path& file,
                                                                           std::size_t chunkSize) {
  try {
    ImportRules rules;
    auto problem = scan(file, chunkSize, &rules);
    if (!problem) return std::unexpected(problem.error());
    return NDJSONImportCheck{std::move(*problem), rules.vertices(), rules.edges()};
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

}  // namespace ostrel::kit

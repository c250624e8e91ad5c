#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/base/id_hash_map.h"
#include "engine/base/json_parse_error.h"
#include "engine/base/log.h"
#include "engine/documents/ndjson.h"
#include "engine/query/number_text.h"

namespace ostrel {

Result<std::string> readImportBytes(const File& file, std::uint64_t size, std::string_view path,
                                    std::uint64_t maxLineBytes) {
  std::string bytes;
  std::uint64_t filled = 0;
  std::uint64_t lineStart = 0;  // where the line being read began
  Error failed = Error::None;
  // Read in steps, so a line past the bound is seen before the rest of the
  // file is in memory (pages of the buffer not yet read are not touched).
  constexpr std::uint64_t kStep = 8ull << 20;
  try {
    // Filled by the reads (no zeroing first: the file can be large).
    bytes.resize_and_overwrite(size, [&](char* data, std::size_t) {
      while (filled < size) {
        // File::read retries reads that a signal interrupts.
        auto count = file.read({data + filled, static_cast<std::size_t>(std::min(size - filled, kStep))});
        if (!count) {
          failed = count.error();
          break;
        }
        if (*count == 0) break;
        std::uint64_t from = filled;  // where the bytes just read begin
        filled += *count;
        // Every line that ended in these bytes, and the one still open, must
        // fit: a long line that ends here is as much over as one that runs on.
        bool over = false;
        while (filled - lineStart > maxLineBytes) {
          const void* feed = ::memchr(data + from, '\n', filled - from);
          const std::uint64_t end = feed ? static_cast<std::uint64_t>(static_cast<const char*>(feed) - data) : filled;
          if (end - lineStart > maxLineBytes) {
            over = true;
            break;
          }
          lineStart = end + 1;
          from = lineStart;
        }
        // The rest is shorter than the bound: only where the last line begins matters.
        if (!over && from < filled) {
          if (const void* feed = ::memrchr(data + from, '\n', filled - from))
            lineStart = static_cast<std::uint64_t>(static_cast<const char*>(feed) - data) + 1;
        }
        if (over) {
          const auto line = std::count(data, data + lineStart, '\n') + 1;
          logError("admin", "import: line {} of '{}' is longer than {} bytes -- refusing the file", line, path,
                   maxLineBytes);
          failed = Error::MalformedImportLine;
          break;
        }
      }
      return static_cast<std::size_t>(filled);
    });
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return fail(Error::OutOfMemory);
  }
  if (failed != Error::None) return fail(failed);
  if (filled < size) {
    logError("admin", "import: expected {} bytes from '{}' but only read {} -- refusing to import a truncated file",
             size, path, filled);
    return fail(Error::ShortRead);
  }
  return bytes;
}

Result<std::string> readImportFile(const std::string& path) {
  auto file = File::open(path, O_RDONLY);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  return readImportBytes(*file, *size, path);
}

namespace {

// --- One line, as the JSON reader's events describe it -------------------

enum class JsonKind : std::uint8_t { absent, null, boolean, negative, unsignedInteger, real, bigNumber, string, array, object };

// A top-level member's value. Containers are only noted.
struct Scalar {
  JsonKind kind = JsonKind::absent;
  bool boolean = false;
  std::int64_t negative = 0;
  std::uint64_t unsignedInteger = 0;
  double real = 0;
  std::string text;  // strings, and numbers the reader keeps as text

  bool isPositiveInteger() const noexcept { return kind == JsonKind::unsignedInteger && unsignedInteger > 0; }
  bool isInteger() const noexcept { return kind == JsonKind::unsignedInteger || kind == JsonKind::negative; }
};

enum class Member : std::uint8_t { type, id, label, out, in, weight, timestamp, props, other };

Member memberOf(std::string_view key) noexcept {
  switch (key.size()) {
    case 2:
      if (key == "id") return Member::id;
      if (key == "in") return Member::in;
      break;
    case 3:
      if (key == "out") return Member::out;
      break;
    case 4:
      if (key == "type") return Member::type;
      break;
    case 5:
      if (key == "label") return Member::label;
      if (key == "props") return Member::props;
      break;
    case 6:
      if (key == "weight") return Member::weight;
      break;
    case 9:
      if (key == "timestamp") return Member::timestamp;
      break;
    default: break;
  }
  return Member::other;
}

// Reads one line's events into its members. It never stops a valid text
// early: the whole line must be valid JSON before its shape is judged.
// Hot path: one call per line; buffers are reused between lines.
//
// readFast reads the line through simdjson's document model first. A line
// it refuses, or one holding a number it keeps differently (-0, which it
// reads as a real), is read again from the JSON reader's events, which
// name the error and keep numbers beyond 64 bits as text: both readings
// fill the members alike.
class LineReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool readFast(simdjson::dom::parser& parser, std::string_view line) {
    reset(line);
    if (padded_.size() < line.size() + simdjson::SIMDJSON_PADDING) {
      padded_.resize(line.size() + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(padded_.data(), line.data(), line.size());
    simdjson::dom::element root;
    if (parser.parse(padded_.data(), line.size(), false).get(root) != simdjson::SUCCESS) return false;
    topKind_ = kindOf(root);
    if (topKind_ != JsonKind::object) return true;
    for (auto [key, value] : simdjson::dom::object(root)) {
      const Member member = memberOf(key);
      if (member == Member::other) continue;
      if (member == Member::props) {
        if (!readProps(value)) return false;
        continue;
      }
      Scalar& target = members_[static_cast<std::size_t>(member)];
      target.kind = kindOf(value);
      switch (target.kind) {
        case JsonKind::boolean: target.boolean = bool(value); break;
        case JsonKind::negative: target.negative = int64_t(value); break;
        case JsonKind::unsignedInteger:
          target.unsignedInteger =
              value.type() == simdjson::dom::element_type::INT64 ? static_cast<std::uint64_t>(int64_t(value)) : uint64_t(value);
          break;
        case JsonKind::real:
          target.real = double(value);
          if (target.real == 0 && std::signbit(target.real)) return false;
          break;
        case JsonKind::string: target.text.assign(std::string_view(value)); break;
        default: break;
      }
    }
    return true;
  }

  // Gives back the memory the buffers grew to for the lines read so far.
  void release() noexcept {
    reset({});
    for (auto& scalar : members_) std::string().swap(scalar.text);
    std::vector<std::string>().swap(propKeys_);
    std::vector<PropertyValue>().swap(propValues_);
    std::string().swap(padded_);
  }

  void reset(std::string_view line) {
    line_ = line;
    depth_ = 0;
    topKind_ = JsonKind::absent;
    for (auto& scalar : members_) scalar.kind = JsonKind::absent;
    propsKind_ = JsonKind::absent;
    propCount_ = 0;
    propsActive_ = false;
    propsHaveId_ = propsHaveWeight_ = propsHaveTimestamp_ = false;
    parseError_ = Error::None;
  }

  Error parseError() const noexcept { return parseError_; }
  JsonKind topKind() const noexcept { return topKind_; }
  const Scalar& member(Member m) const noexcept { return members_[static_cast<std::size_t>(m)]; }
  JsonKind propsKind() const noexcept { return propsKind_; }
  bool propsHaveId() const noexcept { return propsHaveId_; }
  bool propsHaveWeight() const noexcept { return propsHaveWeight_; }
  bool propsHaveTimestamp() const noexcept { return propsHaveTimestamp_; }
  std::size_t propCount() const noexcept { return propCount_; }
  const std::string& propKey(std::size_t i) const noexcept { return propKeys_[i]; }
  const PropertyValue& propValue(std::size_t i) const noexcept { return propValues_[i]; }

  bool null() override {
    scalar(JsonKind::null);
    return true;
  }
  bool boolean(bool value) override {
    if (Scalar* target = scalar(JsonKind::boolean)) target->boolean = value;
    if (inProps()) propValues_[propCount_ - 1] = PropertyValue::boolean(value);
    return true;
  }
  bool number_integer(number_integer_t value) override {
    if (Scalar* target = scalar(JsonKind::negative)) target->negative = value;
    if (inProps()) propValues_[propCount_ - 1] = PropertyValue::integer(value);
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (Scalar* target = scalar(JsonKind::unsignedInteger)) target->unsignedInteger = value;
    if (inProps()) {
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        propValues_[propCount_ - 1] = PropertyValue::integer(static_cast<std::int64_t>(value));
      } else {
        // Beyond a signed 64-bit integer: kept as its text, like a bigger number.
        std::string digits;
        detail::appendUnsigned(digits, value);
        propValues_[propCount_ - 1] = PropertyValue::string(digits);
      }
    }
    return true;
  }
  bool number_float(number_float_t value, const string_t& text) override {
    // A whole number too large for 64 bits reaches here too; it, and a
    // number beyond a double's range, stays as its text.
    const bool keptAsText = !std::isfinite(value) || text.find_first_of(".eE") == std::string::npos;
    if (Scalar* target = scalar(keptAsText ? JsonKind::bigNumber : JsonKind::real)) {
      target->real = value;
      if (keptAsText) target->text = text;
    }
    if (inProps()) {
      propValues_[propCount_ - 1] = keptAsText ? PropertyValue::string(text) : PropertyValue::doubleValue(value);
    }
    return true;
  }
  bool string(string_t& value) override {
    if (Scalar* target = scalar(JsonKind::string)) target->text.swap(value);
    if (inProps()) propValues_[propCount_ - 1] = PropertyValue::string(value);
    return true;
  }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override {
    if (depth_ == 1 && topKind_ == JsonKind::object && current_ == Member::props) {
      propsKind_ = JsonKind::object;
      propsActive_ = true;
      propCount_ = 0;
      propsHaveId_ = propsHaveWeight_ = propsHaveTimestamp_ = false;
    } else {
      scalar(JsonKind::object);  // an arrays' or objects' value becomes null in props
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1 && propsActive_) propsActive_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    scalar(JsonKind::array);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool key(string_t& key) override {
    if (depth_ == 1 && topKind_ == JsonKind::object) {
      current_ = memberOf(key);
    } else if (depth_ == 2 && propsActive_) {
      // "_id" is never copied: the importer sets its own.
      if (key == "_id") {
        propsHaveId_ = true;
        skipProp_ = true;
        return true;
      }
      skipProp_ = false;
      addProperty(key) = PropertyValue::null();
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::json::exception& error) override {
    parseError_ = jsonParseError(line_, position, lastToken, error);
    return false;
  }

 private:
  // Notes one member of "props" (never "_id") and gives the slot its value
  // goes into; the slots are reused from line to line.
  PropertyValue& addProperty(std::string_view key) {
    propsHaveWeight_ = propsHaveWeight_ || key == "weight";
    propsHaveTimestamp_ = propsHaveTimestamp_ || key == "timestamp";
    if (propCount_ == propKeys_.size()) {
      propKeys_.emplace_back();
      propValues_.emplace_back();
    }
    propKeys_[propCount_].assign(key);
    return propValues_[propCount_++];
  }

  // The member a value event at the current depth fills, if any; notes the
  // top value's kind and the props member's kind.
  Scalar* scalar(JsonKind kind) {
    if (depth_ == 0) {
      topKind_ = kind;
      return nullptr;
    }
    if (depth_ == 1 && topKind_ == JsonKind::object) {
      if (current_ == Member::other) return nullptr;
      if (current_ == Member::props) {
        propsKind_ = kind;
        propsActive_ = false;
        return nullptr;
      }
      Scalar& target = members_[static_cast<std::size_t>(current_)];
      target.kind = kind;
      return &target;
    }
    return nullptr;
  }

  // A value's kind as the event reader tells it: whole numbers from 0 up
  // are unsigned, below 0 negative.
  static JsonKind kindOf(simdjson::dom::element value) noexcept {
    switch (value.type()) {
      case simdjson::dom::element_type::ARRAY: return JsonKind::array;
      case simdjson::dom::element_type::OBJECT: return JsonKind::object;
      case simdjson::dom::element_type::INT64:
        return int64_t(value) < 0 ? JsonKind::negative : JsonKind::unsignedInteger;
      case simdjson::dom::element_type::UINT64: return JsonKind::unsignedInteger;
      case simdjson::dom::element_type::DOUBLE: return JsonKind::real;
      case simdjson::dom::element_type::STRING: return JsonKind::string;
      case simdjson::dom::element_type::BOOL: return JsonKind::boolean;
      case simdjson::dom::element_type::NULL_VALUE: return JsonKind::null;
    }
    return JsonKind::null;
  }

  // The "props" member; false for a value the event reader must read.
  bool readProps(simdjson::dom::element props) {
    propsKind_ = kindOf(props);
    propsActive_ = false;
    if (propsKind_ != JsonKind::object) return true;
    propCount_ = 0;
    propsHaveId_ = propsHaveWeight_ = propsHaveTimestamp_ = false;
    for (auto [key, value] : simdjson::dom::object(props)) {
      // "_id" is never copied: the importer sets its own.
      if (key == "_id") {
        propsHaveId_ = true;
        continue;
      }
      PropertyValue& target = addProperty(key);
      switch (value.type()) {
        case simdjson::dom::element_type::INT64: target = PropertyValue::integer(int64_t(value)); break;
        case simdjson::dom::element_type::UINT64: {
          // Beyond a signed 64-bit integer: kept as its text.
          std::string digits;
          detail::appendUnsigned(digits, uint64_t(value));
          target = PropertyValue::string(digits);
          break;
        }
        case simdjson::dom::element_type::DOUBLE: {
          const double real = double(value);
          if (real == 0 && std::signbit(real)) return false;
          target = PropertyValue::doubleValue(real);
          break;
        }
        case simdjson::dom::element_type::STRING: target = PropertyValue::string(std::string_view(value)); break;
        case simdjson::dom::element_type::BOOL: target = PropertyValue::boolean(bool(value)); break;
        default: target = PropertyValue::null(); break;  // null, arrays and objects
      }
    }
    return true;
  }

  // True when the value event just seen is a props member's value (the
  // PropertyValue slot is propValues_[propCount_ - 1]).
  bool inProps() const noexcept { return depth_ == 2 && propsActive_ && !skipProp_ && propCount_ > 0; }

  std::string_view line_;
  int depth_ = 0;
  JsonKind topKind_ = JsonKind::absent;
  Member current_ = Member::other;
  Scalar members_[7];
  JsonKind propsKind_ = JsonKind::absent;
  bool propsActive_ = false;
  bool skipProp_ = false;
  bool propsHaveId_ = false;
  bool propsHaveWeight_ = false;
  bool propsHaveTimestamp_ = false;
  std::size_t propCount_ = 0;
  std::vector<std::string> propKeys_;
  std::vector<PropertyValue> propValues_;
  Error parseError_ = Error::None;
  std::string padded_;  // the line with simdjson's padding after it
};

// Reads one line into `reader`: simdjson first, the event reader for a line
// it refuses or reads differently.
void readLine(LineReader& reader, simdjson::dom::parser& parser, std::string_view line) {
  if (!reader.readFast(parser, line)) {
    reader.reset(line);
    nlohmann::json::sax_parse(line.begin(), line.end(), &reader);
  }
}

// --- Lines ---------------------------------------------------------------

// Where the reading stands: the offset of the next line and the number of
// the line before it.
struct LinePosition {
  std::size_t offset = 0;
  std::uint64_t number = 0;
};

// Blanks cut from both ends: space, tab, line feed, carriage return,
// vertical tab and form feed. Once per line: a plain loop, no search.
std::string_view trimLine(std::string_view line) noexcept {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t first = 0, last = line.size();
  while (first < last && blank(line[first])) ++first;
  while (last > first && blank(line[last - 1])) --last;
  return line.substr(first, last - first);
}

// The next line of `text`, trimmed; moves `at` past it. The text ends when
// `at.offset` is past its size.
std::string_view nextTextLine(std::string_view text, LinePosition& at) noexcept {
  // The text was read long before and the work on each line pushes it out
  // of the cache: ask for the lines a little ahead now, so that the search
  // below does not wait on memory.
  constexpr std::size_t kPrefetchAhead = 1024;
  if (at.offset + kPrefetchAhead + 128 < text.size()) {
    __builtin_prefetch(text.data() + at.offset + kPrefetchAhead);
    __builtin_prefetch(text.data() + at.offset + kPrefetchAhead + 64);
    __builtin_prefetch(text.data() + at.offset + kPrefetchAhead + 128);
  }
  std::size_t end = text.find('\n', at.offset);
  if (end == std::string_view::npos) end = text.size();
  auto line = trimLine(text.substr(at.offset, end - at.offset));
  at.offset = end + 1;
  ++at.number;
  return line;
}

// The lines of the text read ahead on a thread of its own and handed over
// in file order, so that reading a line (simdjson, then its members) runs
// beside the writes of the lines before it. Hot path: one take() per line;
// the lines change hands in chunks and the readers are reused.
//
// Only a head start: when the helper has not read a line (no thread or no
// memory could be had, it stopped, the line is long), take() says so and
// the caller reads the line itself, with the same result. The helper reads
// nothing but the text, which must outlive it.
//
// Its memory stays small whatever the file: a chunk closes at 512 lines or
// at 256 KiB of their text, a line above 64 KiB is left to the caller, and
// a reader that held a line above 512 bytes or with more than 16 props
// gives its buffers back before it reads another: about 2,048 readers of
// a few KiB and 1.25 MiB of lines in all.
//
// Thread safety: start, take and stop belong to one thread (the import's);
// a chunk belongs to the helper until it is marked full, then to that
// thread until it is handed back.
class LinesAhead {
 public:
  LinesAhead() = default;
  LinesAhead(const LinesAhead&) = delete;
  LinesAhead& operator=(const LinesAhead&) = delete;
  ~LinesAhead() { stop(); }

  // Starts reading the lines of `text` from `at` on. Without the memory for
  // the chunks or a thread the system will start, the caller reads every
  // line.
  void start(std::string_view text, LinePosition at) noexcept {
    try {
      for (Chunk& chunk : chunks_) {
        chunk.readers.resize(kChunkLines);
        chunk.lines.resize(kChunkLines);
      }
      helper_ = std::thread([this, text, at] { readAhead(text, at); });
    } catch (const std::system_error&) {
      releaseChunks();
      return;
    } catch (const std::bad_alloc&) {
      releaseChunks();
      return;
    }
    running_ = true;
  }

  // `line` read, when it is the next non-empty line of the text and the
  // helper has read it; otherwise nullptr, and unless the helper only left
  // that line (a long one) to the caller, the helper is stopped. Valid
  // until the next call.
  const LineReader* take(std::string_view line) {
    while (running_) {
      Chunk& chunk = chunks_[current_];
      if (!holding_) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return chunk.full; });
        holding_ = true;
        position_ = 0;
      }
      if (position_ < chunk.count) {
        const AheadLine& ahead = chunk.lines[position_];
        if (ahead.line.data() != line.data() || ahead.line.size() != line.size()) break;
        const std::size_t at = position_++;
        return ahead.read ? &chunk.readers[at] : nullptr;
      }
      if (chunk.last) break;
      {
        std::lock_guard lock(mutex_);
        chunk.full = false;
      }
      changed_.notify_all();
      holding_ = false;
      current_ = (current_ + 1) % kChunks;
    }
    stop();
    return nullptr;
  }

  // Stops the helper (at its next line) and waits for it.
  void stop() noexcept {
    running_ = false;
    if (!helper_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_.store(true, std::memory_order_relaxed);
    }
    changed_.notify_all();
    helper_.join();
  }

 private:
  static constexpr std::size_t kChunks = 4;
  static constexpr std::size_t kChunkLines = 512;
  static constexpr std::size_t kChunkBytes = 256 * 1024;  // of the lines read
  static constexpr std::size_t kLongLine = 64 * 1024;     // longer: the caller's
  // A reader that held a longer line, or more props, gives its buffers back.
  static constexpr std::size_t kKeptLine = 512;
  static constexpr std::size_t kKeptProps = 16;

  struct AheadLine {
    std::string_view line;
    bool read = false;   // false: left to the caller
    bool heavy = false;  // its reader gives its buffers back before the next line
  };

  struct Chunk {
    std::vector<LineReader> readers;
    std::vector<AheadLine> lines;  // the line each reader read
    std::size_t count = 0;  // lines in the chunk
    bool full = false;      // handed to the import's thread
    bool last = false;      // the helper stopped after this chunk
    bool heavy = false;     // a line of the chunk is heavy
  };

  void releaseChunks() noexcept {
    for (Chunk& chunk : chunks_) {
      std::vector<LineReader>().swap(chunk.readers);
      std::vector<AheadLine>().swap(chunk.lines);
    }
  }

  // The helper: fills the chunks in turn until the text ends.
  void readAhead(std::string_view text, LinePosition at) noexcept {
    std::optional<simdjson::dom::parser> parser;
    for (std::size_t next = 0;; next = (next + 1) % kChunks) {
      Chunk& chunk = chunks_[next];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !chunk.full || stopping_.load(std::memory_order_relaxed); });
        if (stopping_.load(std::memory_order_relaxed)) return;
      }
      if (chunk.heavy) {
        for (std::size_t i = 0; i < chunk.count; ++i) {
          if (chunk.lines[i].heavy) chunk.readers[i].release();
        }
        chunk.heavy = false;
      }
      chunk.count = 0;
      bool last = false;
      try {
        if (!parser) parser.emplace();
        std::size_t bytes = 0;
        while (chunk.count < kChunkLines && bytes < kChunkBytes) {
          if (at.offset > text.size() || stopping_.load(std::memory_order_relaxed)) {
            last = true;
            break;
          }
          const std::string_view line = nextTextLine(text, at);
          if (line.empty()) continue;
          AheadLine& ahead = chunk.lines[chunk.count];
          ahead.line = line;
          ahead.read = line.size() <= kLongLine;
          ahead.heavy = false;
          if (ahead.read) {
            LineReader& reader = chunk.readers[chunk.count];
            readLine(reader, *parser, line);
            bytes += line.size();
            ahead.heavy = line.size() > kKeptLine || reader.propCount() > kKeptProps;
            chunk.heavy = chunk.heavy || ahead.heavy;
          }
          ++chunk.count;
        }
      } catch (...) {
        // Out of memory: the line it was on, and those after, are read by
        // the import's thread.
        last = true;
      }
      {
        std::lock_guard lock(mutex_);
        chunk.full = true;
        chunk.last = last;
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  std::array<Chunk, kChunks> chunks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stopping_ = false;  // set under mutex_, read per line
  std::thread helper_;
  // The import's thread only:
  bool running_ = false;
  bool holding_ = false;    // chunks_[current_] is being read
  std::size_t current_ = 0;
  std::size_t position_ = 0;  // the next line of chunks_[current_]
};

// --- Write transactions ----------------------------------------------------

// The open write transaction. With a service, it holds the database's lock
// exclusively: while the transaction is open, or from holdLock() to
// releaseLock() across any number of them.
class WriteBatch {
 public:
  WriteBatch(GraphStore& store, Service* service) noexcept : store_(store), service_(service) {}
  ~WriteBatch() {
    abort();
    releaseLock();
  }

  bool open() const noexcept { return txn_.active(); }

  // Takes the lock (when not held) and checks that the database takes writes.
  Result<void> lock() {
    if (service_ == nullptr || held_.owns_lock()) return {};
    held_ = std::unique_lock<RwLock>(service_->lock());
    if (auto writable = service_->checkWritable(); !writable) {
      held_ = {};
      return writable;
    }
    return {};
  }
  Result<void> holdLock() {
    keepLock_ = true;
    return lock();
  }
  void releaseLock() noexcept {
    keepLock_ = false;
    if (!txn_.active()) held_ = {};
  }

  Result<Transaction*> transaction() {
    if (txn_.active()) return &txn_;
    if (auto locked = lock(); !locked) return fail(locked.error());
    auto begun = store_.beginWriteTxn();
    if (!begun) {
      unlock();
      return fail(begun.error());
    }
    txn_ = std::move(*begun);
    // The import reads no adjacency: its edges' rows may be written sorted.
    store_.holdBulkWrites(txn_);
    return &txn_;
  }

  Result<void> commit() {
    if (!txn_.active()) return {};
    auto committed = txn_.commit();
    unlock();
    return committed;
  }

  void abort() noexcept {
    txn_.abort();
    unlock();
  }

 private:
  void unlock() noexcept {
    if (!keepLock_) held_ = {};
  }

  GraphStore& store_;
  Service* service_;
  std::unique_lock<RwLock> held_;
  bool keepLock_ = false;
  Transaction txn_;
};

// File vertex ids to engine vertex ids. Files mostly number their vertices
// 1..n: such an id indexes an array (each edge end one load from a compact
// table); any other id goes to a hash map.
class ImportIdMap {
 public:
  const VertexId* find(std::uint64_t id) const noexcept {
    if (id < dense_.size() && dense_[id] != 0) return &dense_[id];
    return sparse_.find(id);
  }
  bool contains(std::uint64_t id) const noexcept { return find(id) != nullptr; }
  // Fetches the array slot of `id` into the cache ahead of a find().
  void prefetch(std::uint64_t id) const noexcept {
    if (id < dense_.size()) __builtin_prefetch(&dense_[id]);
  }

  // May throw std::bad_alloc.
  void insert(std::uint64_t id, VertexId vertex) {
    // The array never grows past twice the ids it holds (and a few
    // thousand): sparse ids cannot make it large.
    const std::uint64_t limit = 2 * (denseCount_ + 1) + 4096;
    if (id < dense_.size() || id < limit) {
      if (id >= dense_.size()) {
        dense_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::max<std::uint64_t>(id + 1, dense_.size() * 2))), 0);
      }
      if (dense_[id] == 0) ++denseCount_;
      dense_[id] = vertex;
      return;
    }
    sparse_.insert(id, vertex);
  }

  void erase(std::uint64_t id) noexcept {
    if (id < dense_.size() && dense_[id] != 0) {
      dense_[id] = 0;
      --denseCount_;
    }
    sparse_.erase(id);
  }

 private:
  std::vector<VertexId> dense_;  // by file id; 0: none (no engine id is 0)
  std::uint64_t denseCount_ = 0;  // ids held in the array
  IdHashMap sparse_;
};

// A line refused: logged with its number, the import stops.
struct LineRefusal {
  std::string_view reason;
};

class Importer {
 public:
  Importer(GraphStore& store, Service* service, std::uint32_t batchesPerCommit)
      : store_(store), batch_(store, service), batchesPerCommit_(batchesPerCommit) {}

  // Where and why the import stopped, and what it kept: valid after run()
  // failed.
  const NdjsonImportStop& stop() const noexcept { return stop_; }

  Result<NdjsonImportCounts> run(std::string_view text) {
    auto counts = runLines(text);
    if (!counts) {
      if (stop_.reason.empty()) stop_.reason = errorName(counts.error());
      stop_.kept = groupStart_.counts;
    }
    return counts;
  }

 private:
  Result<NdjsonImportCounts> runLines(std::string_view text) {
    if (auto decided = decideMode(); !decided) return fail(decided.error());
    Result<NdjsonImportCounts> counts = fail(Error::OutOfMemory);
    try {
      counts = load(text);
    } catch (const std::bad_alloc&) {
      // The batches committed before still get their adjacency below.
      batch_.abort();
    }
    if (deferred_) {
      // Whatever stopped the load, the batches it committed get their
      // adjacency now.
      auto built = store_.completeDeferredAdjacency();
      batch_.releaseLock();
      if (!built) {
        logError("admin", "import: building the adjacency of the imported edges failed: {}; it is built when the "
                          "database is opened again", errorLogText(built.error()));
        if (counts) return fail(built.error());
      }
    }
    if (!counts) return counts;
    if (auto counted = countChunks(); !counted) return fail(counted.error());
    logInfo("admin", "import complete: {} vertices, {} edges imported", counts_.vertices, counts_.edges);
    return counts_;
  }

  Result<NdjsonImportCounts> load(std::string_view text) {
    text_ = text;
    Position at;
    Position ahead;
    // The helper stops however the load ends, before the text or the store
    // may go.
    struct StopAhead {
      LinesAhead& ahead;
      ~StopAhead() { ahead.stop(); }
    } stopAhead{ahead_};
    if (std::thread::hardware_concurrency() > 1) ahead_.start(text, at);
    while (at.offset <= text.size()) {
      hintAhead(at, ahead);
      std::uint64_t number = at.number + 1;
      auto line = nextLine(at);
      if (line.empty()) continue;
      auto done = importLine(line);
      if (!done || refusal_) {
        ahead_.stop();
        batch_.abort();
        if (refusal_) logWarning("admin", "import line {}: {}", number, refusal_->reason);
        stop_.line = number;
        stop_.reason = refusal_ ? std::string(refusal_->reason) : std::string(errorName(done.error()));
        if (!done && done.error() == Error::EmptyLabel) stop_.field = "\"label\"";
        if (!done && done.error() == Error::EmptyPropertyKey) stop_.field = "\"\" of props";
        return fail(keepWholeBatches(number, done ? Error::MalformedImportLine : done.error()));
      }
      if (++inBatch_ < kNdjsonImportBatch) continue;
      inBatch_ = 0;
      lastBatchEnd_ = at;
      if (++batchesInGroup_ < batchesPerCommit_) continue;
      if (auto committed = commitGroup(at); !committed) return fail(committed.error());
    }
    if (auto committed = commitGroup(at); !committed) return fail(committed.error());
    if (auto advanced = advanceKeptIds(); !advanced) return fail(advanced.error());
    return counts_;
  }

  using Position = LinePosition;

  // The state at the start of the open group.
  struct GroupStart {
    Position at;
    NdjsonImportCounts counts;
    std::size_t roots = 0;
  };

  static constexpr std::uint64_t kHintLines = 16;

  // The next line, trimmed; moves `at` past it.
  std::string_view nextLine(Position& at) const noexcept { return nextTextLine(text_, at); }

  // Hot path: once per line. The engine ids of the edges' ends and the
  // store's record of those vertices are read at random, one line after
  // the other; once they outgrow the cache each read waits on memory. So
  // `ahead` runs kHintLines lines past `at`: the file ids a line's "out"
  // and "in" name are fetched when `ahead` passes it, and the store's
  // record of their engine ids kHintLines / 2 lines later. Only a hint:
  // the lines are read properly when their turn comes, and a line the
  // quick look misreads costs a useless fetch.
  void hintAhead(const Position& at, Position& ahead) {
    while (ahead.offset <= text_.size() && ahead.number < at.number + kHintLines) {
      const std::string_view line = nextLine(ahead);
      HintedEnds& ends = hinted_[ahead.number % kHintLines];
      ends = quickEnds(line);
      idMap_.prefetch(ends.out);
      idMap_.prefetch(ends.in);
      if (ahead.number <= kHintLines / 2) continue;
      const HintedEnds& earlier = hinted_[(ahead.number - kHintLines / 2) % kHintLines];
      for (std::uint64_t id : {earlier.out, earlier.in}) {
        if (id == 0) continue;
        if (const VertexId* vertex = idMap_.find(id)) store_.prefetchEndpoint(*vertex);
      }
    }
  }

  // The file ids after "out": and "in": in a line, 0 where none is seen:
  // a look at the text, not a reading of the JSON.
  struct HintedEnds {
    std::uint64_t out = 0;
    std::uint64_t in = 0;
  };
  static HintedEnds quickEnds(std::string_view line) noexcept {
    HintedEnds ends;
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    for (const char* colon = begin; (ends.out == 0 || ends.in == 0) && colon < end; ++colon) {
      colon = static_cast<const char*>(std::memchr(colon, ':', static_cast<std::size_t>(end - colon)));
      if (colon == nullptr) break;
      // The name before the colon, compared byte by byte (no call).
      const std::size_t before = static_cast<std::size_t>(colon - begin);
      auto named = [&](std::string_view name) {
        if (before < name.size()) return false;
        const char* const start = colon - name.size();
        for (std::size_t i = 0; i < name.size(); ++i) {
          if (start[i] != name[i]) return false;
        }
        return true;
      };
      std::uint64_t* id = nullptr;
      if (named("\"out\"")) {
        id = &ends.out;
      } else if (named("\"in\"")) {
        id = &ends.in;
      } else {
        continue;
      }
      std::uint64_t value = 0;
      int digits = 0;
      for (const char* digit = colon + 1; digit < end && digits < 19 && *digit >= '0' && *digit <= '9'; ++digit, ++digits) {
        value = value * 10 + static_cast<std::uint64_t>(*digit - '0');
      }
      *id = value;
    }
    return ends;
  }

  Result<void> commitGroup(Position at) {
    if (auto committed = batch_.commit(); !committed) return committed;
    groupStart_ = {at, counts_, roots_.size()};
    lastBatchEnd_ = at;
    addedIds_.clear();
    batchesInGroup_ = 0;
    inBatch_ = 0;
    return {};
  }

  // After the group's transaction was aborted on line `number` with
  // `failure`: the whole batches before the failing one stay, as if each
  // had been committed on its own. When they cannot be written again they
  // are lost, and the import says so (logged with their lines, and
  // ImportBatchesLost in place of the line's own error).
  Error keepWholeBatches(std::uint64_t number, Error failure) {
    const std::uint64_t firstLine = groupStart_.at.number + 1;
    const std::uint64_t lastLine = lastBatchEnd_.number;
    auto rewritten = rewriteWholeBatches();
    if (rewritten) {
      // What the rewrite committed is kept.
      groupStart_.counts = counts_;
      return failure;
    }
    logError("admin",
             "import: lines {} to {} (the whole batches before line {}) could not be written again: {}; they are "
             "not in the database",
             firstLine, lastLine, number, errorLogText(rewritten.error()));
    return Error::ImportBatchesLost;
  }

  // After the group's transaction was aborted: forgets what the group did,
  // then writes its whole batches again from their lines and commits them.
  Result<void> rewriteWholeBatches() {
    for (std::uint64_t id : addedIds_) idMap_.erase(id);
    addedIds_.clear();
    const Position end = lastBatchEnd_;
    counts_ = groupStart_.counts;
    roots_.resize(groupStart_.roots);
    if (end.offset == groupStart_.at.offset) return {};
    refusal_.reset();
    Position at = groupStart_.at;
    while (at.offset < end.offset) {
      auto line = nextLine(at);
      if (line.empty()) continue;
      auto done = importLine(line);
      if (!done || refusal_) {
        batch_.abort();
        return done ? fail(Error::MalformedImportLine) : done;
      }
    }
    return batch_.commit();
  }

  // Keep the file's vertex ids only in an empty layout-A database, where
  // they cannot collide; defer the adjacency where no edge exists yet.
  Result<void> decideMode() {
    // Layout A reads the counts under the write lock (the ids depend on
    // them); elsewhere a snapshot will do.
    const bool layoutA = store_.storageFormat() == StorageFormat::layoutA;
    Transaction snapshot;
    Transaction* txn = nullptr;
    if (layoutA) {
      auto writing = batch_.transaction();
      if (!writing) return fail(writing.error());
      txn = *writing;
    } else {
      auto reading = store_.beginReadTxn();
      if (!reading) return fail(reading.error());
      snapshot = std::move(*reading);
      txn = &snapshot;
    }
    auto vertices = store_.vertexCount(*txn);
    if (!vertices) return fail(vertices.error());
    auto edges = store_.edgeCount(*txn);
    if (!edges) return fail(edges.error());
    if (layoutA) batch_.abort();
    snapshot.abort();
    keepIds_ = *vertices == 0 && *edges == 0 && layoutA;
    if (batchesPerCommit_ == 0) batchesPerCommit_ = kNdjsonBatchesPerCommit;
    if (*edges != 0 || layoutA) return {};
    // Into a store without edges their adjacency is built once at the end,
    // in key order; until then no one else may read or write the database.
    if (auto held = batch_.holdLock(); !held) return held;
    auto deferred = store_.deferAdjacency();
    if (!deferred) {
      batch_.releaseLock();
      return fail(deferred.error());
    }
    deferred_ = *deferred;
    if (!deferred_) batch_.releaseLock();
    return {};
  }

  Result<void> refuse(std::string_view reason) {
    refusal_ = LineRefusal{reason};
    return {};
  }

  Result<void> importLine(std::string_view line) {
    read_ = ahead_.take(line);
    if (read_ == nullptr) {
      readLine(ownReader_, parser_, line);
      read_ = &ownReader_;
    }
    const LineReader& reader = *read_;
    if (reader.parseError() != Error::None) {
      malformed_ = "malformed JSON: ";
      malformed_ += errorName(reader.parseError());
      return refuse(malformed_);
    }
    if (reader.topKind() != JsonKind::object) return refuse("expected object");
    const Scalar& type = reader.member(Member::type);
    if (type.kind == JsonKind::absent) return refuse("missing type");
    if (type.kind != JsonKind::string) return refuse("type is not a string");
    if (type.text == "V") return importVertex();
    if (type.text == "E") return importEdge();
    return refuse("unknown record type");
  }

  Result<void> importVertex() {
    const LineReader& reader = *read_;
    const Scalar& id = reader.member(Member::id);
    const Scalar& label = reader.member(Member::label);
    if (id.kind == JsonKind::absent) return refuse("vertex missing id");
    if (!id.isPositiveInteger()) return refuse("invalid vertex id");
    if (label.kind == JsonKind::absent) return refuse("vertex missing label");
    if (label.kind != JsonKind::string) return refuse("invalid vertex label");
    if (idMap_.contains(id.unsignedInteger)) return refuse("duplicate vertex id");
    const JsonKind props = reader.propsKind();
    if (props != JsonKind::absent && props != JsonKind::object) return refuse("vertex props is not an object");

    auto txn = batch_.transaction();
    if (!txn) return fail(txn.error());
    VertexId vertex = 0;
    if (keepIds_) {
      vertex = id.unsignedInteger;
      if (auto added = store_.addVertexWithId(**txn, label.text, vertex); !added) return fail(added.error());
      largestKeptId_ = std::max(largestKeptId_, vertex);
    } else {
      auto added = store_.addVertex(**txn, label.text);
      if (!added) return fail(added.error());
      vertex = *added;
    }
    if (label.text == "Root") roots_.push_back(vertex);
    for (std::size_t i = 0; i < reader.propCount(); ++i) {
      if (auto set = store_.setProperty(**txn, vertex, reader.propKey(i), reader.propValue(i)); !set) {
        return fail(set.error());
      }
    }
    // Document vertices carry their own id as text.
    if (reader.propsHaveId() || label.text.find(':') != std::string::npos) {
      std::string digits;
      detail::appendUnsigned(digits, vertex);
      if (auto set = store_.setProperty(**txn, vertex, "_id", PropertyValue::string(digits)); !set) {
        return fail(set.error());
      }
    }
    idMap_.insert(id.unsignedInteger, vertex);
    addedIds_.push_back(id.unsignedInteger);
    ++counts_.vertices;
    return {};
  }

  Result<void> importEdge() {
    const LineReader& reader = *read_;
    const Scalar& out = reader.member(Member::out);
    const Scalar& in = reader.member(Member::in);
    const Scalar& label = reader.member(Member::label);
    if (out.kind == JsonKind::absent) return refuse("edge missing out");
    if (!out.isPositiveInteger()) return refuse("invalid edge out");
    if (in.kind == JsonKind::absent) return refuse("edge missing in");
    if (!in.isPositiveInteger()) return refuse("invalid edge in");
    if (label.kind == JsonKind::absent) return refuse("edge missing label");
    if (label.kind != JsonKind::string) return refuse("invalid edge label");
    const VertexId* sourceId = idMap_.find(out.unsignedInteger);
    if (sourceId == nullptr) return refuse("edge references unknown out vertex");
    const VertexId* targetId = idMap_.find(in.unsignedInteger);
    if (targetId == nullptr) return refuse("edge references unknown in vertex");
    const VertexId source = *sourceId;
    const VertexId target = *targetId;

    const bool propsObject = reader.propsKind() == JsonKind::object;
    edgeValues_.clear();
    const Scalar& weight = reader.member(Member::weight);
    if (weight.kind != JsonKind::absent && !(propsObject && reader.propsHaveWeight())) {
      switch (weight.kind) {
        case JsonKind::unsignedInteger: weightValue_ = PropertyValue::doubleValue(static_cast<double>(weight.unsignedInteger)); break;
        case JsonKind::negative: weightValue_ = PropertyValue::doubleValue(static_cast<double>(weight.negative)); break;
        case JsonKind::real:
        case JsonKind::bigNumber: weightValue_ = PropertyValue::doubleValue(weight.real); break;
        default: return refuse("invalid edge weight");
      }
      edgeValues_.push_back({"weight", &weightValue_});
    }
    const Scalar& timestamp = reader.member(Member::timestamp);
    if (timestamp.kind != JsonKind::absent && !(propsObject && reader.propsHaveTimestamp())) {
      if (timestamp.kind == JsonKind::negative) {
        timestampValue_ = PropertyValue::longValue(timestamp.negative);
      } else if (timestamp.kind == JsonKind::unsignedInteger &&
                 timestamp.unsignedInteger <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        timestampValue_ = PropertyValue::longValue(static_cast<std::int64_t>(timestamp.unsignedInteger));
      } else {
        return refuse("invalid edge timestamp");
      }
      edgeValues_.push_back({"timestamp", &timestampValue_});
    }
    const JsonKind props = reader.propsKind();
    if (props != JsonKind::absent && props != JsonKind::object) return refuse("edge props is not an object");
    for (std::size_t i = 0; i < reader.propCount(); ++i) {
      edgeValues_.push_back({reader.propKey(i), &reader.propValue(i)});
    }

    auto txn = batch_.transaction();
    if (!txn) return fail(txn.error());
    const Scalar& id = reader.member(Member::id);
    bool created = false;
    if (keepIds_ && id.isPositiveInteger()) {
      auto added = store_.addEdgeWithId(**txn, id.unsignedInteger, source, target, label.text,
                                        edgeValues_);
      if (added) {
        created = true;
      } else if (added.error() != Error::EdgeIdInUse) {
        return fail(added.error());
      }
    }
    if (!created) {
      auto added = store_.addEdge(**txn, source, target, label.text, edgeValues_);
      if (!added) return fail(added.error());
    }
    if (label.text == "CONTINUES") continuations_[source] = target;
    ++counts_.edges;
    return {};
  }

  Result<void> advanceKeptIds() {
    if (!keepIds_ || largestKeptId_ == 0) return {};
    auto txn = batch_.transaction();
    if (!txn) return fail(txn.error());
    if (auto advanced = store_.advanceNextVertexId(**txn, largestKeptId_); !advanced) {
      batch_.abort();
      return advanced;
    }
    return batch_.commit();
  }

  // Each "Root" vertex counts itself and the chain of "CONTINUES" hops
  // from it. The walk ends where a hop returns to a vertex already counted,
  // so a cycle cannot make it endless.
  Result<void> countChunks() {
    std::unordered_set<VertexId> counted;
    for (VertexId root : roots_) {
      counted.clear();
      counted.insert(root);
      std::int64_t chunks = 1;
      for (auto hop = continuations_.find(root); hop != continuations_.end();
           hop = continuations_.find(hop->second)) {
        if (!counted.insert(hop->second).second) break;
        ++chunks;
      }
      auto txn = batch_.transaction();
      if (!txn) return fail(txn.error());
      if (auto set = store_.setProperty(**txn, root, "chunk_count", PropertyValue::integer(chunks)); !set) {
        batch_.abort();
        return set;
      }
      if (auto committed = batch_.commit(); !committed) return committed;
    }
    return {};
  }

  GraphStore& store_;
  WriteBatch batch_;
  std::uint32_t batchesPerCommit_;
  LinesAhead ahead_;
  const LineReader* read_ = nullptr;  // the line being imported
  LineReader ownReader_;  // a line the helper did not read
  simdjson::dom::parser parser_;
  bool keepIds_ = false;
  bool deferred_ = false;  // the store builds the adjacency at the end
  VertexId largestKeptId_ = 0;
  std::string_view text_;
  GroupStart groupStart_;
  Position lastBatchEnd_;  // after the open group's last whole batch
  std::uint32_t inBatch_ = 0;
  std::uint32_t batchesInGroup_ = 0;
  ImportIdMap idMap_;  // file vertex id -> engine vertex id
  std::array<HintedEnds, kHintLines> hinted_{};  // by line number, for hintAhead
  std::vector<std::uint64_t> addedIds_;  // file ids added in the open group, in order
  std::unordered_map<VertexId, VertexId> continuations_;
  std::vector<VertexId> roots_;
  std::vector<PropertyEntry> edgeValues_;
  PropertyValue weightValue_;
  PropertyValue timestampValue_;
  NdjsonImportCounts counts_;
  std::optional<LineRefusal> refusal_;
  std::string malformed_;
  NdjsonImportStop stop_;
};

}  // namespace

Result<NdjsonImportCounts> importNdjson(GraphStore& store, std::string_view text, Service* service,
                                        std::uint32_t batchesPerCommit, NdjsonImportStop* stop) {
  try {
    Importer importer(store, service, batchesPerCommit);
    auto counts = importer.run(text);
    if (!counts && stop != nullptr) *stop = importer.stop();
    return counts;
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel

/*
 * Turns one read transaction into lines of JSON text, vertices first and then edges, and sends
 * them to a file or standard output. The two element writers append to a single string owned by
 * the output object, which empties it to the descriptor whenever it has grown large enough,
 * checked only between lines. A small arena holds the current element's label, keys and values and
 * is emptied before the next element. Errors travel up as results and end the export at once; the
 * target name changes only in the final commit, after both writers have succeeded.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <memory_resource>
#include <new>
#include <vector>

#include "engine/documents/ndjson.h"
#include "engine/query/number_text.h"

namespace ostrel {

// Clean stretches are copied in one append, and only a byte needing an escape interrupts them. For
// a"b the loop stops at i = 1, copies "a", sets run to 2 and appends the escaped quote; the append
// after the loop adds "b".
void writeNdjsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because with a signed char the bytes from 0x80 up would compare below 0x20 and
    // UTF-8 text would be escaped.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

void writeNdjsonValue(std::string& out, const PropertyValue& value) {
  switch (value.tag()) {
    case PropertyTag::null_val: out.append("null"); return;
    case PropertyTag::string:
    case PropertyTag::symbolic: writeNdjsonString(out, value.bytes()); return;
    case PropertyTag::integer:
    case PropertyTag::long_: detail::appendInteger(out, value.asInteger()); return;
    case PropertyTag::float_:
    case PropertyTag::double_:
      // JSON has no NaN or infinity.
      if (std::isfinite(value.asReal())) {
        // A whole real loses its kind in the text: 2.0 is written as 2, which the importer reads
        // back as an integer property.
        detail::appendFixedDouble(out, value.asReal());
      } else {
        out.append("null");
      }
      return;
    case PropertyTag::boolean: out.append(value.asBoolean() ? "true" : "false"); return;
    case PropertyTag::vertex_id:
    case PropertyTag::edge_id: detail::appendUnsigned(out, value.asId()); return;
  }
  // Reached only for a tag that matches no case; the member still needs a value for the line to
  // stay valid JSON.
  out.append("null");
}

namespace {

constexpr std::size_t kFlushBytes = 64 * 1024;

// A write may take only part of the bytes, so the loop drops what was taken and goes on with the
// rest; a call interrupted by a signal is repeated.
Result<void> writeFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errorFromErrno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// The export's output: a temporary file renamed over the target at the
// end, or standard output. A temporary file not committed is removed.
class ExportOutput {
 public:
  // Covers early returns and exceptions alike. After a successful commit, and for standard output,
  // the path is empty and no file is open, so nothing is unlinked.
  ~ExportOutput() {
    if (file_.isOpen() || !temporaryPath_.empty()) {
      file_ = File();
      ::unlink(temporaryPath_.c_str());
    }
  }

  Result<void> open(const std::string& path) {
    if (path.empty()) {
      fd_ = STDOUT_FILENO;
      return {};
    }
    static std::atomic<std::uint64_t> sequence{0};
    target_ = path;
    // The process id separates processes and the counter separates exports within one: process
    // 4242 writing db.ndjson for the first time uses db.ndjson.export-4242-1. Staying in the
    // target's directory lets the rename replace the target in one step.
    temporaryPath_ = path + ".export-" + std::to_string(::getpid()) + "-" + std::to_string(++sequence);
    auto file = File::open(temporaryPath_, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0666);
    if (!file) {
      // O_EXCL makes the open fail when the name exists; forgetting the path keeps the destructor
      // from unlinking a file this export did not create.
      temporaryPath_.clear();
      return fail(file.error());
    }
    file_ = std::move(*file);
    // Borrowed from file_, so the buffer must be drained before file_ is closed, as commit does.
    fd_ = file_.fd();
    return {};
  }

  std::string& buffer() noexcept { return buffer_; }

  // Writes the buffer out once it is large; every line ends up in the
  // output before commit.
  Result<void> lineDone() {
    if (buffer_.size() < kFlushBytes) return {};
    return drain();
  }

  // The order matters: drain, sync, close, rename. Renaming before the sync could leave the target
  // name on incomplete data after a crash. If a step fails, the path is still set and the
  // destructor removes the temporary file.
  Result<void> commit() {
    if (auto drained = drain(); !drained) return drained;
    if (temporaryPath_.empty()) return {};
    if (auto synced = file_.sync(); !synced) return synced;
    file_ = File();
    if (::rename(temporaryPath_.c_str(), target_.c_str()) != 0) return fail(errorFromErrno(errno));
    temporaryPath_.clear();
    return {};
  }

 private:
  // The buffer is emptied even when the write fails, so a failed export cannot be resumed; callers
  // return the error.
  Result<void> drain() {
    auto written = writeFully(fd_, buffer_);
    buffer_.clear();
    return written;
  }

  File file_;
  int fd_ = -1;
  std::string target_;
  std::string temporaryPath_;
  std::string buffer_;
};

// Per-line memory: labels, keys and values of one element, released when
// the line is written. Hot path: one line per element.
class LineArena {
 public:
  std::pmr::memory_resource* resource() noexcept { return &arena_; }
  void reset() noexcept { arena_.release(); }

 private:
  // Small elements fit in this block without touching the heap; larger ones spill to it until the
  // next reset.
  alignas(std::max_align_t) char initial_[4096];
  std::pmr::monotonic_buffer_resource arena_{initial_, sizeof initial_};
};

Result<void> writeVertices(GraphStore& store, Transaction& txn, ExportOutput& output, LineArena& arena) {
  auto vertices = store.allVertices(txn, nullptr);
  if (!vertices) return fail(vertices.error());
  std::string& out = output.buffer();
  VertexId id = 0;
  for (;;) {
    auto more = (*vertices)->next(id);
    if (!more) return fail(more.error());
    if (!*more) return {};
    // Ends the life of the previous vertex's label and values, which are already copied into the
    // output buffer.
    arena.reset();
    auto label = store.getVertexLabel(txn, id, arena.resource());
    if (!label) return fail(label.error());
    out.append(R"({"type":"V","id":)");
    detail::appendUnsigned(out, id);
    out.append(R"(,"label":)");
    writeNdjsonString(out, label->label);
    out.append(R"(,"props":{)");
    auto keys = store.vertexPropertyIterator(txn, id);
    if (!keys) return fail(keys.error());
    std::string_view key;
    bool first = true;
    for (;;) {
      auto next = (*keys)->next(key);
      if (!next) return fail(next.error());
      if (!*next) break;
      if (!first) out.push_back(',');
      first = false;
      writeNdjsonString(out, key);
      out.push_back(':');
      auto value = store.getVertexProperty(txn, id, key, arena.resource());
      if (!value) return fail(value.error());
      // A key without a value is written as null, so the key is kept.
      if (*value) {
        writeNdjsonValue(out, **value);
      } else {
        out.append("null");
      }
    }
    out.append("}}\n");
    if (auto written = output.lineDone(); !written) return written;
  }
}

Result<void> writeEdges(GraphStore& store, Transaction& txn, ExportOutput& output, LineArena& arena) {
  const bool layoutA = store.storageFormat() == StorageFormat::layoutA;
  auto edges = store.allEdges(txn, nullptr);
  if (!edges) return fail(edges.error());
  std::string& out = output.buffer();
  EdgeView edge;
  for (;;) {
    auto more = (*edges)->next(edge);
    if (!more) return fail(more.error());
    if (!*more) return {};
    arena.reset();
    out.append(R"({"type":"E","id":)");
    detail::appendUnsigned(out, edge.id);
    out.append(R"(,"out":)");
    detail::appendUnsigned(out, edge.out);
    out.append(R"(,"in":)");
    detail::appendUnsigned(out, edge.in);
    out.append(R"(,"label":)");
    writeNdjsonString(out, edge.label);
    out.append(R"(,"props":{)");

    // The entries are read once and kept for the line, because layout A
    // must know them before it writes the record's weight and timestamp.
    std::pmr::vector<std::pair<std::pmr::string, PropertyValue>> properties(arena.resource());
    auto entries = store.edgePropertyEntries(txn, edge.id, arena.resource());
    if (!entries) return fail(entries.error());
    PropertyEntry entry;
    bool hasWeight = false;
    bool hasTimestamp = false;
    for (;;) {
      auto next = (*entries)->next(entry);
      if (!next) return fail(next.error());
      if (!*next) break;
      hasWeight = hasWeight || entry.key == "weight";
      hasTimestamp = hasTimestamp || entry.key == "timestamp";
      // Copied into the arena because the next call to next() reuses entry.
      properties.emplace_back(std::pmr::string(entry.key, arena.resource()),
                              entry.value ? PropertyValue(*entry.value, arena.resource()) : PropertyValue());
    }
    entries->reset();

    bool first = true;
    if (layoutA) {
      // A stored property named "weight" wins over the record's field, so the name appears once in
      // the object. The same holds for "timestamp" below.
      if (!hasWeight) {
        out.append(R"("weight":)");
        writeNdjsonValue(out, PropertyValue::doubleValue(edge.weight));
        first = false;
      }
      if (!hasTimestamp) {
        if (!first) out.push_back(',');
        out.append(R"("timestamp":)");
        detail::appendInteger(out, static_cast<std::int64_t>(edge.timestamp));
        first = false;
      }
    }
    for (const auto& [key, value] : properties) {
      if (!first) out.push_back(',');
      first = false;
      writeNdjsonString(out, key);
      out.push_back(':');
      writeNdjsonValue(out, value);
    }
    out.append("}}\n");
    if (auto written = output.lineDone(); !written) return written;
  }
}

}  // namespace

Result<void> exportNdjson(GraphStore& store, const std::string& path) {
  try {
    auto txn = store.beginReadTxn();
    if (!txn) return fail(txn.error());
    ExportOutput output;
    if (auto opened = output.open(path); !opened) return opened;
    // The buffer is drained once it reaches 64 KiB, so the extra 4 KiB lets a usual last line pass
    // that mark without a reallocation.
    output.buffer().reserve(kFlushBytes + 4096);
    LineArena arena;
    // Vertices must come first: the importer refuses an edge whose ends it has not yet read.
    // Sharing one transaction keeps both parts on the same snapshot.
    if (auto written = writeVertices(store, *txn, output, arena); !written) return written;
    if (auto written = writeEdges(store, *txn, output, arena); !written) return written;
    arena.reset();
    if (auto committed = output.commit(); !committed) return committed;
    txn->abort();
    return {};
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace ostrel

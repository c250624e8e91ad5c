#pragma once
// A whole database as NDJSON: one JSON object per line, every vertex first,
// then every edge. Members in this order, no blanks:
//
//   {"type":"V","id":<u64>,"label":<string>,"props":{<name>:<value>,...}}
//   {"type":"E","id":<u64>,"out":<u64>,"in":<u64>,"label":<string>,"props":{...}}
//
// "out" is the vertex the edge leaves, "in" the one it enters. Layout-A
// edges also carry their record's "weight" and "timestamp" first in
// "props", unless a property of that name exists. Property values by stored
// kind: null; strings and symbolic terms as strings; whole numbers in
// signed decimal; reals in the shortest positional decimal that reads back
// the same (2.0 is "2"), a non-finite real as null; booleans; vertex and
// edge ids in unsigned decimal. Strings escape '"', '\', tab, line feed and
// carriage return, other bytes below 0x20 as \u00xx, and keep every other
// byte as it is.
//
// The importer reads these lines back: file ids are local to the file, each
// vertex gets a new engine id (a layout-A database that is empty keeps the
// file's ids) and edges are joined through a map from file ids. Members may
// come in any order; others are ignored. Edge lines may also carry "weight"
// (a number, stored as the double property "weight") and "timestamp" (an
// integer, stored as the long property "timestamp") at the top. "props"
// values become null, booleans, integers, doubles or strings (an integer
// beyond 64 bits stays as its text); arrays and objects become null.
//
// Thread safety: each call works alone; the import orders its write
// transactions through the database's lock when it is given the Service.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/system.h"
#include "engine/storage/graph_store.h"
#include "engine/storage/property_value.h"
#include "engine/storage/service.h"

namespace ostrel {

// --- Export ---------------------------------------------------------------

// Writes the database to `path` from one read transaction (a consistent
// snapshot that blocks no writer). The lines go to a temporary file beside
// the target, which is synced and renamed over the target only when every
// line is written: a failed export leaves no partial file under the target
// name and an earlier file there stays. An empty path writes to standard
// output. Any failure (transaction, file, a vertex without a label,
// iterators, writes, memory) ends the export and is returned.
Result<void> exportNdjson(GraphStore& store, const std::string& path);

// Appends `text` as a JSON string with the escapes above.
void writeNdjsonString(std::string& out, std::string_view text);

// Appends a property value as the export writes it.
void writeNdjsonValue(std::string& out, const PropertyValue& value);

// --- Import ---------------------------------------------------------------

// The longest line an NDJSON import takes (without its line feed).
inline constexpr std::uint64_t kMaxImportLineBytes = 64ull << 20;

// The whole file in memory. A file that yields fewer bytes than its size
// said is refused with ShortRead (logged: "import: expected <n> bytes from
// '<path>' but only read <m> -- refusing to import a truncated file"); a
// line longer than kMaxImportLineBytes with MalformedImportLine as soon as
// the reading passes the bound (logged with its line number), so a file
// without line feeds is not read whole; file-system errors as they come;
// OutOfMemory.
Result<std::string> readImportFile(const std::string& path);

// The same over an open file whose size was already read; `path` is for the
// log lines.
Result<std::string> readImportBytes(const File& file, std::uint64_t size, std::string_view path,
                                    std::uint64_t maxLineBytes = kMaxImportLineBytes);

struct NdjsonImportCounts {
  std::uint64_t vertices = 0;
  std::uint64_t edges = 0;
};

// Elements per batch: the unit an import keeps or loses whole.
inline constexpr std::uint32_t kNdjsonImportBatch = 2000;

// Batches written per write transaction. A commit (with its sync) writes
// every page its transaction touched, and a batch of edges touches pages
// all over the adjacency table, so committing batches one by one rewrites
// most of that table for each.
inline constexpr std::uint32_t kNdjsonBatchesPerCommit = 64;

// Loads NDJSON text into the store in batches of 2000 elements, committing
// `batchesPerCommit` batches at a time (tests choose it; 0 takes
// kNdjsonBatchesPerCommit). With a service, each write transaction holds
// the service's lock exclusively and first checks that the database takes
// writes (StandbyReadOnly on a standby). Into a store without edges, the
// edges' adjacency rows are built once, after the last commit, in key
// order (GraphStore::deferAdjacency); the lock is then held from the
// first transaction to the end of that build, so no one sees edges whose
// rows are not written yet. The
// first bad line stops the import: its reason is logged as "import line
// <n>: <reason>" (warning, "admin"), its batch is lost and
// MalformedImportLine returned; every whole batch before it stays (those
// of the open transaction are written again from their lines and
// committed). Storage errors are returned unchanged, after the same. When
// those whole batches cannot be written again, they are lost: logged as
// "import: lines <a> to <b> (the whole batches before line <n>) could not
// be written again: <error>; they are not in the database" (error,
// "admin") and ImportBatchesLost returned. A crash leaves whole batches only. After the lines, every vertex labelled
// "Root" gets "chunk_count": 1 plus the number of "CONTINUES" hops from it
// (a hop that returns to a counted vertex ends the walk).
//
// When the import fails and `stop` is given, it is filled with where and
// why the import stopped and what stayed in the database.
struct NdjsonImportStop {
  // The line the import stopped on, counting from 1; 0 when it stopped on
  // no line (a storage error after the last line, or before the first).
  std::uint64_t line = 0;
  // Why that line was refused ("invalid vertex id", ...), or the name of the
  // storage error that stopped the import.
  std::string reason;
  // For a line that names an empty label (EmptyLabel) or property key
  // (EmptyPropertyKey): the field that holds it, `"label"` or `"" of props`;
  // empty otherwise.
  std::string field;
  // The elements that stayed in the database: those of the whole batches
  // kept before the failing one.
  NdjsonImportCounts kept;
};

Result<NdjsonImportCounts> importNdjson(GraphStore& store, std::string_view text, Service* service = nullptr,
                                        std::uint32_t batchesPerCommit = 0, NdjsonImportStop* stop = nullptr);

}  // namespace ostrel

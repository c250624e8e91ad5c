#pragma once
// GraphBinary version 1: the value codec of the Gremlin Server protocol and
// the writer of its response messages.
//
// Every value on the wire is "fully qualified": a type code, a value flag
// (0x00 present, 0x01 null) and a big-endian payload. A bare String is a
// u32 length and the UTF-8 bytes. Which type code each Value kind goes out
// with:
//
//   int 0x01   long 0x02   double 0x07   boolean 0x27   string 0x03
//   symbolic   the String "(SymbolicExpr)"; the expression stays inside
//   uuid 0x0C  the 16 bytes as held          null 0xFE 0x01
//   list 0x09  set 0x0B
//   vertex 0x11  id Long, label, a List of VertexProperties (never null)
//   vertex_property 0x12   id the String "<vertex id>:<key>", key, value,
//                parent null, properties null; of an edge: Property 0x0F
//                (key, value, parent null)
//   edge 0x0D    id, label, in id/label, out id/label (an absent label is
//                looked up in the store, else the empty String), parent
//                null, a List of Properties 0x0F: the stored ones when a
//                store context is given (layout A's record weight and
//                timestamp in front, each only when no property of that
//                name exists), else the edge value's own
//   map 0x0A     keys as Strings, except in an element's map (first key
//                "t.id" or "t.label"): those keys as the T enum 0x20 and
//                "IN"/"OUT" as the Direction enum 0x18 over T-keyed maps
//   path 0x0E   traverser 0x21
//   bulk_set 0x2A (BulkSet)   predicate 0x1E (P); the bare name null
//                without arguments (the literal null) as null
//   bytecode   cannot be written: UnsupportedInstruction
//
// The reader is reachable before a connection has authenticated, so it is
// bounded: at most 1024 items per collection, kMaxGraphBinaryDepth levels
// of nesting and kMaxGraphBinaryValues values per message; beyond them
// MalformedRequest. Every read past the end is EndOfStream.
//
// A response message goes out as one unmasked binary WebSocket message on
// the connection's raw output: header, payload, flush; a failure before the
// header leaves the sink untouched.
//
// Thread safety: no state of its own; one reader or buffer per call.

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/query/bytecode.h"
#include "engine/query/value.h"
#include "engine/server/frame_sink.h"
#include "engine/server/ostr_frame.h"
#include "engine/storage/graph_store.h"

namespace ostrel {

// The version byte that starts every request and response message.
inline constexpr std::uint8_t kGraphBinaryVersion = 0x81;

inline constexpr std::uint32_t kMaxGraphBinaryCount = 1024;       // items of one collection
inline constexpr std::uint32_t kMaxGraphBinaryNameBytes = 256;    // a P or step name
inline constexpr std::uint32_t kMaxGraphBinaryStepArguments = 64;
inline constexpr std::size_t kMaxGraphBinaryDepth = 64;           // nested values
inline constexpr std::size_t kMaxGraphBinaryValues = 1u << 16;    // values of one message

// The store a result came from: edges written with it carry their stored
// properties, read in the caller's open transaction. Borrowed for a write.
struct GraphBinaryStoreContext {
  GraphStore& store;
  Transaction& transaction;
  std::pmr::memory_resource* memory;
};

// Appends one fully qualified value. Fails with UnsupportedInstruction for
// a bytecode value anywhere inside, with an error of the edge property
// iterator, or OutOfMemory; what was appended stays for the caller to drop.
Result<void> writeGraphBinaryValue(std::string& buffer, const Value& value,
                                   const GraphBinaryStoreContext* store = nullptr);

// One status attribute; only int and string values can be written.
struct StatusAttribute {
  std::string_view key;
  const Value& value;
};

// Builds one response message (result data null) and sends it. Fails with
// UnsupportedStatusAttributeType (nothing sent), OutOfMemory or the sink's
// error.
Result<void> writeGremlinResponse(FrameSink& sink, const RequestId& requestId, std::int32_t status,
                                  std::optional<std::string_view> message,
                                  std::span<const StatusAttribute> attributes);

// 200 with exactly the attributes "acl_role" (string) and
// "capabilities_mask" (int), in that order.
Result<void> writeSaslSuccess(FrameSink& sink, const RequestId& requestId, std::string_view role,
                              std::uint32_t capabilities);

// 200, no message, no attributes, `result` as the result data.
Result<void> sendGremlinResult(FrameSink& sink, const RequestId& requestId, const Value& result,
                               const GraphBinaryStoreContext* store = nullptr);

// Results per message when the request names no batch size.
inline constexpr std::size_t kDefaultGremlinBatchSize = 64;

// A query's results in batches of `batchSize` (0: the default), each a
// List in its own message: 206 for every batch but the last, 200 for the
// last; no items: one 200 with an empty List. With `asTraversers` every
// item goes out as a Traverser of bulk 1. A failure stops the sending; the
// batches before it are sent.
Result<void> sendGremlinResults(FrameSink& sink, const RequestId& requestId, std::span<const Value> items,
                                std::size_t batchSize, bool asTraversers,
                                const GraphBinaryStoreContext* store = nullptr);

// The bytes of one request message and the read position. The counters
// bound the work one message can cause.
struct GraphBinaryReader {
  explicit GraphBinaryReader(std::string_view bytes) noexcept : bytes(bytes) {}

  std::size_t remaining() const noexcept { return bytes.size() - position; }

  std::string_view bytes;
  std::size_t position = 0;
  std::size_t depth = 0;
  std::size_t valuesRead = 0;
};

// Reads one fully qualified value into `resource`. Fails with EndOfStream,
// MalformedRequest, InvalidType, UnsupportedType (after the log line of
// logUnrecognizedTypeCode) or OutOfMemory.
Result<Value> readGraphBinaryValue(GraphBinaryReader& reader, std::pmr::memory_resource* resource);

// One instruction list of a Bytecode (its steps or its sources): a count,
// then per instruction a bare name and its fully qualified arguments. The
// steps come out the way the Gremlin parser lays out the same traversal.
Result<InstructionList> readGraphBinaryInstructions(GraphBinaryReader& reader, std::pmr::memory_resource* resource);

// Lists of the form [name, argument, ...] as instructions; anything else
// is InvalidType.
Result<InstructionList> instructionsFromLists(std::span<const Value> lists, std::pmr::memory_resource* resource);

// error (gremlin): "DIAG unrecognized GraphBinary type_code=0x" and the
// code as two lowercase hexadecimal digits.
void logUnrecognizedTypeCode(std::uint8_t typeCode);

// A bare String (u32 length, bytes) and a fully qualified String.
void appendGraphBinaryBareString(std::string& out, std::string_view text);
void appendGraphBinaryString(std::string& out, std::string_view text);

}  // namespace ostrel

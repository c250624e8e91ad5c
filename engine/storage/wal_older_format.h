#pragma once
// The older log format (version 1), read only at recovery: WRITE records
// (type 1) describe one transaction's graph operations logically, COMMIT
// records (type 2) mark a transaction as committed. A WRITE without a COMMIT
// is replayed through the graph operations when the database opens; the log
// is then emptied, so these records never survive an open.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/base/error.h"
#include "engine/storage/property_value.h"

namespace ostrel {

enum class WalOpcode : std::uint8_t {
  addVertex = 1,
  addEdge = 2,
  setProperty = 3,
  setEdgeProperty = 4,
  dropVertex = 5,
  relabelVertex = 6,
  dropEdge = 7,
};

// One decoded operation of a WRITE record; owns its bytes.
struct WalInstruction {
  WalOpcode opcode = WalOpcode::addVertex;
  std::uint64_t first = 0;   // vertex or edge id; out-vertex for addEdge
  std::uint64_t second = 0;  // in-vertex for addEdge
  std::string name;          // label or property key
  PropertyValue value;       // setProperty and setEdgeProperty
};

struct OlderWriteRecord {
  std::uint64_t transactionId = 0;
  std::uint32_t instructionCount = 0;
  std::string_view body;  // type byte first
};

struct OlderLogScan {
  std::unordered_set<std::uint64_t> committed;
  std::vector<OlderWriteRecord> writes;  // file order
  std::uint64_t validEnd = 0;            // end of the last complete, well-formed record
};

// Scans `image` from `from` (after the header, when the file has one), with
// the warnings of recovery for zero-length, partial, malformed and unknown
// records.
OlderLogScan scanOlderRecords(std::string_view image, std::uint64_t from);

// Reads a tagged value at `pos` and moves past it. InvalidWalValueTag,
// UnexpectedEndOfStream.
Result<PropertyValue> decodeWalValue(std::string_view bytes, std::size_t& pos);

// Decodes a WRITE record's instructions until its count is reached, its body
// ends or an instruction cannot be decoded; decoding stops silently there and
// the instructions before it are kept.
std::vector<WalInstruction> decodeWalInstructions(const OlderWriteRecord& record);

}  // namespace ostrel

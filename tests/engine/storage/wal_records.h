#pragma once
// Write-ahead-log records built byte by byte for recovery tests: type-3
// records and the older WRITE and COMMIT records.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/endian.h"

namespace ostrel::test {

// A type-3 record holding `count` entries (built with appendWalEntry).
inline std::string walRecord(std::uint64_t tx, std::uint32_t count, std::string_view entries) {
  std::string record;
  appendLittle<std::uint32_t>(record, static_cast<std::uint32_t>(entries.size() + 13));
  record.push_back(3);
  appendLittle<std::uint64_t>(record, tx);
  appendLittle<std::uint32_t>(record, count);
  record += entries;
  return record;
}

// An older WRITE record with one addVertex instruction.
inline std::string olderWrite(std::uint64_t tx, std::string_view label) {
  std::string instructions;
  instructions.push_back(1);  // addVertex
  appendLittle<std::uint32_t>(instructions, static_cast<std::uint32_t>(label.size()));
  instructions += label;
  std::string body;
  body.push_back(1);
  appendLittle<std::uint64_t>(body, tx);
  appendLittle<std::uint32_t>(body, 1);
  body += std::string(8, '\0');
  body += instructions;
  std::string record;
  appendLittle<std::uint32_t>(record, static_cast<std::uint32_t>(body.size()));
  return record + body;
}

inline std::string olderCommit(std::uint64_t tx) {
  std::string record;
  appendLittle<std::uint32_t>(record, 9);
  record.push_back(2);
  appendLittle<std::uint64_t>(record, tx);
  return record;
}

}  // namespace ostrel::test

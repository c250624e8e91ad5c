// Fuzz target: the GraphBinary reader on arbitrary bytes, as a request's
// arguments reach it before the connection has authenticated. Every read
// must end with a value or an error inside the bounds, and every value it
// returns must be writable again (a traversal aside, which never is).
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "engine/base/log.h"
#include "engine/server/graphbinary.h"

namespace {

using namespace ostrel;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool holdsBytecode(const Value& value) {
  switch (value.kind()) {
    case ValueKind::bytecode:
      return true;
    case ValueKind::list:
    case ValueKind::set:
      for (const Value& item : value.items()) {
        if (holdsBytecode(item)) return true;
      }
      return false;
    case ValueKind::map:
      for (const auto& entry : value.map()) {
        if (holdsBytecode(entry.value())) return true;
      }
      return false;
    case ValueKind::predicate:
      for (const Value& argument : value.predicate().arguments) {
        if (holdsBytecode(argument)) return true;
      }
      return false;
    case ValueKind::path:
      for (const Value& object : value.path().objects) {
        if (holdsBytecode(object)) return true;
      }
      return false;
    case ValueKind::bulk_set:
      for (const BulkSetEntry& entry : value.bulkSet()) {
        if (holdsBytecode(entry.value)) return true;
      }
      return false;
    case ValueKind::vertex:
      for (const auto& entry : value.vertex().properties) {
        if (holdsBytecode(entry.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    setLogSink([](LogLevel, std::string_view) {});
    return true;
  }();
  (void)quiet;
  GraphBinaryReader reader(std::string_view(reinterpret_cast<const char*>(data), size));
  std::pmr::monotonic_buffer_resource arena;
  while (reader.remaining() > 0) {
    const std::size_t before = reader.position;
    auto value = readGraphBinaryValue(reader, &arena);
    check(reader.position <= size);
    check(reader.depth == 0);
    check(reader.valuesRead <= kMaxGraphBinaryValues + 1);
    if (!value) break;
    check(reader.position > before);
    std::string written;
    auto result = writeGraphBinaryValue(written, *value);
    check(result.has_value() != holdsBytecode(*value));
  }
  return 0;
}

// Fuzz target: the OSTR client's decoding of a remote server's value
// frames. Any bytes must decode or fail with a name, never crash or recurse
// without bound; a decoded value must write as JSON, and encoding it again
// must decode to the same JSON.
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>

#include "engine/query/value_json.h"
#include "engine/query/wire_value.h"

namespace {

using namespace ostrel;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::pmr::monotonic_buffer_resource arena;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto value = decodeWireValue(bytes, &arena);
  if (!value) return 0;
  std::string json;
  check(writeValueJson(*value, json).has_value());
  std::string encoded;
  check(encodeWireValue(encoded, *value).has_value());
  std::string_view again = encoded;
  auto decoded = decodeWireValue(again, &arena);
  check(decoded.has_value() && again.empty());
  std::string jsonAgain;
  check(writeValueJson(*decoded, jsonAgain).has_value());
  check(json == jsonAgain);
  return 0;
}

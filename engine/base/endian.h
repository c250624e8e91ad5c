#pragma once
// Fixed-width integers in byte strings. Keys hold ids and counters
// big-endian so that they sort numerically; the write-ahead log's numbers
// and a few stored words are little-endian.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace ostrel {

template <class T>
inline T loadBig(const void* bytes) noexcept {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  return value;
}

template <class T>
inline void storeBig(void* bytes, T value) noexcept {
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  std::memcpy(bytes, &value, sizeof value);
}

template <class T>
inline T loadLittle(const void* bytes) noexcept {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

template <class T>
inline void storeLittle(void* bytes, T value) noexcept {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  std::memcpy(bytes, &value, sizeof value);
}

template <class T>
inline void appendBig(std::string& out, T value) {
  char bytes[sizeof(T)];
  storeBig(bytes, value);
  out.append(bytes, sizeof bytes);
}

template <class T>
inline void appendLittle(std::string& out, T value) {
  char bytes[sizeof(T)];
  storeLittle(bytes, value);
  out.append(bytes, sizeof bytes);
}

}  // namespace ostrel

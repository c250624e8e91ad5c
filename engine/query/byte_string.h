#pragma once
// ByteString: an owned, immutable byte string of the value model (map keys,
// labels, step and predicate names). Bytes are arbitrary: nothing here
// assumes UTF-8 or a terminator.
//
// Layout: 16 bytes. Up to 14 bytes are held inline; a longer string lives in
// one block from the memory resource it was made with, and the block records
// that resource, so a string frees itself and needs no allocator at
// destruction. The same 15-byte cell holds the bytes of a `string` Value
// (value.h), whose 16th byte is the Value's tag.
//
// Thread safety: none of its own; a const ByteString may be read from any
// number of threads.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string_view>

namespace ostrel {

namespace detail {

// The 15-byte string cell shared by ByteString and the string Value.
// Byte 14 is the inline length (0 to 14), or kHeapMarker when bytes 0 to 7
// hold a pointer to a HeapBytes block.
inline constexpr std::size_t kCellBytes = 15;
inline constexpr std::size_t kInlineBytes = 14;
inline constexpr unsigned char kHeapMarker = 0xFF;

struct HeapBytes {
  std::pmr::memory_resource* resource;
  std::size_t size;
  char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
  const char* data() const noexcept { return reinterpret_cast<const char*>(this + 1); }
};

inline bool cellOnHeap(const unsigned char* cell) noexcept { return cell[kInlineBytes] == kHeapMarker; }

inline const HeapBytes* cellBlock(const unsigned char* cell) noexcept {
  const HeapBytes* block;
  std::memcpy(&block, cell, sizeof block);
  return block;
}

inline std::string_view cellView(const unsigned char* cell) noexcept {
  if (!cellOnHeap(cell)) return {reinterpret_cast<const char*>(cell), cell[kInlineBytes]};
  const HeapBytes* block = cellBlock(cell);
  return {block->data(), block->size};
}

// Fills an empty cell (all bytes unused) with a copy of `text`. Throws
// std::bad_alloc when the resource cannot give the block; the cell is then
// still empty.
void cellAssign(unsigned char* cell, std::string_view text, std::pmr::memory_resource* resource);

// Frees the cell's block, if any, and leaves the cell as the empty string.
void cellRelease(unsigned char* cell) noexcept;

}  // namespace detail

class ByteString {
 public:
  ByteString() noexcept { std::memset(bytes_, 0, sizeof bytes_); }
  // Copies `text`; a text longer than 14 bytes is placed in `resource`.
  // Throws std::bad_alloc.
  ByteString(std::string_view text, std::pmr::memory_resource* resource) : ByteString() {
    detail::cellAssign(bytes_, text, resource);
  }
  ByteString(ByteString&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    std::memset(other.bytes_, 0, sizeof other.bytes_);
  }
  ByteString& operator=(ByteString&& other) noexcept {
    if (this != &other) {
      detail::cellRelease(bytes_);
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      std::memset(other.bytes_, 0, sizeof other.bytes_);
    }
    return *this;
  }
  ByteString(const ByteString&) = delete;
  ByteString& operator=(const ByteString&) = delete;
  ~ByteString() { detail::cellRelease(bytes_); }

  std::string_view view() const noexcept { return detail::cellView(bytes_); }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }

  // The resource that holds the bytes, or null when they are inline.
  std::pmr::memory_resource* resource() const noexcept {
    return detail::cellOnHeap(bytes_) ? detail::cellBlock(bytes_)->resource : nullptr;
  }

  friend bool operator==(const ByteString& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const ByteString& a, const ByteString& b) noexcept { return a.view() == b.view(); }

 private:
  friend class OptionalByteString;
  // bytes_[15] is not part of the cell; OptionalByteString keeps its
  // presence flag there (moves carry it along).
  alignas(8) unsigned char bytes_[16];
};

static_assert(sizeof(ByteString) == 16);

// A ByteString that may be absent (an edge's end-vertex labels); 16 bytes.
class OptionalByteString {
 public:
  OptionalByteString() noexcept = default;
  OptionalByteString(std::string_view text, std::pmr::memory_resource* resource) { emplace(text, resource); }

  bool has_value() const noexcept { return value_.bytes_[15] != 0; }
  explicit operator bool() const noexcept { return has_value(); }
  // Require has_value().
  const ByteString& operator*() const noexcept { return value_; }
  const ByteString* operator->() const noexcept { return &value_; }

  // Throws std::bad_alloc, leaving the string absent.
  void emplace(std::string_view text, std::pmr::memory_resource* resource) {
    value_ = ByteString(text, resource);
    value_.bytes_[15] = 1;
  }
  void reset() noexcept { value_ = ByteString(); }

 private:
  ByteString value_;
};

static_assert(sizeof(OptionalByteString) == 16);

}  // namespace ostrel

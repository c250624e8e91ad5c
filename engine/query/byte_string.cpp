/*
 * Fills and frees the 15-byte string cell: 14 bytes still fit inline, 15 go to a heap block.
 */
#include "engine/query/byte_string.h"

namespace ostrel::detail {

void cellAssign(unsigned char* cell, std::string_view text, std::pmr::memory_resource* resource) {
  if (text.size() <= kInlineBytes) {
    // An empty view may carry a null pointer, which memcpy must not get even for zero bytes.
    if (!text.empty()) std::memcpy(cell, text.data(), text.size());
    cell[kInlineBytes] = static_cast<unsigned char>(text.size());
    return;
  }
  void* memory = resource->allocate(sizeof(HeapBytes) + text.size(), alignof(HeapBytes));
  auto* block = ::new (memory) HeapBytes{resource, text.size()};
  std::memcpy(block->data(), text.data(), text.size());
  std::memcpy(cell, &block, sizeof block);
  cell[kInlineBytes] = kHeapMarker;
}

void cellRelease(unsigned char* cell) noexcept {
  if (cellOnHeap(cell)) {
    HeapBytes* block;
    std::memcpy(&block, cell, sizeof block);
    block->resource->deallocate(block, sizeof(HeapBytes) + block->size, alignof(HeapBytes));
  }
  // Zeroing also clears the heap marker, so a second release frees nothing.
  std::memset(cell, 0, kCellBytes);
}

}  // namespace ostrel::detail

#pragma once
// Private to the value model: how Values hold their nodes. Used by value.cpp
// and value_clone.cpp only.

#include <atomic>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <utility>

#include "engine/query/bytecode.h"
#include "engine/query/value.h"

namespace ostrel::detail {

// A shared, immutable Bytecode with the number of Values that hold it.
struct BytecodeNode : NodeHeader {
  BytecodeNode(std::pmr::memory_resource* resource, Bytecode bytecode) noexcept
      : NodeHeader{resource}, bytecode(std::move(bytecode)) {}
  std::atomic<std::uint32_t> holders{1};
  Bytecode bytecode;
};

template <class Node, class... Args>
Node* createNode(std::pmr::memory_resource* resource, Args&&... args) {
  void* memory = resource->allocate(sizeof(Node), alignof(Node));
  try {
    return ::new (memory) Node(resource, std::forward<Args>(args)...);
  } catch (...) {
    resource->deallocate(memory, sizeof(Node), alignof(Node));
    throw;
  }
}

template <class Node>
void destroyNode(NodeHeader* header) noexcept {
  auto* node = static_cast<Node*>(header);
  std::pmr::memory_resource* resource = node->resource;
  node->~Node();
  resource->deallocate(node, sizeof(Node), alignof(Node));
}

struct ValueAccess {
  static Value fromNode(ValueKind kind, NodeHeader* node) noexcept {
    Value value;
    std::memcpy(value.bytes_, &node, sizeof node);
    value.tag_ = static_cast<std::uint8_t>(kind) | Value::kOwnsHeap;
    return value;
  }

  template <class T, class... Args>
  static Value make(ValueKind kind, std::pmr::memory_resource* resource, Args&&... args) {
    return fromNode(kind, createNode<ValueNode<T>>(resource, std::forward<Args>(args)...));
  }

  // A copy of a Value that owns no memory.
  static Value bitwiseCopy(const Value& value) noexcept {
    assert(!(value.tag_ & Value::kOwnsHeap));
    Value copy;
    std::memcpy(static_cast<void*>(&copy), &value, sizeof(Value));
    return copy;
  }

  static BytecodeNode* bytecodeNode(const Value& value) noexcept {
    return static_cast<BytecodeNode*>(value.node());
  }

  // A second holder of the same Bytecode.
  static Value shareBytecode(const Value& value) noexcept {
    BytecodeNode* node = bytecodeNode(value);
    node->holders.fetch_add(1, std::memory_order_relaxed);
    return fromNode(ValueKind::bytecode, node);
  }
};

}  // namespace ostrel::detail

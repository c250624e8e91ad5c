/*
 * Builds, reads and frees the values that own memory, and implements the insertion-ordered map.
 * The make functions place a payload in a node from a memory resource, and release() later picks
 * the matching node type by kind and returns it there. The map keeps its entries in a plain
 * vector; once there are more than eight, lookups go through a hash table of entry positions,
 * which insertion and erasure must keep in step. String keys and keys of other kinds share both
 * structures but hash and compare by separate rules.
 */
#include "engine/query/value.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <new>

#include "engine/query/bytecode.h"
#include "engine/query/symbolic_term.h"
#include "engine/query/value_clone.h"
#include "engine/query/value_equality.h"
#include "engine/query/value_nodes.h"

namespace ostrel {

using detail::ValueAccess;
using detail::ValueNode;

// The names are indexed by tag number, so their order must follow ValueKind: double_ is 11 and
// finds "double" in slot 11. A number of 19 or more gives an empty view instead of reading past
// the array.
std::string_view valueKindName(ValueKind kind) noexcept {
  static constexpr std::array<std::string_view, kValueKindCount> kNames = {
      "int",  "long",   "string",  "list",     "set",       "map",  "bytecode",
      "symbolic", "vertex", "edge", "boolean", "double", "uuid", "null_val",
      "predicate", "path", "bulk_set", "traverser", "vertex_property",
  };
  auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

// The tag stays null until the bytes are in place, so a throw while allocating leaves nothing for
// the destructor to release. A text of 14 bytes stays inline with tag 2; one of 15 goes to the
// resource and gets tag 2 | 0x80 = 0x82.
Value Value::makeString(std::string_view bytes, std::pmr::memory_resource* resource) {
  Value value;
  detail::cellAssign(value.bytes_, bytes, resource);
  value.tag_ = static_cast<std::uint8_t>(ValueKind::string);
  if (detail::cellOnHeap(value.bytes_)) value.tag_ |= kOwnsHeap;
  return value;
}

Value Value::makeList(ValueList items) {
  // Read in its own statement because the order in which call arguments are evaluated is
  // unspecified, and the payload is moved from in the same call. The other container makers do the
  // same.
  auto* resource = items.get_allocator().resource();
  return ValueAccess::make<ValueList>(ValueKind::list, resource, std::move(items));
}

Value Value::makeSet(ValueList items) {
  auto* resource = items.get_allocator().resource();
  return ValueAccess::make<ValueList>(ValueKind::set, resource, std::move(items));
}

Value Value::makeMap(ValueMap map) {
  auto* resource = map.resource();
  return ValueAccess::make<ValueMap>(ValueKind::map, resource, std::move(map));
}

Value Value::makeMapEntry(ValueMap single) {
  assert(single.size() == 1);
  Value entry = makeMap(std::move(single));
  // The mark lies outside the five kind bits: 5 | 0x20 still masks to 5, so kind() reports a map
  // and map() keeps working.
  entry.tag_ |= kEntryMark;
  return entry;
}

Value Value::makeVertex(VertexValue vertex) {
  auto* resource = vertex.properties.resource();
  return ValueAccess::make<VertexValue>(ValueKind::vertex, resource, std::move(vertex));
}

Value Value::makeVertex(std::uint64_t id, std::string_view label, std::pmr::memory_resource* resource) {
  VertexValue vertex(resource);
  vertex.id = id;
  vertex.label = ByteString(label, resource);
  return makeVertex(std::move(vertex));
}

Value Value::makeEdge(EdgeValue edge) {
  auto* resource = edge.properties.resource();
  return ValueAccess::make<EdgeValue>(ValueKind::edge, resource, std::move(edge));
}

Value Value::makePredicate(PredicateValue predicate) {
  auto* resource = predicate.arguments.get_allocator().resource();
  return ValueAccess::make<PredicateValue>(ValueKind::predicate, resource, std::move(predicate));
}

Value Value::makePath(PathValue path) {
  auto* resource = path.objects.get_allocator().resource();
  return ValueAccess::make<PathValue>(ValueKind::path, resource, std::move(path));
}

Value Value::makeBulkSet(BulkSetValue entries) {
  auto* resource = entries.get_allocator().resource();
  return ValueAccess::make<BulkSetValue>(ValueKind::bulk_set, resource, std::move(entries));
}

// Bytecode needs its own node type, since the node also counts its holders; that is why release()
// and bytecode() treat it apart from the other kinds.
Value Value::makeBytecode(Bytecode bytecode) {
  auto* resource = bytecode.resource();
  return ValueAccess::fromNode(ValueKind::bytecode,
                               detail::createNode<detail::BytecodeNode>(resource, std::move(bytecode)));
}

Value Value::makeSymbolic(SymbolicTerm term) {
  auto* resource = term.resource();
  return ValueAccess::make<SymbolicTerm>(ValueKind::symbolic, resource, std::move(term));
}

Value Value::makeUuid(const Uuid& uuid, std::pmr::memory_resource* resource) {
  return ValueAccess::make<Uuid>(ValueKind::uuid, resource, uuid);
}

Value Value::makeTraverser(TraverserValue traverser, std::pmr::memory_resource* resource) {
  return ValueAccess::make<TraverserValue>(ValueKind::traverser, resource, std::move(traverser));
}

Value Value::makeVertexProperty(VertexPropertyValue property, std::pmr::memory_resource* resource) {
  return ValueAccess::make<VertexPropertyValue>(ValueKind::vertex_property, resource, std::move(property));
}

const Bytecode& Value::bytecode() const noexcept {
  assert(is(ValueKind::bytecode));
  return ValueAccess::bytecodeNode(*this)->bytecode;
}

SymbolicTerm& Value::symbolic() noexcept {
  assert(is(ValueKind::symbolic));
  return payload<SymbolicTerm>();
}

const SymbolicTerm& Value::symbolic() const noexcept {
  assert(is(ValueKind::symbolic));
  return payload<SymbolicTerm>();
}

// Inline values have no resource to report. A long string records it in its character block, every
// other owning kind in the node header.
std::pmr::memory_resource* Value::resource() const noexcept {
  if (!(tag_ & kOwnsHeap)) return nullptr;
  if (is(ValueKind::string)) return detail::cellBlock(bytes_)->resource;
  return node()->resource;
}

// Call only while kOwnsHeap is set, as the payload is then a pointer. Each case must name the type
// the node was created with, because the header carries no type of its own.
void Value::release() noexcept {
  using detail::destroyNode;
  detail::NodeHeader* header = node();
  switch (kind()) {
    case ValueKind::string:
      detail::cellRelease(bytes_);
      break;
    case ValueKind::list:
    case ValueKind::set:
      destroyNode<ValueNode<ValueList>>(header);
      break;
    case ValueKind::map:
      destroyNode<ValueNode<ValueMap>>(header);
      break;
    case ValueKind::bytecode: {
      auto* shared = static_cast<detail::BytecodeNode*>(header);
      // fetch_sub returns the count before the decrement, so 1 means this was the last holder.
      // Acquire-release ordering makes the other threads' use of the bytecode finish before it is
      // destroyed.
      if (shared->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        destroyNode<detail::BytecodeNode>(header);
      }
      break;
    }
    case ValueKind::symbolic:
      destroyNode<ValueNode<SymbolicTerm>>(header);
      break;
    case ValueKind::vertex:
      destroyNode<ValueNode<VertexValue>>(header);
      break;
    case ValueKind::edge:
      destroyNode<ValueNode<EdgeValue>>(header);
      break;
    case ValueKind::uuid:
      destroyNode<ValueNode<Uuid>>(header);
      break;
    case ValueKind::predicate:
      destroyNode<ValueNode<PredicateValue>>(header);
      break;
    case ValueKind::path:
      destroyNode<ValueNode<PathValue>>(header);
      break;
    case ValueKind::bulk_set:
      destroyNode<ValueNode<BulkSetValue>>(header);
      break;
    case ValueKind::traverser:
      destroyNode<ValueNode<TraverserValue>>(header);
      break;
    case ValueKind::vertex_property:
      destroyNode<ValueNode<VertexPropertyValue>>(header);
      break;
    case ValueKind::int_:
    case ValueKind::long_:
    case ValueKind::boolean:
    case ValueKind::double_:
    case ValueKind::null_val:
      break;  // never owns memory
  }
  // Clears the ownership bit as well, so the destructor does not release the same memory again.
  resetToNull();
}

bool isLabelToken(const Value& argument) noexcept {
  switch (argument.kind()) {
    case ValueKind::string:
      return argument.asString() == "label";
    case ValueKind::predicate:
      return argument.predicate().name == "label";
    case ValueKind::bytecode: {
      const InstructionList& steps = argument.bytecode().steps;
      // The size test comes first because front() on an empty step list is undefined.
      return steps.size() == 1 && steps.front().name == "label";
    }
    default:
      return false;
  }
}

// ValueMap

namespace {

// A string key hashes its bytes; a key of another kind hashes as dedup
// does, so 1, 1L and 1.0 fall on one key.
std::size_t hashKey(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }
// A string key must hash exactly as the string_view overload does, or a lookup by name would probe
// from a different slot than the one the key was stored under.
std::size_t hashKey(const Value& key) noexcept {
  return key.is(ValueKind::string) ? hashKey(key.asString()) : hashValue(key);
}

bool keyMatches(const Value& stored, std::string_view key) noexcept {
  return stored.is(ValueKind::string) && stored.asString() == key;
}
// A string never equals a key of another kind, so the number 1 and the text "1" can be two entries
// of one map.
bool keyMatches(const Value& stored, const Value& key) noexcept {
  if (key.is(ValueKind::string)) return keyMatches(stored, key.asString());
  return !stored.is(ValueKind::string) && sameValue(stored, key);
}

}  // namespace

// Gives the slot that holds the key, or the free slot where it belongs. The index must be
// non-empty, a power of two in size and have a free slot, or the probe would not end. With 64
// slots a hash of 130 starts at 130 & 63 = 2, tries 3 if that is taken by another key, and wraps
// from 63 to 0.
template <class Key>
std::size_t ValueMap::slotOf(const Key& key) const noexcept {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = hashKey(key) & mask;
  while (index_[slot] != 0 && !keyMatches(entries_[index_[slot] - 1].key(), key)) slot = (slot + 1) & mask;
  return slot;
}

template <class Key>
std::size_t ValueMap::positionOf(const Key& key) const noexcept {
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (keyMatches(entries_[i].key(), key)) return i;
    }
    return kAbsent;
  }
  std::uint32_t position = index_[slotOf(key)];
  // Slots store the position plus one so that 0 can mean free: a stored 5 is entry 4.
  return position == 0 ? kAbsent : position - 1;
}

const Value* ValueMap::find(std::string_view key) const noexcept {
  std::size_t position = positionOf(key);
  return position == kAbsent ? nullptr : &entries_[position].value();
}

const Value* ValueMap::find(const Value& key) const noexcept {
  std::size_t position = positionOf(key);
  return position == kAbsent ? nullptr : &entries_[position].value();
}

std::size_t ValueMap::position(const Value& key) const noexcept {
  std::size_t at = positionOf(key);
  return at == kAbsent ? size() : at;
}

// Stored keys are distinct, so the first free slot will do and no keys are compared. It allocates
// nothing, which lets erase() reuse the table it has.
void ValueMap::fillIndex(std::pmr::vector<std::uint32_t>& index) const noexcept {
  std::fill(index.begin(), index.end(), 0);
  const std::size_t mask = index.size() - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t slot = hashKey(entries_[i].key()) & mask;
    while (index[slot] != 0) slot = (slot + 1) & mask;
    index[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

// The new table is filled aside and then swapped in, so a failed allocation leaves the old index
// intact. Both vectors use the map's resource, which swap requires.
void ValueMap::rebuildIndex(std::size_t slotCount) {
  std::pmr::vector<std::uint32_t> index(slotCount, 0, entries_.get_allocator());
  fillIndex(index);
  index_.swap(index);
}

// Keeps the index in step with an entry just appended.
void ValueMap::indexLastEntry() {
  const std::size_t count = entries_.size();
  if (index_.empty()) {
    // The ninth entry creates the table: 9 * 4 = 36 rounds up to 64 slots. It serves up to 32
    // entries; the 33rd makes 66 > 64 and doubles it to 128.
    if (count > kScanLimit) rebuildIndex(std::bit_ceil(count * 4));
    return;
  }
  if (count * 2 > index_.size()) {
    rebuildIndex(index_.size() * 2);
    return;
  }
  index_[slotOf(entries_.back().key())] = static_cast<std::uint32_t>(count);
}

// The key must be absent. The returned pointer leads into the entry vector, so a later insertion
// or erasure may invalidate it.
std::pair<Value*, bool> ValueMap::insertAbsent(Value key) {
  // Keeps position plus one within the 32-bit slots of the index.
  if (entries_.size() >= UINT32_MAX - 1) throw std::bad_alloc();
  entries_.emplace_back(std::move(key), Value());
  try {
    indexLastEntry();
  } catch (...) {
    // Without this an entry would remain that the index does not know, and lookups would miss it.
    entries_.pop_back();
    throw;
  }
  return {&entries_.back().value(), true};
}

std::pair<Value*, bool> ValueMap::findOrInsert(std::string_view key) {
  if (Value* present = find(key)) return {present, false};
  return insertAbsent(Value::makeString(key, resource()));
}

std::pair<Value*, bool> ValueMap::findOrInsert(const Value& key) {
  if (Value* present = find(key)) return {present, false};
  // The caller keeps its key, so the map stores a clone in its own resource; a failed clone is
  // reported as std::bad_alloc.
  auto copy = cloneValue(key, resource());
  if (!copy) throw std::bad_alloc();
  return insertAbsent(std::move(*copy));
}

Value& ValueMap::put(std::string_view key, Value value) {
  Value* slot = findOrInsert(key).first;
  *slot = std::move(value);
  return *slot;
}

// When an equal key is present the stored one stays and the argument is dropped: putting 1L over 1
// changes the value but leaves the int key.
Value& ValueMap::put(Value key, Value value) {
  Value* slot = find(key);
  if (slot == nullptr) slot = insertAbsent(std::move(key)).first;
  *slot = std::move(value);
  return *slot;
}

void ValueMap::append(Value key, Value value) {
  assert(find(key) == nullptr);
  *insertAbsent(std::move(key)).first = std::move(value);
}

bool ValueMap::erase(std::string_view key) {
  std::size_t position = positionOf(key);
  if (position == kAbsent) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  // Going from nine entries to eight returns the map to scanning. Above that the whole table is
  // refilled, since emptying one slot could also cut the probe path to other keys.
  if (entries_.size() <= kScanLimit) {
    index_.clear();
    index_.shrink_to_fit();
  } else {
    fillIndex(index_);  // positions behind the erased entry moved down
  }
  return true;
}

void ValueMap::clear() noexcept {
  entries_.clear();
  // An empty index switches lookups back to scanning; old slots would point at entries that are
  // gone.
  index_.clear();
}

void ValueMap::reserve(std::size_t count) {
  entries_.reserve(count);
  // Builds the index ahead of the entries, so even a nearly empty map may have one: reserve(100)
  // gives 256 slots, reserve(8) none.
  if (count > kScanLimit && index_.size() < count * 2) rebuildIndex(std::bit_ceil(count * 2));
}

}  // namespace ostrel

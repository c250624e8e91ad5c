#pragma once
// Value: the engine's one dynamic value. Every argument of a parsed step,
// every element that flows through a traversal and every result that leaves
// the engine is a Value: a tagged union of nineteen kinds that owns whatever
// it points to. ValueMap is the insertion-ordered map of Values used for map
// values, element properties and bindings: names are string keys, and keys
// a query makes (groupCount().by('age')) keep their own kind.
//
// Layout (the hottest type of the engine): 16 bytes, a payload of 15 bytes
// and a one-byte tag whose low 5 bits are the kind. Numbers, booleans and
// strings of up to 14 bytes live inline; every other payload lives in one
// node allocated from the memory resource the Value was made with. The node
// records that resource, so a Value frees itself (its destructor is
// freeValue) and moving one copies 16 bytes. Arrays of Values
// (std::pmr::vector<Value>) are contiguous.
//
// Ownership: a Value is move-only and owns every part it holds. A real copy
// is cloneValue (value_clone.h). The one part that is shared is the Bytecode
// of a `bytecode` Value: it is immutable once made and reference-counted, so
// copies in the same resource share it.
//
// Allocation: functions that make a Value take the memory resource its parts
// come from and throw std::bad_alloc when it runs out; the functions of the
// query subsystem that return a Result turn that into OutOfMemory.
//
// Thread safety: none of its own. A const Value may be read by any number of
// threads; the shared Bytecode's count is atomic, so copies of one bytecode
// Value may be released on different threads.

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/query/byte_string.h"

namespace ostrel {

struct Bytecode;
struct SymbolicTerm;

// The kinds, by tag number. Tag numbers are stable (stored symbolic
// literals carry them); valueKindName gives the names used in messages.
enum class ValueKind : std::uint8_t {
  int_ = 0,  // signed 32-bit
  long_ = 1,  // signed 64-bit
  string = 2,
  list = 3,
  set = 4,  // same form as list
  map = 5,
  bytecode = 6,  // a nested traversal
  symbolic = 7,
  vertex = 8,
  edge = 9,
  boolean = 10,
  double_ = 11,
  uuid = 12,
  null_val = 13,
  predicate = 14,
  path = 15,
  bulk_set = 16,
  traverser = 17,
  vertex_property = 18,
};

inline constexpr std::size_t kValueKindCount = 19;

// "int", "long", "string", ..., "vertex_property"; "" for a number that is
// not a kind.
std::string_view valueKindName(ValueKind kind) noexcept;

using Uuid = std::array<std::uint8_t, 16>;

class Value;
class ValueMap;
struct VertexValue;
struct EdgeValue;
struct PredicateValue;
struct PathValue;
struct BulkSetEntry;
struct TraverserValue;
struct VertexPropertyValue;

// An array of Values: the payload of `list` and `set`, argument lists,
// path objects.
using ValueList = std::pmr::vector<Value>;
using BulkSetValue = std::pmr::vector<BulkSetEntry>;

namespace detail {
struct ValueAccess;
// Every node begins with the resource it was allocated from.
struct NodeHeader {
  std::pmr::memory_resource* resource;
};
}  // namespace detail

class Value {
 public:
  // The null value.
  Value() noexcept : tag_(static_cast<std::uint8_t>(ValueKind::null_val)) {
    std::memset(bytes_, 0, sizeof bytes_);
  }
  Value(Value&& other) noexcept : tag_(other.tag_) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.resetToNull();
  }
  // `other` may be a part of this Value (v = std::move(v.items()[0])): it
  // is taken before what this Value held is released.
  Value& operator=(Value&& other) noexcept {
    unsigned char bytes[sizeof bytes_];
    std::memcpy(bytes, other.bytes_, sizeof bytes);
    const std::uint8_t tag = other.tag_;
    other.resetToNull();
    if (tag_ & kOwnsHeap) release();
    std::memcpy(bytes_, bytes, sizeof bytes_);
    tag_ = tag;
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() {
    if (tag_ & kOwnsHeap) release();
  }

  // Kinds without owned parts.
  static Value null() noexcept { return Value(); }
  static Value makeInt(std::int32_t number) noexcept { return scalar(ValueKind::int_, std::int64_t{number}); }
  static Value makeLong(std::int64_t number) noexcept { return scalar(ValueKind::long_, number); }
  static Value makeDouble(double number) noexcept { return scalar(ValueKind::double_, number); }
  static Value makeBoolean(bool truth) noexcept { return scalar(ValueKind::boolean, std::int64_t{truth}); }

  // A copy of `bytes`; up to 14 bytes stay inline, longer ones go to
  // `resource`.
  static Value makeString(std::string_view bytes, std::pmr::memory_resource* resource);

  // Container kinds: the node is allocated from the resource of the payload
  // handed in (its vector's or map's resource).
  static Value makeList(ValueList items);
  static Value makeSet(ValueList items);
  static Value makeMap(ValueMap map);
  // A map of one entry that stands for the entry itself (what unfold()
  // makes of a map): select(keys) and by(keys) read its key, not a list.
  static Value makeMapEntry(ValueMap single);
  static Value makeVertex(VertexValue vertex);
  static Value makeEdge(EdgeValue edge);
  static Value makePredicate(PredicateValue predicate);
  static Value makePath(PathValue path);
  static Value makeBulkSet(BulkSetValue entries);
  // The Bytecode becomes shared and immutable; the node comes from the
  // resource of its step list.
  static Value makeBytecode(Bytecode bytecode);
  // The node comes from the resource of the term's operand list.
  static Value makeSymbolic(SymbolicTerm term);

  // Kinds whose node is allocated from the given resource.
  static Value makeUuid(const Uuid& uuid, std::pmr::memory_resource* resource);
  static Value makeTraverser(TraverserValue traverser, std::pmr::memory_resource* resource);
  static Value makeVertexProperty(VertexPropertyValue property, std::pmr::memory_resource* resource);

  // A vertex {id, label} without properties.
  static Value makeVertex(std::uint64_t id, std::string_view label, std::pmr::memory_resource* resource);

  ValueKind kind() const noexcept { return static_cast<ValueKind>(tag_ & kKindMask); }
  bool is(ValueKind kind) const noexcept { return this->kind() == kind; }
  bool isNull() const noexcept { return is(ValueKind::null_val); }
  // int, long or double.
  bool isNumber() const noexcept { return is(ValueKind::int_) || is(ValueKind::long_) || is(ValueKind::double_); }
  // list or set.
  bool isListLike() const noexcept { return is(ValueKind::list) || is(ValueKind::set); }
  // A map made by makeMapEntry (copies and moves keep the mark).
  bool isMapEntry() const noexcept { return (tag_ & kEntryMark) != 0; }

  // Payload accessors; each requires its kind (asserted).
  std::int32_t asInt() const noexcept {
    assert(is(ValueKind::int_));
    return static_cast<std::int32_t>(word<std::int64_t>());
  }
  std::int64_t asLong() const noexcept { assert(is(ValueKind::long_)); return word<std::int64_t>(); }
  // An int widened with its sign, or a long.
  std::int64_t asInteger() const noexcept {
    assert(is(ValueKind::int_) || is(ValueKind::long_));
    return word<std::int64_t>();
  }
  double asDouble() const noexcept { assert(is(ValueKind::double_)); return word<double>(); }
  bool asBoolean() const noexcept { assert(is(ValueKind::boolean)); return word<std::int64_t>() != 0; }
  std::string_view asString() const noexcept {
    assert(is(ValueKind::string));
    return detail::cellView(bytes_);
  }

  ValueList& items() noexcept { assert(isListLike()); return payload<ValueList>(); }
  const ValueList& items() const noexcept { assert(isListLike()); return payload<ValueList>(); }
  ValueMap& map() noexcept { assert(is(ValueKind::map)); return payload<ValueMap>(); }
  const ValueMap& map() const noexcept { assert(is(ValueKind::map)); return payload<ValueMap>(); }
  // Shared: read-only.
  const Bytecode& bytecode() const noexcept;
  SymbolicTerm& symbolic() noexcept;
  const SymbolicTerm& symbolic() const noexcept;
  VertexValue& vertex() noexcept { assert(is(ValueKind::vertex)); return payload<VertexValue>(); }
  const VertexValue& vertex() const noexcept { assert(is(ValueKind::vertex)); return payload<VertexValue>(); }
  EdgeValue& edge() noexcept { assert(is(ValueKind::edge)); return payload<EdgeValue>(); }
  const EdgeValue& edge() const noexcept { assert(is(ValueKind::edge)); return payload<EdgeValue>(); }
  const Uuid& uuid() const noexcept { assert(is(ValueKind::uuid)); return payload<Uuid>(); }
  PredicateValue& predicate() noexcept { assert(is(ValueKind::predicate)); return payload<PredicateValue>(); }
  const PredicateValue& predicate() const noexcept {
    assert(is(ValueKind::predicate));
    return payload<PredicateValue>();
  }
  PathValue& path() noexcept { assert(is(ValueKind::path)); return payload<PathValue>(); }
  const PathValue& path() const noexcept { assert(is(ValueKind::path)); return payload<PathValue>(); }
  BulkSetValue& bulkSet() noexcept { assert(is(ValueKind::bulk_set)); return payload<BulkSetValue>(); }
  const BulkSetValue& bulkSet() const noexcept {
    assert(is(ValueKind::bulk_set));
    return payload<BulkSetValue>();
  }
  TraverserValue& traverser() noexcept { assert(is(ValueKind::traverser)); return payload<TraverserValue>(); }
  const TraverserValue& traverser() const noexcept {
    assert(is(ValueKind::traverser));
    return payload<TraverserValue>();
  }
  VertexPropertyValue& vertexProperty() noexcept {
    assert(is(ValueKind::vertex_property));
    return payload<VertexPropertyValue>();
  }
  const VertexPropertyValue& vertexProperty() const noexcept {
    assert(is(ValueKind::vertex_property));
    return payload<VertexPropertyValue>();
  }

  // The resource that holds this Value's node or string block; null when the
  // Value owns no memory (numbers, booleans, null, inline strings).
  std::pmr::memory_resource* resource() const noexcept;

 private:
  friend struct detail::ValueAccess;

  static constexpr std::uint8_t kKindMask = 0x1F;
  // Set on a one-entry map that stands for a map entry.
  static constexpr std::uint8_t kEntryMark = 0x20;
  // Set when the payload is a node or a string block that must be released.
  static constexpr std::uint8_t kOwnsHeap = 0x80;

  template <class T>
  static Value scalar(ValueKind kind, T word) noexcept {
    Value value;
    std::memcpy(value.bytes_, &word, sizeof word);
    value.tag_ = static_cast<std::uint8_t>(kind);
    return value;
  }
  template <class T>
  T word() const noexcept {
    T result;
    std::memcpy(&result, bytes_, sizeof result);
    return result;
  }
  detail::NodeHeader* node() const noexcept { return word<detail::NodeHeader*>(); }
  template <class T>
  T& payload() const noexcept;

  void resetToNull() noexcept {
    std::memset(bytes_, 0, sizeof bytes_);
    tag_ = static_cast<std::uint8_t>(ValueKind::null_val);
  }
  void release() noexcept;

  alignas(8) unsigned char bytes_[15];
  std::uint8_t tag_;
};

static_assert(sizeof(Value) == 16);

// ValueMap: keys to Values, in insertion order. A key is a Value: a string
// for the maps of names (element properties, valueMap(), select's maps,
// bindings), any other kind for the maps a query builds from its values
// (groupCount().by('age') counts under numbers, groupCount() under
// vertices). A key occurs at most once; putting a present key keeps its
// position. Keys are compared as dedup compares values: strings by bytes,
// numbers by value across int, long and double (never equal to a string or
// a boolean), elements by kind and id. Small maps scan, larger ones keep an
// open-addressing hash index beside the entries. The map owns its keys,
// values and storage, all from its resource. At most 2^32 - 2 entries.
class ValueMap {
 public:
  class Entry {
   public:
    Entry(Value key, Value value) noexcept : key_(std::move(key)), value_(std::move(value)) {}
    const Value& key() const noexcept { return key_; }
    // The bytes of a string key; "" for a key of another kind (use where
    // the map is one of names).
    std::string_view keyText() const noexcept {
      return key_.is(ValueKind::string) ? key_.asString() : std::string_view();
    }
    Value& value() noexcept { return value_; }
    const Value& value() const noexcept { return value_; }

   private:
    Value key_;
    Value value_;
  };

  explicit ValueMap(std::pmr::memory_resource* resource = std::pmr::get_default_resource()) noexcept
      : entries_(resource), index_(resource) {}
  ValueMap(ValueMap&&) noexcept = default;
  // Between maps of different resources the entries are moved one by one
  // into the target's storage (which may throw std::bad_alloc).
  ValueMap& operator=(ValueMap&&) = default;
  ValueMap(const ValueMap&) = delete;
  ValueMap& operator=(const ValueMap&) = delete;

  std::pmr::memory_resource* resource() const noexcept { return entries_.get_allocator().resource(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  // The string key `key` (never a key of another kind).
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept {
    return const_cast<Value*>(static_cast<const ValueMap*>(this)->find(key));
  }
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // A key of any kind.
  const Value* find(const Value& key) const noexcept;
  Value* find(const Value& key) noexcept {
    return const_cast<Value*>(static_cast<const ValueMap*>(this)->find(key));
  }

  // The position of `key` in insertion order; size() when absent.
  std::size_t position(const Value& key) const noexcept;

  // The value under `key`, inserting a null value at the end when the key is
  // absent (a copy of `key` in the map's resource); `second` tells whether
  // it was inserted.
  std::pair<Value*, bool> findOrInsert(std::string_view key);
  std::pair<Value*, bool> findOrInsert(const Value& key);
  // Sets `key` to `value`: a present key keeps its position and takes the
  // new value, a new key is appended.
  Value& put(std::string_view key, Value value);
  // The same with a key of any kind, taken as it is.
  Value& put(Value key, Value value);
  // Appends an entry whose key the caller knows is absent (copying a map).
  void append(Value key, Value value);
  // Removes `key`; the other entries keep their order. False when absent.
  bool erase(std::string_view key);
  void clear() noexcept;
  void reserve(std::size_t count);

  // Iteration in insertion order. Keys are read-only.
  Entry* begin() noexcept { return entries_.data(); }
  Entry* end() noexcept { return entries_.data() + entries_.size(); }
  const Entry* begin() const noexcept { return entries_.data(); }
  const Entry* end() const noexcept { return entries_.data() + entries_.size(); }
  const Entry& operator[](std::size_t position) const noexcept { return entries_[position]; }
  Entry& operator[](std::size_t position) noexcept { return entries_[position]; }

 private:
  // Maps up to this size are scanned; above it the index is kept.
  static constexpr std::size_t kScanLimit = 8;

  static constexpr std::size_t kAbsent = SIZE_MAX;

  template <class Key>
  std::size_t slotOf(const Key& key) const noexcept;
  template <class Key>
  std::size_t positionOf(const Key& key) const noexcept;
  std::pair<Value*, bool> insertAbsent(Value key);
  void fillIndex(std::pmr::vector<std::uint32_t>& index) const noexcept;
  void rebuildIndex(std::size_t slotCount);
  void indexLastEntry();

  std::pmr::vector<Entry> entries_;
  // Empty, or a power-of-two table of entry positions plus one (0 = free
  // slot), at most half full.
  std::pmr::vector<std::uint32_t> index_;
};

// The look-up of the string key `key` in `map`: the stored Value, borrowed,
// or null.
inline const Value* valueMapGet(const ValueMap& map, std::string_view key) noexcept { return map.find(key); }

// True when an argument names the label token: the string "label", a
// predicate named "label", or a nested traversal of the one step "label".
bool isLabelToken(const Value& argument) noexcept;

// The payloads of the kinds held in nodes. Each is an ordinary movable
// object whose containers come from one resource.

// A vertex: id, label and properties (often left empty by the traversal
// steps, which read properties from the store on demand).
struct VertexValue {
  explicit VertexValue(std::pmr::memory_resource* resource) noexcept : properties(resource) {}
  std::uint64_t id = 0;
  ByteString label;
  ValueMap properties;
};

// An edge with both end vertices; their labels may be absent.
struct EdgeValue {
  explicit EdgeValue(std::pmr::memory_resource* resource) noexcept : properties(resource) {}
  std::uint64_t id = 0;
  std::uint64_t inV = 0;
  OptionalByteString inVLabel;
  std::uint64_t outV = 0;
  OptionalByteString outVLabel;
  double weight = 1.0;
  ByteString label;
  std::uint64_t timestamp = 0;
  ValueMap properties;
  bool hasMoreProperties = false;
};

// A predicate or bare token: gt(5), within('a','b'), desc, values('name').
struct PredicateValue {
  explicit PredicateValue(std::pmr::memory_resource* resource) noexcept : arguments(resource) {}
  ByteString name;
  ValueList arguments;
  // The byte offset of the name in the script it was parsed from, or
  // UINT32_MAX (kNoScriptPosition) when it came from elsewhere.
  std::uint32_t position = UINT32_MAX;
};

// The labels that as() gave one path step.
using LabelSet = std::pmr::vector<ByteString>;

// A traversal path: per step, its label set and its object.
struct PathValue {
  explicit PathValue(std::pmr::memory_resource* resource) noexcept : labels(resource), objects(resource) {}
  std::pmr::vector<LabelSet> labels;
  ValueList objects;
};

struct BulkSetEntry {
  Value value;
  std::uint64_t count = 0;
};

struct TraverserValue {
  std::uint64_t bulk = 1;
  Value value;
};

// A property of an element as a value: key, value and the element it came
// from.
struct VertexPropertyValue {
  ByteString key;
  Value value;
  std::uint64_t elementId = 0;
  ByteString elementLabel;
  // The vertex or edge itself, when the maker kept it (null otherwise):
  // what element() answers, so a property of an edge leads back to the edge.
  Value owner;
  // Where its element lists it, 0 first (the order its properties were
  // given): a vertex's properties order by their vertex, then by this.
  std::uint32_t position = 0;
};

// Whether the property belongs to an edge: such a property is its key and
// value (two edges of weight 0.4 share one), where a vertex's property is
// also its vertex.
inline bool isEdgeProperty(const VertexPropertyValue& property) noexcept {
  return property.owner.is(ValueKind::edge);
}

namespace detail {

// The node of every kind but bytecode (which also counts its holders).
template <class T>
struct ValueNode : NodeHeader {
  template <class... Args>
  explicit ValueNode(std::pmr::memory_resource* resource, Args&&... args)
      : NodeHeader{resource}, payload(std::forward<Args>(args)...) {}
  T payload;
};

}  // namespace detail

template <class T>
T& Value::payload() const noexcept {
  return static_cast<detail::ValueNode<T>*>(node())->payload;
}

}  // namespace ostrel

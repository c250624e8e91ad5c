#pragma once
// The value of one stored property: a tag and a payload. Whole numbers,
// reals and ids are held inline; string and symbolic bytes are owned by the
// value and come from the memory resource it was made with (an operation
// that returns a value builds it with the caller's resource, so the value
// may outlive the transaction that read it). Destroying the value releases
// its bytes.

#include <bit>
#include <cstdint>
#include <memory_resource>
#include <string_view>

namespace ostrel {

// Numbered as stored in the low four bits of a tag byte; 10..15 never occur.
// integer/long and float/double each hold the same range: a store may hand a
// value back under the other tag of its pair.
enum class PropertyTag : std::uint8_t {
  null_val = 0,
  string = 1,
  integer = 2,
  long_ = 3,
  float_ = 4,
  double_ = 5,
  boolean = 6,
  vertex_id = 7,
  edge_id = 8,
  symbolic = 9,
};

// "null_val", "string", "integer", "long", "float", "double", "boolean",
// "vertex_id", "edge_id", "symbolic"; "" for a tag outside the table.
std::string_view propertyValueTypeName(PropertyTag tag) noexcept;

class PropertyValue {
 public:
  using allocator_type = std::pmr::polymorphic_allocator<char>;

  PropertyValue() noexcept = default;  // null_val
  explicit PropertyValue(allocator_type allocator) noexcept : bytes_(allocator) {}
  PropertyValue(const PropertyValue&) = default;
  PropertyValue(PropertyValue&&) noexcept = default;
  PropertyValue(const PropertyValue& other, allocator_type allocator)
      : tag_(other.tag_), word_(other.word_), bytes_(other.bytes_, allocator) {}
  PropertyValue& operator=(const PropertyValue&) = default;
  PropertyValue& operator=(PropertyValue&&) noexcept = default;

  static PropertyValue null() noexcept { return {}; }
  static PropertyValue integer(std::int64_t v) noexcept { return word(PropertyTag::integer, std::bit_cast<std::uint64_t>(v)); }
  static PropertyValue longValue(std::int64_t v) noexcept { return word(PropertyTag::long_, std::bit_cast<std::uint64_t>(v)); }
  static PropertyValue floatValue(double v) noexcept { return word(PropertyTag::float_, std::bit_cast<std::uint64_t>(v)); }
  static PropertyValue doubleValue(double v) noexcept { return word(PropertyTag::double_, std::bit_cast<std::uint64_t>(v)); }
  static PropertyValue boolean(bool v) noexcept { return word(PropertyTag::boolean, v ? 1 : 0); }
  static PropertyValue vertexId(std::uint64_t id) noexcept { return word(PropertyTag::vertex_id, id); }
  static PropertyValue edgeId(std::uint64_t id) noexcept { return word(PropertyTag::edge_id, id); }
  static PropertyValue string(std::string_view bytes, allocator_type allocator = {}) {
    return text(PropertyTag::string, bytes, allocator);
  }
  static PropertyValue symbolic(std::string_view termBytes, allocator_type allocator = {}) {
    return text(PropertyTag::symbolic, termBytes, allocator);
  }

  PropertyTag tag() const noexcept { return tag_; }
  bool isWholeNumber() const noexcept { return tag_ == PropertyTag::integer || tag_ == PropertyTag::long_; }
  bool isReal() const noexcept { return tag_ == PropertyTag::float_ || tag_ == PropertyTag::double_; }
  bool isNumber() const noexcept { return isWholeNumber() || isReal(); }
  bool isId() const noexcept { return tag_ == PropertyTag::vertex_id || tag_ == PropertyTag::edge_id; }
  bool hasBytes() const noexcept { return tag_ == PropertyTag::string || tag_ == PropertyTag::symbolic; }

  // Each accessor is meaningful only for the tags its comment names.
  std::int64_t asInteger() const noexcept { return std::bit_cast<std::int64_t>(word_); }  // integer, long
  double asReal() const noexcept { return std::bit_cast<double>(word_); }                 // float, double
  std::uint64_t asId() const noexcept { return word_; }                                   // vertex_id, edge_id
  bool asBoolean() const noexcept { return (word_ & 1) != 0; }                            // boolean
  std::string_view bytes() const noexcept { return bytes_; }                              // string, symbolic

  // The same value under another tag of its pair (integer/long,
  // float/double, vertex_id/edge_id).
  void retag(PropertyTag tag) noexcept { tag_ = tag; }

  // Becomes a value of one word (a number, a boolean, an id) in place,
  // keeping its memory: a walk over many rows sets one value per row.
  void setWord(PropertyTag tag, std::uint64_t bits) noexcept {
    tag_ = tag;
    word_ = bits;
    bytes_.clear();
  }

  allocator_type get_allocator() const noexcept { return bytes_.get_allocator(); }

  // Same tag and payload, bit for bit (so NaN equals the same NaN).
  friend bool operator==(const PropertyValue& a, const PropertyValue& b) noexcept {
    return a.tag_ == b.tag_ && a.word_ == b.word_ && a.bytes_ == b.bytes_;
  }

 private:
  static PropertyValue word(PropertyTag tag, std::uint64_t bits) noexcept {
    PropertyValue v;
    v.tag_ = tag;
    v.word_ = bits;
    return v;
  }
  static PropertyValue text(PropertyTag tag, std::string_view bytes, allocator_type allocator) {
    PropertyValue v(allocator);
    v.tag_ = tag;
    v.bytes_.assign(bytes.data(), bytes.size());
    return v;
  }

  PropertyTag tag_ = PropertyTag::null_val;
  std::uint64_t word_ = 0;
  std::pmr::string bytes_;
};

}  // namespace ostrel

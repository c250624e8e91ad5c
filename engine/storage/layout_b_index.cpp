// Layout B's property indexes: registration in "b_catalog", the
// registration test, and the lookups through "b_v_idx".
//
// A registration is the catalog key "idx:" + type + ":" + label + ":" + key,
// and always also the label-less "idx:" + type + "::" + key (value 0x01). A
// label narrows nothing: the index covers every element of the kind.
//
// A lookup walks, label by label, the run of index rows of the property key
// that the predicate can match: one seek per label, left at the first row
// past the range. Index forms are imprecise (numbers beyond 2^53 share
// forms, strings are cut at 500 bytes) and rows may be stale, so every
// candidate is checked against its property row; a lookup's answer is
// exact.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory_resource>
#include <optional>

#include "engine/base/endian.h"
#include "engine/base/names.h"
#include "engine/storage/layout_b_codec.h"
#include "engine/storage/layout_b_index_build.h"
#include "engine/storage/layout_b_keys.h"
#include "engine/storage/layout_b_store.h"
#include "engine/storage/lmdb_support.h"

namespace ostrel {
namespace {

constexpr std::size_t kCatalogKeyBytes = 256;
constexpr std::string_view kRegistered = "\x01";
constexpr std::string_view kNextIdKey = "next_id";
constexpr std::uint8_t kNumberType = 3;
constexpr std::uint8_t kStringType = 5;
constexpr std::size_t kIndexRowPrefixBytes = 4;   // label id, property key id
constexpr std::size_t kIndexRowCounterBytes = 6;
constexpr std::size_t kShortestIndexRow = kIndexRowPrefixBytes + 1 + kIndexRowCounterBytes;

// The predicate kinds a walk over the index can answer (PredicateKind codes).
enum IndexPredicate : std::uint8_t {
  kEq = 0,
  kGt = 2,
  kGte = 3,
  kLt = 4,
  kLte = 5,
  kInside = 8,
  kBetween = 10,
  kStartingWith = 11,
};

bool servedByIndex(std::uint8_t kind) noexcept {
  switch (kind) {
    case kEq:
    case kGt:
    case kGte:
    case kLt:
    case kLte:
    case kInside:
    case kBetween:
    case kStartingWith: return true;
    default: return false;
  }
}

// "idx:" + type + ":" + label + ":" + key, or NoSpaceLeft past 256 bytes.
Result<std::string_view> indexCatalogKey(std::string_view type, std::string_view label, std::string_view key,
                                         std::array<char, kCatalogKeyBytes>& buffer) {
  std::size_t size = 4 + type.size() + 1 + label.size() + 1 + key.size();
  if (size > buffer.size()) return fail(Error::NoSpaceLeft);
  char* out = buffer.data();
  for (std::string_view part : {std::string_view("idx:"), type, std::string_view(":"), label, std::string_view(":"), key}) {
    if (part.empty()) continue;
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  }
  return std::string_view(buffer.data(), size);
}

// Bytewise order, a proper prefix first: -1, 0 or 1.
int compareBytes(std::string_view a, std::string_view b) noexcept {
  std::size_t common = std::min(a.size(), b.size());
  int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (order != 0) return order < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// One bound of a lookup in index form. Encoded with the rows' own capacity,
// so a long query string meets the rows cut the same way.
struct IndexBound {
  std::array<char, kIndexValueCapacity> bytes;
  std::size_t size = 0;

  explicit IndexBound(const PropertyValue& value) noexcept
      : size(encodeIndexValue(value, std::span<char>(bytes.data(), bytes.size()))) {}
  std::string_view view() const noexcept { return {bytes.data(), size}; }
  std::uint8_t type() const noexcept { return static_cast<std::uint8_t>(bytes[0]); }
  // Whether a row whose form equals this one may still hold another value:
  // numbers beyond 2^53 share forms, and a form that reached the cut may
  // stand for longer strings or terms.
  bool imprecise() const noexcept { return type() == kNumberType || size == kIndexValueCapacity; }
};

// The vertices of one predicate over one indexed key, label by label.
class IndexScan final : public ElementIterator<VertexId> {
 public:
  IndexScan(LayoutBStore& store, MDB_txn* txn, LmdbCursor cursor, std::uint16_t keyId, std::uint16_t highestLabel,
            std::uint8_t kind, const PropertyValue& value, const PropertyValue* upper)
      : txn_(txn),
        vertices_(store.dbi(LayoutBTable::vertices)),
        rows_(store.dbi(LayoutBTable::vertexProperties)),
        cursor_(std::move(cursor)),
        keyId_(keyId),
        highestLabel_(highestLabel),
        kind_(kind),
        value_(value),
        upper_(upper != nullptr ? std::optional<PropertyValue>(*upper) : std::nullopt),
        lower_(value),
        upperBound_(upper != nullptr ? *upper : PropertyValue::null()),
        arena_(arenaBytes_.data(), arenaBytes_.size()) {}

  Result<bool> next(VertexId& vertex) override {
    while (label_ <= highestLabel_) {
      MDB_val key{}, value{};
      int rc;
      if (seekNeeded_) {
        seekNeeded_ = false;
        rc = cursor_.seek(seekKey(), key, value);
      } else {
        rc = cursor_.step(key, value);
      }
      if (rc == MDB_NOTFOUND) {
        nextLabel();
        continue;
      }
      if (rc != 0) return fail(Error::LmdbCursorFailed);
      std::string_view k = lmdbBytes(key);
      if (k.size() < kShortestIndexRow) {
        nextLabel();
        continue;
      }
      std::uint16_t rowLabel = loadBig<std::uint16_t>(k.data());
      if (rowLabel != label_) {
        // Labels without rows for the key cost one seek; a row of a higher
        // label jumps straight there.
        label_ = std::max<std::uint32_t>(rowLabel, label_ + 1);
        seekNeeded_ = true;
        continue;
      }
      std::string_view form = k.substr(kIndexRowPrefixBytes, k.size() - kIndexRowPrefixBytes - kIndexRowCounterBytes);
      if (loadBig<std::uint16_t>(k.data() + 2) != keyId_ || static_cast<std::uint8_t>(form[0]) != lower_.type()) {
        nextLabel();
        continue;
      }
      Step step = filter(form);
      if (step == Step::skip) continue;
      if (step == Step::endLabel) {
        nextLabel();
        continue;
      }
      auto accepted = verify(k, form);
      if (!accepted) return fail(accepted.error());
      if (*accepted) {
        vertex = **accepted;
        return true;
      }
    }
    return false;
  }

 private:
  enum class Step { skip, endLabel, candidate };

  void nextLabel() noexcept {
    ++label_;
    seekNeeded_ = true;
  }

  // Label id and key id, then the whole bound, or for lt and lte only its
  // type byte (the walk starts at the lowest value of the type).
  std::string_view seekKey() noexcept {
    storeBig(seek_.data(), static_cast<std::uint16_t>(label_));
    storeBig(seek_.data() + 2, keyId_);
    std::size_t valueBytes = (kind_ == kLt || kind_ == kLte) ? 1 : lower_.size;
    std::memcpy(seek_.data() + kIndexRowPrefixBytes, lower_.bytes.data(), valueBytes);
    return {seek_.data(), kIndexRowPrefixBytes + valueBytes};
  }

  // The key-level filter. Rows whose form equals a bound are kept for the
  // check whenever the form is imprecise, so no matching value is lost.
  Step filter(std::string_view form) const noexcept {
    int lower = compareBytes(form, lower_.view());
    auto belowUpperEnd = [&]() {
      if (!upper_) return Step::candidate;
      int toUpper = compareBytes(form, upperBound_.view());
      return toUpper > 0 || (toUpper == 0 && !upperBound_.imprecise()) ? Step::endLabel : Step::candidate;
    };
    switch (kind_) {
      case kEq: return lower == 0 ? Step::candidate : Step::endLabel;
      case kGt: return lower < 0 || (lower == 0 && !lower_.imprecise()) ? Step::skip : Step::candidate;
      case kGte: return lower < 0 ? Step::skip : Step::candidate;
      case kLt: return lower > 0 || (lower == 0 && !lower_.imprecise()) ? Step::endLabel : Step::candidate;
      case kLte: return lower > 0 ? Step::endLabel : Step::candidate;
      case kInside:
        if (lower < 0 || (lower == 0 && !lower_.imprecise())) return Step::skip;
        return belowUpperEnd();
      case kBetween:
        if (lower < 0) return Step::skip;
        return belowUpperEnd();
      case kStartingWith: return form.starts_with(lower_.view()) ? Step::candidate : Step::endLabel;
      default: return Step::endLabel;
    }
  }

  // Checks a candidate row against the vertex and its stored value: the
  // vertex, or none when the row is stale or the value does not satisfy
  // the predicate. Hot path: two point reads and a decode into the arena.
  Result<std::optional<VertexId>> verify(std::string_view row, std::string_view form) {
    auto labelId = static_cast<std::int16_t>(loadBig<std::uint16_t>(row.data()));
    std::uint64_t counter = loadCounter48(row.data() + row.size() - kIndexRowCounterBytes);
    if (labelId <= 0 || counter == 0) return std::nullopt;
    VertexId vertex = makeElementId(static_cast<std::uint16_t>(labelId), counter);

    IdKey id(vertex);
    MDB_val key = lmdbValue(id.view()), value{};
    int rc = mdb_get(txn_, vertices_, &key, &value);
    if (rc == MDB_NOTFOUND) return std::nullopt;
    if (rc != 0) return fail(Error::LmdbGetFailed);

    PropertyRowKey rowKey(vertex, keyId_);
    key = lmdbValue(rowKey.view());
    rc = mdb_get(txn_, rows_, &key, &value);
    if (rc == MDB_NOTFOUND) return std::nullopt;
    if (rc != 0) return fail(Error::LmdbGetFailed);
    arena_.release();
    auto stored = decodeIndexValue(lmdbBytes(value), &arena_);
    if (!stored) return fail(stored.error());
    if (!*stored) return std::nullopt;
    // A row left behind by an older value of the property.
    if (IndexBound(**stored).view() != form) return std::nullopt;
    return accepts(**stored) ? std::optional<VertexId>(vertex) : std::nullopt;
  }

  bool accepts(const PropertyValue& stored) const noexcept {
    if (kind_ == kStartingWith) {
      return stored.tag() == PropertyTag::string && value_.tag() == PropertyTag::string &&
             stored.bytes().starts_with(value_.bytes());
    }
    PropertyOrder order = comparePropertyValues(stored, value_);
    if (!order.comparable) return false;
    auto belowUpper = [&]() {
      if (!upper_) return false;
      PropertyOrder toUpper = comparePropertyValues(stored, *upper_);
      return toUpper.comparable && toUpper.order == PropertyOrder::lt;
    };
    switch (kind_) {
      case kEq: return order.order == PropertyOrder::eq;
      case kGt: return order.order == PropertyOrder::gt;
      case kGte: return order.order != PropertyOrder::lt;
      case kLt: return order.order == PropertyOrder::lt;
      case kLte: return order.order != PropertyOrder::gt;
      case kInside: return order.order == PropertyOrder::gt && belowUpper();
      case kBetween: return order.order != PropertyOrder::lt && belowUpper();
      default: return false;
    }
  }

  MDB_txn* txn_;
  MDB_dbi vertices_;
  MDB_dbi rows_;
  LmdbCursor cursor_;
  std::uint16_t keyId_;
  std::uint32_t highestLabel_;
  std::uint8_t kind_;
  // Copies: the caller may let its values go before the iterator.
  PropertyValue value_;
  std::optional<PropertyValue> upper_;
  IndexBound lower_;
  IndexBound upperBound_;
  std::uint32_t label_ = 1;
  bool seekNeeded_ = true;
  std::array<char, kMaxIndexKeyBytes> seek_;
  std::array<char, 1024> arenaBytes_;
  std::pmr::monotonic_buffer_resource arena_;
};

}  // namespace

// --- Registration ----------------------------------------------------------------

Result<bool> LayoutBStore::isIndexRegistered(Transaction& txn, std::string_view elementType, std::string_view label,
                                             std::string_view key) {
  std::array<char, kCatalogKeyBytes> buffer;
  auto labelled = indexCatalogKey(elementType, label, key, buffer);
  if (!labelled) return fail(labelled.error());
  auto found = read(txn, LayoutBTable::catalog, *labelled);
  if (!found) return fail(found.error());
  if (*found) return true;
  if (label.empty()) return false;  // the label-less key was the one just read
  auto anyLabel = indexCatalogKey(elementType, {}, key, buffer);
  if (!anyLabel) return fail(anyLabel.error());
  found = read(txn, LayoutBTable::catalog, *anyLabel);
  if (!found) return fail(found.error());
  return found->has_value();
}

Result<void> LayoutBStore::registerIndex(Transaction& txn, std::string_view elementType, std::string_view label,
                                         std::string_view key) {
  ElementKind kind;
  if (elementType == "vertex") kind = ElementKind::vertex;
  else if (elementType == "edge") kind = ElementKind::edge;
  else return fail(Error::InvalidElementType);
  if (!key.empty()) {
    if (auto checked = checkName(key); !checked) return checked;
  }
  if (!label.empty()) {
    if (auto checked = checkName(label); !checked) return checked;
  }

  auto already = isIndexRegistered(txn, elementType, {}, key);
  if (!already) return fail(already.error());

  // The catalog keys go through the capture, so the log carries the
  // registration and replay rebuilds the index.
  auto registerKey = [&](std::string_view catalogLabel) -> Result<void> {
    std::array<char, kCatalogKeyBytes> buffer;
    auto catalogKey = indexCatalogKey(elementType, catalogLabel, key, buffer);
    if (!catalogKey) return fail(catalogKey.error());
    auto found = read(txn, LayoutBTable::catalog, *catalogKey);
    if (!found) return fail(found.error());
    if (*found) return {};
    return capturedPut(txn, LayoutBTable::catalog, *catalogKey, kRegistered);
  };
  if (auto done = registerKey(label); !done) return done;
  if (!label.empty()) {
    if (auto done = registerKey({}); !done) return done;
  }
  if (*already) return {};
  auto built = createIndex(*this, txn.handle(), kind);
  if (!built) return fail(built.error());
  return {};
}

// --- Lookups -------------------------------------------------------------------------

Result<VertexIterator> LayoutBStore::findVerticesByIndex(Transaction& txn, std::string_view key,
                                                         std::uint8_t predicateKind, const PropertyValue& value,
                                                         const PropertyValue* upperValue, PagingState*) {
  const std::uint8_t kind = predicateKind & 0x1F;
  // A predicate the walk cannot answer (neq, within, the negated and most
  // text kinds, and/or/not) is refused like an unindexed key, so the caller
  // scans instead of taking an empty answer for the truth.
  if (!servedByIndex(kind)) return fail(Error::PropertyNotIndexed);
  auto registered = isIndexRegistered(txn, "vertex", {}, key);
  if (!registered) return fail(registered.error());
  if (!*registered) return fail(Error::PropertyNotIndexed);

  auto keyId = findDictionaryId(txn, LayoutBTable::vertexKeys, key);
  if (!keyId) return fail(keyId.error());
  if (!*keyId) return makeEmptyIterator<VertexId>();  // registered, never written
  auto highest = read(txn, LayoutBTable::vertexLabels, kNextIdKey);
  if (!highest) return fail(highest.error());
  if (!*highest || (*highest)->size() < 2) return makeEmptyIterator<VertexId>();
  std::uint16_t highestLabel = loadBig<std::uint16_t>((*highest)->data());
  if (highestLabel == 0) return makeEmptyIterator<VertexId>();
  // Predicates that can hold for no value.
  if ((kind == kInside || kind == kBetween) && upperValue == nullptr) return makeEmptyIterator<VertexId>();
  if (kind == kStartingWith && value.tag() != PropertyTag::string) return makeEmptyIterator<VertexId>();

  LmdbCursor cursor;
  if (cursor.open(txn.handle(), dbi(LayoutBTable::vertexIndex)) != 0) return fail(Error::LmdbCursorOpenFailed);
  return VertexIterator(std::make_unique<IndexScan>(*this, txn.handle(), std::move(cursor), **keyId, highestLabel,
                                                    kind, value, upperValue));
}

Result<std::optional<VertexId>> LayoutBStore::findVertexByKey(Transaction& txn, std::string_view key,
                                                              const PropertyValue& value) {
  auto registered = isIndexRegistered(txn, "vertex", {}, key);
  if (!registered) return fail(registered.error());
  if (*registered) {
    auto found = findVerticesByIndex(txn, key, kEq, value, nullptr, nullptr);
    if (!found) return fail(found.error());
    return (*found)->next();
  }

  // No index: every vertex in id order, the key looked up once. Equality
  // is exact, as through the index: a whole number beyond 2^53 never
  // equals the double it rounds to.
  auto keyId = findDictionaryId(txn, LayoutBTable::vertexKeys, key);
  if (!keyId) return fail(keyId.error());
  if (!*keyId) return std::nullopt;
  auto reader = propertyReader(txn, key);
  if (!reader) return fail(reader.error());
  auto vertices = allVertices(txn, nullptr);
  if (!vertices) return fail(vertices.error());
  std::pmr::unsynchronized_pool_resource scratch;
  VertexId vertex = 0;
  while (true) {
    auto more = (*vertices)->next(vertex);
    if (!more) return fail(more.error());
    if (!*more) return std::nullopt;
    auto stored = (*reader)->read(vertex, &scratch);
    if (!stored) return fail(stored.error());
    if (!*stored) continue;
    PropertyOrder order = comparePropertyValues(**stored, value);
    if (order.comparable && order.order == PropertyOrder::eq) return vertex;
  }
}

}  // namespace ostrel

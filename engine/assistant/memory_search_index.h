#pragma once
// The word index behind memory_search: which memories hold a query word in
// their name, type or body, found without reading any memory's text.
//
// A query word is a run of letters and digits (foldedWords), so wherever it
// occurs in a folded text it lies inside one of that text's own words: a
// memory holds it exactly when one of its words contains it. The index
// keeps every distinct word of every memory once (the vocabulary), each
// with the memories holding it and in which of their texts; the words of
// the vocabulary are found by their pieces of one to three bytes, so a
// query word is matched against the few words that can contain it, never
// against the texts.
//
// A memory has a slot: sets of memories are bit sets over slots, so the
// matches of a query are the AND of its words' sets and a match costs a
// few bit tests (the total stays exact). A removed memory's slot is dead
// until the slots are packed again, which the index does itself once dead
// ones outnumber the living (it then writes each memory's new slot back).
//
// Thread safety: none of its own; the catalogue's lock guards it.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel {

struct CatalogueEntry;

// One hit of a search: the entry, how it matched (0 the name is the query,
// 1 every word is in the name, 2 every word is in the name, type or body),
// how many query words are whole words of its name, and what orders it
// after those: the name's length, then its place in name order.
//
// `key` packs the four into one integer that never orders two hits against
// the search order (rankedBefore): a field too wide for it saturates and
// zeroes the fields after it, so such hits tie and are compared in full.
struct RankedHit {
  const CatalogueEntry* entry = nullptr;
  std::uint32_t rank = 2;
  std::uint32_t wholeWords = 0;
  std::uint64_t nameBytes = 0;
  std::uint32_t nameOrder = 0;
  std::uint64_t key = 0;

  void pack() noexcept {
    constexpr std::uint64_t kWholeMost = (1u << 10) - 1, kBytesMost = (1u << 20) - 1;
    const std::uint64_t whole = wholeWords < kWholeMost ? wholeWords : kWholeMost;
    const std::uint64_t bytes = whole == kWholeMost ? 0 : (nameBytes < kBytesMost ? nameBytes : kBytesMost);
    const std::uint64_t order = whole == kWholeMost || bytes == kBytesMost ? 0 : nameOrder;
    key = (std::uint64_t{rank} << 62) | ((kWholeMost - whole) << 52) | (bytes << 32) | order;
  }
};

// The search order: rank, then more whole name words, then shorter names,
// then by name. Hot path: the packed keys decide all but saturated ties.
inline bool rankedBefore(const RankedHit& a, const RankedHit& b) noexcept {
  if (a.key != b.key) return a.key < b.key;
  if (a.rank != b.rank) return a.rank < b.rank;
  if (a.wholeWords != b.wholeWords) return a.wholeWords > b.wholeWords;
  if (a.nameBytes != b.nameBytes) return a.nameBytes < b.nameBytes;
  return a.nameOrder < b.nameOrder;
}

class MemorySearchIndex {
 public:
  MemorySearchIndex();
  ~MemorySearchIndex();

  // Indexes an entry (its folded name words, type and body) and stores its
  // slot in entry.searchSlot. The entry must stay where it is until
  // removed. New entries leave the name order stale.
  void add(CatalogueEntry& entry);
  // Forgets the entry in `slot`.
  void remove(std::uint32_t slot);
  // Forgets everything, the vocabulary too.
  void clear();

  // False once an entry came since the name order was last set.
  bool nameOrderCurrent() const noexcept { return nameOrderCurrent_; }
  // The place of the entry in `slot` among all entries by name; the caller
  // sets every living slot, then marks the order current.
  void setNameOrder(std::uint32_t slot, std::uint32_t order) { slots_[slot].nameOrder = order; }
  void markNameOrderCurrent() noexcept { nameOrderCurrent_ = true; }

  // Every entry holding each of `words` (folded, as foldedWords gives them)
  // in its name, type or body, ranked (not yet in order). `phrase` is the
  // words joined by one blank. Hot path: per match, a few bit tests.
  std::vector<RankedHit> find(const std::vector<std::string>& words, std::string_view phrase) const;

 private:
  struct Slot {
    CatalogueEntry* entry = nullptr;  // null: dead
    std::uint32_t nameOrder = 0;
    std::uint32_t nameWordCount = 0;
    std::uint64_t nameBytes = 0;
    // The vocabulary words of the entry, each with the texts holding it.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> words;
  };
  struct Posting {
    std::uint32_t slot;
    std::uint8_t texts;
  };
  static constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
  // The entries holding one vocabulary word: most words are held by one
  // entry, whose posting then lies in the vocabulary array itself.
  struct Postings {
    Posting first{kNoSlot, 0};
    std::vector<Posting> more;
    void add(Posting posting) {
      if (first.slot == kNoSlot) {
        first = posting;
      } else {
        more.push_back(posting);
      }
    }
    template <class Visit>
    void each(Visit visit) const {
      if (first.slot == kNoSlot) return;
      visit(first);
      for (const Posting& posting : more) visit(posting);
    }
  };
  struct Sets;

  std::uint32_t intern(std::string_view word);
  void place(std::uint32_t slot);
  void pack();
  void collect(const std::string& word, Sets& sets) const;

  std::vector<Slot> slots_;
  std::vector<std::uint64_t> living_;  // a bit per slot
  std::size_t dead_ = 0;
  bool nameOrderCurrent_ = true;
  std::vector<std::string> vocabulary_;  // by id
  std::vector<Postings> postings_;        // by word id
  struct WordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
  };
  std::unordered_map<std::string, std::uint32_t, WordHash, std::equal_to<>> wordIds_;
  // The vocabulary words holding each piece of one to three bytes, in
  // ascending id order.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> pieces_;
};

}  // namespace ostrel

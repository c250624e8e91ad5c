#pragma once
// The word index behind memory_search: which memories hold a query word in
// their name, type or body, found without reading any memory's text.
//
// A query word matches a word of a memory (foldedWords: "team-3" and "c++"
// are one word each), or a part of one (wordParts: "team" and "3" of
// "team-3", "basename" of "path.basename"), that it is, or that it begins:
// "lant" finds "lantern", "team-3" finds "team-3" and "team-30" but not
// "team" or "steam-3", and "team" finds "team-3". The parts are kept in
// the vocabulary as words of their own. The index keeps every distinct
// word of every memory once (the vocabulary), each with the memories
// holding it and in which of their texts, and the vocabulary in word
// order, so the words a query word begins are one run of it: a query word
// is matched against those words, never against the texts.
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

// One hit of a search: the slot of its entry, how many query words are
// whole words or whole parts of words of it (counted once for being one
// anywhere, once more for being one of its name), and its place in the
// search order packed in `key`: how it matched (0 the name is the query, 1 every word is in the
// name, 2 every word is in the name, type or body), more whole words, a
// shorter name, then name order (the key holds the name's first four
// bytes). A field too wide for the key saturates and zeroes the fields
// after it, so the key never orders two hits against the search order;
// hits it cannot tell apart are compared in full (MemorySearchIndex::before).
struct RankedHit {
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
  std::uint32_t wholeWords = 0;

  std::uint32_t rank() const noexcept { return static_cast<std::uint32_t>(key >> 62); }
};

class MemorySearchIndex {
 public:
  MemorySearchIndex();
  ~MemorySearchIndex();

  // Indexes an entry (its folded name words, type and body) and stores its
  // slot in entry.searchSlot. The entry must stay where it is until
  // removed.
  void add(CatalogueEntry& entry);
  // Forgets the entry in `slot`.
  void remove(std::uint32_t slot);
  // Forgets everything, the vocabulary too.
  void clear();
  // Puts the words that came since into the word order (a search does it
  // when needed; the catalogue, read whole, does it at once).
  void orderWords() const;

  // Every entry holding each of `words` (folded, as foldedWords gives them)
  // in its name, type or body, ranked (not yet in order). `phrase` is the
  // words joined by one blank. Hot path: per match, a few bit tests.
  std::vector<RankedHit> find(const std::vector<std::string>& words, std::string_view phrase) const;
  // The search order of two hits; the entry of a hit. Both hold until the
  // index changes.
  bool before(const RankedHit& a, const RankedHit& b) const noexcept {
    if (a.key != b.key) return a.key < b.key;
    if (a.wholeWords != b.wholeWords) return a.wholeWords > b.wholeWords;
    const Slot &x = slots_[a.slot], &y = slots_[b.slot];
    if (x.nameBytes != y.nameBytes) return x.nameBytes < y.nameBytes;
    return nameOf(x) < nameOf(y);
  }
  const CatalogueEntry& entryOf(const RankedHit& hit) const { return *slots_[hit.slot].entry; }

 private:
  // What a search reads of a slot's entry, side by side for every slot.
  struct Slot {
    CatalogueEntry* entry = nullptr;  // null: dead
    std::uint32_t nameWordCount = 0;
    std::uint64_t nameBytes = 0;
  };
  // The vocabulary words of a slot's entry, each with the texts holding it.
  using SlotWords = std::vector<std::pair<std::uint32_t, std::uint8_t>>;
  struct Posting {
    std::uint32_t slot;
    std::uint8_t texts;
  };
  static constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
  // The entries holding one vocabulary word: most words are held by one
  // entry, whose posting then lies in the vocabulary's array itself (a
  // search over many rare words reads it in order); the rest lie beside.
  // A word held by many entries keeps them as bit sets over slots as well,
  // which a search ORs whole.
  static constexpr std::uint32_t kNoRest = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t kAsBitsFrom = 64;
  struct Postings {
    Posting first{kNoSlot, 0};
    std::uint32_t rest = kNoRest;  // into rests_
  };
  struct Rest {
    std::vector<Posting> more;
    std::vector<std::uint64_t> anywhere, inName;  // empty below kAsBitsFrom
  };
  void addPosting(std::uint32_t word, Posting posting);
  template <class Visit>
  void eachPosting(std::uint32_t word, Visit visit) const {
    const Postings& held = postings_[word];
    if (held.first.slot == kNoSlot) return;
    visit(held.first);
    if (held.rest == kNoRest) return;
    for (const Posting& posting : rests_[held.rest].more) visit(posting);
  }
  struct Sets;
  static const std::string& nameOf(const Slot& slot) noexcept;

  std::uint32_t intern(std::string_view word);
  void place(std::uint32_t slot);
  void pack();
  void collect(const std::string& word, Sets& sets) const;

  std::vector<Slot> slots_;
  std::vector<SlotWords> slotWords_;  // by slot
  std::vector<std::uint64_t> living_;  // a bit per slot
  std::size_t dead_ = 0;
  std::vector<std::string> vocabulary_;  // by id
  std::vector<Postings> postings_;        // by word id
  std::vector<Rest> rests_;
  struct WordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
  };
  std::unordered_map<std::string, std::uint32_t, WordHash, std::equal_to<>> wordIds_;
  // The vocabulary's ids in word order, as far as orderedCount_; the ids
  // from there on came since and are put in order by the next search.
  mutable std::vector<std::uint32_t> byWord_;
  mutable std::size_t orderedCount_ = 0;
};

}  // namespace ostrel
